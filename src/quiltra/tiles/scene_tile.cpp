// quiltra.tiles.scene_tile: the "scene" tile kind. A scene of the 3-D scene library is made at
// build time on the application's window, drawn every frame into a framebuffer of the tile's
// size and shown as an image; left and middle presses, drags of the pressed button and the
// vertical wheel over the image are passed to the scene while the GLFW shim answers the
// scene's own queries with the tile's cursor and buttons.
//
// A scene that fails to draw or to handle an event does not end the frame: the failure is
// reported once and the tile shows one line instead of the picture.
#include <exception>
#include <string>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"
#include "imgui.h"
#include "quiltra/core/world.hpp"
#include "quiltra/fenced_call.hpp"
#include "quiltra/integrations/vorlume_scene_view.hpp"
#include "quiltra/tiles/support.hpp"
#include "quiltra/ui/texture.hpp"
#include "quiltra/widgets/base.hpp"
#include "quiltra/widgets/basic.hpp"

namespace quiltra::tiles::scene_tile {
namespace {

using namespace pybind11::literals;
namespace sv = quiltra::integrations::vorlume_scene_view;

// The SceneTileCmp record type, kept with an extra reference from init.
PyObject* g_cmp = nullptr;   // SceneTileCmp
// The shim module whose inject_input supplies the cursor and buttons while scene input methods
// run.
PyObject* g_shim = nullptr;  // quiltra.integrations.vorlume
// Interned attribute names, filled once at init and used for per-frame reads and writes.
struct Names {
    PyObject *world, *entity, *available, *state, *window, *actions, *dispatcher, *input_blocked, *scene, *texture_id,
        *input_active, *input_button, *request_redraw, *props, *spec, *env, *title;
};
Names n{};

py::object attr(py::handle o, PyObject* name) { return common::steal_or_throw(PyObject_GetAttr(o.ptr(), name)); }
void set_attr(py::handle o, PyObject* name, py::handle v) {
    if (PyObject_SetAttr(o.ptr(), name, v.ptr()) < 0) throw py::error_already_set();
}

// Throws pybind11's value_error, which reaches Python as ValueError.
[[noreturn]] void value_error(const std::string& text) { throw py::value_error(text); }

// 1: the call binds, 0: it does not, -1: no readable signature.
int binds(py::handle fn, const py::tuple& args, const py::dict& kwargs) {
    py::object sig;
    try {
        sig = py::module_::import("inspect").attr("signature")(fn);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return -1;
        throw;
    }
    try {
        sig.attr("bind")(*args, **kwargs);
        return 1;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TypeError)) return 0;
        throw;
    }
}

// Calls the first form the callable's signature accepts; a callable without a readable
// signature is tried form by form, moving on only on TypeError.
py::object call_first_fitting(py::handle fn, const std::vector<std::pair<py::tuple, py::dict>>& forms) {
    py::object f = py::reinterpret_borrow<py::object>(fn);
    bool readable = true;
    for (const auto& [args, kwargs] : forms) {
        const int b = binds(fn, args, kwargs);
        // One unreadable result ends the signature pass, and the fallback below starts again from
        // the first form.
        if (b < 0) { readable = false; break; }
        if (b == 1) return f(*args, **kwargs);
    }
    if (readable) {
        // When no form binds, the last one is called anyway, so the callable raises its own
        // TypeError.
        const auto& last = forms.back();  // none fits: the last form raises the host's own error
        return f(*last.first, **last.second);
    }
    for (size_t i = 0; i + 1 < forms.size(); ++i) {
        try {
            return f(*forms[i].first, **forms[i].second);
        } catch (py::error_already_set& e) {
            // Only TypeError moves on to the next form, including a TypeError raised inside the
            // callable's body; the last form is called outside this loop, so its error always
            // propagates.
            if (!e.matches(PyExc_TypeError)) throw;
        }
    }
    return f(*forms.back().first, **forms.back().second);
}

