// quiltra.tiles.widget_tile: the "widget" tile kind. Its widget list is walked here in C++
// each frame, against one WidgetRenderContext, inside a child region with the theme's widget
// padding and spacing.
#include "common/args.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"
#include "imgui.h"
#include "quiltra/core/world.hpp"
#include "quiltra/imgui_ctx.hpp"
#include "quiltra/tiles/support.hpp"
#include "quiltra/widgets/base.hpp"
#include "quiltra/widgets/basic.hpp"
#include "standins/imgui/guard.hpp"

namespace quiltra::tiles::widget_tile {
namespace {

using namespace pybind11::literals;
namespace ix = quiltra::imgui_ctx;

// The record type created at module init, kept with an extra reference for the life of the
// process; build calls it to make components and render passes it to try_get as the lookup key.
PyObject* g_cmp = nullptr;        // WidgetTileCmp
// Called each frame with eight positional arguments to make the context that widgets and
// context-taking render functions receive.
PyObject* g_wctx_type = nullptr;  // WidgetRenderContext
// Attribute names interned once at module init, so no per-frame lookup builds a string; they must
// be filled before build or render runs.
struct Names {
    PyObject *world, *entity, *available, *state, *dispatcher, *actions, *theme, *tile_id, *imgui, *widget, *padding,
        *item_spacing, *widgets, *render_fn, *wants_context, *state_defaults, *defaults_applied, *props, *spec;
};
Names n{};

// PyObject_GetAttr returns a new reference or null, and that result goes to steal_or_throw.
py::object attr(py::handle o, PyObject* name) { return common::steal_or_throw(PyObject_GetAttr(o.ptr(), name)); }

// The first parameter's name decides what a render function receives. A callable whose
// signature cannot be read fails the build with inspect's own error: guessing would hand it
// the wrong argument every frame.
bool wants_context(py::handle fn) {
    py::object sig = py::module_::import("inspect").attr("signature")(fn);
    py::object params = sig.attr("parameters").attr("values")();
    // The loop returns on its first pass, so only the first parameter counts: for def f(ctx,
    // extra) it returns true, for def f(imgui) false, and with no parameters the loop never runs
    // and the result is false.
    for (py::handle p : params) {
        const std::string name = py::str(p.attr("name"));
        return name == "ctx" || name == "wctx" || name == "context";
    }
    return false;
}

// The entity is created before the props are read, and the component starts with defaults_applied
// false, so the first render seeds the tile state.
py::object build_widget_tile(py::object ctx) {
    py::object world = attr(ctx, n.world);
    py::object props = attr(attr(ctx, n.spec), n.props);
    py::object e = core::world::create(world);
    py::list widgets = common::new_list(widgets::state_get(props, py::str("widgets"), py::list()));
    py::object defaults = widgets::state_get(props, py::str("state_defaults"), py::none());
    py::object fn = widgets::state_get(props, py::str("render_fn"), py::none());
    bool wants_ctx = false;
    const bool callable = widgets::is_callable(fn);
    // Only a callable is inspected; anything else is stored as None, so render never tries to call
    // it.
    if (callable) wants_ctx = wants_context(fn);
    // The state defaults of the widget list and the explicit state_defaults are merged once here
    // rather than on every frame.
    py::object merged = widgets::collect_state_defaults(widgets, defaults);
    py::object cmp = py::reinterpret_borrow<py::object>(g_cmp)(
        "widgets"_a = widgets, "render_fn"_a = callable ? fn : py::none(), "wants_context"_a = py::bool_(wants_ctx),
        "state_defaults"_a = merged, "defaults_applied"_a = py::bool_(false));
    core::world::add(world, e, cmp);
    return e;
}

ImVec2 vec2_of(py::handle pair) {
    return ImVec2(static_cast<float>(widgets::to_float(common::get_item(pair, 0))),
                  static_cast<float>(widgets::to_float(common::get_item(pair, 1))));
}

// An entity without the component draws nothing and does not touch the frame.
void render_widget_tile(py::object ctx) {
    py::object world = attr(ctx, n.world);
    py::object entity = attr(ctx, n.entity);
    py::object cmp = core::world::try_get(world, entity, py::reinterpret_borrow<py::object>(g_cmp));
    if (cmp.is_none()) return;
    binding::need_frame();  // the child region needs a window to open in
    py::object avail = attr(ctx, n.available);
    const double w = widgets::to_float(common::get_item(avail, 0));
    const double h = widgets::to_float(common::get_item(avail, 1));
    py::object state = attr(ctx, n.state);

    // Seeding runs once per component: the flag is set only after a dict was seeded, so when
    // state_defaults is None the check simply repeats each frame and does nothing.
    if (!common::truth(attr(cmp, n.defaults_applied))) {
        py::object seed = attr(cmp, n.state_defaults);
        if (PyDict_Check(seed.ptr())) {
            widgets::seed_state_defaults(state, seed);
            // The flag is written after seeding, so if seeding raises, the flag stays false and
            // the next frame tries again.
            if (PyObject_SetAttr(cmp.ptr(), n.defaults_applied, Py_True) < 0) throw py::error_already_set();
        }
    }
    py::object theme = attr(ctx, n.theme);
    py::object wt = attr(theme, n.widget);
    const ImVec2 pad = vec2_of(attr(wt, n.padding));
    const ImVec2 spacing = vec2_of(attr(wt, n.item_spacing));
    py::object imgui = attr(ctx, n.imgui);
    py::object entity_int = common::to_int(entity);
    // The entity number, narrowed to int, becomes the child region's ImGui ID, which keeps tiles
    // apart.
    const int id = static_cast<int>(widgets::to_int64(entity_int));

    // Declared before the child scope, so C++ destruction order closes the child first and pops
    // the padding and spacing after it; the styles are pushed before the child opens and so apply
    // to it.
    ix::StylesScope styles;
    styles.var(ImGuiStyleVar_WindowPadding, pad).var(ImGuiStyleVar_ItemSpacing, spacing);
    ix::IdChildScope child(id, "##widget_scroll", ImVec2(float(w), float(h)), ImGuiChildFlags_AlwaysUseWindowPadding);

    // The order is the positional order of WidgetRenderContext's parameters; imgui, theme,
    // entity_int and state are borrowed from py::objects that outlive the call.
    PyObject* args[] = {imgui.ptr(),
                        theme.ptr(),
                        attr(ctx, n.tile_id).release().ptr(),
                        entity_int.ptr(),
                        py::make_tuple(w, h).release().ptr(),
                        state.ptr(),
                        attr(ctx, n.actions).release().ptr(),
                        attr(ctx, n.dispatcher).release().ptr()};
    // args[2], [4], [6], [7] are new references owned here.
    struct Own {
        // Points at args, so the destructor can find the four new references.
        PyObject** a;
        // Runs on every way out of the function, including an exception from the Vectorcall below,
        // so the released references are never leaked.
        ~Own() { Py_XDECREF(a[2]); Py_XDECREF(a[4]); Py_XDECREF(a[6]); Py_XDECREF(a[7]); }
    } own{args};
    // Eight positional arguments and no keyword names.
    py::object wctx = common::steal_or_throw(PyObject_Vectorcall(g_wctx_type, args, 8, nullptr));

    // The checks run in order: a non-empty widget list wins over render_fn, and render_fn wins
    // over the placeholder. For example, widgets=[] with a render_fn calls the function.
    py::object list = attr(cmp, n.widgets);
    if (common::truth(list)) {
        widgets::render_widget_list(list, wctx);
        return;
    }
    py::object fn = attr(cmp, n.render_fn);
    if (!fn.is_none()) {
        // The flag set at build time chooses the argument: the render context when the first
        // parameter is named ctx, wctx or context, and the raw imgui module otherwise.
        fn(common::truth(attr(cmp, n.wants_context)) ? wctx : imgui);
        return;
    }
    // The placeholder shown when there are neither widgets nor a render function.
    ImGui::TextUnformatted("WidgetTile (empty)");
    ImGui::Separator();
    widgets::text_disabled("Pass widgets=[...] to the tile spec.");
}

}  // namespace
}  // namespace quiltra::tiles::widget_tile

