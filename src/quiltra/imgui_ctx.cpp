// quiltra.imgui_ctx: the ten scopes over an ImGui binding object.
//
// Each scope function checks and converts its arguments at the call and returns a one-use
// scope object (a context manager). Operations are looked up by name on the binding object
// when they are needed; nothing is kept between uses. Entering makes the push or begin
// calls, leaving makes the matching pop or end calls, also when the body raised.
#include "quiltra/imgui_ctx.hpp"

#include <pybind11/pybind11.h>

#include <functional>
#include <utility>

#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "standins/imgui/ui_thread.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace quiltra::imgui_ctx {
namespace {

using common::require_exact;

// ---- helpers ---------------------------------------------------------------------------

bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// A failed lookup gives None instead of raising, so callers can test for a missing `Col` or
// `ChildBg` with `is_none()`.
py::object getattr_or_none(py::handle obj, const char* name) {
    return py::getattr(obj, name, py::none());
}

// Both helpers convert with Python's own int() and float(), so 2.7 becomes 2 and the string "3"
// becomes 3; a value that cannot be converted raises a Python error (error_already_set).
py::int_ as_int(py::handle v) { return py::int_(py::reinterpret_borrow<py::object>(v)); }
py::float_ as_float(py::handle v) { return py::float_(py::reinterpret_borrow<py::object>(v)); }
using common::truth;

// `a, b = item` with the host's messages.
std::pair<py::object, py::object> unpack2(py::handle item) {
    // Unpacking follows Python's rules: get an iterator, and if the item is not iterable, replace
    // the lookup error with the message Python itself gives for `a, b = 5`.
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(item.ptr()));
    if (!it) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item.ptr())->tp_name);
        throw py::error_already_set();
    }
    // At most three items are read: the third one raises "too many values". An endless iterator is
    // therefore stopped there rather than drained.
    py::object vals[2];
    int n = 0;
    while (true) {
        py::object v = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        if (n == 2) throw py::value_error("too many values to unpack (expected 2)");
        vals[n++] = std::move(v);
    }
    // A one-item tuple ends the loop with n == 1 and reports "expected 2, got 1".
    if (n < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", n);
        throw py::error_already_set();
    }
    return {vals[0], vals[1]};
}

// The size must be a sequence of length two; mappings are refused outright. A two-character string
// passes this check and the length check, then fails when its characters go through float().
std::pair<double, double> convert_size(py::handle size) {
    if (!PySequence_Check(size.ptr()) || PyDict_Check(size.ptr()))
        throw py::type_error("size must be a sequence of two numbers (width, height)");
    const Py_ssize_t n = PySequence_Size(size.ptr());
    // PySequence_Size returns -1 with a Python error set, which is rethrown as it stands.
    if (n < 0) throw py::error_already_set();
    if (n != 2) throw py::type_error("size must be a sequence of two numbers (width, height)");
    py::sequence seq = py::reinterpret_borrow<py::sequence>(size);
    // Each element goes through float(), so (100, "50") becomes (100.0, 50.0) and a non-numeric
    // element raises here, at the scope call.
    const double w = as_float(seq[0]).cast<double>();
    const double h = as_float(seq[1]).cast<double>();
    return {w, h};
}

// ---- scope objects ---------------------------------------------------------------------

struct Scope {
    // The enter and exit callables are filled in by make_scope. The value `enter` returns is what
    // `with ... as x` receives.
    std::function<py::object()> enter;
    std::function<void()> exit;  // runs after a completed entry, whatever the body did
    int state = 0;               // 0 created, 1 entered, 2 finished
};

// The callables are taken out before they run, so a scope that was used keeps none of the
// caller's objects alive, whether its entry or exit succeeded or raised.
py::object scope_enter(Scope& s) {
    // The thread check comes before the state check, so use from the wrong thread is reported even
    // for a scope that was already used.
    binding::need_ui_thread();
    if (s.state != 0) throw py::value_error("a scope object can be entered only once");
    // The scope is marked finished before `enter` runs, so a raising entry leaves it unusable and
    // a second `__enter__` raises ValueError.
    s.state = 2;  // a failing entry finishes the scope
    auto enter = std::exchange(s.enter, nullptr);
    auto exit = std::exchange(s.exit, nullptr);
    py::object v = enter();
    // `exit` is put back only after a successful entry, so `__exit__` after a failed entry finds
    // nothing to run.
    s.exit = std::move(exit);
    s.state = 1;
    return v;
}

