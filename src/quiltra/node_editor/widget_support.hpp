// Support shared by the node editor's editing, canvas, side-panel and run sources: the imnodes
// canvas helpers that commands need (positions, selection, focus) and the side panels' interned
// names and helpers. It sits right above the state core (widget.hpp) and below every area.
//
// The editor's sources depend only downward, never on a neighbour at their own level:
//   canvas_ids.hpp / canvas_ids.cpp          ids the canvas can draw
//   widget.hpp / widget.cpp                  state core (keys, graph, history, allocation, ...)
//   widget_scopes.hpp                        scopes and value tests
//   canvas_cull.hpp / canvas_cull.cpp        which nodes a frame hands to imnodes
//   widget_support.hpp / widget_support.cpp  canvas and panel support
//   widget_edit.hpp / widget_edit.cpp        editing commands and the frame's edit handlers
//   widget_run.hpp / widget_run.cpp          run state and the Run and Preview tabs
//   widget_canvas.hpp / widget_canvas.cpp    the per-frame entry and node drawing (uses edit)
//   widget_panels.hpp / widget_panels.cpp    toolbar, inspector, palette (uses edit and run)
//   widget_module.cpp                        class assembly and the module init (uses all)
// The canvas reaches the side panels only through the editor's Python methods, so a subclass
// can replace them.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

#include "quiltra/node_editor/widget_scopes.hpp"

namespace quiltra::node_editor::editor {
namespace py = pybind11;

//-----------------------------------------------------------------------------
// Canvas support: everything here needs the editor's imnodes context current
//-----------------------------------------------------------------------------

// (x, y) of a stored position; false for anything that is not two numbers.
bool read_pos(py::handle pos, double& x, double& y);
// A position imnodes can take (NaN 0, infinities the float limits), as the floats it keeps.
ImVec2 canvas_vec(double x, double y);
py::tuple pos_tuple(double x, double y);  // (float x, float y)

// True when imnodes knows the node in the current editor context (it was drawn or placed).
bool imnodes_has_node(long long node_id);
// Selects exactly `ids` on the canvas (ids imnodes does not know are skipped).
void select_on_canvas(const py::list& ids);
// Writes a stored position and the canvas position together (non-finite values clamped).
void write_node_pos(py::handle node, double x, double y);
// Link ids selected on the canvas, readable in any imnodes scope.
py::list selected_link_ids();
// The canvas centre the last frame recorded (the mouse position before the first frame).
std::pair<double, double> editor_center(py::handle self, py::handle ctx);
// Pans so that the node sits at the canvas centre.
void focus_node_center(py::handle self, py::handle ctx, long long node_id);

//-----------------------------------------------------------------------------
// Side-panel support, shared by the panels and the run tabs
//-----------------------------------------------------------------------------

// Names the panels and run tabs read, interned once when the class is assembled.
struct PanelNames {
    py::object kind, min, max, step, options, multiline, tooltip, readonly, group, visible_if;
    py::object render_inspector, code, message, node_id, link_id, items, get, register_, to_dict;
    py::object undo_once, redo_once, can_undo, can_redo, reset, clear_cache, run_traced, order;
    py::object outputs, info, stopped_at, stopped_reason, status, time_ms, error, traceback, log;
    py::object plan, strict, targets, breakpoints, stop_on_error, dumps, indent, ensure_ascii, loads;
};
const PanelNames& pnames();
void init_pnames();

// A label for a widget whose text comes from data: "##" inside the text no longer hides the
// rest of it or changes the widget's id, which is fixed by `id`.
std::string data_label(std::string_view text, std::string_view id);

// What the editor shows of a failure of application code: the exception's type name and its
// str(), as UTF-8. Both are the application's code (a class may name itself, a __str__ may
// draw or push), run in a fence of their own; one that fails gives an empty text.
struct FailureText {
    std::string type, message;
};
FailureText failure_text(py::handle exc);
// "<Type>: <message>".
std::string failure_line(py::handle exc);
// failure_line of the failure `e`, which is then let go of (fence::let_go): what freeing it
// leaves behind is the failing code's too, told of after it in the same line
// ("<Type>: <message>; RuntimeError: left ...").
std::string failure_line_let_go(py::error_already_set& e);

// The four selection steps of a side panel (nodes imnodes has not drawn are not selected on
// the canvas), then a redraw request.
void select_and_focus(py::handle self, py::handle ctx, long long node_id);

}  // namespace quiltra::node_editor::editor
