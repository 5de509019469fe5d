// NodeGraphEditor: the run tab, breakpoints and the preview tab.
#include "quiltra/node_editor/widget.hpp"

namespace quiltra::node_editor::editor {

void attach_run(py::handle) {}

}  // namespace quiltra::node_editor::editor