// Returns False, without calling anything, for a scope that was never entered or was already
// exited, so a stray or repeated `__exit__` pops nothing.
bool scope_exit(Scope& s, py::handle exc_type, py::handle, py::handle) {
    if (s.state != 1) return false;
    s.state = 2;
    auto exit = std::exchange(s.exit, nullptr);
    // On a clean body, errors from the pop or end calls propagate to the caller.
    if (exc_type.is_none()) {
        exit();
    } else {
        // The body failed part-way: what it left pushed inside a window is closed with the
        // window, without an assertion taking the place of the body's own error.
        QuietRecovery quiet;
        exit();
    }
    return false;  // never suppresses the body's exception
}

// While an App runs, its scopes belong to its UI thread, as the binding does: made or entered
// on another thread, the pushes would race the frame.
py::object make_scope(std::function<py::object()> enter, std::function<void()> exit) {
    // The thread is checked when the scope is made as well as when it is entered, so making a
    // scope on another thread fails at once.
    binding::need_ui_thread();
    // The result is a Python `_Scope` object (registered at module init) that carries the two
    // callables.
    return py::cast(Scope{std::move(enter), std::move(exit)});
}

// The child-background colour block: any Exception-family failure means no colour.
int push_child_bg(py::object imgui, py::object bg_color) {
    // Returns how many colours were pushed, 0 or 1; the count is kept so that pop_child_bg later
    // pops exactly that many.
    if (bg_color.is_none()) return 0;
    try {
        // If the binding has no `Col` or no `Col.ChildBg`, no colour is pushed and the child is
        // drawn without one.
        py::object col = getattr_or_none(imgui, "Col");
        py::object idx = col.is_none() ? py::none() : getattr_or_none(col, "ChildBg");
        if (idx.is_none()) return 0;
        py::object color = bg_color;
        // Only a list or tuple of exactly four items is turned into a Vec4, e.g. (1, 0, 0, 1)
        // becomes Vec4(1.0, 0.0, 0.0, 1.0). Any other value, such as a Vec4, goes to
        // PushStyleColor as it is.
        if ((PyList_Check(bg_color.ptr()) || PyTuple_Check(bg_color.ptr())) && py::len(bg_color) == 4) {
            py::sequence s = py::reinterpret_borrow<py::sequence>(bg_color);
            color = imgui.attr("Vec4")(as_float(s[0]), as_float(s[1]), as_float(s[2]), as_float(s[3]));
        }
        imgui.attr("PushStyleColor")(as_int(idx), color);
        return 1;
    } catch (py::error_already_set& e) {
        // Errors outside the Exception family, such as KeyboardInterrupt or SystemExit, still
        // propagate; everything else just means no colour.
        if (!is_exception(e)) throw;
        return 0;
    }
}

// Exception-family errors from the pop are swallowed too, so a failed colour pop does not take the
// place of the caller's outcome.
void pop_child_bg(py::object imgui, int pushed) {
    if (!pushed) return;
    try {
        imgui.attr("PopStyleColor")(py::int_(pushed));
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
    }
}

struct ChildArgs {
    py::object name;
    double w, h;
    py::object child_flags, window_flags, bg_color;
};

// Every check runs when child(...) is called, before a scope exists, so bad arguments fail at the
// call rather than at `with`. The size is checked first, so its error wins over a bad name.
ChildArgs check_child(py::object name, py::object size, py::object child_flags, py::object window_flags,
                      py::object bg_color) {
    auto [w, h] = convert_size(size);
    require_exact(name, &PyUnicode_Type, "name");
    require_exact(child_flags, &PyLong_Type, "child_flags");
    require_exact(window_flags, &PyLong_Type, "window_flags");
    return ChildArgs{name, w, h, child_flags, window_flags, bg_color};
}

// Entry of `child`; a colour pushed before a failing BeginChild is popped before the error
// propagates, so the colour stack stays balanced.
std::shared_ptr<int> enter_child(py::object imgui, const ChildArgs& a) {
    // The count is returned in a shared_ptr; callers copy the int into their own shared counter,
    // which the exit reads.
    auto pushed = std::make_shared<int>(push_child_bg(imgui, a.bg_color));
    try {
        imgui.attr("BeginChild")(a.name, imgui.attr("Vec2")(a.w, a.h), as_int(a.child_flags), as_int(a.window_flags));
    } catch (...) {
        pop_child_bg(imgui, *pushed);
        throw;
    }
    return pushed;
}

