// quiltra.core.keymap: immediate-mode key bindings, matched once per frame against ImGui state.
#include <climits>
#include <optional>

#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"
#include "quiltra/core/callbacks.hpp"
#include "quiltra/core/keymap_core.hpp"
#include "quiltra/fence.hpp"
#include "quiltra/fenced_call.hpp"

namespace quiltra::core {
namespace {

const char* const kKeyMapDoc =
    "Immediate-mode keybinding helper.\n"
    "\n"
    "Uses imgui's key state; process() must be called within a valid ImGui frame.";

using common::to_int;
using common::truth;

int as_c_int(py::handle v) {
    long x = PyLong_AsLong(v.ptr());
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (x < INT_MIN || x > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "key value out of range");
        throw py::error_already_set();
    }
    return static_cast<int>(x);
}

// "active_tile" and "hovered_tile" need their tile; any other scope sets no condition.
bool scope_allows(py::handle scope, py::handle active, py::handle hovered) {
    auto present = [](py::handle id) { return !id.is_none() && PyUnicode_GET_LENGTH(id.ptr()) > 0; };
    if (scope.equal(py::str("active_tile")) && !present(active)) return false;
    if (scope.equal(py::str("hovered_tile")) && !present(hovered)) return false;
    return true;
}

// A binding's task, named "run" like a function; its repr names the action it calls, so a
// report of what the task left behind (on the UI lane, later) points at the binding's code.
struct KeyTask {
    py::object fn;
    void operator()() const { fn(); }
    py::str repr() const { return py::str("<key binding task run of {!r}>").format(fn); }
};

// Our own imgui stand-in: its state is the current Dear ImGui context, read from C++.
bool is_own_imgui(py::handle mod) {
    static PyObject* own = [] {
        PyObject* m = PyImport_ImportModule("imgui");
        if (!m) PyErr_Clear();
        return m;  // kept for the life of the process
    }();
    return own && mod.ptr() == own;
}

// An attribute, or null (no error) when there is none.
py::object attr_or_null(py::handle obj, const char* name) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(v);
}

// int() of an ImKey member, or 0 when the enumeration has none.
py::object member_or_zero(py::handle keys, const char* name) {
    py::object v = attr_or_null(keys, name);
    return v ? py::object(to_int(v)) : py::object(py::int_(0));
}

// Key state read from some other binding module, through the names it offers. Modifier values
// stay the host's integers of any size: only the bits within the mask count.
struct ModuleKeys {
    py::object held, shift;  // held: the modifiers AND the mask; shift: 0 unless text is wanted
    py::object mask;
    bool want_text = false;

    explicit ModuleKeys(py::handle imgui) {
        py::object io = imgui.attr("GetIO")();
        py::object mods = py::int_(0);
        if (py::object km = attr_or_null(io, "KeyMods")) mods = to_int(km);
        if (!truth(mods)) mods = gather_single_flags(imgui, io);
        py::object wt = attr_or_null(io, "WantTextInput");
        want_text = wt && truth(wt);
        py::object keys = imgui.attr("ImKey");  // no guard here: a module without ImKey fails
        mask = member_or_zero(keys, "Mod_Mask_");
        if (!truth(mask)) {
            mask = py::int_(0);
            for (const char* m : {"Mod_Ctrl", "Mod_Shift", "Mod_Alt", "Mod_Super"}) mask = mask | member_or_zero(keys, m);
        }
        held = mods & mask;
        shift = py::int_(0);
        if (want_text) shift = shift_bit(keys);
    }

