// The node editor's editing commands (links, spawning, clipboard, delete, duplicate, positions,
// shortcuts, menus) and the handlers the frame runs, as C++ functions for the canvas and the
// side panels. Each has the behaviour of the Python-visible method of the same name. Layer:
// above the state core and the canvas support only; see widget_support.hpp.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

#include "quiltra/node_editor/canvas_ids.hpp"

namespace quiltra::node_editor::editor {
namespace py = pybind11;

void attach_edit(py::handle cls);  // the editing methods of NodeGraphEditor

// The status line of a refusal at one of the editor's doors, an id past the canvas's range:
// `what` ("Add failed"), ": " and the refusal's text.
void say_past_canvas(py::handle self, py::handle ctx, const char* what, const PastCanvas& e);

bool dtype_compatible(py::handle out_port, py::handle in_port);
py::object spawn_node_at(py::handle self, py::handle ctx, py::handle st, py::handle node_def, double x, double y,
                         bool select, bool commit);
// Copies the selection; true when the payload reached the clipboard.
bool copy_selected(py::handle self, py::handle ctx, py::handle reg, py::handle st);
void paste_from_clipboard(py::handle self, py::handle ctx, py::handle reg, py::handle st);
void clipboard_set(py::handle imgui, py::handle text);
py::str clipboard_get(py::handle imgui);
void delete_selected(py::handle self, py::handle ctx, py::handle st);
void arrange_selected(py::handle self, py::handle ctx, py::handle st, const std::string& mode);

// Frame handlers, in frame order. Shortcuts replace the graph or take nodes out of it, so the
// frame runs them before the node editor begins; the method form runs them where it is called.
void handle_shortcuts_before_editor(py::handle self, py::handle ctx, py::handle st);
void handle_editor_shortcuts(py::handle self, py::handle ctx, py::handle st);
void render_background_context_menu(py::handle self, py::handle ctx, py::handle st, py::handle reg);
void render_link_context_menu(py::handle self, py::handle ctx, py::handle st, py::handle reg);
void handle_duplicate_delete_requests(py::handle self, py::handle ctx, py::handle reg, py::handle st);
void handle_links(py::handle self, py::handle ctx, py::handle reg, py::handle st);
void handle_link_drop_to_empty(py::handle self, py::handle ctx, py::handle reg, py::handle st);
void render_add_node_popup_for_link(py::handle self, py::handle ctx, py::handle reg, py::handle st);

// The node context menu's commands.
long long disconnect_node(py::handle st, long long node_id, bool inputs, bool outputs);
void reset_node_params_to_defaults(py::handle st, long long node_id, py::handle node_def);

// Whether the editor's canvas is hovered or focused in this frame (shortcuts act only then).
bool canvas_has_input(py::handle self, py::handle ctx);

}  // namespace quiltra::node_editor::editor