// Teardown runs in reverse order of entry: EndChild closes the child, then the background colour
// pushed before BeginChild is popped.
void exit_child(py::object imgui, int pushed) {
    imgui.attr("EndChild")();
    pop_child_bg(imgui, pushed);
}

// ---- scope functions -------------------------------------------------------------------

py::object id_scope(py::object imgui, py::object value) {
    // `value` is handed to PushID unchecked; a type PushID refuses fails at entry, and then no
    // PopID runs.
    return make_scope([imgui, value]() {
        imgui.attr("PushID")(value);
        return py::none();
    }, [imgui]() { imgui.attr("PopID")(); });
}

py::object child_scope(py::object imgui, py::object name, py::object size, py::object child_flags,
                       py::object window_flags, py::object bg_color) {
    ChildArgs a = check_child(name, size, child_flags, window_flags, bg_color);
    // The counter is shared by the enter and exit closures: entry stores 1 when a colour was
    // pushed, and exit pops that many.
    auto pushed = std::make_shared<int>(0);
    return make_scope([imgui, a, pushed]() {
        *pushed = *enter_child(imgui, a);
        return py::none();
    }, [imgui, pushed]() { exit_child(imgui, *pushed); });
}

py::object id_child_scope(py::object imgui, py::object value, py::object name, py::object size, py::object child_flags,
                          py::object window_flags, py::object bg_color) {
    ChildArgs a = check_child(name, size, child_flags, window_flags, bg_color);
    auto pushed = std::make_shared<int>(0);
    // Entry order is PushID, background colour, BeginChild; exit reverses it as EndChild, colour
    // pop, PopID.
    return make_scope([imgui, value, a, pushed]() {
        imgui.attr("PushID")(value);
        try {
            *pushed = *enter_child(imgui, a);
        } catch (...) {
            // enter_child has already popped its colour when it rethrows, so only the id is left
            // to undo here.
            imgui.attr("PopID")();
            throw;
        }
        return py::none();
    }, [imgui, pushed]() {
        // PopID runs whether or not exit_child raised, so the id stack stays balanced even when
        // EndChild or the colour pop fails.
        try {
            exit_child(imgui, *pushed);
        } catch (...) {
            imgui.attr("PopID")();
            throw;
        }
        imgui.attr("PopID")();
    });
}

py::object window_scope(py::object imgui, py::object name, py::object p_open, py::object flags) {
    require_exact(name, &PyUnicode_Type, "name");
    require_exact(flags, &PyLong_Type, "flags");
    return make_scope([imgui, name, p_open, flags]() {
        py::object open = p_open;
        // Only a real bool is wrapped in a BoolRef, which gives the window a close button. A
        // BoolRef or None is passed to Begin unchanged. If BoolRef is missing or fails, None is
        // used, meaning no close button.
        if (PyBool_Check(open.ptr())) {
            try {
                open = imgui.attr("BoolRef")(truth(open));
            } catch (py::error_already_set& e) {
                if (!is_exception(e)) throw;
                open = py::none();
            }
        }
        // Begin's result becomes a plain bool for `as opened`. End is called on exit whatever
        // Begin returned.
        return py::object(py::bool_(truth(imgui.attr("Begin")(name, open, as_int(flags)))));
    }, [imgui]() { imgui.attr("End")(); });
}

// Begin calls whose end runs only when the begin gave a true value.
py::object opened_scope(py::object imgui, std::function<py::object()> begin, const char* end) {
    // `opened` is written at entry and read at exit. For example, BeginMenu returning False means
    // EndMenu is skipped.
    auto opened = std::make_shared<bool>(false);
    return make_scope([begin, opened]() {
        *opened = truth(begin());
        return py::object(py::bool_(*opened));
    }, [imgui, opened, end]() {
        if (*opened) imgui.attr(end)();
    });
}

py::object menu_bar_scope(py::object imgui) {
    return opened_scope(imgui, [imgui]() { return imgui.attr("BeginMenuBar")(); }, "EndMenuBar");
}

py::object menu_scope(py::object imgui, py::object label, py::object enabled) {
    require_exact(label, &PyUnicode_Type, "label");
    return opened_scope(imgui, [imgui, label, enabled]() {
        // `enabled` goes through Python truth, so enabled=0 or an empty string disables the menu.
        return imgui.attr("BeginMenu")(label, py::bool_(truth(enabled)));
    }, "EndMenu");
}