// The object's _window attribute, or None when it has none; any other error while reading it
// propagates.
py::object window_of(py::handle o) {
    PyObject* v = PyObject_GetAttrString(o.ptr(), "_window");
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// Three cases: a non-callable object with _window is used as it is; a class is called with keyword
// forms (parent, visible=False, title), then (parent, title), then none; any other callable gets
// parent positionally, then no arguments. Afterwards both windows are compared by identity, and
// the check is skipped when either side has none.
py::object instantiate(py::handle spec, const std::string& name, py::handle parent) {
    if (spec.is_none()) value_error("SceneTile '" + name + "' is missing `scene`.");
    py::object scene;
    const bool callable = PyCallable_Check(spec.ptr());
    // Testing callability first means a class, which is callable, is always constructed even if it
    // has a _window attribute.
    if (!callable && py::hasattr(spec, "_window")) {
        scene = py::reinterpret_borrow<py::object>(spec);
    } else if (PyType_Check(spec.ptr())) {
        py::dict full("parent"_a = parent, "visible"_a = false, "title"_a = name);
        py::dict short_("parent"_a = parent, "title"_a = name);
        scene = call_first_fitting(spec, {{py::tuple(), full}, {py::tuple(), short_}, {py::tuple(), py::dict()}});
    } else {
        scene = call_first_fitting(spec, {{py::make_tuple(parent), py::dict()}, {py::tuple(), py::dict()}});
    }
    py::object pw = window_of(parent), sw = window_of(scene);
    if (!pw.is_none() && !sw.is_none() && pw.ptr() != sw.ptr())
        value_error("SceneTile '" + name +
                    "' created an vorlume Scene with a different GLFW window/context. Pass a Scene subclass or "
                    "factory that uses the provided parent.");
    return scene;
}

// Python entry for instantiate(); name must be exactly str.
py::object instantiate_py(py::args args, py::kwargs kwargs) {
    auto a = common::parse_args("_instantiate_scene", args, kwargs, {{"scene_spec", {}}}, {{"name", {}}, {"parent", {}}});
    common::require_exact(a[1], &PyUnicode_Type, "name");
    return instantiate(a[0], std::string(widgets::utf8(a[1])), a[2]);
}

// The entity is created first. Without props["scene"], the component holds scene None and render
// shows a hint line. With a scene, env["window"] is required; parent is a SimpleNamespace carrying
// only _window, so instantiate compares the scene's window to it. The spec's title, converted to
// text, is the scene's name.
py::object build_scene_tile(py::object ctx) {
    py::object world = attr(ctx, n.world);
    py::object spec = attr(ctx, n.spec);
    py::object e = core::world::create(world);
    py::object scene_spec = widgets::state_get(attr(spec, n.props), py::str("scene"), py::none());
    py::object cmp_type = py::reinterpret_borrow<py::object>(g_cmp);
    if (scene_spec.is_none()) {
        core::world::add(world, e, cmp_type("scene"_a = py::none()));
        return e;
    }
    py::object window = widgets::state_get(attr(ctx, n.env), py::str("window"), py::none());
    if (window.is_none())
        throw std::runtime_error("SceneTile requires build env['window'] (call App.set_blueprint after window creation).");
    py::object parent = py::module_::import("types").attr("SimpleNamespace")("_window"_a = window);
    py::str name = common::to_str(attr(spec, n.title));
    py::object scene = instantiate(scene_spec, std::string(widgets::utf8(name)), parent);
    core::world::add(world, e, cmp_type("scene"_a = scene));
    return e;
}

// No-op when the context carries no actions.
void request_redraw(py::handle actions) {
    if (actions.is_none()) return;
    attr(actions, n.request_redraw)();
}

// GLFW constants are read from the glfw module by name on each call.
int glfw_int(py::handle glfw, const char* name) { return int(widgets::to_int64(glfw.attr(name))); }

// An inactive capture stores input_button None whatever button is passed.
void set_capture(py::handle cmp, bool active, int button) {
    set_attr(cmp, n.input_active, py::bool_(active));
    set_attr(cmp, n.input_button, active ? py::object(py::int_(button)) : py::object(py::none()));
}

// Runs only while the picture is hovered and input is not blocked. The mouse must also lie inside
// the last item's rect; x and y are pixels from its top-left corner, which match framebuffer
// pixels because the image is drawn at framebuffer size.
void handle_input(py::handle cmp, py::handle ctx, py::handle scene, py::handle window, py::handle state) {
    const ImVec2 mouse = ImGui::GetMousePos();
    const ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
    if (!(mn.x <= mouse.x && mouse.x <= mx.x && mn.y <= mouse.y && mouse.y <= mx.y)) return;
    const double x = double(mouse.x) - mn.x, y = double(mouse.y) - mn.y;
    const bool left = ImGui::IsMouseDown(0), middle = ImGui::IsMouseDown(2);

    // Prefers the glfw module already in sys.modules and imports it only when none is loaded.
    PyObject* g = PyImport_GetModule(py::str("glfw").ptr());
    py::object glfw = g ? py::reinterpret_steal<py::object>(g) : py::object(py::module_::import("glfw"));
    const int LEFT = glfw_int(glfw, "MOUSE_BUTTON_LEFT"), MIDDLE = glfw_int(glfw, "MOUSE_BUTTON_MIDDLE");
    const int PRESS = glfw_int(glfw, "PRESS"), RELEASE = glfw_int(glfw, "RELEASE");
    // Only left and middle are reported to the scene; the right button is left out.
    py::dict buttons;
    buttons[py::int_(LEFT)] = py::int_(left ? PRESS : RELEASE);
    buttons[py::int_(MIDDLE)] = py::int_(middle ? PRESS : RELEASE);
    py::object actions = attr(ctx, n.actions);
    py::object dispatcher = attr(ctx, n.dispatcher);

    // Each scene call on its own: one that fails is reported and the others still run.
    auto pass = [&](const char* method, py::tuple args) {
        try {
            fence::call_in_frame([&] { scene.attr(method)(*args); });
            clear_tile_error(state, method);
        } catch (...) {
            py::error_already_set e = as_python_error();
            report_tile_error(e, dispatcher, state, scene, method);
        }
        request_redraw(actions);
    };

    // The inject_input scope is entered and exited by hand: the normal path exits at the end; on
    // an exception, an error raised by __exit__ is swallowed so the original one propagates.
    py::object scope = py::reinterpret_borrow<py::object>(g_shim)
                           .attr("inject_input")("window"_a = window, "cursor_pos"_a = py::make_tuple(x, y),
                                                 "mouse_buttons"_a = buttons, "keys"_a = py::dict());
    scope.attr("__enter__")();
    try {
        // Capture is recorded before the scene gets the press, so it holds even when
        // mousePressEvent fails.
        if (ImGui::IsMouseClicked(0, false)) {
            set_capture(cmp, true, 0);
            pass("mousePressEvent", py::make_tuple(window, LEFT, PRESS, 0));
        }
        if (ImGui::IsMouseClicked(2, false)) {
            set_capture(cmp, true, 2);
            pass("mousePressEvent", py::make_tuple(window, MIDDLE, PRESS, 0));
        }
        // Capture example: a left press sets button 0; while left stays down and drags past the
        // threshold, mouseMoveEvent is sent each frame; once left is up, capture is cleared and no
        // release event is sent to the scene.
        if (common::truth(attr(cmp, n.input_active))) {
            py::object b = attr(cmp, n.input_button);
            const long long bi = b.is_none() ? -1 : widgets::to_int64(b);
            if (bi == 0 && !left) {
                set_capture(cmp, false, 0);
            } else if (bi == 2 && !middle) {
                set_capture(cmp, false, 0);
            } else if ((bi == 0 && ImGui::IsMouseDragging(0, -1.0f)) || (bi == 2 && ImGui::IsMouseDragging(2, -1.0f))) {
                pass("mouseMoveEvent", py::make_tuple(window, x, y));
            }
        }
        // Only vertical wheel motion is passed, as (0, wheel).
        const float wheel = ImGui::GetIO().MouseWheel;
        if (wheel != 0.0f) pass("wheelEvent", py::make_tuple(window, 0.0, double(wheel)));
    } catch (...) {
        try {
            scope.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set&) {
        }
        throw;
    }
    scope.attr("__exit__")(py::none(), py::none(), py::none());
}

// Order: framebuffer resize and scene render inside one fence; on failure, an error line instead
// of the picture; otherwise the picture, then input. The Overlay destructor draws an event error
// over the picture at every return after it.
void render_scene_tile(py::object ctx) {
    py::object world = attr(ctx, n.world);
    py::object entity = attr(ctx, n.entity);
    py::object cmp = core::world::try_get(world, entity, py::reinterpret_borrow<py::object>(g_cmp));
    if (cmp.is_none()) return;
    py::object avail = attr(ctx, n.available);
    const double aw = widgets::to_float(common::get_item(avail, 0));
    const double ah = widgets::to_float(common::get_item(avail, 1));
    // Truncated to whole pixels and at least 1, e.g. 300.7 becomes 300 and 0.4 becomes 1.
    const long long w = std::max(1LL, (long long)aw), h = std::max(1LL, (long long)ah);
    py::object scene = attr(cmp, n.scene);
    if (scene.is_none()) {
        widgets::text_disabled("SceneTile: no scene (set TileSpec.props['scene'])");
        return;
    }
    py::object state = attr(ctx, n.state);
    try {
        // The scene library's code and the application's scene, fenced as a tile is: what they
        // leave behind is put back before the picture is shown, and is their failure.
        fence::call_in_frame([&] {
            sv::ensure_scene_fbo(cmp, py::int_(w), py::int_(h));
            sv::render_scene_to_fbo(cmp);
        });
    } catch (...) {
        py::error_already_set e = as_python_error();
        report_tile_error(e, attr(ctx, n.dispatcher), state, scene, "scene");
        draw_tile_error(state);
        return;
    }
    // Only a scene that rendered clears the "scene" error.
    clear_tile_error(state, "scene");
    py::object tid = attr(cmp, n.texture_id);
    // texture_id is read back from the component after the render step; a falsy value means
    // nothing to show.
    const long long tex_id = common::truth(tid) ? widgets::to_int64(tid) : 0;
    if (tex_id == 0) {
        widgets::text_disabled("SceneTile: no framebuffer texture");
        return;
    }
    py::object tex = ui::texture::texture_from_gl_id(py::int_(tex_id), py::int_(w), py::int_(h), state);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // UVs (0,1) to (1,0) flip vertically, because GL framebuffer rows run bottom-up.
    ImGui::Image(ui::texture::texture_id_of(tex), ImVec2(float(w), float(h)), ImVec2(0.0f, 1.0f), ImVec2(1.0f, 0.0f));
    // The destructor skips drawing while an exception unwinds, so it never draws or throws during
    // unwinding. It draws at the picture's corner, puts the cursor back, and adds a zero Dummy so
    // the layout keeps the cursor.
    struct Overlay {
        py::handle state;
        ImVec2 at;
        ~Overlay() noexcept(false) {
            // A failed event shows as one line over the picture; the cursor is left where it was.
            if (std::uncaught_exceptions() || !PyDict_Check(state.ptr()) || !PyDict_GetItemString(state.ptr(), kErrorKey))
                return;
            const ImVec2 back = ImGui::GetCursorScreenPos();
            ImGui::SetCursorScreenPos(at);
            draw_tile_error(state);
            ImGui::SetCursorScreenPos(back);
            ImGui::Dummy(ImVec2(0.0f, 0.0f));
        }
    } overlay{state, at};

    // Read leniently: a missing or failing input_blocked counts as false.
    PyObject* blocked = PyObject_GetAttr(ctx.ptr(), n.input_blocked);
    if (!blocked) PyErr_Clear();
    py::object blocked_o = blocked ? py::reinterpret_steal<py::object>(blocked) : py::object(py::bool_(false));
    if (common::truth(blocked_o)) return;
    py::object window = attr(ctx, n.window);
    if (window.is_none()) return;
    // Leaving the picture drops any capture, so a drag that moves off the image stops sending
    // moves.
    if (!ImGui::IsItemHovered()) {
        set_capture(cmp, false, 0);
        return;
    }
    handle_input(cmp, ctx, scene, window, state);
}

// Releaser for SceneTileCmp: calls fbo.release() when it exists and is callable, then resets fbo,
// texture_id and size.
void release(py::handle cmp) {
    py::object fbo = attr(cmp, py::str("fbo").ptr());
    if (fbo.is_none()) return;
    py::object rel = widgets::getattr_or_none(fbo, "release");
    if (widgets::is_callable(rel)) rel();
    set_attr(cmp, py::str("fbo").ptr(), py::none());
    set_attr(cmp, n.texture_id, py::none());
    set_attr(cmp, py::str("size").ptr(), py::make_tuple(0, 0));
}

}  // namespace
}  // namespace quiltra::tiles::scene_tile