    // Ctrl, Shift and Alt need their ImKey member; Super's may be missing. The first ordinary
    // error ends the step, keeping the bits gathered before it.
    static py::object gather_single_flags(py::handle imgui, py::handle io) {
        py::object mods = py::int_(0);
        try {
            py::object keys = imgui.attr("ImKey");
            const char* flags[4][3] = {{"KeyCtrl", "key_ctrl", "Mod_Ctrl"},
                                       {"KeyShift", "key_shift", "Mod_Shift"},
                                       {"KeyAlt", "key_alt", "Mod_Alt"},
                                       {"KeySuper", "key_super", "Mod_Super"}};
            for (int i = 0; i < 4; ++i) {
                py::object flag = attr_or_null(io, flags[i][0]);
                if (!flag) flag = attr_or_null(io, flags[i][1]);
                if (!flag || !truth(flag)) continue;
                mods = mods | (i == 3 ? member_or_zero(keys, flags[i][2]) : py::object(to_int(keys.attr(flags[i][2]))));
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        return mods;
    }

    // The Shift bit for the text-input rule, read only while text is wanted; a module whose
    // Shift member cannot be read has no Shift exception there.
    static py::object shift_bit(py::handle keys) {
        try {
            return member_or_zero(keys, "Mod_Shift");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return py::int_(0);
        }
    }

    bool mods_pass(py::handle req, bool exact) const {
        if (want_text && !truth(req & ~shift)) return false;  // as for our own binding
        return exact ? held.equal(req) : (held & req).equal(req);
    }
};

}  // namespace

class KeyMap {
public:
    explicit KeyMap(py::object dispatcher) : dispatcher(std::move(dispatcher)) {}

    void bind(py::object chord, py::object action, py::object scope) {
        py::object binding_type = py::module_::import("quiltra.core.keymap").attr("KeyBinding");
        bindings.append(binding_type(py::arg("chord") = chord, py::arg("action") = action, py::arg("scope") = scope));
    }

    void process(py::handle imgui, py::handle active, py::handle hovered) {
        common::require_exact(active, &PyUnicode_Type, "active_tile_id", /*allow_none=*/true);
        common::require_exact(hovered, &PyUnicode_Type, "hovered_tile_id", /*allow_none=*/true);
        if (!is_own_imgui(imgui)) return process_module(imgui, active, hovered);
        const ModState st = read_mod_state();
        match(py::int_(mod_mask()), active, hovered,
              [&](py::handle req, bool exact) { return chord_mods_pass(st, as_c_int(req), exact); },
              [&](py::handle key, py::object& as_int) {
                  // A key the binding's IsKeyPressed would not take is left to it, to refuse
                  // with its own error.
                  py::detail::make_caster<int> k;
                  if (!k.load(key, /*convert=*/true)) {
                      if (!truth(imgui.attr("IsKeyPressed")(key, false))) return false;
                  } else if (!key_pressed(static_cast<int>(k))) {
                      return false;
                  }
                  as_int = to_int(key);
                  return true;
              });
    }

    py::list bindings;
    py::object dispatcher;

private:
    // The same matching through another binding module's GetIO, ImKey and IsKeyPressed.
    void process_module(py::handle imgui, py::handle active, py::handle hovered) {
        ModuleKeys keys(imgui);
        match(keys.mask, active, hovered,
              [&](py::handle req, bool exact) { return keys.mods_pass(req, exact); },
              [&](py::handle key, py::object& as_int) {
                  if (!truth(imgui.attr("IsKeyPressed")(key, false))) return false;
                  as_int = to_int(key);
                  return true;
              });
    }

