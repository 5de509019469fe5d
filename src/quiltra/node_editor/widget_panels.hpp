// The node editor's side panels (toolbar, tools menu, inspector, parameter rows, palette) and
// its run and preview tabs, as C++ functions for each other and for the methods attached to
// NodeGraphEditor. Everything here runs inside a frame, with the editor's imnodes context
// current (the per-frame entry makes it current for the whole frame).
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

namespace quiltra::node_editor::editor {
namespace py = pybind11;

// Names the panels read, interned once when the class is assembled.
struct PanelNames {
    py::object kind, min, max, step, options, multiline, tooltip, readonly, group, visible_if;
    py::object render_inspector, code, message, node_id, link_id, items, get, register_, to_dict;
    py::object undo_once, redo_once, can_undo, can_redo, reset, clear_cache, run_traced, order;
    py::object outputs, info, stopped_at, stopped_reason, status, time_ms, error, traceback, log;
    py::object plan, strict, targets, breakpoints, stop_on_error, dumps, indent, ensure_ascii, loads;
};
const PanelNames& pnames();
void init_pnames();

// Grows with the text: labels and texts are never cut to a buffer's size.
bool input_text(const char* label, std::string& s, bool multiline = false, float height = 0.0f);

// A label for a widget whose text comes from data: "##" inside the text no longer hides the
// rest of it or changes the widget's id, which is fixed by `id`.
std::string data_label(std::string_view text, std::string_view id);

// "<Type>: <message>" of the Python exception being handled.
std::string exception_text(const py::error_already_set& e);

// The four selection steps of a side panel (nodes imnodes has not drawn are not selected on
// the canvas), then a redraw request.
void select_and_focus(py::handle self, py::handle ctx, long long node_id);

// Side panels (widget_panels.cpp)
void render_toolbar(py::handle self, py::handle ctx, py::handle st);
void render_inspector(py::handle self, py::handle ctx, py::handle reg, py::handle st, double width, double height);
std::pair<bool, bool> render_param(py::handle self, py::handle imgui, py::handle prm, py::handle node);
void render_palette(py::handle self, py::handle ctx, py::handle reg, py::handle st);
long long style_flag_checkbox(py::handle ctx, const std::string& label, long long flags, long long flag,
                              const std::string& tooltip);

// Run state and tabs (widget_run.cpp)
py::set breakpoints(py::handle self, py::handle ctx);
py::dict last_run_outputs(py::handle self, py::handle ctx);
py::object runner(py::handle self, py::handle ctx);
void clear_run_error(py::handle self, py::handle ctx);
void set_run_error(py::handle self, py::handle ctx, py::handle exc);
void store_run_result(py::handle self, py::handle ctx, py::handle rr);
void render_run_tab(py::handle self, py::handle ctx, py::handle reg, py::handle st, py::handle selected_node_id);
void render_preview_tab(py::handle self, py::handle ctx, py::handle st, py::handle selected_node_id);

}  // namespace quiltra::node_editor::editor
