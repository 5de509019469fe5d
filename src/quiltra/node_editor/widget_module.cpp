// quiltra.node_editor.widget: the module init. The state core makes the module's names and the
// NodeGraphEditor class; each area then attaches its methods. This file is the top of the
// editor's files, the one that uses them all (their order is in widget_support.hpp).
#include "common/module.hpp"
#include "quiltra/node_editor/widget.hpp"
#include "quiltra/node_editor/widget_canvas.hpp"
#include "quiltra/node_editor/widget_edit.hpp"
#include "quiltra/node_editor/widget_panels.hpp"
#include "quiltra/node_editor/widget_run.hpp"

QUILTRA_MODULE_INIT(node_editor_widget, m) {
    namespace ed = quiltra::node_editor::editor;
    pybind11::object cls = ed::init_core(m);
    ed::attach_canvas(cls);
    ed::attach_edit(cls);
    ed::attach_panels(cls);
    ed::attach_run(cls);
}
