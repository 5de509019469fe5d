// NodeGraphEditor: the toolbar, palette and inspector.
#include "quiltra/node_editor/widget.hpp"

namespace quiltra::node_editor::editor {

void attach_panels(py::handle) {}

}  // namespace quiltra::node_editor::editor
