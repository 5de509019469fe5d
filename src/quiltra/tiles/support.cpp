/*
 * Helpers for the tile modules: building plain Python classes with a C-level `__init__`, calling a
 * callback with whichever argument tuple its signature accepts, and keeping, drawing and clearing
 * one short failure line per tile under `kErrorKey` in its state dictionary. `report_tile_error`
 * builds that line with `tile_error_line`, drops a failure whose line is already stored, and
 * otherwise stores it and passes the exception to `hand_tile_error`, which picks the dispatcher's
 * `on_error` hook or None. `clear_tile_error` removes the line only when its step prefix matches,
 * so one step's success leaves another step's failure on show. A process-wide list of component
 * types and their release functions lets `release_entity` free each component before the entity
 * leaves the World.
 */
#include "quiltra/tiles/support.hpp"

#include <GLFW/glfw3.h>

#include "imgui.h"
#include "quiltra/core/callbacks.hpp"
#include "quiltra/fenced_call.hpp"
#include "quiltra/imgui_ctx.hpp"
#include "quiltra/widgets/base.hpp"

namespace quiltra::tiles {

const char* const kErrorKey = "__error__";

PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return o;
}

// The class is made by calling the built-in `type` with an empty bases tuple, so its only base is
// `object`; `ns` is filled in place and becomes the class namespace.
py::object make_plain_class(py::module_& m, const char* name, const char* doc, PyMethodDef* init, py::dict ns) {
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    if (doc) ns["__doc__"] = doc;
    if (init) {
        PyObject* f = PyCFunction_NewEx(init, nullptr, m.attr("__name__").ptr());
        if (!f) throw py::error_already_set();
        // A builtin function does not bind to instances on its own; the instance-method wrapper
        // makes each instance arrive as the first argument, as with a Python method.
        PyObject* meth = PyInstanceMethod_New(f);
        Py_DECREF(f);
        if (!meth) throw py::error_already_set();
        ns["__init__"] = py::reinterpret_steal<py::object>(meth);
    }
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object cls = type(name, py::make_tuple(), ns);
    m.attr(name) = cls;
    return cls;
}

namespace {

// 1: binds, 0: does not, -1: no signature to read.
int binds(py::handle fn, const py::tuple& args) {
    // Looked up once and never released, so later calls skip the import.
    static PyObject* signature = nullptr;
    if (!signature) signature = py::object(py::module_::import("inspect").attr("signature")).release().ptr();
    py::object sig;
    try {
        sig = py::reinterpret_borrow<py::object>(signature)(fn);
    } catch (py::error_already_set& e) {
        // Objects with no readable signature (such as some builtins) raise ValueError or TypeError
        // here, which means -1 rather than a failure.
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return -1;
        throw;
    }
    try {
        sig.attr("bind")(*args);
        return 1;
    } catch (py::error_already_set& e) {
        // Only `bind` can raise here, and a TypeError from it means the arguments do not fit.
        if (e.matches(PyExc_TypeError)) return 0;
        throw;
    }
}

}  // namespace

py::object call_fitting(py::handle fn, const py::tuple& primary, const py::tuple& fallback) {
    py::object f = py::reinterpret_borrow<py::object>(fn);
    // The fallback is taken only when the primary tuple surely fails and the fallback surely fits:
    // for `lambda ctx, text: ...`, `(text,)` gives 0 and `(ctx, text)` gives 1. A -1 from either
    // check, or both fitting, calls with `primary`.
    if (binds(fn, primary) == 0 && binds(fn, fallback) == 1) return f(*fallback);
    return f(*primary);
}

namespace {

// str(x) for a message: never raises (an object whose __str__ fails gives nothing), and text
// that UTF-8 cannot hold comes out with replacement characters.
std::string safe_str(PyObject* o) {
    PyObject* s = nullptr;
    fence::quietly([&] {  // an exception's __str__ is the application's, and so is its failure
        s = PyObject_Str(o);
        if (!s) PyErr_Clear();
    });
    if (!s) return {};
    py::object keep = py::reinterpret_steal<py::object>(s);
    try {
        return std::string(widgets::utf8(keep));
    } catch (py::error_already_set&) {
        return {};
    }
}

}  // namespace

std::string tile_error_line(py::error_already_set& e, const char* step) {
    std::string text = std::string(step) + ": ";
    // A new reference; when it cannot be made, the raw `tp_name` is used instead.
    PyObject* name = PyType_GetName(reinterpret_cast<PyTypeObject*>(e.type().ptr()));
    if (name) {
        text += safe_str(name);
        Py_DECREF(name);
    } else {
        PyErr_Clear();
        text += reinterpret_cast<PyTypeObject*>(e.type().ptr())->tp_name;
    }
    // An exception raised with no message gives an empty string here, so the line stays "step:
    // TypeName".
    const std::string what = safe_str(e.value().ptr());
    if (!what.empty()) text += ": " + what;
    // One short line in the tile.
    const size_t nl = text.find('\n');
    if (nl != std::string::npos) text.resize(nl);
    // At most 200 bytes: the cut starts at 197 and backs over UTF-8 continuation bytes (10xxxxxx),
    // so if byte 197 is the second byte of a two-byte character the cut becomes 196, and "..." is
    // added.
    if (text.size() > 200) {
        size_t cut = 197;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        text = text.substr(0, cut) + "...";
    }
    return text;
}

