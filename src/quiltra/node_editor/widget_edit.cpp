// NodeGraphEditor: the editing commands, links, clipboard and menus.
#include "quiltra/node_editor/widget.hpp"

namespace quiltra::node_editor::editor {

void attach_edit(py::handle) {}

}  // namespace quiltra::node_editor::editor
