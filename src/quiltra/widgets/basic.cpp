// quiltra.widgets.basic: the basic widget set, drawn straight into Dear ImGui from C++.
//
// Every widget is a dataclass record (built at module init) whose `render` is a C++ function.
// Records hold settings only; values live in the tile's state dict under the widget's key.
//
// Index
//  [SECTION] Change delivery (_call_on_change, _call_maybe)
//  [SECTION] Value boxes of the binding (_mk_*_ref, _ref_val)
//  [SECTION] Display widgets
//  [SECTION] Value widgets
//  [SECTION] Colour editors
//  [SECTION] Containers
//  [SECTION] File and folder pickers
//  [SECTION] Module init
#include "quiltra/widgets/basic.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "common/errors.hpp"
#include "common/hot.hpp"
#include "common/module.hpp"
#include "common/record.hpp"
#include "quiltra/fenced_call.hpp"
#include "quiltra/widgets/base.hpp"
#include "standins/imgui/guard.hpp"

namespace py = pybind11;

namespace quiltra::widgets {
namespace cm = quiltra::common;

namespace {

using common::Name;
const auto& A = common::field;

// Field and context names read per frame, interned once.
const Name N__auto_equal_widths("_auto_equal_widths"), N__calculate_widths("_calculate_widths"), N__refine_width("_refine_width"), N_children("children"), N_collapsable("collapsable"), N_color("color"), N_default("default"), N_default_index("default_index"), N_default_open("default_open"), N_dispatcher("dispatcher"), N_entity("entity"), N_fallback("fallback"), N_filetypes("filetypes"), N_format("format"), N_height("height"), N_indent_size("indent_size"), N_key("key"), N_label("label"), N_max_value("max_value"), N_max_width("max_width"), N_min_value("min_value"), N_min_width("min_width"), N_offset("offset"), N_on_change("on_change"), N_on_click("on_click"), N_options("options"), N_spacing("spacing"), N_speed("speed"), N_start_dir("start_dir"), N_state("state"), N_text("text"), N_widgets("widgets"), N_width("width"), N_widths("widths");

// How messages name a widget: its class, then its label and key when it has them
// ("SliderFloat 'Gain' (key 'g')").
std::string widget_name(py::handle self) {
    // The type's name without its dotted prefix, so a type named "pkg.mod.SliderFloat" reads
    // "SliderFloat".
    std::string name = Py_TYPE(self.ptr())->tp_name;
    if (size_t dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
    // Any failure inside repr, or in reading its text, is cleared and shown as "?", so building a
    // message never replaces the error being reported.
    auto quoted = [](py::handle v) {
        PyObject* r = PyObject_Repr(v.ptr());
        if (!r) {
            PyErr_Clear();
            return std::string("?");
        }
        const char* u = PyUnicode_AsUTF8(r);
        std::string text = u ? u : "?";
        if (!u) PyErr_Clear();
        Py_DECREF(r);
        // Long reprs are cut: a 100-character repr keeps its first 80 characters followed by
        // "...".
        return text.size() > 80 ? text.substr(0, 80) + "..." : text;
    };
    // The label comes first, then the key; a field that is missing or None adds nothing, and a
    // missing attribute's AttributeError is cleared.
    for (const char* field : {"label", "key"}) {
        PyObject* v = PyObject_GetAttrString(self.ptr(), field);
        if (!v) {
            PyErr_Clear();
            continue;
        }
        py::object value = py::reinterpret_steal<py::object>(v);
        if (value.is_none()) continue;
        // The first letter tells the two fields apart: the label is appended bare after a space,
        // the key inside " (key ...)".
        name += field[0] == 'l' ? " " + quoted(value) : " (key " + quoted(value) + ")";
    }
    return name;
}

// A callback handed to the dispatcher: its repr names the widget whose callback it runs, which
// is what an unhandled failure in it is reported against.
struct WidgetTask {
    // The callback to run and its two argument lists: the task calls fn with primary, or with
    // fallback when fn takes that form instead (see invoke).
    py::object fn;
    py::tuple primary, fallback;
    // The text the task's repr shows between angle brackets, such as "on_change of SliderFloat
    // 'Gain' (key 'g')".
    std::string what;
};
// Set by this module's init; make_task imports the module when it is still null.
PyObject* g_task_type = nullptr;  // the class of WidgetTask, kept for the process

}  // namespace

// Whole text in a colour, as Text draws it: ImGui's "%s" forms stop at an embedded NUL.
void text_in_colour(const ImVec4& col, std::string_view v) {
    // The push and pop bracket exactly one item, so the colour never spills onto the next widget.
    ImGui::PushStyleColor(ImGuiCol_Text, col);
    ImGui::TextUnformatted(v.data(), v.data() + v.size());
    ImGui::PopStyleColor();
}

// The style's current disabled colour, read each call, so a theme change shows on the next frame.
void text_disabled(std::string_view v) { text_in_colour(ImGui::GetStyle().Colors[ImGuiCol_TextDisabled], v); }

namespace {

// Class objects the widgets test against (isinstance Button) or build (add). Leaked on purpose:
// they must outlive every widget, and Python owns the classes.
struct Classes {
    // Filled in by the module init as each record class is made; is_button and the add methods
    // read them.
    py::object Button, SameLine, CollapsingHeader;
};
// Allocated at the start of the module init, before any record that uses it is built.
Classes* g_classes = nullptr;

// Keeps labels and ids alive as UTF-8 for one ImGui call.
struct Utf8 {
    // Holds the str so the UTF-8 view below stays valid for the whole ImGui call.
    py::str s;
    std::string_view v;
    explicit Utf8(py::handle obj) : s(to_str(obj)), v(utf8(s)) {}
    // Every branch of utf8 points into a CPython str or bytes buffer, which CPython keeps
    // NUL-terminated, so this can go to ImGui as a C string; an embedded NUL ends it there.
    const char* c() const { return v.data(); }
};

// Two doubles equal for the change test; two NaNs count as the same value so that a stored
// NaN does not redeliver itself in every frame.
bool same_double(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Push in the constructor and pop in the destructor, so the width stack is balanced even when the
// child drawn inside throws.
struct ItemWidthScope {
    explicit ItemWidthScope(float w) { ImGui::PushItemWidth(w); }
    ~ItemWidthScope() { ImGui::PopItemWidth(); }
    // No copies: a copy would pop the width a second time.
    ItemWidthScope(const ItemWidthScope&) = delete;
    ItemWidthScope& operator=(const ItemWidthScope&) = delete;
};

// A reusable text buffer for InputText: no allocation on idle frames once it has grown.
std::vector<char>& text_buffer() {
    // One buffer shared by all text fields; input_text rewrites it with the current text before
    // each use, so no field sees another's text.
    static std::vector<char> buf;
    return buf;
}

// Capacity in UTF-8 bytes: the current text always fits whole, plus `extra` bytes of room.
size_t text_capacity(std::string_view cur, size_t floor_and_extra) {
    // With a 10-byte text and 256 extra this is 266 bytes; the caller adds one more for the
    // terminating NUL.
    return std::max(floor_and_extra, cur.size() + floor_and_extra);
}

// One single-line text field over `cur`; returns (edited, new text or null when unchanged).
// The new text object is only made when the bytes changed or the field reports an edit.
std::pair<bool, py::object> input_text(const char* id, py::handle cur_str, size_t extra) {
    // The stored text as UTF-8; a str with lone surrogates comes back with U+FFFD in their place.
    std::string_view cur = utf8(cur_str);
    size_t cap = text_capacity(cur, extra);
    std::vector<char>& buf = text_buffer();
    // The buffer only ever grows, so a short field after a long one reuses the larger allocation.
    if (buf.size() < cap + 1) buf.resize(cap + 1);
    // The current text plus a NUL is what InputText shows and edits in place.
    std::memcpy(buf.data(), cur.data(), cur.size());
    buf[cur.size()] = '\0';
    // The size passed includes the NUL byte, so the user can type up to cap bytes.
    bool edited = ImGui::InputText(id, buf.data(), cap + 1);
    // The field only holds the text up to a NUL; a stored tail past it is no edit and stays.
    std::string_view shown = cur.substr(0, cur.find('\0'));
    // Length of what the field now holds, up to its first NUL.
    size_t n = std::strlen(buf.data());
    // A stored "ab\0cd" shows as "ab"; if the field still holds "ab", nothing differs and the
    // stored text keeps its tail.
    bool differs = n != shown.size() || std::memcmp(buf.data(), shown.data(), n) != 0;
    // An empty object tells the caller there is nothing to store.
    if (!edited && !differs) return {false, py::object()};
    // Decoding with "replace" turns any invalid UTF-8 byte into U+FFFD instead of raising.
    PyObject* s = PyUnicode_DecodeUTF8(buf.data(), static_cast<Py_ssize_t>(n), "replace");
    if (!s) throw py::error_already_set();
    return {edited, py::reinterpret_steal<py::object>(s)};
}

// Python's == on the two objects; an error raised by __eq__ propagates.
bool py_equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The comparison goes through Python with b as a float, so ints, floats and types with their own
// __gt__ all work; None here raises TypeError.
bool py_greater(py::handle a, double b) {
    py::float_ fb(b);
    int r = PyObject_RichCompareBool(a.ptr(), fb.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Change delivery
//-----------------------------------------------------------------------------

namespace {

// Which argument list a callback takes: one checked by its signature, or Unknown when no signature
// can be read.
enum class Fit { Primary, Fallback, Unknown };

// Signature.bind raises TypeError when the arguments do not fit; any other error is passed on.
bool signature_binds(py::handle sig, py::tuple args) {
    try {
        sig.attr("bind")(*args);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TypeError)) return false;
        throw;
    }
}

// Which argument list the callable accepts, decided from its signature before calling it, so
// that a TypeError raised inside the callback is never mistaken for a wrong arity.
Fit fit_arguments(py::handle fn, py::tuple primary, py::tuple fallback) {
    py::object sig;
    try {
        // inspect.signature raises TypeError or ValueError for callables it cannot describe; those
        // are sent to the trial-call path in invoke.
        sig = py::module_::import("inspect").attr("signature")(fn);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return Fit::Unknown;
        throw;
    }
    // The one-argument form is tried first: `lambda v: ...` binds (value,); `def f(ctx, v)` fails
    // that and binds (ctx, value).
    if (signature_binds(sig, primary)) return Fit::Primary;
    if (signature_binds(sig, fallback)) return Fit::Fallback;
    return Fit::Primary;  // neither fits: the call raises the host's own arity error
}

void invoke(py::handle fn, py::tuple primary, py::tuple fallback) {
    // An owning reference so the callable can be called with the tuple's items unpacked.
    py::object f = py::reinterpret_borrow<py::object>(fn);
    switch (fit_arguments(fn, primary, fallback)) {
        case Fit::Primary: f(*primary); return;
        case Fit::Fallback: f(*fallback); return;
        case Fit::Unknown: break;
    }
    // No signature to read (some builtins): try the one-argument form, then the other.
    try {
        // Any TypeError from this first call, wherever it is raised, leads to one call with the
        // second form; other errors propagate.
        f(*primary);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        f(*fallback);
    }
}

// The three parts that quiltra.core.callbacks.unwrap returns, in that order.
struct Unwrapped {
    py::object fn, thread, key;
};

Unwrapped unwrap(py::handle cb) {
    // The result must unpack to exactly three items, or unpack_exact raises the host's unpacking
    // error.
    py::object t = py::module_::import("quiltra.core.callbacks").attr("unwrap")(cb);
    auto parts = unpack_exact(t, 3);
    return {parts[0], parts[1], parts[2]};
}

void deliver(py::handle dispatcher, const Unwrapped& u, const py::str& k, const py::object& run) {
    // Without a dispatcher, or without a non-empty key to file the task under, the task runs at
    // once in this frame.
    if (dispatcher.is_none() || PyUnicode_GET_LENGTH(k.ptr()) == 0) {
        // At once, inside the widget and whatever the toolkit has open around it: what the
        // callback leaves behind is put back here, and is its failure.
        fence::call_in_frame([&] { run(); });
        return;
    }
    // Only a thread part equal to "ui" picks the UI lane; anything else, None included, goes to
    // the background lane.
    const char* lane = py_equal(u.thread, py::str("ui")) ? "submit_ui" : "submit_bg";
    // The key goes with the task so the dispatcher can tell tasks of different widgets apart.
    dispatcher.attr(lane)(k, run);
}

}  // namespace

py::object make_task(py::object fn, py::tuple primary, py::tuple fallback, std::string what) {
    // The task class is made by this module's init; a widget of another module (the list
    // editor) may deliver in a process that never imported this one.
    if (!g_task_type) py::module_::import("quiltra.widgets.basic");
    // Builds a bare instance of the registered task class; its C++ fields are then filled through
    // the reference below.
    py::object task = py::reinterpret_borrow<py::object>(g_task_type)();
    // A reference into the instance's own C++ object, so the moves below land in the task that is
    // returned.
    WidgetTask& t = task.cast<WidgetTask&>();
    t.fn = std::move(fn);
    t.primary = std::move(primary);
    t.fallback = std::move(fallback);
    t.what = std::move(what);
    return task;
}

void call_on_change(py::handle cb, py::handle ctx, py::handle value, py::handle source) {
    // No callback: nothing is built or delivered.
    if (cb.is_none()) return;
    Unwrapped u = unwrap(cb);
    py::str k;
    // The callback's own key wins when it is truthy; otherwise the key is built from the entity
    // and an identity.
    if (truth(u.key)) {
        k = to_str(u.key);
    } else {
        // The context's entity as an int, so the key reads like "widget:3:<id>:change".
        py::int_ entity = to_int(A(ctx, N_entity));
        std::string s = "widget:" + std::string(utf8(to_str(entity))) + ":" +
                        identity_digits(source.is_none() ? u.fn : source) + ":change";
        k = py::str(s);
    }
    py::object fn = u.fn;
    py::object c = py::reinterpret_borrow<py::object>(ctx);
    py::object v = py::reinterpret_borrow<py::object>(value);
    // The callback is offered (value,) first and (ctx, value) as the second form.
    py::object run = make_task(fn, py::make_tuple(v), py::make_tuple(c, v),
                               source.is_none() ? std::string("on_change") : "on_change of " + widget_name(source));
    // The dispatcher comes from the render context; a context without one runs the task at once.
    deliver(A(ctx, N_dispatcher), u, k, run);
}

void call_maybe(py::handle cb, py::tuple args, py::handle key, const char* what) {
    // The key must be a str or None before anything else happens, even when no callback is given.
    cm::require_exact(key, &PyUnicode_Type, "key", /*allow_none=*/true);
    if (cb.is_none()) return;
    Unwrapped u = unwrap(cb);
    // An empty key means deliver runs the task at once when neither the explicit nor the
    // callback's key is truthy.
    py::str k("");
    // An explicit truthy key takes precedence over the one carried by the callback.
    if (truth(key)) {
        k = to_str(key);
    } else if (truth(u.key)) {
        k = to_str(u.key);
    }
    py::object fn = u.fn;
    py::tuple a = args;
    // The second form is no arguments at all, tried when the given arguments do not bind.
    py::object run = make_task(fn, a, py::tuple(), what);
    // The dispatcher is read from the first argument's `dispatcher` attribute, as on a render
    // context; with no arguments, or no such attribute, the task runs at once.
    py::object dispatcher = args.empty() ? py::none() : getattr_or_none(args[0], "dispatcher");
    deliver(dispatcher, u, k, run);
}

//-----------------------------------------------------------------------------
// [SECTION] Value boxes of the binding
//-----------------------------------------------------------------------------

namespace {

// The value's truth, as a real bool, is what the box is built from.
py::object mk_bool_ref(py::handle imgui, py::handle v) {
    return imgui.attr("BoolRef")(py::bool_(truth(v)));
}

// Only an int goes into the box; the check runs before the binding is called.
py::object mk_int_ref(py::handle imgui, py::handle v) {
    cm::require_exact(v, &PyLong_Type, "v");
    return imgui.attr("IntRef")(v);
}

// PyFloat_AsDouble takes floats, ints and objects with __float__ or __index__; -1.0 with an error
// set means the conversion failed.
py::object mk_float_ref(py::handle imgui, py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return imgui.attr("FloatRef")(d);
}

// Both the text and max_size are checked before the binding sees them.
py::object mk_str_ref(py::handle imgui, py::handle v, py::handle max_size) {
    cm::require_exact(v, &PyUnicode_Type, "v");
    cm::require_exact(max_size, &PyLong_Type, "max_size");
    return imgui.attr("StrRef")(v, max_size);
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Display widgets
//-----------------------------------------------------------------------------

namespace {

// The text a Text/TextDisabled/TextColored shows: its own text, or a state entry, optionally
// through str.format(value=..., key=...) with the bare value when formatting fails.
py::str resolve_text(py::handle self, py::handle ctx) {
    // Without a key the widget's own text is shown, converted with str().
    py::object key = A(self, N_key);
    if (key.is_none()) return to_str(A(self, N_text));
    // The state entry, or `fallback` while the key is absent.
    py::object value = state_get(A(ctx, N_state), key, A(self, N_fallback));
    py::object fmt = A(self, N_format);
    if (!fmt.is_none()) {
        try {
            py::str f = to_str(fmt);
            // Named fields only: "{value:.2f}" with 0.5 gives "0.50", and "{key}" gives the key.
            return py::str(f.attr("format")(py::arg("value") = value, py::arg("key") = key));
        } catch (py::error_already_set& e) {
            // Interrupts and exit requests go on; any ordinary error, such as "{value:d}" on a
            // str, falls through to the bare value.
            if (!is_ordinary(e)) throw;
        }
    }
    return to_str(value);
}

void render_text(py::handle self, py::handle ctx) {
    py::str s = resolve_text(self, ctx);
    std::string_view v = utf8(s);
    // TextUnformatted with an explicit end draws the whole text, including any '%' and anything
    // past a NUL.
    ImGui::TextUnformatted(v.data(), v.data() + v.size());
}

void render_text_disabled(py::handle self, py::handle ctx) {
    py::str s = resolve_text(self, ctx);
    text_disabled(utf8(s));
}

// The text is worked out before the colour, so an error in either is raised in that order.
void render_text_colored(py::handle self, py::handle ctx) {
    py::str s = resolve_text(self, ctx);
    py::object color = A(self, N_color);
    float rgba[4];
    try {
        // The colour must unpack to exactly four items, each converted with the host's float().
        auto c = unpack_exact(color, 4);
        for (int i = 0; i < 4; ++i) rgba[i] = (float)to_float(c[i]);
    } catch (py::error_already_set& e) {
        // The failure is raised again against this widget's name and the colour it was given, with
        // the expected shape.
        cm::raise_conversion(e, widget_name(self) + ": color", "4 floats (r, g, b, a)", color);
    }
    text_in_colour(ImVec4(rgba[0], rgba[1], rgba[2], rgba[3]), utf8(s));
}

// Takes no settings: both arguments are ignored.
void render_separator(py::handle, py::handle) { ImGui::Separator(); }

void render_spacer(py::handle self, py::handle) {
    // Width and height are converted each frame, so ints and numeric text work as well as floats.
    float w = (float)to_float(A(self, N_width));
    float h = (float)to_float(A(self, N_height));
    ImGui::Dummy(ImVec2(w, h));
}

void render_progress_bar(py::handle self, py::handle ctx) {
    // The stored fraction, or `default` while absent, through the host's float().
    double f = to_float(state_get(A(ctx, N_state), A(self, N_key), A(self, N_default)));
    // Written as "not less than" so NaN becomes 1.0 too: 1.7 gives 1.0, -0.2 gives 0.0, NaN gives
    // 1.0.
    if (!(f < 1.0)) f = 1.0;
    if (!(f > 0.0)) f = 0.0;
    try {
        Utf8 overlay(A(self, N_label));
        // A zero size lets ImGui pick the bar's width and height; the label is drawn over it.
        ImGui::ProgressBar((float)f, ImVec2(0.0f, 0.0f), overlay.c());
    } catch (py::error_already_set& e) {
        // An ordinary error while preparing the overlay leads to a plain line instead, such as
        // "Upload: 0.50"; interrupts propagate.
        if (!is_ordinary(e)) throw;
        Utf8 label(A(self, N_label));
        ImGui::Text("%s: %.2f", label.c(), f);
    }
}

// The seed pair is (key, float(default)); a default that does not convert is reported against the
// widget.
py::tuple progress_default(py::handle self) {
    py::object d = A(self, N_default);
    try {
        return py::make_tuple(A(self, N_key), py::float_(to_float(d)));
    } catch (py::error_already_set& e) {
        cm::raise_conversion(e, widget_name(self) + ": default", "a float", d);
    }
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Value widgets
//-----------------------------------------------------------------------------

namespace {

// Store first, then deliver, so a callback reading the state sees the new value.
void store_and_deliver(py::handle self, py::handle ctx, py::handle state, py::handle value) {
    state_set(state, A(self, N_key), value);
    // self is passed as the source, so the task's key and its name in messages are per widget
    // instance.
    call_on_change(A(self, N_on_change), ctx, value, self);
}

// Combo passes default_index here; every other value widget reads `default`.
inline py::object current(py::handle self, py::handle state,
                                                         const common::Name& default_field = N_default) {
    return state_get(state, A(self, N_key), A(self, default_field));
}

void render_checkbox(py::handle self, py::handle ctx) {
    py::object state = A(ctx, N_state);
    // The stored value counts by its truth, so 1, "x" or a non-empty list all show as ticked.
    bool cur = truth(current(self, state));
    bool v = cur;
    Utf8 label(A(self, N_label));
    bool changed = ImGui::Checkbox(label.c(), &v);
    // Only a flip writes: the entry then becomes a real bool, whatever type it held before.
    if (changed || v != cur) store_and_deliver(self, ctx, state, py::bool_(v));
}

// The float members hold the value as a double all the way, so nothing is rounded on read back.
enum class FloatKind { Slider, Drag, Input };
// Which ImGui int control render_int draws; the value is held as a signed 64-bit int throughout.
enum class IntKind { Slider, Drag, Input };

void render_float(py::handle self, py::handle ctx, FloatKind kind) {
    py::object state = A(ctx, N_state);
    // An int or numeric text in the state is read as its float value; it is only stored back as a
    // float when the user edits it.
    double cur = to_float(current(self, state));
    double v = cur;
    Utf8 label(A(self, N_label));
    bool changed = false;
    switch (kind) {
        case FloatKind::Slider: {
            // The bounds are read from the record each frame, so the host's float() rules apply to
            // them too.
            double lo = to_float(A(self, N_min_value)), hi = to_float(A(self, N_max_value));
            // The value is shown with three decimals; the stored double keeps its full precision.
            changed = ImGui::SliderScalar(label.c(), ImGuiDataType_Double, &v, &lo, &hi, "%.3f");
            break;
        }
        case FloatKind::Drag: {
            double speed = to_float(A(self, N_speed));
            double lo = to_float(A(self, N_min_value)), hi = to_float(A(self, N_max_value));
            // ImGui takes the drag speed as a float, so the double speed is narrowed here.
            changed = ImGui::DragScalar(label.c(), ImGuiDataType_Double, &v, (float)speed, &lo, &hi, "%.3f");
            break;
        }
        case FloatKind::Input:
            // Null steps mean no +/- buttons beside the field.
            changed = ImGui::InputScalar(label.c(), ImGuiDataType_Double, &v, nullptr, nullptr, "%.3f");
            break;
    }
    // A store happens when ImGui reports an edit or the held double differs from the one read; a
    // NaN left alone counts as unchanged.
    if (changed || !same_double(v, cur)) store_and_deliver(self, ctx, state, py::float_(v));
}

void render_int(py::handle self, py::handle ctx, IntKind kind) {
    py::object state = A(ctx, N_state);
    // A stored value outside 64 bits raises OverflowError from to_int64 before anything is drawn.
    long long cur = to_int64(current(self, state));
    long long v = cur;
    Utf8 label(A(self, N_label));
    bool changed = false;
    switch (kind) {
        case IntKind::Slider: {
            // Both bounds go through to_int64 as well, so they follow the same 64-bit range.
            long long lo = to_int64(A(self, N_min_value)), hi = to_int64(A(self, N_max_value));
            changed = ImGui::SliderScalar(label.c(), ImGuiDataType_S64, &v, &lo, &hi, "%lld");
            break;
        }
        case IntKind::Drag: {
            // Drag speed is a float even for the int drag; it is narrowed for ImGui as in
            // render_float.
            double speed = to_float(A(self, N_speed));
            long long lo = to_int64(A(self, N_min_value)), hi = to_int64(A(self, N_max_value));
            changed = ImGui::DragScalar(label.c(), ImGuiDataType_S64, &v, (float)speed, &lo, &hi, "%lld");
            break;
        }
        case IntKind::Input: {
            // The +/- buttons step by 1; step_fast is ImGui's larger step for the same buttons.
            const long long step = 1, step_fast = 100;
            changed = ImGui::InputScalar(label.c(), ImGuiDataType_S64, &v, &step, &step_fast, "%lld");
            break;
        }
    }
    // The new value is stored as a Python int built from the 64-bit result.
    if (changed || v != cur) store_and_deliver(self, ctx, state, py::int_(v));
}

void render_input_text(py::handle self, py::handle ctx) {
    py::object state = A(ctx, N_state);
    // Any stored value is shown through str(), so a number in the state shows as its text.
    py::str cur = to_str(current(self, state));
    Utf8 label(A(self, N_label));
    // 256 bytes of room past the current text, so typing never runs out within a frame.
    auto [edited, text] = input_text(label.c(), cur, 256);
    // A text object comes back on an edit or when the field's bytes differ; either one is stored
    // and delivered.
    if (text) store_and_deliver(self, ctx, state, text);
}

// EndCombo is only due after a BeginCombo that returned true, which is why the scope is made
// inside that branch.
struct ComboScope {
    ~ComboScope() { ImGui::EndCombo(); }
};

void render_combo(py::handle self, py::handle ctx) {
    py::object options = A(self, N_options);
    // An empty or falsy options value draws a greyed "Label: (no options)" line and stores
    // nothing.
    if (!truth(options)) {
        Utf8 label(A(self, N_label));
        text_disabled(std::string(label.v) + ": (no options)");
        return;
    }
    py::object state = A(ctx, N_state);
    // The stored index, or default_index while absent, through the host's int().
    py::int_ stored = to_int(current(self, state, N_default_index));
    // len(options); an object without a length raises here.
    Py_ssize_t n = PyObject_Length(options.ptr());
    if (n < 0) throw py::error_already_set();
    int overflow = 0;
    // The overflow flag sorts huge indexes to the right end before the comparisons below.
    long long idx = PyLong_AsLongLongAndOverflow(stored.ptr(), &overflow);
    // The index is clamped into 0..n-1: with three options, 7 shows option 2 and -4 shows option
    // 0; the clamped index is not written back.
    if (overflow > 0 || idx > n - 1) idx = n - 1;
    if (overflow < 0 || idx < 0) idx = 0;
    // The preview is the selected option's text, through str().
    Utf8 preview(common::get_item(options, (Py_ssize_t)idx));
    Utf8 label(A(self, N_label));
    bool changed = false;
    long long new_idx = idx;
    if (ImGui::BeginCombo(label.c(), preview.c())) {
        ComboScope end;
        long long i = 0;
        // Options are walked in order; i counts them so the chosen one can be matched and stored
        // by position.
        for (py::handle o : options) {
            Utf8 text(o);
            // The option at the current index is drawn selected; a click on any option, the
            // current one included, counts as a change.
            if (ImGui::Selectable(text.c(), i == idx)) {
                new_idx = i;
                changed = true;
            }
            ++i;
        }
    }
    // Only a click stores, and what is stored is the index, not the option's text.
    if (changed) store_and_deliver(self, ctx, state, py::int_(new_idx));
}

void render_button(py::handle self, py::handle ctx) {
    Utf8 label(A(self, N_label));
    // A width of 0 lets ImGui size the button to its label.
    float w = (float)to_float(A(self, N_width));
    // Returns unless the button was clicked in this frame.
    if (!ImGui::Button(label.c(), ImVec2(w, 0.0f))) return;
    py::object on_click = A(self, N_on_click);
    if (on_click.is_none()) return;
    // The task key is "btn:<entity>:<id of this Button>:click", unique to this Button instance in
    // this entity.
    std::string key = "btn:" + std::string(utf8(to_str(to_int(A(ctx, N_entity))))) + ":" +
                      identity_digits(self) + ":click";
    // The callback gets (ctx,), and since ctx is the first argument its dispatcher decides the
    // lane.
    call_maybe(on_click, py::make_tuple(ctx), py::str(key), ("on_click of " + widget_name(self)).c_str());
}

// kind picks the conversion: 'b' truth, 'f' float(), 'i' int(), anything else str(); e.g.
// SliderInt with default "5" seeds ("key", 5).
py::tuple default_as(py::handle self, const char* field, char kind) {
    py::object d = self.attr(field);
    py::object v;
    try {
        switch (kind) {
            case 'b': v = py::bool_(truth(d)); break;
            case 'f': v = py::float_(to_float(d)); break;
            case 'i': v = to_int(d); break;
            default: v = to_str(d); break;
        }
    } catch (py::error_already_set& e) {
        // The expected type in the error follows kind, so a SliderInt default of "x" is reported
        // as needing "an int".
        const char* expected = kind == 'f' ? "a float" : kind == 'i' ? "an int" : kind == 'b' ? "a bool" : "a str";
        cm::raise_conversion(e, widget_name(self) + ": " + field, expected, d);
    }
    // The pair is (key, converted default), as the tile's seeding expects.
    return py::make_tuple(A(self, N_key), v);
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Colour editors
//-----------------------------------------------------------------------------

namespace {

bool read_colour(py::handle value, int n, double* out) {
    try {
        // An exact tuple with at least n items is read by position; extra items are ignored, so a
        // 4-tuple read by ColorEdit3 uses its first three.
        if (PyTuple_CheckExact(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) >= n) {  // what the editor stores
            for (int i = 0; i < n; ++i) out[i] = to_float(PyTuple_GET_ITEM(value.ptr(), i));
            return true;
        }
        // Anything else is read item by item with value[i].
        for (int i = 0; i < n; ++i) {
            // PySequence_GetItem raises TypeError for a non-sequence; that case retries with the
            // mapping protocol and an int key, so a dict {0: r, 1: g, 2: b} works.
            PyObject* item = PySequence_GetItem(value.ptr(), i);
            if (!item) {
                // Not a sequence: fall back to the general item protocol (value[i]).
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                PyErr_Clear();
                py::int_ idx(i);
                item = PyObject_GetItem(value.ptr(), idx.ptr());
                if (!item) throw py::error_already_set();
            }
            out[i] = to_float(py::reinterpret_steal<py::object>(item));
        }
        return true;
    } catch (py::error_already_set& e) {
        // An ordinary error means the value cannot be read as a colour, and the caller falls back
        // to the default; interrupts propagate.
        if (!is_ordinary(e)) throw;
        return false;
    }
}

void render_color_edit(py::handle self, py::handle ctx, int n) {
    py::object state = A(ctx, N_state);
    py::object def = A(self, N_default);
    py::object value = state_get(state, A(self, N_key), def);
    // Alpha starts at 1 so a three-component read leaves a full alpha.
    double cur[4] = {0, 0, 0, 1};
    // A stored value that cannot be read is replaced, for display, by the widget's default; the
    // state entry stays until the user edits.
    if (!read_colour(value, n, cur)) {
        // The default's own items: a short default raises IndexError here, one that does not
        // convert its conversion's error, both naming the widget and its default.
        const char* expected = n == 3 ? "3 floats (r, g, b)" : "4 floats (r, g, b, a)";
        try {
            // The default is taken as a list, so any iterable default works here.
            py::list items = py::list(def);
            for (int i = 0; i < n; ++i) {
                // A default with fewer than n items is reported as an IndexError naming the widget
                // and the expected shape.
                if (i >= (int)items.size()) cm::raise_shape(PyExc_IndexError, widget_name(self) + ": default", expected, def);
                cur[i] = to_float(items[i]);
            }
        } catch (py::error_already_set& e) {
            // The IndexError raised just above goes on unchanged; any other error is reported as a
            // conversion failure of the default.
            if (e.matches(PyExc_IndexError)) throw;
            cm::raise_conversion(e, widget_name(self) + ": default", expected, def);
        }
    }
    // The editor holds single precision: a stored 0.1 reads back as the nearest float, which
    // is stored once; from then on it reads back unchanged.
    float col[4] = {(float)cur[0], (float)cur[1], (float)cur[2], n == 4 ? (float)cur[3] : 1.0f};
    // The label must live until the ColorEdit call returns.
    Utf8 label(A(self, N_label));
    bool edited = n == 3 ? ImGui::ColorEdit3(label.c(), col) : ImGui::ColorEdit4(label.c(), col);
    bool differs = false;
    // Each edited single-precision component is compared with the double that was read, so a
    // stored 0.1 differs once and is stored as the float's value.
    for (int i = 0; i < n; ++i) differs |= !same_double((double)col[i], cur[i]);
    if (!edited && !differs) return;
    // The stored value is always a tuple of exactly n floats, whatever form was read.
    py::tuple t(n);
    for (int i = 0; i < n; ++i) t[i] = py::float_((double)col[i]);
    store_and_deliver(self, ctx, state, t);
}

// The default's items are each converted with float(); the seed pair holds them as a tuple.
py::tuple colour_default(py::handle self) {
    py::list out;
    py::object d = A(self, N_default);
    try {
        // Every item of the default is taken, with no check of its length.
        for (py::handle item : d) out.append(py::float_(to_float(item)));
    } catch (py::error_already_set& e) {
        // An item that does not convert, or a default that is not iterable, is reported against
        // the widget's default.
        cm::raise_conversion(e, widget_name(self) + ": default", "a sequence of floats", d);
    }
    return py::make_tuple(A(self, N_key), py::tuple(out));
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Containers
//-----------------------------------------------------------------------------

namespace {

// The count given by the caller must be an int before it is used.
void require_n(py::handle n) { cm::require_exact(n, &PyLong_Type, "n"); }

// Equal shares of the free width: with 400 px free, spacing 5 and n = 3, the gaps take 10 and each
// child gets 130.
py::list auto_equal_widths(py::handle self, py::handle /*ctx*/, py::handle n_obj) {
    require_n(n_obj);
    long long n = to_int64(n_obj);
    double share = 0.0;
    try {
        // Outside a frame this raises; the error is caught below and every share becomes 0.
        quiltra::binding::need_frame();
        double avail = ImGui::GetContentRegionAvail().x;
        double style_gap = ImGui::GetStyle().ItemSpacing.x;
        py::object spacing = A(self, N_spacing);
        // A spacing greater than 0 is the gap; otherwise ImGui's item spacing from the style is
        // used.
        double gap = py_greater(spacing, 0.0) ? to_float(spacing) : style_gap;
        // n children have n - 1 gaps; n of 0 or less subtracts nothing.
        double total = avail - gap * (double)std::max(0LL, n - 1);
        // Dividing by at least 1 keeps n = 0 from dividing by zero.
        share = total / (double)std::max(1LL, n);
        // A negative share, or NaN, becomes 0, which the row draws at natural width.
        if (!(share > 0.0)) share = 0.0;
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        // Any ordinary Python error in the measurement gives shares of 0; interrupts propagate.
        share = 0.0;
    } catch (const std::exception&) {  // an ImGui assertion (no current window)
        // A C++ exception from ImGui also gives shares of 0 rather than leaving the frame.
        share = 0.0;
    }
    py::list out;
    // n entries of the same share; n of 0 or less gives an empty list.
    for (long long i = 0; i < n; ++i) out.append(py::float_(share));
    return out;
}

// bool counts, being a subclass of int, so True gives every child a budget of 1.
bool is_number(py::handle h) { return PyLong_Check(h.ptr()) || PyFloat_Check(h.ptr()); }

py::object calculate_widths(py::handle self, py::handle ctx, py::handle n_obj) {
    require_n(n_obj);
    long long n = to_int64(n_obj);
    py::object widths = A(self, N_widths);
    py::object min_w = A(self, N_min_width), max_w = A(self, N_max_width);
    // Only when a min or max is set are the budgets converted and clamped.
    bool bounded = !min_w.is_none() || !max_w.is_none();
    py::object budgets;
    if (widths.is_none()) {
        // The equal share is looked up as a method on the instance, so the row's own
        // _auto_equal_widths decides it.
        budgets = A(self, N__auto_equal_widths)(ctx, n_obj);
        if (!bounded) {
            // Without bounds the result is returned as is, but only a list or None is accepted.
            if (!budgets.is_none() && !PyList_Check(budgets.ptr())) {
                PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "list", Py_TYPE(budgets.ptr())->tp_name);
                throw py::error_already_set();
            }
            return budgets;
        }
    } else if (is_number(widths)) {
        // A single number becomes one budget per child: 120 with three children gives [120.0,
        // 120.0, 120.0].
        double w = to_float(widths);
        py::list l;
        for (long long i = 0; i < n; ++i) l.append(py::float_(w));
        budgets = l;
    } else {
        py::list l;
        long long taken = 0;
        if (n > 0) {
            // A sequence gives at most n budgets, taken in order; its items are kept as they are
            // until clamping.
            for (py::handle e : py::reinterpret_borrow<py::iterable>(widths)) {
                l.append(e);
                if (++taken >= n) break;
            }
        } else {
            (void)py::iter(widths);  // still refuses a non-iterable
        }
        // Missing budgets are padded with 0: widths [120, 80] for four children give [120, 80,
        // 0.0, 0.0].
        for (; taken < n; ++taken) l.append(py::float_(0.0));
        budgets = l;
    }
    if (!bounded) return budgets;
    // An unset bound is 0 below and 1e9 above.
    double lower = min_w.is_none() ? 0.0 : to_float(min_w);
    double upper = max_w.is_none() ? 1e9 : to_float(max_w);
    py::list out;
    for (py::handle b : py::reinterpret_borrow<py::iterable>(budgets)) {
        double v = to_float(b);
        // The upper bound is applied first, then the lower one, so a min above the max wins; with
        // min 50 and max 200, 30 becomes 50, 250 becomes 200 and a padded 0 becomes 50.
        v = v < upper ? v : upper;
        v = v > lower ? v : lower;
        out.append(py::float_(v));
    }
    return out;
}

// isinstance against the Button class, so subclasses of Button count as buttons.
bool is_button(py::handle w) {
    int r = PyObject_IsInstance(w.ptr(), g_classes->Button.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

double refine_width(py::handle, py::handle, py::handle widget, double item_w) {
    // A Button draws its label inside itself, so it keeps its whole budget.
    if (is_button(widget)) return item_w;
    py::object label = getattr_or_none(widget, "label");
    // Only a non-empty str label is measured; any other label leaves the budget as it is.
    if (!PyUnicode_Check(label.ptr()) || PyUnicode_GET_LENGTH(label.ptr()) == 0) return item_w;
    std::string_view s = utf8(label);
    // Text from "##" on is ImGui's hidden id part and takes no space.
    size_t cut = s.find("##");
    std::string_view visible = cut == std::string_view::npos ? s : s.substr(0, cut);
    if (visible.empty()) return item_w;
    quiltra::binding::need_frame();
    // The visible label's width in the current font.
    double tw = ImGui::CalcTextSize(visible.data(), visible.data() + visible.size()).x;
    double inner = ImGui::GetStyle().ItemInnerSpacing.x;
    // The field gets the budget minus the label and the inner gap, at least 10: budget 200, label
    // 60, gap 4 gives 136; budget 50 gives 10.
    double d = item_w - tw - inner;
    return d > 10.0 ? d : 10.0;
}

void render_same_line(py::handle self, py::handle ctx) {
    // The row's children are taken as a list for indexed access.
    py::list children(A(self, N_widgets));
    // An empty row draws nothing and computes no widths.
    if (children.empty()) return;
    py::int_ n((Py_ssize_t)children.size());
    // The budgets come from the row's _calculate_widths method, called with the child count.
    py::object budgets = A(self, N__calculate_widths)(ctx, n);
    // Looked up once and used for every child of the row.
    py::object refine = A(self, N__refine_width);
    for (size_t i = 0; i < children.size(); ++i) {
        py::handle child = children[i];
        // Each child after the first stays on the same line, placed by `offset` and `spacing`.
        if (i != 0) ImGui::SameLine((float)to_float(A(self, N_offset)), (float)to_float(A(self, N_spacing)));
        // Budgets are read by index, so the list from _calculate_widths needs one entry per child.
        py::object b = budgets[py::int_(i)];
        // Only a budget greater than 0 sets a width; a 0 or negative budget draws the child at its
        // natural width.
        if (py_greater(b, 0.0)) {
            double budget = to_float(b);
            double item_w = to_float(refine(ctx, child, py::float_(budget)));
            // The width scope spans the child's drawing and is popped when the branch ends.
            ItemWidthScope scope((float)item_w);
            // The Button record is not frozen, so its width is set on the record itself and stays
            // until changed again.
            if (is_button(child)) child.attr("width") = py::float_(item_w);
            render_child(child, ctx);
        } else {
            render_child(child, ctx);
        }
    }
}

// Calls the class with the given keyword arguments, building a new record.
py::object make_like(py::handle cls, py::dict kwargs) { return py::reinterpret_borrow<py::object>(cls)(**kwargs); }

// A new row holding `widgets`, with this row's widths, bounds, spacing and offset; this row itself
// is unchanged.
py::object same_line_add(py::handle self, py::args widgets) {
    py::dict kw;
    kw["widgets"] = py::list(widgets);
    for (const char* f : {"widths", "min_width", "max_width", "spacing", "offset"}) kw[f] = self.attr(f);
    return make_like(g_classes->SameLine, kw);
}

// Indent on construction and the same amount back on destruction, so the children's indent is
// undone even if one throws.
struct IndentScope {
    float w;
    explicit IndentScope(float w_) : w(w_) { ImGui::Indent(w); }
    ~IndentScope() { ImGui::Unindent(w); }
};

void render_collapsing_header(py::handle self, py::handle ctx) {
    int flags = 0;
    bool collapsable = truth(A(self, N_collapsable));
    // DefaultOpen only sets the first state; after that ImGui remembers whether the user opened
    // it.
    if (truth(A(self, N_default_open))) flags |= ImGuiTreeNodeFlags_DefaultOpen;
    // A non-collapsable header is a leaf without a tree push, so it shows no arrow and needs no
    // TreePop.
    if (!collapsable) flags |= ImGuiTreeNodeFlags_Leaf | ImGuiTreeNodeFlags_NoTreePushOnOpen;
    Utf8 label(A(self, N_label));
    bool open = ImGui::CollapsingHeader(label.c(), flags);
    // A non-collapsable header always shows its children, whatever the call returned.
    if (!collapsable) open = true;
    if (!open) return;
    py::list children(A(self, N_children));
    // The indent is read each frame; 0 or less draws the children without indenting.
    double indent = to_float(A(self, N_indent_size));
    if (indent > 0.0) {
        IndentScope scope((float)indent);
        // Children that are neither renderable nor callable are skipped, as render_child does.
        for (py::handle c : children) render_child(c, ctx);
    } else {
        for (py::handle c : children) render_child(c, ctx);
    }
}

// A new header with the same label and options holding exactly `widgets`.
py::object header_add(py::handle self, py::args widgets) {
    py::dict kw;
    kw["label"] = A(self, N_label);
    kw["children"] = py::list(widgets);
    for (const char* f : {"default_open", "indent_size", "collapsable"}) kw[f] = self.attr(f);
    return make_like(g_classes->CollapsingHeader, kw);
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] File and folder pickers
//-----------------------------------------------------------------------------

namespace {

// The text stored under the picker's error key when the dialog package cannot be imported.
const char* const kMissingDialog = "Missing dependency: crossfiledialog. Please install it.";

// A dialog that hands back a list of paths (a multi-select answer) gives its first path; the
// list's own text form is never a path.
py::object path_from_result(py::handle result) {
    // A single path is passed through str(); a list or tuple gives its first item: ["a", "b"]
    // gives "a".
    py::object r = py::reinterpret_borrow<py::object>(result);
    if (PyList_Check(r.ptr()) || PyTuple_Check(r.ptr())) {
        // An empty list, as a cancelled multi-select may give, means no path.
        if (PySequence_Size(r.ptr()) == 0) return py::none();
        r = common::get_item(r, 0);
    }
    // A falsy result, such as None or an empty string, means nothing was chosen.
    if (!truth(r)) return py::none();
    return to_str(r);
}

// The dialog package could not show a dialog at all (no display, no dialog program): its
// message is the picker's error line, as a missing package's is.
bool dialog_unavailable(const py::error_already_set& e) {
    // Only a module already imported is looked at; this never imports it.
    PyObject* mod = PyImport_GetModule(py::str("crossfiledialog").ptr());
    if (!mod) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::object m = py::reinterpret_steal<py::object>(mod);
    // Without that class in the module, the error is not treated as an unavailable dialog.
    py::object cls = py::getattr(m, "DialogUnavailableError", py::none());
    return PyExceptionClass_Check(cls.ptr()) && e.matches(cls);
}

py::dict build_filter(py::handle filetypes) {
    py::dict map;
    // No filetypes gives a single filter matching every file.
    if (filetypes.is_none()) {
        map["All files"] = "*.*";
        return map;
    }
    for (py::handle entry : py::reinterpret_borrow<py::iterable>(filetypes)) {
        // Each entry must be exactly a (label, pattern) pair; both are passed through str().
        auto lp = unpack_exact(entry, 2);
        py::str label = to_str(lp[0]);
        py::str pattern = to_str(lp[1]);
        // A pattern with ';' becomes a list: "*.png; *.jpg" gives ["*.png", "*.jpg"]; a pattern of
        // only ";" stays as given.
        if (utf8(pattern).find(';') != std::string_view::npos) {
            py::list pieces;
            for (py::handle piece : pattern.attr("split")(";")) {
                py::object p = piece.attr("strip")();
                if (PyUnicode_GET_LENGTH(p.ptr()) > 0) pieces.append(p);
            }
            if (pieces.empty())
                map[label] = pattern;
            else
                map[label] = pieces;
        } else {
            // A repeated label keeps the pattern of its last entry, since the map is a dict.
            map[label] = pattern;
        }
    }
    return map;
}

py::object pick_file(py::handle start_dir, py::handle filetypes) {
    // start_dir must be a str or None before the dialog package is imported.
    cm::require_exact(start_dir, &PyUnicode_Type, "start_dir", /*allow_none=*/true);
    // An absent package raises ModuleNotFoundError here, which render_picker turns into its error
    // line.
    py::module_ dlg = py::module_::import("crossfiledialog");
    py::dict filter = build_filter(filetypes);
    py::object r = dlg.attr("open_file")(py::arg("title") = "Select file", py::arg("start_dir") = start_dir,
                                         py::arg("filter") = filter);
    return path_from_result(r);
}

// The folder dialog takes no filter; start_dir is checked the same way.
py::object pick_dir(py::handle start_dir) {
    cm::require_exact(start_dir, &PyUnicode_Type, "start_dir", /*allow_none=*/true);
    py::module_ dlg = py::module_::import("crossfiledialog");
    py::object r = dlg.attr("choose_folder")(py::arg("title") = "Select folder", py::arg("start_dir") = start_dir);
    return path_from_result(r);
}

void render_picker(py::handle self, py::handle ctx, bool folder) {
    py::object state = A(ctx, N_state);
    py::object key = A(self, N_key);
    // The current path is always a str, the default while the key is absent.
    py::str cur = to_str(state_get(state, key, A(self, N_default)));
    py::str key_text = to_str(key);
    // The dialog error lives in the same state dict, beside the value: key "src" keeps it under
    // "src__file_dialog_error".
    py::str err_key(std::string(utf8(key_text)) + "__file_dialog_error");

    Utf8 label(A(self, N_label));
    // The label is drawn on its own line above the field.
    ImGui::TextUnformatted(label.v.data(), label.v.data() + label.v.size());

    // Room is left for the Browse button and its gap: 300 px free gives a 222 px field, and the
    // field is never narrower than 80.
    double d = (double)ImGui::GetContentRegionAvail().x - 70.0 - 8.0;
    float field_w = d > 80.0 ? (float)d : 80.0f;
    // The field's label is "##" plus the key, so it shows no text and its id follows the key.
    std::string field_id = "##" + std::string(utf8(key_text));
    std::pair<bool, py::object> typed;
    {
        ItemWidthScope scope(field_w);
        // The width scope ends before the Browse button, which is drawn at its own size.
        typed = input_text(field_id.c_str(), cur, 512);
    }
    // A typed edit is stored first, then delivered, in the same order store_and_deliver uses.
    if (typed.second) {
        state_set(state, key, typed.second);
        call_on_change(A(self, N_on_change), ctx, typed.second, self);
    }

    ImGui::SameLine();
    // The id depends on the picker kind and key, so a file and a folder picker on one key do not
    // share a button.
    std::string button = std::string(folder ? "Browse##dir_" : "Browse##file_") + std::string(utf8(key_text));
    if (ImGui::Button(button.c_str())) {
        py::object path = py::none();
        try {
            path = folder ? pick_dir(A(self, N_start_dir)) : pick_file(A(self, N_start_dir), A(self, N_filetypes));
        } catch (py::error_already_set& e) {
            // A missing package and an unavailable dialog each become the error line; any other
            // error propagates.
            if (e.matches(PyExc_ModuleNotFoundError))
                state_set(state, err_key, py::str(kMissingDialog));
            else if (dialog_unavailable(e))
                state_set(state, err_key, to_str(e.value()));
            else
                throw;
        }
        // No path (cancelled, or a falsy answer) changes nothing; a chosen path clears an earlier
        // error, is stored, then delivered.
        if (!path.is_none()) {
            state_discard(state, err_key);
            state_set(state, key, path);
            call_on_change(A(self, N_on_change), ctx, path, self);
        }
    }

    // The error line is drawn in red each frame while its entry is a non-empty str.
    py::object err = state_get(state, err_key, py::str(""));
    if (PyUnicode_Check(err.ptr()) && PyUnicode_GET_LENGTH(err.ptr()) > 0)
        text_in_colour(ImVec4(1.0f, 0.35f, 0.35f, 1.0f), utf8(err));
}

}  // namespace
}  // namespace quiltra::widgets

//-----------------------------------------------------------------------------
// [SECTION] Module init
//-----------------------------------------------------------------------------

namespace {

using quiltra::common::Field;
namespace w = quiltra::widgets;

using RenderFn = void (*)(py::handle, py::handle);

// Render methods made here, with their C++ function, to register once the class exists.
std::vector<std::pair<py::object, RenderFn>>& made_renders() {
    // Never freed, so the method objects it holds stay alive to the end of the process.
    static auto* v = new std::vector<std::pair<py::object, RenderFn>>();
    return *v;
}

// Makes a `render` method around fn and records the pair so record() can register fn for the class
// that ends up with it.
py::object render_method(RenderFn fn, const char* what) {
    std::string doc = std::string("render(self, ctx: quiltra.widgets.base.WidgetRenderContext) -> None\n\n") + what;
    // Called from Python outside a frame (a ui-lane task runs before NewFrame), the widget
    // raises as the binding does instead of drawing into no window.
    auto checked = [fn](py::handle self, py::handle ctx) {
        // The frame check runs before fn on this path too, so a call outside a frame raises
        // instead of drawing.
        quiltra::binding::need_frame();
        fn(self, ctx);
    };
    // The docstring is copied with strdup so its text outlives this function.
    py::object m = quiltra::common::method(py::cpp_function(checked, py::arg("self"), py::arg("ctx"), py::doc(strdup(doc.c_str()))));
    // Kept so record() can match this method object against the class's `render` and register fn.
    made_renders().emplace_back(m, fn);
    return m;
}

// The state-default hooks: (key, default) of a value widget, the pairs of a container's children.
constexpr const char* kStateDefaultItem = "state_default_item(self) -> tuple[str, typing.Any] | None";
// The signature line for a container's state_default_items.
constexpr const char* kStateDefaultItems = "state_default_items(self) -> list[tuple[str, typing.Any]]";

// A one-argument method whose docstring is the typed signature line, a blank line, then doc.
template <class F>
py::object method0(F&& fn, const char* doc, const char* typed_line = kStateDefaultItem) {
    const std::string full = std::string(typed_line) + "\n\n" + doc;
    return quiltra::common::method(py::cpp_function(std::forward<F>(fn), py::arg("self"), py::doc(strdup(full.c_str()))));
}

// Docstring of every value widget's state_default_item.
const char* const kSeedDoc = "The (key, default) pair the widget tile seeds ctx.state with.";
// Docstring of each container's state_default_items.
const char* const kSeedItemsDoc =
    "The (key, default) pairs of the value widgets inside, depth first, for seeding ctx.state.";
// Docstring of the render method of every value widget and colour editor.
const char* const kValueRender =
    "Draw the widget for this frame from ctx.state[key] (the default while absent); an edit is stored\n"
    "there first, then handed to on_change: the value, or ctx and the value when it takes two arguments.";

// A field with no default, so the record requires it.
Field req(const char* name, const char* ann) { return Field(name, ann); }
// A field with a default, which callers may leave out.
Field opt(const char* name, const char* ann, py::object def) { return Field(name, ann).def(std::move(def)); }

// Every record here is slotted, and frozen unless told otherwise; Button is the only one built
// unfrozen.
py::object record(py::module_& m, const char* name, std::vector<Field> fields, py::dict ns, const char* doc,
                  bool frozen = true) {
    py::object cls = quiltra::common::make_record(m, name, fields, ns, frozen, /*slots=*/true, doc);
    // The `render` the class holds in its own dict; when it is one made by render_method, its C++
    // function is registered for the class.
    PyObject* r = PyDict_GetItemString(((PyTypeObject*)cls.ptr())->tp_dict, "render");
    for (auto& [method, fn] : made_renders())
        if (method.ptr() == r) w::register_native_render(cls, method, fn);
    return cls;
}

// A namespace holding only the render method.
py::dict ns_render(RenderFn fn, const char* what) {
    py::dict ns;
    ns["render"] = render_method(fn, what);
    return ns;
}

// Value widgets share label, key, default..., on_change, and a state_default_item.
py::dict ns_value(RenderFn fn, const char* field, char kind) {
    // Value widgets get kValueRender as their render doc and a state_default_item built from field
    // and kind.
    py::dict ns = ns_render(fn, kValueRender);
    // field and kind are captured by value, so each class keeps its own conversion.
    ns["state_default_item"] =
        method0([field, kind](py::handle self) { return w::default_as(self, field, kind); }, kSeedDoc);
    return ns;
}

}  // namespace

// Classes that others point to (Button, SameLine, CollapsingHeader) are stored in g_classes as
// they are built.
QUILTRA_MODULE_INIT(widgets_basic, m) {
    m.doc() =
        "Basic widgets: text, buttons, inputs, sliders, colour editors, containers and pickers.\n\n"
        "A value widget keeps its value in the tile's state, ctx.state[key], and hands each change to\n"
        "on_change: the new value, or the render context and the value when it takes two arguments.\n"
        "A Button hands its render context to on_click. A plain callable runs on the background\n"
        "worker; ui(fn) runs it on the UI thread, as it must when it touches ctx.state or ImGui.";
    // Allocated first, before any record that the row, header and button code reads from it.
    w::g_classes = new w::Classes();
    // The task class: calling a task runs invoke with its argument lists, and its repr is "<" +
    // what + ">"; release keeps a reference so the class stays for the process.
    w::g_task_type = py::class_<w::WidgetTask>(m, "_WidgetTask")
                         .def(py::init<>())
                         .def("__call__", [](w::WidgetTask& t) { w::invoke(t.fn, t.primary, t.fallback); })
                         .def("__repr__", [](w::WidgetTask& t) { return "<" + t.what + ">"; })
                         .release()
                         .ptr();
    py::object none = py::none();
    // Short builders for the default values in the field lists below.
    auto F = [](double d) { return py::float_(d); };
    auto I = [](long long v) { return py::int_(v); };
    auto S = [](const char* s) { return py::str(s); };
    // Type annotation shared by every callback field.
    const char* CB = "Optional[CallbackLike]";

    // ---- display widgets
    const char* const text_doc =
        "Shows `text`; with `key`, the entry ctx.state[key] instead (`fallback` while it is absent),\n"
        "formatted by `format` when given: a str.format text with the fields {value} and {key}\n"
        "(\"{value:.2f}\"); a format that fails shows the bare value.";
    // Text and TextDisabled share the same fields and text rules; only the render function and the
    // first words of the doc differ.
    for (auto [name, fn, doc] :
         {std::tuple<const char*, RenderFn, const char*>{"Text", w::render_text, "A line of text. "},
          std::tuple<const char*, RenderFn, const char*>{"TextDisabled", w::render_text_disabled,
                                                         "A line of text in the disabled colour. "}}) {
        // The joined docstring is copied with strdup so it outlives this loop.
        record(m, name,
               {opt("text", "str", S("")), opt("key", "Optional[str]", none), opt("fallback", "Any", S("")),
                opt("format", "Optional[str]", none)},
               ns_render(fn, "Draw the text for this frame."), strdup((std::string(doc) + text_doc).c_str()));
    }
    // Unlike Text, TextColored requires its text; the default colour is opaque white.
    record(m, "TextColored",
           {req("text", "str"), opt("color", "Tuple[float, float, float, float]", py::make_tuple(1.0, 1.0, 1.0, 1.0)),
            opt("key", "Optional[str]", none), opt("fallback", "Any", S("")), opt("format", "Optional[str]", none)},
           ns_render(w::render_text_colored, "Draw the text for this frame."),
           "A line of text in `color` (r, g, b, a, each 0..1); `key`, `fallback` and `format` as for Text.");
    // A record with no fields: its render only draws a line.
    record(m, "Separator", {}, ns_render(w::render_separator, "Draw the line for this frame."), "A horizontal line.");
    // By default 0 wide and 10 high, a vertical gap.
    record(m, "Spacer", {opt("width", "float", F(0.0)), opt("height", "float", F(10.0))},
           ns_render(w::render_spacer, "Reserve the space for this frame."), "Empty space of width x height pixels.");

    // ---- row container
    {
        // The row's methods are all put in the namespace before the class is built, so record()
        // sees its render.
        py::dict ns = ns_render(w::render_same_line, "Draw the children side by side, each within its width budget.");
        ns["add"] = quiltra::common::method(py::cpp_function(
            &w::same_line_add, py::arg("self"),
            "add(self, *widgets: quiltra.widgets.base.Widget | typing.Callable[[quiltra.widgets.base.WidgetRenderContext], typing.Any]) -> SameLine\n\nA new SameLine holding exactly `widgets`, with this one's widths and spacing."));
        // The row's seed pairs are those of its widgets, depth first.
        ns["state_default_items"] = method0(
            [](py::handle self) { return w::container_state_default_items(self.attr("widgets")); }, kSeedItemsDoc,
            kStateDefaultItems);
        // These width steps are methods on the row, so render_same_line and calculate_widths reach
        // them by name on the instance.
        ns["_calculate_widths"] = quiltra::common::method(
            py::cpp_function(&w::calculate_widths, py::arg("self"), py::arg("ctx"), py::arg("n")));
        ns["_auto_equal_widths"] = quiltra::common::method(
            py::cpp_function(&w::auto_equal_widths, py::arg("self"), py::arg("ctx"), py::arg("n")));
        ns["_refine_width"] = quiltra::common::method(py::cpp_function(
            &w::refine_width, py::arg("self"), py::arg("ctx"), py::arg("widget"), py::arg("item_w")));
        w::g_classes->SameLine =
            record(m, "SameLine",
                   {opt("widgets", "Sequence[Widget]", py::tuple()),
                    opt("widths", "Optional[Union[float, Sequence[float]]]", none),
                    opt("min_width", "Optional[float]", none), opt("max_width", "Optional[float]", none),
                    opt("spacing", "float", F(5.0)), opt("offset", "float", F(0.0))},
                   ns,
                   "Widgets side by side on one line. Each child gets a width budget in pixels, label included:\n"
                   "`widths` None shares the free width equally, a number gives every child that budget, a\n"
                   "sequence one budget per child; `min_width`/`max_width` bound every budget. `spacing` is the\n"
                   "gap between children. A Button child gets its budget as its width.");
    }

    // ---- value widgets
    w::g_classes->Button =
        record(m, "Button", {req("label", "str"), opt("on_click", CB, none), opt("width", "int", I(0))},
               ns_render(w::render_button, "Draw the button for this frame; a click calls on_click(ctx)."),
               "A push button. A click calls on_click with the render context (a WidgetRenderContext) as its\n"
               "one argument: a plain callable runs on the background worker, ui(fn) on the UI thread\n"
               "(needed for ctx.state or ImGui). `width` 0 sizes the button to its label.",
               /*frozen=*/false);
    // The checkbox seeds its default by truth, as a bool.
    record(m, "Checkbox",
           {req("label", "str"), req("key", "str"), opt("default", "bool", py::bool_(false)), opt("on_change", CB, none)},
           ns_value(w::render_checkbox, "default", 'b'),
           "A check box; its truth value lives in ctx.state[key] (`default` while absent) and each change is\nhanded to on_change(value).");
    // Float default, seeded through float(); range 0..1 by default.
    record(m, "SliderFloat",
           {req("label", "str"), req("key", "str"), opt("default", "float", F(0.0)), opt("min_value", "float", F(0.0)),
            opt("max_value", "float", F(1.0)), opt("on_change", CB, none)},
           ns_value([](py::handle s, py::handle c) { w::render_float(s, c, w::FloatKind::Slider); }, "default", 'f'),
           "A slider over min_value..max_value; its float lives in ctx.state[key] (`default` while absent)\nand each change is handed to on_change(value).");
    // Int default and range 0..100 by default, seeded through int().
    record(m, "SliderInt",
           {req("label", "str"), req("key", "str"), opt("default", "int", I(0)), opt("min_value", "int", I(0)),
            opt("max_value", "int", I(100)), opt("on_change", CB, none)},
           ns_value([](py::handle s, py::handle c) { w::render_int(s, c, w::IntKind::Slider); }, "default", 'i'),
           "An integer slider over min_value..max_value; its int lives in ctx.state[key] (`default` while\nabsent) and each change is handed to on_change(value).");
    // Both bounds default to 0.
    record(m, "DragFloat",
           {req("label", "str"), req("key", "str"), opt("default", "float", F(0.0)), opt("speed", "float", F(0.01)),
            opt("min_value", "float", F(0.0)), opt("max_value", "float", F(0.0)), opt("on_change", CB, none)},
           ns_value([](py::handle s, py::handle c) { w::render_float(s, c, w::FloatKind::Drag); }, "default", 'f'),
           "A float dragged with the mouse, `speed` per pixel, within min_value..max_value (both 0: no\nbound); the value lives in ctx.state[key] and each change is handed to on_change(value).");
    // Speed 1.0 per pixel by default; both bounds default to 0.
    record(m, "DragInt",
           {req("label", "str"), req("key", "str"), opt("default", "int", I(0)), opt("speed", "float", F(1.0)),
            opt("min_value", "int", I(0)), opt("max_value", "int", I(0)), opt("on_change", CB, none)},
           ns_value([](py::handle s, py::handle c) { w::render_int(s, c, w::IntKind::Drag); }, "default", 'i'),
           "An int dragged with the mouse, `speed` per pixel, within min_value..max_value (both 0: no\nbound); the value lives in ctx.state[key] and each change is handed to on_change(value).");
    // A typed float, seeded through float().
    record(m, "InputFloat",
           {req("label", "str"), req("key", "str"), opt("default", "float", F(0.0)), opt("on_change", CB, none)},
           ns_value([](py::handle s, py::handle c) { w::render_float(s, c, w::FloatKind::Input); }, "default", 'f'),
           "A float typed in; it lives in ctx.state[key] (`default` while absent) and each change is\nhanded to on_change(value).");
    // A typed int, seeded through int().
    record(m, "InputInt",
           {req("label", "str"), req("key", "str"), opt("default", "int", I(0)), opt("on_change", CB, none)},
           ns_value([](py::handle s, py::handle c) { w::render_int(s, c, w::IntKind::Input); }, "default", 'i'),
           "An int typed in; it lives in ctx.state[key] (`default` while absent) and each change is\nhanded to on_change(value).");
    // Kind 's' seeds the default through str().
    record(m, "InputText",
           {req("label", "str"), req("key", "str"), opt("default", "str", S("")), opt("on_change", CB, none)},
           ns_value(w::render_input_text, "default", 's'),
           "A single-line text field; its text lives in ctx.state[key] (`default` while absent) and each\nchange is handed to on_change(value).");
    // The seed is default_index through int(), not an option's text.
    record(m, "Combo",
           {req("label", "str"), req("key", "str"), req("options", "Sequence[str]"), opt("default_index", "int", I(0)),
            opt("on_change", CB, none)},
           ns_value(w::render_combo, "default_index", 'i'),
           "A drop-down list of `options`. It stores the index of the chosen option, not its text, in\nctx.state[key] (`default_index` while absent) and hands that index to on_change(index).");

    // ---- colour editors
    for (int n : {3, 4}) {
        // Each editor gets its own namespace and methods.
        py::dict ns;
        // Two separate lambdas, since a render function is a plain function pointer and cannot
        // capture n.
        ns["render"] = n == 3 ? render_method([](py::handle s, py::handle c) { w::render_color_edit(s, c, 3); }, kValueRender)
                              : render_method([](py::handle s, py::handle c) { w::render_color_edit(s, c, 4); }, kValueRender);
        // The seed pair converts every item of the default to float.
        ns["state_default_item"] = method0([](py::handle self) { return w::colour_default(self); }, kSeedDoc);
        // Default is opaque white: three ones, or four with alpha.
        py::object def = n == 3 ? py::object(py::make_tuple(1.0, 1.0, 1.0)) : py::object(py::make_tuple(1.0, 1.0, 1.0, 1.0));
        record(m, n == 3 ? "ColorEdit3" : "ColorEdit4",
               {req("label", "str"), req("key", "str"), opt("default", "Tuple[float, ...]", def),
                opt("on_change", CB, none)},
               ns,
               n == 3 ? "A colour editor for (r, g, b), each 0..1; the tuple of floats lives in ctx.state[key]\n"
                        "(`default` while absent) and each change is handed to on_change(value)."
                      : "A colour editor for (r, g, b, a), each 0..1; the tuple of floats lives in ctx.state[key]\n"
                        "(`default` while absent) and each change is handed to on_change(value).");
    }

    // ---- progress bar
    {
        // The bar only reads its value; it seeds default through float().
        py::dict ns = ns_render(w::render_progress_bar, "Draw the bar for this frame.");
        ns["state_default_item"] = method0([](py::handle self) { return w::progress_default(self); }, kSeedDoc);
        record(m, "ProgressBar", {req("label", "str"), req("key", "str"), opt("default", "float", F(0.0))}, ns,
               "A bar filled to the fraction (0..1) in ctx.state[key] (`default` while absent), with `label`\n"
               "written over it. It only shows: set the state entry to move it.");
    }

    // ---- collapsible container
    {
        // The header's render draws children only while open.
        py::dict ns = ns_render(w::render_collapsing_header, "Draw the header and, while it is open, the children.");
        ns["add"] = quiltra::common::method(py::cpp_function(
            &w::header_add, py::arg("self"),
            "add(self, *widgets: quiltra.widgets.base.Widget | typing.Callable[[quiltra.widgets.base.WidgetRenderContext], typing.Any]) -> CollapsingHeader\n\nA new CollapsingHeader holding exactly `widgets`, with this one's label and options."));
        // The header's seed pairs are those of its children, depth first.
        ns["state_default_items"] = method0(
            [](py::handle self) { return w::container_state_default_items(self.attr("children")); }, kSeedItemsDoc,
            kStateDefaultItems);
        w::g_classes->CollapsingHeader =
            record(m, "CollapsingHeader",
                   {req("label", "str"), opt("children", "Sequence[Widget]", py::tuple()),
                    opt("default_open", "bool", py::bool_(true)), opt("indent_size", "float", F(8.0)),
                    opt("collapsable", "bool", py::bool_(true))},
                   ns,
                   "A header bar the user opens and closes; while open, its children are drawn under it,\n"
                   "indented by `indent_size`. With `collapsable` false it is a plain title over children always shown.");
    }

    // ---- pickers
    {
        // FilePicker seeds its default as a str, like the other text values.
        py::dict ns = ns_value([](py::handle s, py::handle c) { w::render_picker(s, c, false); }, "default", 's');
        record(m, "FilePicker",
               {req("label", "str"), req("key", "str"), opt("default", "str", S("")),
                opt("start_dir", "Optional[str]", none), opt("filetypes", "Optional[Sequence[Tuple[str, str]]]", none),
                opt("on_change", CB, none)},
               ns,
               "A path field with a Browse button that opens the native open-file dialog (at `start_dir`,\n"
               "filtered by `filetypes`, (label, pattern) pairs). The path lives in ctx.state[key]; typed or\n"
               "chosen, each change is handed to on_change(path).");
    }
    {
        // DirectoryPicker uses the same picker render with folder set and no filetypes.
        py::dict ns = ns_value([](py::handle s, py::handle c) { w::render_picker(s, c, true); }, "default", 's');
        record(m, "DirectoryPicker",
               {req("label", "str"), req("key", "str"), opt("default", "str", S("")),
                opt("start_dir", "Optional[str]", none), opt("on_change", CB, none)},
               ns,
               "A path field with a Browse button that opens the native choose-folder dialog (at `start_dir`).\n"
               "The path lives in ctx.state[key]; typed or chosen, each change is handed to on_change(path).");
    }

    // ---- module functions
    m.def("_call_on_change",
          [](py::handle cb, py::handle ctx, py::handle value, py::handle source) {
              // source is keyword-only and defaults to None, which keys the task by the callback's
              // identity.
              w::call_on_change(cb, ctx, value, source);
          },
          py::arg("cb"), py::arg("ctx"), py::arg("value"), py::kw_only(), py::arg("source") = py::none());
    // Only one keyword, `key`, is accepted; any other name raises TypeError the way a Python
    // function would.
    m.def("_call_maybe",
          [](py::handle cb, py::args args, py::kwargs kwargs) {
              py::object key = py::none();
              for (auto kv : kwargs) {
                  if (std::string_view(w::utf8(kv.first)) != "key") {
                      PyErr_Format(PyExc_TypeError, "_call_maybe() got an unexpected keyword argument '%U'",
                                   kv.first.ptr());
                      throw py::error_already_set();
                  }
                  key = py::reinterpret_borrow<py::object>(kv.second);
              }
              // Positional arguments after cb are passed on to the callback as one tuple.
              w::call_maybe(cb, py::tuple(args), key);
          },
          py::arg("cb"));
    // Returns the box's val; the fallback argument is accepted but not read.
    m.def("_ref_val", [](py::handle ref, py::handle) { return ref.attr("val"); }, py::arg("ref"), py::arg("fallback"));
    // The box builders are exposed with leading underscores, one per value type.
    m.def("_mk_bool_ref", &w::mk_bool_ref, py::arg("imgui"), py::arg("v"));
    m.def("_mk_int_ref", &w::mk_int_ref, py::arg("imgui"), py::arg("v"));
    m.def("_mk_float_ref", &w::mk_float_ref, py::arg("imgui"), py::arg("v"));
    // max_size is keyword-only and 0 when not given.
    m.def("_mk_str_ref", &w::mk_str_ref, py::arg("imgui"), py::arg("v"), py::kw_only(), py::arg("max_size") = 0);
    // Both pickers take only keyword arguments.
    m.def("_pick_file", &w::pick_file, py::kw_only(), py::arg("start_dir"), py::arg("filetypes"));
    m.def("_pick_dir", &w::pick_dir, py::kw_only(), py::arg("start_dir"));
}