// The names, the context type and the record type are set up before the functions are defined, so
// both functions find them ready on their first call.
QUILTRA_MODULE_INIT(tiles_widget_tile, m) {
    namespace py = pybind11;
    namespace wt = quiltra::tiles::widget_tile;
    namespace cm = quiltra::common;
    using cm::Field;
    m.doc() = "The widget tile kind.";
    cm::export_typing_names(m);
    auto* in = &quiltra::tiles::intern;
    wt::n = {in("world"),     in("entity"),        in("available"),     in("state"),          in("dispatcher"),
             in("actions"),   in("theme"),         in("tile_id"),       in("imgui"),          in("widget"),
             in("padding"),   in("item_spacing"),  in("widgets"),       in("render_fn"),      in("wants_context"),
             in("state_defaults"), in("defaults_applied"), in("props"), in("spec")};
    // The reference is released on purpose so that the global keeps the class alive for good.
    wt::g_wctx_type = py::object(py::module_::import("quiltra.widgets").attr("WidgetRenderContext")).release().ptr();
    py::object list_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyList_Type));
    // The widgets field uses list as a factory, so each component gets its own list and none is
    // shared.
    py::object cmp = cm::make_record(
        m, "WidgetTileCmp",
        {Field("widgets", "List[Any]").factory(list_type), Field("render_fn", "Optional[Callable[..., Any]]").def(py::none()),
         Field("wants_context", "bool").def(py::bool_(false)),
         Field("state_defaults", "Optional[Dict[str, Any]]").def(py::none()),
         Field("defaults_applied", "bool").def(py::bool_(false))},
        py::dict(), false, false, "A widget tile's widgets, its optional render function and its state defaults.");
    // inc_ref keeps the type alive after the local cmp goes away.
    wt::g_cmp = cmp.inc_ref().ptr();
    m.def("build_widget_tile", &wt::build_widget_tile, py::arg("ctx"), "Create a widget tile's entity and component.");
    m.def("render_widget_tile", &wt::render_widget_tile, py::arg("ctx"), "Draw a widget tile for one frame.");
}