py::object table_scope(py::object imgui, py::object name, py::object column_count, py::object flags) {
    require_exact(name, &PyUnicode_Type, "name");
    require_exact(column_count, &PyLong_Type, "column_count");
    require_exact(flags, &PyLong_Type, "flags");
    return opened_scope(imgui, [imgui, name, column_count, flags]() {
        return imgui.attr("BeginTable")(name, as_int(column_count), as_int(flags));
    }, "EndTable");
}

// Only `idx` is checked at the call; `color` reaches PushStyleColor untouched and is checked
// there, at entry.
py::object style_color_scope(py::object imgui, py::object idx, py::object color) {
    require_exact(idx, &PyLong_Type, "idx");
    return make_scope([imgui, idx, color]() {
        imgui.attr("PushStyleColor")(as_int(idx), color);
        return py::none();
    }, [imgui]() { imgui.attr("PopStyleColor")(1); });
}

// Like style_color: `idx` is checked now, and `value` is passed through for PushStyleVar to accept
// or refuse at entry.
py::object style_var_scope(py::object imgui, py::object idx, py::object value) {
    require_exact(idx, &PyLong_Type, "idx");
    return make_scope([imgui, idx, value]() {
        imgui.attr("PushStyleVar")(as_int(idx), value);
        return py::none();
    }, [imgui]() { imgui.attr("PopStyleVar")(1); });
}

// A zero count skips the call, so an empty styles() makes no pop calls at all.
void pop_styles(py::object imgui, long n_colors, long n_vars) {
    if (n_vars) imgui.attr("PopStyleVar")(py::int_(n_vars));
    if (n_colors) imgui.attr("PopStyleColor")(py::int_(n_colors));
}

py::object styles_scope(py::object imgui, py::object colors, py::object vars) {
    // The counts (colours, vars) are shared between entry and exit and hold only the pushes that
    // succeeded.
    auto counts = std::make_shared<std::pair<long, long>>(0, 0);
    return make_scope([imgui, colors, vars, counts]() {
        try {
            // `colors` and `vars` are iterated at entry, not at the call, so a generator is
            // consumed only when the `with` begins. All colours are pushed before any var.
            for (py::handle item : py::iter(colors)) {
                auto [idx, color] = unpack2(item);
                imgui.attr("PushStyleColor")(as_int(idx), color);
                // The count rises only after a push returns. With colors [(i1, c1), (i2, bad)],
                // the second push fails while the count is 1, so exactly one colour is popped.
                ++counts->first;
            }
            for (py::handle item : py::iter(vars)) {
                auto [idx, value] = unpack2(item);
                imgui.attr("PushStyleVar")(as_int(idx), value);
                ++counts->second;
            }
        } catch (...) {
            // Undoes the pushes made so far before rethrowing, so a failed entry leaves both style
            // stacks as they were; exit never runs after a failed entry.
            pop_styles(imgui, counts->first, counts->second);
            throw;
        }
        return py::none();
    }, [imgui, counts]() { pop_styles(imgui, counts->first, counts->second); });
}

}  // namespace
}  // namespace quiltra::imgui_ctx