void hand_tile_error(py::error_already_set& e, py::handle dispatcher, py::handle where) {
    py::object hook = py::none();
    if (!dispatcher.is_none()) {
        // A missing attribute is cleared and a non-callable one is dropped, so `hand_to_hook` then
        // gets None.
        PyObject* h = PyObject_GetAttrString(dispatcher.ptr(), "on_error");
        if (h) hook = py::reinterpret_steal<py::object>(h);
        else PyErr_Clear();
        if (!hook.is_none() && !PyCallable_Check(hook.ptr())) hook = py::none();
    }
    core::hand_to_hook(e, hook, where);
}

void report_tile_error(py::error_already_set& e, py::handle dispatcher, py::handle state, py::handle where,
                       const char* step) {
    // Exit requests propagate unchanged and are never stored in the tile.
    if (core::is_exit_request(e)) throw e;
    const std::string text = tile_error_line(e, step);
    py::str key(kErrorKey);
    py::str value(text);
    // A state that is not a dictionary keeps no line, so each of its failures is reported.
    if (PyDict_Check(state.ptr())) {
        PyObject* old = PyDict_GetItemWithError(state.ptr(), key.ptr());
        if (!old && PyErr_Occurred()) throw py::error_already_set();
        // The same line already stored means this failure was already reported; it is released
        // without a second report.
        if (old && PyUnicode_Check(old) && PyUnicode_Compare(old, value.ptr()) == 0) {
            fence::let_go(e);  // folded into its first report: what freeing it leaves goes back unsaid
            return;
        }
        if (PyDict_SetItem(state.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    hand_tile_error(e, dispatcher, where);
}

void clear_tile_error(py::handle state, const char* step) {
    if (!PyDict_Check(state.ptr())) return;
    PyObject* old = PyDict_GetItemString(state.ptr(), kErrorKey);
    if (!old) return;
    const std::string prefix = std::string(step) + ": ";
    // A non-str value, or one that cannot be read as UTF-8, is removed whatever its step; a str
    // from another step stays.
    const char* text = PyUnicode_Check(old) ? PyUnicode_AsUTF8(old) : nullptr;
    if (!text) PyErr_Clear();
    if (text && std::string(text).compare(0, prefix.size(), prefix) != 0) return;
    py::str key(kErrorKey);
    if (PyDict_DelItem(state.ptr(), key.ptr()) < 0) {
        // A KeyError means the key is already gone, which is the wanted result.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

void draw_tile_error(py::handle state) {
    if (!PyDict_Check(state.ptr())) return;
    PyObject* v = PyDict_GetItemString(state.ptr(), kErrorKey);
    if (!v || !PyUnicode_Check(v)) return;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(v, &n);
    if (!s) throw py::error_already_set();
    draw_error_text(std::string_view(s, static_cast<size_t>(n)));
}

void draw_error_text(std::string_view line) {
    imgui_ctx::StyleColorScope red(ImGuiCol_Text, ImVec4(1.0f, 0.42f, 0.38f, 1.0f));
    ImGui::TextUnformatted(line.data(), line.data() + line.size());
}

bool gl_context_current() { return glfwGetCurrentContext() != nullptr; }

void require_gl_context() {
    if (!gl_context_current()) throw std::runtime_error("no current OpenGL context");
}

}  // namespace quiltra::tiles

#include <utility>
#include <vector>

#include "quiltra/core/world.hpp"

namespace quiltra::tiles {
namespace {
std::vector<std::pair<PyObject*, ReleaseFn>>& releasers() {
    // Never freed, so the type references it holds are not dropped during static destruction.
    static auto* r = new std::vector<std::pair<PyObject*, ReleaseFn>>();  // types live for the process
    return *r;
}
}  // namespace

void add_releaser(py::handle component_type, ReleaseFn fn) {
    // Registering a type again replaces its function; the type reference is taken only on first
    // registration.
    for (auto& [t, f] : releasers())
        if (t == component_type.ptr()) { f = fn; return; }
    releasers().emplace_back(component_type.inc_ref().ptr(), fn);
}

void release_entity(py::handle world, py::handle entity) {
    // Each registered type the entity has gets its release function, in registration order, before
    // the entity is removed.
    for (auto& [t, f] : releasers()) {
        py::object c = core::world::try_get(world, entity, t);
        if (!c.is_none()) f(c);
    }
    core::world::remove(world, entity);
}
}  // namespace quiltra::tiles