    // Each binding in its scope whose modifiers pass and whose key was pressed fires. The list
    // is re-read on every step: an action run here may bind more chords, visited in this call.
    template <typename ModsPass, typename Pressed>
    void match(const py::object& mask, py::handle active, py::handle hovered, ModsPass mods_pass, Pressed pressed) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(bindings.ptr()); ++i) {
            py::object b = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(bindings.ptr(), i));
            py::object scope = b.attr("scope");
            if (!scope_allows(scope, active, hovered)) continue;
            py::object chord = b.attr("chord");
            py::object mods = to_int(chord.attr("mods"));
            if (!mods_pass(mods & mask, truth(chord.attr("exact_mods")))) continue;
            py::object key;
            if (!pressed(chord.attr("key"), key)) continue;
            fire(b, key, mods, scope);
        }
    }

    void fire(py::handle binding, py::handle key, py::handle mods, py::handle scope) {
        Unwrapped u = unwrap(binding.attr("action"));
        py::object ck = u.key;
        if (!truth(ck)) {
            PyObject* s = nullptr;
            // The scope is the binding's own object, and so is its str().
            fence::quietly([&] { s = PyUnicode_FromFormat("key:%S:%S:%S", key.ptr(), mods.ptr(), scope.ptr()); });
            if (!s) throw py::error_already_set();
            ck = py::reinterpret_steal<py::object>(s);
        }
        py::object run = py::cast(KeyTask{u.fn});
        run.attr("__name__") = py::str("run");
        run.attr("__qualname__") = py::str("run");
        py::object d = dispatcher;
        if (d.is_none()) {
            try {
                // Fenced as on the UI lane: what it leaves behind is put back and reported.
                if (std::optional<py::error_already_set> err = fence::Fence().run([&] { run(); })) throw std::move(*err);
            } catch (py::error_already_set& e) {
                if (is_exit_request(e)) throw;
                report_unhandled(e, u.fn);  // the next bindings are still processed
            }
            return;
        }
        // On a lane, a failing action reaches the dispatcher's on_error, or is reported there.
        const char* submit = u.thread.equal(py::str("ui")) ? "submit_ui" : "submit_bg";
        d.attr(submit)(py::str(ck), run);
    }
};

}  // namespace quiltra::core

QUILTRA_MODULE_INIT(core_keymap, m) {
    using namespace quiltra;
    using core::KeyMap;
    namespace py = pybind11;
    py::module_ typing = py::module_::import("typing");

    m.attr("Scope") = typing.attr("Literal")[py::make_tuple("global", "active_tile", "hovered_tile")];
    common::make_record(m, "KeyChord",
                        {common::Field("key", "int"), common::Field("mods", "int").def(py::int_(0)),
                         common::Field("exact_mods", "bool").def(py::bool_(false))},
                        py::dict(), /*frozen=*/true, /*slots=*/false,
                        "A key plus required modifiers (ImKey.Mod_* bits); exact_mods demands exactly those.");
    common::make_record(m, "KeyBinding",
                        {common::Field("chord", "KeyChord"), common::Field("action", "CallbackLike"),
                         common::Field("scope", "Scope").def(py::str("global"))},
                        py::dict(), /*frozen=*/true, /*slots=*/false, "A chord, the action it runs and its scope.");

    py::class_<KeyMap>(m, "KeyMap", py::dynamic_attr(), core::kKeyMapDoc)
        .def(py::init<py::object>(), py::kw_only(), py::arg("dispatcher") = py::none(),
             "__init__(self, *, dispatcher: quiltra.core.dispatcher.CoalescingDispatcher | None = None) -> None")
        .def("bind", &KeyMap::bind, py::arg("chord"), py::arg("action"), py::kw_only(), py::arg("scope") = "global", "bind(self, chord: KeyChord, action: quiltra.core.callbacks.CallbackLike, *, scope: Scope = 'global') -> None\n\nRun `action` when `chord` is pressed; scope \"active_tile\" or \"hovered_tile\" needs such a tile, any other scope (\"global\") none.")
        .def("process", &KeyMap::process, py::arg("imgui"), py::kw_only(), py::arg("active_tile_id") = py::none(),
             py::arg("hovered_tile_id") = py::none(), "process(self, imgui: typing.Any, *, active_tile_id: str | None = None, hovered_tile_id: str | None = None) -> None\n\nMatch this frame's key presses against the bindings (the App calls it every frame).")
        .def_readwrite("_bindings", &KeyMap::bindings)
        .def_readwrite("_dispatcher", &KeyMap::dispatcher);
    py::class_<core::KeyTask>(m, "_KeyTask", py::dynamic_attr())
        .def("__call__", &core::KeyTask::operator())
        .def("__repr__", &core::KeyTask::repr);
    m.attr("__all__") = py::make_tuple("Scope", "KeyChord", "KeyBinding", "KeyMap");
}