QUILTRA_MODULE_INIT(imgui_ctx, m) {
    using namespace quiltra::imgui_ctx;
    // The scope type exposes only the context-manager pair; all its state stays in C++.
    py::class_<Scope>(m, "_Scope")
        .def("__enter__", &scope_enter)
        .def("__exit__", &scope_exit);

    // The typed lines: what the stubs and help() show.
    const std::string M = "imgui: types.ModuleType";
    // The child keyword part is shared by the child and id_child signature lines.
    const std::string CHILD = "name: str, *, size: typing.Sequence[float], child_flags: int = 0, window_flags: int = 0, "
                              "bg_color: imgui.Vec4 | typing.Sequence[float] | None = None";
    const std::string COLOR = "imgui.Vec4 | int", VAR = "float | imgui.Vec2";
    const std::string id_sig = "id(" + M + ", value: str | int) -> typing.ContextManager[None]";
    const std::string child_sig = "child(" + M + ", " + CHILD + ") -> typing.ContextManager[None]";
    const std::string id_child_sig = "id_child(" + M + ", value: str | int, " + CHILD + ") -> typing.ContextManager[None]";
    const std::string window_sig = "window(" + M + ", name: str, *, p_open: imgui.BoolRef | bool | None = None, "
                                   "flags: int = 0) -> typing.ContextManager[bool]";
    const std::string menu_bar_sig = "menu_bar(" + M + ") -> typing.ContextManager[bool]";
    const std::string menu_sig = "menu(" + M + ", label: str, enabled: bool = True) -> typing.ContextManager[bool]";
    const std::string style_color_sig = "style_color(" + M + ", idx: int, color: " + COLOR + ") -> typing.ContextManager[None]";
    const std::string style_var_sig = "style_var(" + M + ", idx: int, value: " + VAR + ") -> typing.ContextManager[None]";
    // styles_sig ends with its own blank line because its description is appended without the
    // "\n\n" the other docstrings add.
    const std::string styles_sig = "styles(" + M + ", *, colors: typing.Iterable[tuple[int, " + COLOR +
                                   "]] = (), vars: typing.Iterable[tuple[int, " + VAR + "]] = ()) -> typing.ContextManager[None]\n\n";
    const std::string table_sig = "table(" + M + ", name: str, column_count: int, flags: int = 0) -> typing.ContextManager[bool]";

    m.def("id", &id_scope, "imgui"_a, "value"_a,
          (id_sig + "\n\n"
          "with id(imgui, value): the body runs under the ImGui id `value` (PushID ... PopID).").c_str());
    // Everything from `size` onward is keyword-only. `size` has no default, so child(imgui, "x")
    // fails at the call.
    m.def("child", &child_scope, "imgui"_a, "name"_a, py::kw_only(), "size"_a, "child_flags"_a = 0, "window_flags"_a = 0,
          "bg_color"_a = py::none(),
          (child_sig + "\n\n"
          "with child(imgui, name, size=(w, h)): the body draws into a child region (BeginChild ... EndChild),\n"
          "its background `bg_color` when given.").c_str());
    m.def("id_child", &id_child_scope, "imgui"_a, "value"_a, "name"_a, py::kw_only(), "size"_a, "child_flags"_a = 0,
          "window_flags"_a = 0, "bg_color"_a = py::none(),
          (id_child_sig + "\n\n"
          "with id_child(imgui, value, name, size=(w, h)): child() under the ImGui id `value`.").c_str());
    m.def("window", &window_scope, "imgui"_a, "name"_a, py::kw_only(), "p_open"_a = py::none(), "flags"_a = 0,
          (window_sig + "\n\n"
          "with window(imgui, name) as opened: a window (Begin ... End, End always); `opened` is whether it is\n"
          "shown. A bool `p_open` adds a close button.").c_str());
    m.def("menu_bar", &menu_bar_scope, "imgui"_a,
          (menu_bar_sig + "\n\n"
          "with menu_bar(imgui) as opened: the window's menu bar (BeginMenuBar; EndMenuBar only when opened).").c_str());
    m.def("menu", &menu_scope, "imgui"_a, "label"_a, "enabled"_a = true,
          (menu_sig + "\n\n"
          "with menu(imgui, label) as opened: a menu (BeginMenu; EndMenu only when opened); draw its items when opened.").c_str());
    m.def("style_color", &style_color_scope, "imgui"_a, "idx"_a, "color"_a,
          (style_color_sig + "\n\n"
          "with style_color(imgui, idx, color): the body draws with style colour `idx` set to `color`.").c_str());
    m.def("style_var", &style_var_scope, "imgui"_a, "idx"_a, "value"_a,
          (style_var_sig + "\n\n"
          "with style_var(imgui, idx, value): the body draws with style variable `idx` set to `value`.").c_str());
    // Both defaults are empty tuples, so styles(imgui) pushes nothing and its exit pops nothing.
    m.def("styles", &styles_scope, "imgui"_a, py::kw_only(), "colors"_a = py::tuple(), "vars"_a = py::tuple(),
          (styles_sig +
          "Push multiple style colors/vars in one go.\n\n"
          "This keeps call sites readable while still ensuring correct push/pop pairing.").c_str());
    m.def("table", &table_scope, "imgui"_a, "name"_a, "column_count"_a, "flags"_a = 0,
          (table_sig + "\n\n"
          "with table(imgui, name, column_count) as opened: a table (BeginTable; EndTable only when opened).").c_str());
}
