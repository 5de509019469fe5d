// quiltra.widgets.nodes: NodeEditor, a two-node imnodes demo whose links persist in the
// tile's state. Drawn straight into imnodes from C++ inside the editor's own imnodes context.
#include <imnodes.h>

#include <cmath>
#include <string>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/record.hpp"
#include "quiltra/widgets/base.hpp"
#include "quiltra/widgets/draw_scopes.hpp"
#include "quiltra/widgets/helpers.hpp"
#include "quiltra/widgets/instances.hpp"
#include "quiltra/widgets/node_theme.hpp"
#include "standins/imgui/app_claims.hpp"
#include "standins/imgui/binding.hpp"

namespace py = pybind11;

namespace quiltra::widgets::nodes {
namespace cm = quiltra::common;

namespace {

struct Names {
    py::object title, size, show_minimap, imgui, entity, state, actions, request_redraw, theme;
};
Names* N = nullptr;

using helpers::intern;
using helpers::attr;

py::tuple vec2_xy(py::handle v) {
    if (v.is_none()) return py::make_tuple(0.0, 0.0);
    if (PyObject_HasAttrString(v.ptr(), "x") && PyObject_HasAttrString(v.ptr(), "y"))
        return py::make_tuple(cm::to_float(v.attr("x")), cm::to_float(v.attr("y")));
    return py::make_tuple(cm::to_float(cm::get_item(v, 0)), cm::to_float(cm::get_item(v, 1)));
}

void request_redraw(py::handle ctx) { helpers::request_redraw(ctx, N->actions, N->request_redraw); }

using helpers::size_component;

void require_context_handle(py::handle obj) {
    if (!py::isinstance<binding::ContextHandle>(obj) || !obj.cast<const binding::ContextHandle&>().ptr) {
        // Drawing on in whatever context happens to be current could move another editor's nodes.
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "imnodes context", cm::type_name(obj));
        throw py::error_already_set();
    }
}

// Makes `obj` the current imnodes context when it is one that lives. The binding knows each
// handle's kind and whether it was destroyed; a Dear ImGui or ImPlot context, or a destroyed
// one, taken for an imnodes context would crash.
bool make_current(py::handle imnodes, py::handle obj) {
    try {
        imnodes.attr("SetCurrentContext")(obj);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

void text(const char* s) { ImGui::TextUnformatted(s); }

void draw_nodes() {
    {
        ImNodes::BeginNode(1);
        auto node = at_exit([] { ImNodes::EndNode(); });
        {
            ImNodes::BeginNodeTitleBar();
            auto bar = at_exit([] { ImNodes::EndNodeTitleBar(); });
            text("Input");
        }
        ImNodes::BeginOutputAttribute(11);
        auto pin = at_exit([] { ImNodes::EndOutputAttribute(); });
        text("out");
    }
    {
        ImNodes::BeginNode(2);
        auto node = at_exit([] { ImNodes::EndNode(); });
        {
            ImNodes::BeginNodeTitleBar();
            auto bar = at_exit([] { ImNodes::EndNodeTitleBar(); });
            text("Output");
        }
        // A link dragged off the input pin is deleted; without this imnodes never reports a
        // deleted link. The output pin keeps starting new links.
        ImNodes::PushAttributeFlag(ImNodesAttributeFlags_EnableLinkDetachWithDragClick);
        auto flag = at_exit([] { ImNodes::PopAttributeFlag(); });
        ImNodes::BeginInputAttribute(21);
        auto pin = at_exit([] { ImNodes::EndInputAttribute(); });
        text("in");
    }
}

const instances::Family& family() {
    static const auto* f = new instances::Family{
        {"__imnodes_ctx__:", "__imnodes_links__:", "__imnodes_next_link__:", "__imnodes_init__:"}, false,
        [](py::handle, py::handle value) { instances::destroy_imnodes_context(value); }};
    return *f;
}

int as_int(py::handle v) { return static_cast<int>(to_int64(v)); }

void render(py::handle self, py::handle ctx) {
    quiltra::binding::need_frame();
    py::object imgui = attr(ctx, N->imgui);
    py::object imnodes = getattr_or_none(imgui, "imnodes");
    if (imnodes.is_none()) {
        disabled_text("ImNodes not available in this imgui binding.");
        return;
    }
    py::object state = attr(ctx, N->state);
    const long long entity = to_int64(attr(ctx, N->entity));
    const std::string suffix = std::to_string(entity) + ":" + std::string(utf8(to_str(attr(self, N->title))));
    // The entries below and the imnodes context go when the tile no longer draws this title
    // or when the tile's entity is freed.
    instances::drawn(state, self, family(), entity, py::str(suffix));
    py::str ctx_key("__imnodes_ctx__:" + suffix);
    py::object editor = state_get(state, ctx_key, py::none());
    if (!editor.is_none()) require_context_handle(editor);
    ImNodesContext* prev = ImNodes::GetCurrentContext();
    // A stored handle that is no live imnodes context is replaced like a missing one; the node
    // positions, when it had any, went with it.
    const bool replaced = !editor.is_none() && !make_current(imnodes, editor);
    if (editor.is_none() || replaced) {
        editor = imnodes.attr("CreateContext")();
        state_set(state, ctx_key, editor);
        require_context_handle(editor);
        if (!make_current(imnodes, editor)) throw std::runtime_error("imnodes CreateContext gave no usable context");
    }
    ImNodesContext* ours = ImNodes::GetCurrentContext();
    // Held from frame to frame: application code cannot destroy it under the widget.
    quiltra::binding::hold_nodes_context(state.ptr(), "__imnodes_ctx__:" + suffix, ours);

    py::object size = attr(self, N->size);
    const double w = to_float(cm::get_item(size, 0));
    const double h = to_float(cm::get_item(size, 1));
    ImVec2 avail(0.0f, 0.0f);
    if (w <= 0.0 || h <= 0.0) avail = ImGui::GetContentRegionAvail();
    const ImVec2 canvas(size_component(w, avail.x), size_component(h, avail.y));

    py::str links_key("__imnodes_links__:" + suffix);
    py::str next_key("__imnodes_next_link__:" + suffix);
    py::object links = cm::steal_or_throw(PyObject_CallMethod(state.ptr(), "setdefault", "OO", links_key.ptr(),
                                                               py::dict().ptr()));
    if (!links.is_none() && !PyDict_CheckExact(links.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(links.ptr())->tp_name);
        throw py::error_already_set();
    }
    const long long next_id = to_int64(state_get(state, next_key, py::int_(100)));

    py::str init_key("__imnodes_init__:" + suffix);
    if (replaced || !truth(state_get(state, init_key, py::none()))) {
        ImNodes::SetNodeGridSpacePos(1, ImVec2(40.0f, 40.0f));
        ImNodes::SetNodeGridSpacePos(2, ImVec2(360.0f, 120.0f));
        state_set(state, init_key, py::bool_(true));
    }

    {
        ImGui::PushID(static_cast<int>(entity));
        auto id = at_exit([] { ImGui::PopID(); });
        ImGui::BeginChild("##node_editor", canvas, ImGuiChildFlags_None,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
        auto child = at_exit([] { ImGui::EndChild(); });
        // Node colours from the tile's theme (imnodes' own are dark whatever the theme).
        const int themed = node_theme::push(attr(ctx, N->theme));
        auto theme_pops = at_exit([themed] { for (int i = 0; i < themed; ++i) ImNodes::PopColorStyle(); });
        ImNodes::BeginNodeEditor();
        auto editor_scope = at_exit([] { ImNodes::EndNodeEditor(); });
        draw_nodes();
        if (links.is_none()) {
            PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'items'");
            throw py::error_already_set();
        }
        py::list snapshot = cm::steal_or_throw<py::list>(PyDict_Items(links.ptr()));
        for (py::handle entry : snapshot) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
            auto ab = unpack_exact(kv[1], 2);
            ImNodes::Link(as_int(kv[0]), as_int(ab[0]), as_int(ab[1]));
        }
        if (truth(attr(self, N->show_minimap)) && PyObject_HasAttrString(imnodes.ptr(), "MiniMap")) {
            // Bottom right: the first nodes sit at the top left of the default view.
            ImNodes::MiniMap(0.2f, ImNodesMiniMapLocation_BottomRight);
        }
    }

    int start = 0, end = 0;
    bool snap = false;
    if (ImNodes::IsLinkCreated(&start, &end, &snap)) {
        py::int_ key(next_id);
        if (PyDict_SetItem(links.ptr(), key.ptr(), py::make_tuple(start, end).ptr()) < 0)
            throw py::error_already_set();
        state_set(state, next_key, py::int_(next_id + 1));
        request_redraw(ctx);
    }
    int gone = 0;
    if (ImNodes::IsLinkDestroyed(&gone)) {
        py::int_ key(gone);
        if (PyDict_DelItem(links.ptr(), key.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
        request_redraw(ctx);
    }
    if (prev && prev != ours) ImNodes::SetCurrentContext(prev);
}

}  // namespace
}  // namespace quiltra::widgets::nodes

QUILTRA_MODULE_INIT(widgets_nodes, m) {
    namespace n = quiltra::widgets::nodes;
    m.doc() = "A minimal imnodes demo widget.";
    n::N = new n::Names();
    n::N->title = n::intern("title");
    n::N->size = n::intern("size");
    n::N->show_minimap = n::intern("show_minimap");
    n::N->imgui = n::intern("imgui");
    n::N->entity = n::intern("entity");
    n::N->state = n::intern("state");
    n::N->actions = n::intern("actions");
    n::N->request_redraw = n::intern("request_redraw");
    n::N->theme = n::intern("theme");
    m.def("_vec2_xy", &n::vec2_xy, py::arg("v"));
    quiltra::common::export_typing_names(m);
    py::dict ns;
    ns["render"] = quiltra::common::method(py::cpp_function(&n::render, py::arg("self"), py::arg("ctx"),
                                                            "Draw the demo graph for this frame; its links live in ctx.state."));
    using quiltra::common::Field;
    quiltra::common::make_record(
        m, "NodeEditor",
        {Field("title", "str").def(py::str("Node Editor")),
         Field("size", "Tuple[float, float]").def(py::make_tuple(0.0, 0.0)),
         Field("show_minimap", "bool").def(py::bool_(true))},
        ns, /*frozen=*/true, /*slots=*/true,
        "Minimal ImNodes-based node editor demo widget.\n\n"
        "Links are stored in the context's state so that the graph persists across frames.\n"
        "Node and attribute ids are fixed for a tiny example graph.");
}