QUILTRA_MODULE_INIT(tiles_scene_tile, m) {
    namespace py = pybind11;
    namespace st = quiltra::tiles::scene_tile;
    namespace cm = quiltra::common;
    using cm::Field;
    m.doc() = "The scene tile kind.";
    cm::export_typing_names(m);
    auto* in = &quiltra::tiles::intern;
    st::n = {in("world"),      in("entity"),      in("available"),    in("state"),          in("window"),
             in("actions"),    in("dispatcher"),  in("input_blocked"), in("scene"),          in("texture_id"),
             in("input_active"), in("input_button"), in("request_redraw"), in("props"),     in("spec"),
             in("env"),        in("title")};
    // The shim is installed as "glfw" before any scene can be made.
    st::g_shim = py::module_::import("quiltra.integrations.vorlume").release().ptr();
    // Component fields: the scene, its framebuffer and texture, the size, and the button capture
    // used by handle_input.
    py::object cmp = cm::make_record(
        m, "SceneTileCmp",
        {Field("scene", "Any"), Field("fbo", "Optional[Any]").def(py::none()),
         Field("texture_id", "Optional[int]").def(py::none()),
         Field("size", "Tuple[int, int]").def(py::make_tuple(0, 0)),
         Field("input_active", "bool").def(py::bool_(false)), Field("input_button", "Optional[int]").def(py::none())},
        py::dict(), false, false, "vorlume scene embedding state (FBO + input capture).");
    // inc_ref keeps the type alive through g_cmp after the local object goes.
    st::g_cmp = cmp.inc_ref().ptr();
    // Registers release with tiles::add_releaser for this record type.
    quiltra::tiles::add_releaser(cmp, &st::release);
    m.def("_instantiate_scene", &st::instantiate_py, "The scene object for a scene class, factory or ready scene.");
    m.def("build_scene_tile", &st::build_scene_tile, py::arg("ctx"), "Create a scene tile's entity and component.");
    m.def("render_scene_tile", &st::render_scene_tile, py::arg("ctx"), "Draw a scene tile for one frame.");
}
