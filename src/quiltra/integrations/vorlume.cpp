// quiltra.integrations.vorlume: the GLFW module the 3-D scene library runs on. Its lowercase
// GLFW operations forward to the binding's `imgui.glfw` (one GLFW, the toolkit's); any other
// name is read from the binding. `inject_input` lets one tile stand in for a window: inside
// the scope, cursor, button and key queries for that window answer from the tile's values.
// Importing the module registers it as "glfw".
//
// The toolkit's window (the live App's) is not the scene library's to run: it keeps its
// callbacks and is never destroyed here; every other window is the caller's and gets both
// passed through. `terminate` closes only the library's own windows, never the toolkit's GLFW.
//
// Index
//  [SECTION] State
//  [SECTION] Input injection
//  [SECTION] Forwarding operations
//  [SECTION] Module set-up
#include <string>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"

namespace quiltra::integrations::vorlume {
namespace py = pybind11;
namespace {

using namespace pybind11::literals;

//-----------------------------------------------------------------------------
// [SECTION] State
//-----------------------------------------------------------------------------

PyObject* g_module = nullptr;    // this module (borrowed from sys.modules for the process)
// Owned reference taken at module init and held for the life of the process; each forwarding call
// looks names up on it at call time, so a name the binding lacks fails only when that operation is
// called.
PyObject* g_glfw = nullptr;      // imgui.glfw
PyObject* g_record = nullptr;    // _InjectedInput
// Windows made by create_window, in creation order; terminate destroys them from the end, and
// destroy_window drops a window's entries first. The same list object is the module's
// `_own_windows`, so Python sees its live contents.
PyObject* g_own = nullptr;       // list: windows created through this module
// The current injection is stored as the module attribute `_injected`. This interned key lets it
// be read and written straight in the module dict.
PyObject* s_injected = nullptr;  // "_injected"
PyObject* s_app_module = nullptr;  // "quiltra.app"

// The key this module is registered under in sys.modules; install_glfw_shim reads the module
// object back through it.
constexpr const char* kModuleName = "quiltra.integrations.vorlume";

py::object glfw_fn(const char* name) { return py::reinterpret_borrow<py::object>(g_glfw).attr(name); }

// Reads the module dict directly instead of getattr, so a missing `_injected` gives None rather
// than falling through to the module's __getattr__ and into the binding.
py::object injected() {
    PyObject* d = PyModule_GetDict(g_module);
    PyObject* v = PyDict_GetItemWithError(d, s_injected);
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Writes into the module dict, so `vorlume._injected` in Python always shows the active record or
// None.
void set_injected(py::handle v) {
    if (PyDict_SetItem(PyModule_GetDict(g_module), s_injected, v.ptr()) < 0) throw py::error_already_set();
}

// The injection when it answers for exactly this window object, else None.
py::object injection_for(py::handle window) {
    // Both an absent `_injected` and None mean no scope is open.
    py::object inj = injected();
    if (inj.is_none()) return inj;
    // Identity, not equality: only the very window object given to inject_input is answered from
    // the record.
    if (inj.attr("window").ptr() != window.ptr()) return py::none();
    return inj;
}

// The window of the live App, if there is one. Read at each call: the App makes and destroys
// its window long after this module is imported, and no App means no toolkit window.
bool toolkit_window(py::handle window) {
    // PyImport_GetModule returns NULL without an error when quiltra.app was never imported, and
    // that case counts as no toolkit window. It never imports the module itself.
    PyObject* app_mod = PyImport_GetModule(s_app_module);
    if (!app_mod) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object mod = py::reinterpret_steal<py::object>(app_mod);
    // A missing App class or a missing or None `App._active` both mean no live App.
    py::object app = py::getattr(py::getattr(mod, "App", py::none()), "_active", py::none());
    if (app.is_none()) return false;
    py::object win = py::getattr(app, "_window", py::none());
    return !win.is_none() && win.ptr() == window.ptr();
}

// Walks backwards so that deleting an entry leaves the indices still to visit unchanged, and every
// duplicate of the window is removed.
void forget_window(py::handle window) {
    py::list own = py::reinterpret_borrow<py::list>(g_own);
    for (Py_ssize_t i = PyList_GET_SIZE(g_own) - 1; i >= 0; --i)
        if (PyList_GET_ITEM(g_own, i) == window.ptr()) PySequence_DelItem(g_own, i);
    (void)own;
}

//-----------------------------------------------------------------------------
// [SECTION] Input injection
//-----------------------------------------------------------------------------

struct InjectScope {
    // x and y are already floats, converted when inject_input was called. `previous` holds the
    // injection that was active at enter, so nested scopes restore the outer one on exit.
    py::object window, x, y, buttons, keys, previous;
    // Guards __exit__ against running without a matching or successful __enter__, and makes a
    // second exit a no-op.
    bool entered = false;
};

// Checks every argument eagerly but changes nothing: the returned scope takes effect only when a
// `with` enters it.
InjectScope inject_input(py::args args, py::kwargs kwargs) {
    auto a = common::parse_args("inject_input", args, kwargs, {},
                                {{"window", {}}, {"cursor_pos", {}}, {"mouse_buttons", {}}, {"keys", {}}});
    // PySequence_Fast raises TypeError for a non-sequence. The message is rebuilt to name the
    // type, e.g. cursor_pos=5 gives "Expected a sequence of size 2, got int".
    PyObject* seq = PySequence_Fast(a[1].ptr(), "Expected a sequence of size 2");
    if (!seq) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "Expected a sequence of size 2, got %.200s", Py_TYPE(a[1].ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object s = py::reinterpret_steal<py::object>(seq);
    // A sequence of the wrong length is also a TypeError, e.g. (1, 2, 3) gives "got size 3".
    if (PySequence_Fast_GET_SIZE(seq) != 2) {
        PyErr_Format(PyExc_TypeError, "Expected a sequence of size 2, got size %zd", PySequence_Fast_GET_SIZE(seq));
        throw py::error_already_set();
    }
    py::float_ x = common::to_float(PySequence_Fast_GET_ITEM(seq, 0));
    py::float_ y = common::to_float(PySequence_Fast_GET_ITEM(seq, 1));
    // Both maps are checked against the dict type itself, before any scope exists.
    common::require_exact(a[2], &PyDict_Type, "mouse_buttons");
    common::require_exact(a[3], &PyDict_Type, "keys");
    return InjectScope{a[0], x, y, a[2], a[3], py::none()};
}

// Builds the record before touching any state, so a failure while building it leaves the scope
// unentered and the current injection unchanged.
void scope_enter(InjectScope& sc) {
    py::object prev = injected();
    // The dicts are copied when the scope is entered, so later changes to the caller's dicts do
    // not alter the answers given inside the scope.
    py::object rec = py::reinterpret_borrow<py::object>(g_record)(
        "window"_a = sc.window, "cursor_pos"_a = py::make_tuple(sc.x, sc.y),
        "mouse_buttons"_a = common::steal_or_throw(PyDict_Copy(sc.buttons.ptr())),
        "keys"_a = common::steal_or_throw(PyDict_Copy(sc.keys.ptr())));
    // The previous injection is saved only once the record exists, and the new one is published
    // last.
    sc.previous = prev;
    sc.entered = true;
    set_injected(rec);
}

// Returning False lets any exception from the with-body propagate.
bool scope_exit(InjectScope& sc, py::handle, py::handle, py::handle) {
    if (sc.entered) {
        sc.entered = false;
        set_injected(sc.previous);
    }
    return false;
}

// With no injection for this window, the binding's own query answers. Otherwise the code is looked
// up in the record's map, and a missing code reads as the binding's RELEASE. For example, with
// keys={65: 1}, get_key(w, 65) gives 1 and get_key(w, 66) gives RELEASE. Every result is converted
// to an int.
py::object state_query(py::handle window, py::handle code, const char* map_name, const char* fallback_fn) {
    py::object inj = injection_for(window);
    if (inj.is_none()) return common::to_int(glfw_fn(fallback_fn)(window, code));
    py::int_ release = common::to_int(glfw_fn("RELEASE"));
    py::object map = inj.attr(map_name);
    return common::to_int(map.attr("get")(code, release));
}

//-----------------------------------------------------------------------------
// [SECTION] Forwarding operations
//-----------------------------------------------------------------------------

void exact_int(py::handle v, const char* name) { common::require_exact(v, &PyLong_Type, name); }

// Width and height must be exact ints and the title an exact str before the binding is called.
py::object create_window(py::object width, py::object height, py::object title, py::object monitor, py::object share) {
    exact_int(width, "width");
    exact_int(height, "height");
    common::require_exact(title, &PyUnicode_Type, "title");
    py::object w = glfw_fn("CreateWindow")(width, height, title, monitor, share);
    // Only a real window is recorded; a None result from a failed creation is not, so terminate
    // never tries to destroy it.
    if (!w.is_none() && PyList_Append(g_own, w.ptr()) < 0) throw py::error_already_set();
    return w;
}

// The toolkit's window is neither forgotten nor destroyed. Any other window leaves the list before
// it is destroyed, so terminate will not destroy it a second time.
void destroy_window(py::object window) {
    if (toolkit_window(window)) return;  // the toolkit's window stays
    forget_window(window);
    glfw_fn("DestroyWindow")(window);
}

// Each window is taken off the list before DestroyWindow is called, so one that raises is not
// retried by a later terminate. Windows go last-created first, and GLFW itself is never
// terminated.
void terminate() {
    // Only the library's own windows go; the toolkit's GLFW keeps running.
    py::list own = py::reinterpret_borrow<py::list>(g_own);
    while (PyList_GET_SIZE(g_own) > 0) {
        py::object w = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(g_own, PyList_GET_SIZE(g_own) - 1));
        PySequence_DelItem(g_own, PyList_GET_SIZE(g_own) - 1);
        glfw_fn("DestroyWindow")(w);
    }
    (void)own;
}

// A callback setter: forwarded for every window but the toolkit's, whose callbacks are the
// App's own (its input reaches the scene through the tile instead).
void def_callback_setter(py::module_& m, const char* name, const char* binding_name) {
    const std::string doc = std::string(name) +
        "(window: imgui.glfw.Window, callback: typing.Callable[..., None] | None) -> typing.Callable[..., None] | None\n\n"
        "Install a GLFW input callback on a window (ignored for the toolkit's window, whose input reaches\n"
        "a scene through its tile).";
    // For the toolkit's window the setter installs nothing and returns None; for other windows it
    // returns whatever the binding's setter returns.
    m.def(
        name,
        [binding_name](py::object window, py::object callback) -> py::object {
            if (toolkit_window(window)) return py::none();
            return glfw_fn(binding_name)(window, callback);
        },
        "window"_a, "callback"_a, doc.c_str());
}

// Serves as the module-level __getattr__, which Python consults only for names the module lacks,
// so the functions defined here take precedence. For example, `glfw.KEY_A` reads
// `imgui.glfw.KEY_A`, and a name the binding lacks raises its AttributeError.
py::object module_getattr(py::object name) {
    common::require_exact(name, &PyUnicode_Type, "name");
    return common::steal_or_throw(PyObject_GetAttr(g_glfw, name.ptr()));
}

// Makes `import glfw` resolve to this module. An entry of None in sys.modules["glfw"] is
// overwritten too. The function is also exposed as `_install_glfw_shim`, so it can be run again
// later.
void install_glfw_shim() {
    py::dict modules = py::module_::import("sys").attr("modules");
    py::object self = modules[kModuleName];
    PyObject* current = PyDict_GetItemString(modules.ptr(), "glfw");
    // If warnings are turned into errors, the warning below raises instead and the module import
    // fails.
    if (current && current != Py_None && current != self.ptr()) {
        // A real GLFW package is already in use in this process: it is left in place.
        if (PyErr_WarnEx(PyExc_RuntimeWarning,
                         "a 'glfw' module is already imported; the scene library will use it instead of the "
                         "toolkit's GLFW",
                         1) < 0)
            throw py::error_already_set();
        return;
    }
    modules["glfw"] = self;
}

}  // namespace
}  // namespace quiltra::integrations::vorlume

QUILTRA_MODULE_INIT(integrations_vorlume, m) {
    namespace py = pybind11;
    namespace v = quiltra::integrations::vorlume;
    namespace cm = quiltra::common;
    using cm::Field;
    using namespace pybind11::literals;
    m.doc() = "GLFW for the 3-D scene library, on the toolkit's GLFW, with per-tile input injection.";
    // The binding's GLFW is imported at import time; if it is missing, importing this module
    // fails.
    py::object glfw = py::module_::import("imgui").attr("glfw");
    m.attr("_glfw") = glfw;
    // `_glfw` and g_glfw refer to the same object; g_glfw keeps its own reference.
    v::g_glfw = glfw.inc_ref().ptr();
    v::g_module = m.ptr();
    // Interned once and never released, like the other globals.
    v::s_injected = PyUnicode_InternFromString("_injected");
    v::s_app_module = PyUnicode_InternFromString("quiltra.app");
    v::g_own = py::list().release().ptr();
    m.attr("_own_windows") = py::reinterpret_borrow<py::object>(v::g_own);
    m.def("_install_glfw_shim", &v::install_glfw_shim);
    // Defined here, so these two names never reach __getattr__.
    m.attr("TRUE") = py::int_(1);
    m.attr("FALSE") = py::int_(0);
    py::object rec = cm::make_record(m, "_InjectedInput",
                                     {Field("window", "Any"), Field("cursor_pos", "Tuple[float, float]"),
                                      Field("mouse_buttons", "Dict[int, int]"), Field("keys", "Dict[int, int]")},
                                     py::dict(), false, false, "Input reported for one window while a scope is open.");
    v::g_record = rec.inc_ref().ptr();
    // Starts with no injection; scope_exit may later write None back here.
    m.attr("_injected") = py::none();

    // No constructor is bound, so Python can get a scope only from inject_input.
    py::class_<v::InjectScope>(m, "_InjectionScope")
        .def("__enter__", [](v::InjectScope& s) { v::scope_enter(s); })
        .def("__exit__", &v::scope_exit);
    m.def("inject_input", &v::inject_input,
          "inject_input(*, window: imgui.glfw.Window, cursor_pos: tuple[float, float], mouse_buttons: typing.Mapping[int, int], keys: typing.Mapping[int, int]) -> typing.ContextManager[None]\n\nScope in which cursor, button and key queries for `window` answer from the given values.");

    auto fwd0 = [&m](const char* name, const char* target, const char* doc) {
        m.def(name, [target]() { v::glfw_fn(target)(); }, py::name(name),
              (std::string(name) + "() -> None\n\n" + doc).c_str());
    };
    auto fwd_win = [&m](const char* name, const char* target, const char* doc,
                        const char* window_type = "imgui.glfw.Window") {
        m.def(name, [target](py::object w) { v::glfw_fn(target)(w); }, py::name(name), "window"_a,
              (std::string(name) + "(window: " + window_type + ") -> None\n\n" + doc).c_str());
    };
    m.def("init", []() { return cm::truth(v::glfw_fn("Init")()); },
          "init() -> bool\n\nglfw.Init of the ImGui binding (already done for the toolkit's window); True on success.");
    m.def("terminate", &v::terminate,
          "terminate() -> None\n\nDestroy the windows made through this module; the toolkit's GLFW and window keep running.");
    // Only the hint is type-checked; the value is forwarded as given.
    m.def("window_hint", [](py::object hint, py::object value) {
        v::exact_int(hint, "hint");
        v::glfw_fn("WindowHint")(hint, value);
    }, "hint"_a, "value"_a, "window_hint(hint: int, value: int) -> None\n\nSet a window creation hint (glfw.WindowHint of the binding).");
    m.def("create_window", &v::create_window, "width"_a, "height"_a, "title"_a, "monitor"_a, "share"_a,
          "create_window(width: int, height: int, title: str, monitor: typing.Any, share: imgui.glfw.Window | None) -> imgui.glfw.Window | None\n\n"
          "Create a GLFW window through the binding; terminate() destroys it again.");
    m.def("destroy_window", &v::destroy_window, "window"_a,
          "destroy_window(window: imgui.glfw.Window) -> None\n\nDestroy a window made through this module; the toolkit's own window is left alone.");
    // Allows None, which passes through to the binding to detach the current context.
    fwd_win("make_context_current", "MakeContextCurrent", "Make the window's OpenGL context current.",
            "imgui.glfw.Window | None");
    m.def("get_current_context", []() { return v::glfw_fn("GetCurrentContext")(); },
          "get_current_context() -> imgui.glfw.Window | None\n\nThe window whose OpenGL context is current.");
    fwd_win("swap_buffers", "SwapBuffers", "Swap the window's buffers.");
    fwd0("poll_events", "PollEvents", "Process pending window events.");
    // The timeout is converted to a float before it reaches the binding.
    m.def("wait_events_timeout", [](py::object t) { v::glfw_fn("WaitEventsTimeout")(cm::to_float(t)); }, "timeout_s"_a,
          "wait_events_timeout(timeout_s: float) -> None\n\nWait for window events for at most `timeout_s` seconds.");
    m.def("swap_interval", [](py::object i) {
        v::exact_int(i, "interval");
        v::glfw_fn("SwapInterval")(i);
    }, "interval"_a, "swap_interval(interval: int) -> None\n\nSet the swap interval (vsync) of the current context.");
    m.def("get_time", []() { return cm::to_float(v::glfw_fn("GetTime")()); },
          "get_time() -> float\n\nGLFW's timer, in seconds.");
    m.def("set_time", [](py::object t) { v::glfw_fn("SetTime")(cm::to_float(t)); }, "t"_a,
          "set_time(t: float) -> None\n\nSet GLFW's timer to `t` seconds.");
    m.def("set_window_should_close", [](py::object w, py::object value) {
        // Any truthy value is converted to a real bool before it reaches the binding.
        v::glfw_fn("SetWindowShouldClose")(w, py::bool_(cm::truth(value)));
    }, "window"_a, "value"_a,
          "set_window_should_close(window: imgui.glfw.Window, value: bool) -> None\n\nSet or clear the window's close request.");
    m.def("window_should_close", [](py::object w) { return cm::truth(v::glfw_fn("WindowShouldClose")(w)); },
          "window"_a, "window_should_close(window: imgui.glfw.Window) -> bool\n\nWhether the window was asked to close.");
    m.def("get_framebuffer_size", [](py::object w) { return v::glfw_fn("GetFramebufferSize")(w); }, "window"_a,
          "get_framebuffer_size(window: imgui.glfw.Window) -> tuple[int, int]\n\nThe window's framebuffer size in pixels, (width, height).");
    fwd_win("show_window", "ShowWindow", "Show the window.");
    fwd_win("hide_window", "HideWindow", "Hide the window.");
    // All six setters share one wrapper, so each of them ignores the toolkit's window.
    for (auto [name, target] : {std::pair{"set_mouse_button_callback", "SetMouseButtonCallback"},
                                {"set_cursor_pos_callback", "SetCursorPosCallback"},
                                {"set_scroll_callback", "SetScrollCallback"},
                                {"set_key_callback", "SetKeyCallback"},
                                {"set_window_close_callback", "SetWindowCloseCallback"},
                                {"set_window_size_callback", "SetWindowSizeCallback"}})
        v::def_callback_setter(m, name, target);
    // The injected cursor_pos is returned as stored, a tuple of two floats converted by
    // inject_input.
    m.def("get_cursor_pos", [](py::object w) -> py::object {
        py::object inj = v::injection_for(w);
        if (!inj.is_none()) return inj.attr("cursor_pos");
        return v::glfw_fn("GetCursorPos")(w);
    }, "window"_a, "get_cursor_pos(window: imgui.glfw.Window) -> tuple[float, float]\n\n"
                   "The cursor position over the window, from the open inject_input scope for that window if any.");
    // The button must be an exact int before the lookup; state_query then uses it as a key into
    // the copied mouse_buttons dict.
    m.def("get_mouse_button", [](py::object w, py::object button) {
        v::exact_int(button, "button");
        return v::state_query(w, button, "mouse_buttons", "GetMouseButton");
    }, "window"_a, "button"_a, "get_mouse_button(window: imgui.glfw.Window, button: int) -> int\n\n"
                               "A mouse button's state over the window, from the open inject_input scope for that window if any.");
    m.def("get_key", [](py::object w, py::object key) {
        v::exact_int(key, "key");
        return v::state_query(w, key, "keys", "GetKey");
    }, "window"_a, "key"_a, "get_key(window: imgui.glfw.Window, key: int) -> int\n\n"
                            "A key's state for the window, from the open inject_input scope for that window if any.");
    // Assigned as a module attribute so Python's module __getattr__ hook finds it.
    m.attr("__getattr__") = py::cpp_function(&v::module_getattr, py::name("__getattr__"), py::scope(m), "name"_a,
                                             "Any other GLFW name: the attribute of the binding's imgui.glfw.");
    // Runs last, after every name is defined, so `import glfw` never finds a partly built module.
    v::install_glfw_shim();
}
