// quiltra.widgets.base: WidgetRenderContext, the Widget protocol, render_widget, and the
// state-default walk shared by the containers and the widget tile.
#include "quiltra/widgets/base.hpp"

#include "common/errors.hpp"
#include "common/hot.hpp"
#include "common/module.hpp"
#include "common/record.hpp"
#include "standins/imgui/guard.hpp"

namespace py = pybind11;

namespace quiltra::widgets {

std::string_view utf8_replaced(py::handle s) {
    // Two generations: a view handed out survives at least kGeneration further new texts.
    constexpr Py_ssize_t kGeneration = 256;
    static PyObject* current = PyDict_New();
    static PyObject* previous = PyDict_New();
    if (!current || !previous) throw py::error_already_set();
    PyObject* hit = PyDict_GetItemWithError(current, s.ptr());
    if (!hit && !PyErr_Occurred()) hit = PyDict_GetItemWithError(previous, s.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    if (!hit) {
        std::string out;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
        const int kind = PyUnicode_KIND(s.ptr());
        const void* data = PyUnicode_DATA(s.ptr());
        out.reserve(static_cast<size_t>(n) + 8);
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (c < 0x800) {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                out += static_cast<char>(0xE0 | (c >> 12));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (c >> 18));
                out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        py::object bytes = common::steal_or_throw(PyBytes_FromStringAndSize(out.data(), Py_ssize_t(out.size())));
        if (PyDict_GET_SIZE(current) >= kGeneration) {
            Py_DECREF(previous);
            previous = current;
            current = PyDict_New();
            if (!current) throw py::error_already_set();
        }
        if (PyDict_SetItem(current, s.ptr(), bytes.ptr()) < 0) throw py::error_already_set();
        hit = bytes.ptr();  // the cache holds it now
    }
    return {PyBytes_AS_STRING(hit), static_cast<size_t>(PyBytes_GET_SIZE(hit))};
}

std::string_view utf8_general(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return utf8_replaced(s);
    }
    return {p, static_cast<size_t>(n)};
}

double to_float_general(py::handle h) {
    if (PyLong_CheckExact(h.ptr())) {  // float(int) without the float object
        double d = PyLong_AsDouble(h.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return d;
    }
    return PyFloat_AS_DOUBLE(common::to_float(h).ptr());
}

long long to_int64_general(py::handle h) {
    py::int_ i = to_int(h);
    long long v = PyLong_AsLongLong(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

py::object state_get_general(py::handle state, py::handle key, py::handle fallback) {
    if (PyDict_CheckExact(state.ptr())) {  // the fast path found nothing: absent, or an error
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return state.attr("get")(key, fallback);
}

namespace {

const common::Name kRender("render"), kStateDefaultItem("state_default_item"),
    kStateDefaultItems("state_default_items");

struct Native {
    py::object cls, method;
    NativeRender fn;
};
// A handful of classes: a flat table beats hashing.
std::vector<Native>& natives() {
    static std::vector<Native>* v = new std::vector<Native>();  // classes outlive every frame
    return *v;
}

// What a class was last found to be: drawn by `fn` (null: not one of ours, or its `render`
// replaced), valid while the class keeps the version tag it had then (any edit of the class
// gives it a new one). An open-addressed table by class; once full, other classes are looked
// up every time.
struct SeenClass {
    PyTypeObject* type = nullptr;
    unsigned tag = 0;
    NativeRender fn = nullptr;
};
constexpr unsigned kSeenSize = 256;
SeenClass g_seen[kSeenSize];
unsigned g_seen_used = 0;

// The class's entry, or the empty one where it would go (null when the table is full).
SeenClass* seen_entry(PyTypeObject* t) {
    unsigned i = (unsigned)(((uintptr_t)t * 0x9E3779B97F4A7C15ull) >> 56);
    for (unsigned probe = 0; probe < kSeenSize; ++probe, i = (i + 1) % kSeenSize)
        if (g_seen[i].type == t || !g_seen[i].type) return &g_seen[i];
    return nullptr;
}

NativeRender native_of(PyTypeObject* t) {
    for (const Native& n : natives()) {
        if ((PyTypeObject*)n.cls.ptr() != t) continue;
        PyObject* cur = PyDict_GetItemWithError(t->tp_dict, kRender.get());
        if (!cur && PyErr_Occurred()) throw py::error_already_set();
        return cur == n.method.ptr() ? n.fn : nullptr;
    }
    return nullptr;
}

__attribute__((always_inline)) inline bool draw_native(py::handle obj, py::handle ctx) {
    PyTypeObject* t = Py_TYPE(obj.ptr());
    SeenClass* seen = seen_entry(t);
    NativeRender fn;
    if (seen && seen->type == t && PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) &&
        seen->tag == t->tp_version_tag) {
        fn = seen->fn;
    } else {
        fn = native_of(t);
        _PyType_Lookup(t, kRender.get());  // borrowed; gives the class a valid tag
        bool fresh = seen && !seen->type;
        if (seen && PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) && (!fresh || g_seen_used < kSeenSize * 3 / 4)) {
            g_seen_used += fresh;
            *seen = SeenClass{t, t->tp_version_tag, fn};
        }
    }
    if (!fn) return false;
    binding::need_frame();  // our widgets draw straight into the current window
    fn(obj, ctx);
    return true;
}

// A class where a widget is needed: its instance methods would be called unbound, with ctx
// (or nothing) taken for self. A static or class method of that name is drawn as before.
void refuse_class(py::handle obj, const common::Name& method) {
    if (!PyType_Check(obj.ptr())) return;
    PyObject* raw = _PyType_Lookup((PyTypeObject*)obj.ptr(), method.get());
    if (!raw || PyObject_TypeCheck(raw, &PyStaticMethod_Type) || PyObject_TypeCheck(raw, &PyClassMethod_Type)) return;
    common::raise_class_for_widget(obj);
}

void call1(py::handle fn, py::handle arg) {
    PyObject* r = PyObject_CallOneArg(fn.ptr(), arg.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

}  // namespace

void register_native_render(py::handle cls, py::handle method, NativeRender fn) {
    if (((PyTypeObject*)cls.ptr())->tp_dictoffset != 0) return;
    natives().push_back(Native{py::reinterpret_borrow<py::object>(cls), py::reinterpret_borrow<py::object>(method), fn});
    for (SeenClass& s : g_seen) s = SeenClass{};
    g_seen_used = 0;
}

namespace {

__attribute__((always_inline)) inline void render_one(py::handle obj, py::handle ctx) {
    if (draw_native(obj, ctx)) return;
    refuse_class(obj, kRender);
    py::object r = common::attr_or_none(obj, kRender);
    if (is_callable(r)) {
        call1(r, ctx);
        return;
    }
    if (is_callable(obj)) {
        call1(obj, ctx);
        return;
    }
    PyErr_Format(PyExc_TypeError, "Object is not renderable as a widget: %s", Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
}

}  // namespace

void render_widget(py::handle obj, py::handle ctx) { render_one(obj, ctx); }


void render_child(py::handle w, py::handle ctx) {
    if (draw_native(w, ctx)) return;
    refuse_class(w, kRender);
    py::object r = common::attr_or_none(w, kRender);
    if (is_callable(r)) {
        call1(r, ctx);
    } else if (is_callable(w)) {
        call1(w, ctx);
    }
}

void render_widget_list(py::handle widgets, py::handle ctx) {
    if (PyList_CheckExact(widgets.ptr()) || PyTuple_CheckExact(widgets.ptr())) {
        // Index by index: a widget may change the list it is drawn from.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(widgets.ptr()); ++i) {
            py::object w = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(widgets.ptr(), i));
            render_one(w, ctx);
        }
        return;
    }
    for (py::handle w : py::reinterpret_borrow<py::iterable>(widgets)) render_widget(w, ctx);
}

namespace {

void refuse_defaults_of_class(py::handle w) {
    refuse_class(w, kStateDefaultItems);
    refuse_class(w, kStateDefaultItem);
}

bool is_nonempty_str(py::handle h) { return PyUnicode_Check(h.ptr()) && PyUnicode_GET_LENGTH(h.ptr()) > 0; }

}  // namespace

py::list container_state_default_items(py::handle children) {
    py::list items;
    for (py::handle child : py::reinterpret_borrow<py::iterable>(children)) {
        refuse_defaults_of_class(child);
        py::object many = getattr_or_none(child, "state_default_items");
        if (is_callable(many)) {
            for (py::handle p : py::reinterpret_borrow<py::iterable>(many())) items.append(p);
            continue;
        }
        py::object one = getattr_or_none(child, "state_default_item");
        if (is_callable(one)) {
            auto kd = unpack_exact(one(), 2);
            items.append(py::make_tuple(to_str(kd[0]), kd[1]));
        }
    }
    return items;
}

py::object collect_state_defaults(py::handle widgets, py::handle explicit_defaults) {
    py::object seed = py::none();
    // A real copy: the caller's map is the application's and must not take the widgets' pairs.
    if (PyDict_Check(explicit_defaults.ptr())) seed = common::steal_or_throw(PyDict_Copy(explicit_defaults.ptr()));
    auto add = [&seed](py::handle key, py::handle def) {
        if (!is_nonempty_str(key)) return;
        if (seed.is_none()) seed = py::dict();
        if (!state_has(seed, key)) state_set(seed, key, def);
    };
    for (py::handle w : py::reinterpret_borrow<py::iterable>(widgets)) {
        refuse_defaults_of_class(w);
        py::object many = getattr_or_none(w, "state_default_items");
        if (is_callable(many)) {
            for (py::handle p : py::reinterpret_borrow<py::iterable>(many())) {
                auto kd = unpack_exact(p, 2);
                add(kd[0], kd[1]);
            }
            continue;
        }
        py::object one = getattr_or_none(w, "state_default_item");
        if (is_callable(one)) {
            auto kd = unpack_exact(one(), 2);
            add(kd[0], kd[1]);
        }
    }
    return seed;
}

void seed_state_defaults(py::handle state, py::handle seed) {
    if (!PyDict_Check(seed.ptr())) return;
    for (auto kv : py::reinterpret_borrow<py::dict>(seed)) {
        if (!is_nonempty_str(kv.first)) continue;
        if (!state_has(state, kv.first)) state_set(state, kv.first, kv.second);
    }
}

}  // namespace quiltra::widgets

QUILTRA_MODULE_INIT(widgets_base, m) {
    namespace w = quiltra::widgets;
    namespace cm = quiltra::common;
    using cm::Field;
    m.doc() = "Widget protocol and render context.";

    cm::make_record(m, "WidgetRenderContext",
                    {Field("imgui", "Any"), Field("theme", "Theme"), Field("tile_id", "Optional[str]"),
                     Field("entity", "int"), Field("available", "Tuple[float, float]"),
                     Field("state", "Dict[str, Any]"), Field("actions", "Optional[AppActions]"),
                     Field("dispatcher", "Optional[CoalescingDispatcher]").def(py::none())},
                    py::dict(), /*frozen=*/true, /*slots=*/true,
                    "Everything a widget is given for one frame of its tile. The contexts an App's widget tiles\n"
                    "make carry the App's dispatcher; it is None only in a context built without one.");

    // A structural protocol: nothing derives from it or tests membership at run time.
    py::module_ typing = py::module_::import("typing");
    py::object protocol = typing.attr("Protocol");
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "Widget";
    ns["__doc__"] = "Anything with render(ctx) that draws itself for one frame.";
    ns["render"] = cm::method(py::cpp_function([](py::handle, py::handle) {}, py::arg("self"), py::arg("ctx"),
                                               "render(self, ctx: WidgetRenderContext) -> None\n\n"
                                               "Draw the widget for one frame with the tile's WidgetRenderContext."));
    py::object meta = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(protocol.ptr()));
    m.attr("Widget") = meta("Widget", py::make_tuple(protocol), ns);

    m.def("render_widget", [](py::handle obj, py::handle ctx) { w::render_widget(obj, ctx); }, py::arg("obj"),
          py::arg("ctx"), "Draw a widget-like object (callable render, or a callable) for this frame.");
    // The widget tile's per-frame loop, for Python callers that draw a whole list at once.
    m.def("_render_widget_list", [](py::handle widgets, py::handle ctx) { w::render_widget_list(widgets, ctx); },
          py::arg("widgets"), py::arg("ctx"));

    // The widget tile's two steps of the state-default convention (collect at build, seed once).
    m.def("_collect_state_defaults", &w::collect_state_defaults, py::arg("widgets"), py::arg("explicit_defaults"));
    m.def("_seed_state_defaults", &w::seed_state_defaults, py::arg("state"), py::arg("seed"));
}

// The package `quiltra.widgets` offers the render context and render_widget under its own name.
QUILTRA_MODULE_INIT(widgets, m) {
    py::module_ base = py::module_::import("quiltra.widgets.base");
    m.attr("WidgetRenderContext") = base.attr("WidgetRenderContext");
    m.attr("render_widget") = base.attr("render_widget");
    m.attr("Widget") = base.attr("Widget");
}
