// quiltra.node_editor.preview: node output values shown as swatches, numbers, series plots,
// images or JSON text, inline (tooltips, run tab) and large (preview panel).
//
// Everything here runs every frame a preview is on screen, so the steady state reads no sample
// and encodes no text again: a series is cut before it is converted (an array is sliced first
// and read through its buffer), JSON text is encoded once per shown value and version and kept, and an
// image is uploaded once per fingerprint. Drawing goes straight to Dear ImGui and ImPlot; only
// texture upload and release go through the binding module the caller passes.
//
// Index
//  [SECTION] Names, text helpers and scopes
//  [SECTION] Classification (_is_number, _try_image_spec, _try_series_1d)
//  [SECTION] JSON text, encoded once per value
//  [SECTION] Series plots and JSON text drawing
//  [SECTION] Texture bookkeeping
//  [SECTION] Inline preview
//  [SECTION] Panel preview and clean-up
//  [SECTION] Module init
#include <imgui.h>
#include <implot.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "quiltra/compat.hpp"
#include "quiltra/node_editor/widget.hpp"
#include "quiltra/widgets/helpers.hpp"
#include "standins/imgui/guard.hpp"

namespace py = pybind11;

namespace quiltra::node_editor::preview {

namespace cm = quiltra::common;

//-----------------------------------------------------------------------------
// [SECTION] Names, text helpers and scopes
//-----------------------------------------------------------------------------

namespace {

struct Names {
    py::object shape, dtype, tolist, tobytes, texID, LoadTexture, UnloadTexture, x;
    py::object tex, w, h, c, fp, src;
    py::object dumps, indent, ensure_ascii;
    py::object ImageSpec;
};
Names* g = nullptr;

using quiltra::widgets::helpers::intern;

const ImVec4 kErrorColour(1.0f, 0.35f, 0.35f, 1.0f);

// UTF-8 bytes of a str, whatever it holds (lone surrogates are written escaped).
std::string utf8_of(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (p) return std::string(p, size_t(n));
    PyErr_Clear();
    PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace");
    if (!b) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

// Whole text, drawn as text (never a format string; NULs and long text included).
void text(std::string_view t) { ImGui::TextUnformatted(t.data(), t.data() + t.size()); }

void text_coloured(const ImVec4& col, std::string_view t) {
    ImGui::PushStyleColor(ImGuiCol_Text, col);
    struct Pop { ~Pop() { ImGui::PopStyleColor(); } } pop;
    text(t);
}

void text_disabled(std::string_view t) { text_coloured(ImGui::GetStyle().Colors[ImGuiCol_TextDisabled], t); }

void text_wrapped(std::string_view t) {
    ImGui::PushTextWrapPos(0.0f);
    struct Pop { ~Pop() { ImGui::PopTextWrapPos(); } } pop;
    text(t);
}

struct TooltipScope {
    TooltipScope() { ImGui::BeginTooltip(); }
    ~TooltipScope() noexcept(false) {
        if (std::uncaught_exceptions() > uncaught_) {
            try { ImGui::EndTooltip(); } catch (...) {}
        } else {
            ImGui::EndTooltip();
        }
    }
    int uncaught_ = std::uncaught_exceptions();
};

struct PlotScope {
    bool open;
    PlotScope(const char* id, ImVec2 size, ImPlotFlags flags) : open(ImPlot::BeginPlot(id, size, flags)) {}
    ~PlotScope() noexcept(false) {
        if (!open) return;
        if (std::uncaught_exceptions() > uncaught_) {
            try { ImPlot::EndPlot(); } catch (...) {}
        } else {
            ImPlot::EndPlot();
        }
    }
    int uncaught_ = std::uncaught_exceptions();
};

// Python's format(x, ".3f") / format(x, ".6g").
std::string pyfmt(double d, char code, int prec) {
    char* s = PyOS_double_to_string(d, code, prec, 0, nullptr);
    if (!s) throw py::error_already_set();
    std::string out(s);
    PyMem_Free(s);
    return out;
}

double as_double(py::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        // float() of text and other objects, with the host's own errors
        PyErr_Clear();
        return PyFloat_AS_DOUBLE(cm::to_float(v).ptr());
    }
    return d;
}

py::object probe(py::handle o, py::handle name) {
    PyObject* v = PyObject_GetAttr(o.ptr(), name.ptr());
    if (!v) {
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(v);
}

// Draws the red error line of a failed preview, with the error's text in a tooltip on hover.
void error_line(const char* prefix, const py::error_already_set& e) {
    std::string line = prefix;
    line += cm::type_name(e.value());
    text_coloured(kErrorColour, line);
    if (ImGui::IsItemHovered()) {
        std::string msg;
        try {
            msg = utf8_of(cm::to_str(e.value()));
        } catch (py::error_already_set&) {
            msg = "(no message)";
        }
        TooltipScope tip;
        text(msg);
    }
}

py::ssize_t clamp_ssize(py::handle v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return PY_SSIZE_T_MAX;
    if (overflow < 0) return -PY_SSIZE_T_MAX;
    return py::ssize_t(x);
}

// How many of n elements seq[:k] keeps (the host's slice rule, negative k included).
py::ssize_t slice_count(py::ssize_t n, py::ssize_t k) {
    if (k >= 0) return std::min(n, k);
    return std::max<py::ssize_t>(n + k, 0);
}

double require_float(py::handle v, const char* arg) {
    PyObject* f = PyNumber_Float(v.ptr());
    if (!f) {
        PyErr_Clear();
        cm::raise_arg_type(arg, "float", v);
    }
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d;
}

void require_int(py::handle v, const char* arg) {
    if (!PyLong_CheckExact(v.ptr())) cm::raise_arg_type(arg, "int", v);
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Classification
//-----------------------------------------------------------------------------

namespace {

bool is_number(py::handle v) {
    PyObject* o = v.ptr();
    return (PyLong_Check(o) || PyFloat_Check(o)) && !PyBool_Check(o);
}

struct ImageInfo {
    long long w = 0, h = 0, c = 0;
    py::object dtype;  // str
};

long long to_ll(py::handle v) {
    py::int_ i = cm::to_int(v);
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) {
        PyErr_SetString(PyExc_OverflowError, "image dimension is too large");
        throw py::error_already_set();
    }
    return x;
}

bool image_info(py::handle v, ImageInfo& out) {
    py::object shape = probe(v, g->shape);
    if (!shape) return false;
    if (!PyTuple_Check(shape.ptr()) && !PyList_Check(shape.ptr())) return false;
    const py::ssize_t n = PySequence_Size(shape.ptr());
    if (n != 2 && n != 3) return false;
    out.h = to_ll(cm::get_item(shape, 0));
    out.w = to_ll(cm::get_item(shape, 1));
    out.c = n == 3 ? to_ll(cm::get_item(shape, 2)) : 1;
    if (out.c != 1 && out.c != 3 && out.c != 4) return false;
    PyObject* dt = PyObject_GetAttr(v.ptr(), g->dtype.ptr());
    if (!dt) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        out.dtype = py::str("");
    } else {
        out.dtype = cm::to_str(py::reinterpret_steal<py::object>(dt));
    }
    return true;
}

py::tuple fingerprint(const ImageInfo& im, py::handle v) {
    PyObject* ident = PyLong_FromVoidPtr(v.ptr());
    if (!ident) throw py::error_already_set();
    return py::make_tuple(im.w, im.h, im.c, im.dtype, py::reinterpret_steal<py::object>(ident));
}

// Doubles from a 1-D buffer, read in place; false when the format is not a plain number.
bool read_buffer(py::handle arr, py::ssize_t take, std::vector<double>& out) {
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();
        return false;
    }
    struct Release { Py_buffer* v; ~Release() { PyBuffer_Release(v); } } rel{&view};
    if (view.ndim != 1 || !view.shape || !view.strides || view.shape[0] < take) return false;
    const char* f = view.format ? view.format : "B";
    if (*f == '@') ++f;
    if (!f[0] || f[1]) return false;
    const char code = f[0];
    const char* base = static_cast<const char*>(view.buf);
    const py::ssize_t stride = view.strides[0];
    out.resize(size_t(take));
    auto fill = [&](auto tag) {
        using T = decltype(tag);
        if (view.itemsize != py::ssize_t(sizeof(T))) return false;
        for (py::ssize_t i = 0; i < take; ++i) {
            T x;
            std::memcpy(&x, base + i * stride, sizeof(T));
            out[size_t(i)] = double(x);
        }
        return true;
    };
    switch (code) {
        case 'd': return fill(double{});
        case 'f': return fill(float{});
        case 'b': return fill((signed char)0);
        case 'B': return fill((unsigned char)0);
        case 'h': return fill(short{});
        case 'H': return fill((unsigned short)0);
        case 'i': return fill(int{});
        case 'I': return fill(0u);
        case 'l': return fill(0l);
        case 'L': return fill(0ul);
        case 'q': return fill(0ll);
        case 'Q': return fill(0ull);
        case '?': return fill(bool{});
        default: return false;
    }
}

void convert_items(PyObject* const* items, py::ssize_t take, std::vector<double>& out) {
    out.resize(size_t(take));
    for (py::ssize_t i = 0; i < take; ++i) out[size_t(i)] = as_double(items[i]);
}

// The series a value can be shown as, into `out` (at most max_points values); false when none.
bool series_1d(py::handle v, py::ssize_t max_points, std::vector<double>& out) {
    out.clear();
    PyObject* o = v.ptr();
    if (PyList_Check(o) || PyTuple_Check(o)) {
        py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(o, "not a sequence"));
        if (!fast) throw py::error_already_set();
        const py::ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
        if (n < 2) return false;
        PyObject* const* items = PySequence_Fast_ITEMS(fast.ptr());
        for (py::ssize_t i = 0; i < std::min<py::ssize_t>(n, 16); ++i)
            if (!is_number(items[i])) return false;
        convert_items(items, slice_count(n, max_points), out);
        return out.size() >= 2;
    }
    py::object shape = probe(v, g->shape);
    if (!shape) return false;
    if (!PyTuple_Check(shape.ptr()) && !PyList_Check(shape.ptr())) return false;
    if (PySequence_Size(shape.ptr()) != 1) return false;
    const long long n0 = to_ll(cm::get_item(shape, 0));
    if (n0 < 2) return false;
    if (!probe(v, g->tolist)) return false;
    const py::ssize_t take = slice_count(py::ssize_t(n0), max_points);
    // A large array is cut before anything is converted: v[:take] read through its buffer.
    {
        PyObject* stop = PyLong_FromSsize_t(take);
        PyObject* sl = stop ? PySlice_New(nullptr, stop, nullptr) : nullptr;
        Py_XDECREF(stop);
        PyObject* part = sl ? PyObject_GetItem(o, sl) : nullptr;
        Py_XDECREF(sl);
        if (part) {
            py::object p = py::reinterpret_steal<py::object>(part);
            if (read_buffer(p, take, out)) return true;
            PyObject* lst = PyObject_CallMethodNoArgs(p.ptr(), g->tolist.ptr());
            if (lst && PyList_Check(lst) && PyList_GET_SIZE(lst) == take) {
                py::object l = py::reinterpret_steal<py::object>(lst);
                convert_items(&PyList_GET_ITEM(l.ptr(), 0), take, out);
                return true;
            }
            Py_XDECREF(lst);
        }
        PyErr_Clear();
        out.clear();
    }
    py::object lst = py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(o, g->tolist.ptr()));
    if (!lst) throw py::error_already_set();
    if (!PyList_Check(lst.ptr()) || PyList_GET_SIZE(lst.ptr()) < 2) return false;
    const py::ssize_t n = PyList_GET_SIZE(lst.ptr());
    convert_items(&PyList_GET_ITEM(lst.ptr(), 0), slice_count(n, max_points), out);
    return true;
}

std::vector<double>& series_buffer() {
    static std::vector<double> buf;
    return buf;
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] JSON text, encoded once per value
//-----------------------------------------------------------------------------

namespace {

// The text of one value, as UTF-8, with its length in code points. Kept under the value's
// identity and a cheap version of its content, never a reference: a cached text must neither
// keep a large value alive nor hide an in-place change of it.
struct JsonText {
    const PyObject* id = nullptr;
    PyTypeObject* type = nullptr;
    py::object weak;            // a weak reference, for the types that take one
    unsigned long long version = 0;
    bool panel = false;         // indented (panel) or one-line (inline)
    std::string utf8;
    size_t code_points = 0;
    unsigned long long used = 0;
};

// Texts this small are encoded again every frame, so that in-place changes of small
// containers show at once; larger ones are kept per shown value.
constexpr size_t kKeepFrom = 2048;
constexpr size_t kSlots = 8;

std::vector<JsonText>& json_slots() {
    static auto* v = new std::vector<JsonText>();
    return *v;
}
unsigned long long g_json_tick = 0;

inline void mix(unsigned long long& h, unsigned long long v) { h = (h ^ v) * 0x100000001b3ULL; }

py::ssize_t len_or_minus(py::handle v) {
    PyObject* o = v.ptr();
    if (PyUnicode_Check(o) || PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o) || PyAnySet_Check(o) ||
        PyBytes_Check(o)) {
        py::ssize_t n = PyObject_Length(o);
        if (n < 0) PyErr_Clear();
        return n;
    }
    return -1;
}

// One sampled element: which object it is, and for a container its length (one level down).
void mix_item(unsigned long long& h, PyObject* item) {
    mix(h, reinterpret_cast<uintptr_t>(item));
    mix(h, static_cast<unsigned long long>(len_or_minus(item)));
}

// A cheap version of a value's content: its length and a hash of a few of its elements spread
// over it (the first ones of a dict), so that the usual in-place changes of a shown value (an
// append, an element or entry replaced, a nested container grown) give a new text. Strings and
// bytes are immutable and hash by content.
constexpr Py_ssize_t kSamples = 16;

unsigned long long content_version(py::handle v) {
    PyObject* o = v.ptr();
    unsigned long long h = 0xcbf29ce484222325ULL;
    mix(h, static_cast<unsigned long long>(len_or_minus(v)));
    if (PyList_Check(o) || PyTuple_Check(o)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        const Py_ssize_t step = std::max<Py_ssize_t>(1, n / kSamples);
        for (Py_ssize_t i = 0; i < n; i += step) mix_item(h, PySequence_Fast_GET_ITEM(o, i));
        if (n > 0) mix_item(h, PySequence_Fast_GET_ITEM(o, n - 1));
    } else if (PyDict_Check(o)) {
        PyObject *k, *val;
        Py_ssize_t pos = 0;
        for (Py_ssize_t i = 0; i < kSamples && PyDict_Next(o, &pos, &k, &val); ++i) {
            mix(h, reinterpret_cast<uintptr_t>(k));
            mix_item(h, val);
        }
    } else if (PyUnicode_Check(o) || PyBytes_Check(o)) {
        const Py_hash_t hv = PyObject_Hash(o);
        if (hv == -1) PyErr_Clear();
        mix(h, static_cast<unsigned long long>(hv));
    }
    return h;
}

size_t count_code_points(const std::string& s) {
    size_t n = 0;
    for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
    return n;
}

// Byte offset of code point `cp` (the cut never splits a character).
size_t byte_offset(const std::string& s, size_t cp) {
    size_t seen = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (seen == cp) return i;
            ++seen;
        }
    }
    return s.size();
}

// json.dumps(v, ensure_ascii=False[, indent=2]); the value's str() when it has no JSON form.
std::string encode(py::handle v, bool panel) {
    py::object text;
    try {
        py::dict kw;
        kw[g->ensure_ascii] = py::bool_(false);
        if (panel) kw[g->indent] = py::int_(2);
        text = g->dumps(v, **kw);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        text = cm::to_str(v);
    }
    return utf8_of(text);
}

// The slot still describes `v`: the same object (its weak reference alive where it has one), of
// the same type and content version.
bool slot_matches(const JsonText& t, py::handle v, bool panel, unsigned long long version) {
    if (t.id != v.ptr() || t.panel != panel || t.type != Py_TYPE(v.ptr()) || t.version != version) return false;
    return !t.weak || PyWeakref_GetObject(t.weak.ptr()) == v.ptr();
}

const JsonText& json_text(py::handle v, bool panel) {
    auto& slots = json_slots();
    const unsigned long long version = content_version(v);
    ++g_json_tick;
    for (JsonText& t : slots) {
        if (slot_matches(t, v, panel, version)) {
            t.used = g_json_tick;
            return t;
        }
    }
    static JsonText scratch;
    JsonText fresh;
    fresh.utf8 = encode(v, panel);
    fresh.code_points = count_code_points(fresh.utf8);
    fresh.panel = panel;
    if (fresh.utf8.size() < kKeepFrom) {
        scratch = std::move(fresh);
        return scratch;
    }
    fresh.id = v.ptr();
    fresh.type = Py_TYPE(v.ptr());
    fresh.version = version;
    if (PyType_SUPPORTS_WEAKREFS(fresh.type)) {
        PyObject* w = PyWeakref_NewRef(v.ptr(), nullptr);
        if (w) fresh.weak = py::reinterpret_steal<py::object>(w);
        else PyErr_Clear();
    }
    fresh.used = g_json_tick;
    if (slots.size() < kSlots) {
        slots.push_back(std::move(fresh));
        return slots.back();
    }
    auto oldest = std::min_element(slots.begin(), slots.end(), [](const JsonText& a, const JsonText& b) { return a.used < b.used; });
    *oldest = std::move(fresh);
    return *oldest;
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Series plots and JSON text drawing
//-----------------------------------------------------------------------------

namespace {

const ImPlotFlags kPlotFlags = ImPlotFlags_NoInputs | ImPlotFlags_NoMenus | ImPlotFlags_NoMouseText;

// A value that does not compare greater than the floor (NaN included) gives the floor.
float at_least(double v, double floor) { return float(v > floor ? v : floor); }

void plot_series(const char* id, const std::vector<double>& vals, ImVec2 size, double margin_factor) {
    const size_t n = vals.size();
    if (n < 2) {
        text_disabled("series is empty");
        return;
    }
    double lo = vals[0], hi = vals[0];
    for (double v : vals) {
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
        text_disabled("series contains non-finite values");
        return;
    }
    const double pad = lo == hi ? 1.0 : margin_factor * (hi - lo);
    PlotScope plot(id, size, kPlotFlags);
    if (!plot.open) {
        text_disabled("(plot)");
        return;
    }
    ImPlot::SetupAxes("", "", ImPlotAxisFlags_NoMenus, ImPlotAxisFlags_NoMenus);
    ImPlot::SetupAxisLimits(ImAxis_X1, 0.0, double(n - 1), ImPlotCond_Always);
    ImPlot::SetupAxisLimits(ImAxis_Y1, lo - pad, hi + pad, ImPlotCond_Always);
    ImPlot::PlotLine("##line", vals.data(), int(std::min<size_t>(n, INT32_MAX)), 1.0, 0.0, ImPlotLineFlags_None, 0);
}

void series_tooltip(const std::vector<double>& vals, double max_w, double max_h) {
    if (vals.size() < 2) {
        text_disabled("series is empty");
        return;
    }
    plot_series("##series_preview", vals, ImVec2(at_least(max_w, 120.0), at_least(max_h, 80.0)), 0.05);
}

// The first `keep` code points and "...", drawn by `draw`; the whole text in a tooltip on hover.
void cut_text(const JsonText& t, size_t keep, void (*draw)(std::string_view)) {
    std::string cut = t.utf8.substr(0, byte_offset(t.utf8, keep));
    cut += "...";
    draw(cut);
    if (ImGui::IsItemHovered()) {
        TooltipScope tip;
        text(t.utf8);
    }
}

void json_inline(py::handle v, py::ssize_t max_inline) {
    const JsonText& t = json_text(v, false);
    if (max_inline >= 0 && t.code_points > size_t(max_inline)) {
        cut_text(t, size_t(max_inline), text);
        return;
    }
    if (max_inline < 0 && t.code_points > 0) {
        // a negative limit cuts from the end, as a slice would
        size_t keep = t.code_points > size_t(-max_inline) ? t.code_points - size_t(-max_inline) : 0;
        cut_text(t, keep, text);
        return;
    }
    text(t.utf8);
}

constexpr size_t kPanelTextLimit = 4096;

void json_panel(py::handle v) {
    const JsonText& t = json_text(v, true);
    if (t.code_points > kPanelTextLimit) {
        cut_text(t, kPanelTextLimit, text_wrapped);
        return;
    }
    text_wrapped(t.utf8);
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Texture bookkeeping
//-----------------------------------------------------------------------------

namespace {

// ImGui frame in which each cached texture object was last drawn.
std::unordered_map<PyObject*, int>& seen() {
    static auto* m = new std::unordered_map<PyObject*, int>();
    return *m;
}

void unload(py::handle imgui, py::handle tex) {
    seen().erase(tex.ptr());
    imgui.attr(g->UnloadTexture)(tex);
}

ImTextureID texture_id(py::handle tex) {
    py::object id = probe(tex, g->texID);
    if (!id) id = py::reinterpret_borrow<py::object>(tex);
    return ImTextureID(PyLong_AsUnsignedLongLongMask(cm::to_int(id).ptr()));
}

py::object entry_tex(py::handle entry) {
    if (!PyDict_Check(entry.ptr())) return py::none();
    PyObject* t = PyDict_GetItemWithError(entry.ptr(), g->tex.ptr());
    if (!t && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(t ? t : Py_None);
}

bool starts_with(py::handle s, py::handle prefix) {
    int m = PyUnicode_Tailmatch(s.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (m < 0) throw py::error_already_set();
    return m != 0;
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Inline preview
//-----------------------------------------------------------------------------

namespace {

long long entry_int(py::handle entry, py::handle key) {
    PyObject* v = PyDict_GetItemWithError(entry.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return 0;
    }
    if (!cm::truth(v)) return 0;
    return to_ll(v);
}

// The cached entry can be drawn for this value: same fingerprint, and the value it was made
// from is the one shown (the entry holds it, so its identity cannot have been reused).
bool entry_matches(py::handle entry, const ImageInfo& im, py::handle value) {
    PyObject* src = PyDict_GetItemWithError(entry.ptr(), g->src.ptr());
    if (!src) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (src != value.ptr()) return false;
    PyObject* fp = PyDict_GetItemWithError(entry.ptr(), g->fp.ptr());
    if (!fp) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    py::tuple now = fingerprint(im, value);
    int ne = PyObject_RichCompareBool(fp, now.ptr(), Py_NE);
    if (ne < 0) throw py::error_already_set();
    return ne == 0;
}

// Returns false when nothing was drawn (the value is then shown as text).
bool image_steps(py::handle imgui, const ImageInfo& im, py::handle value, py::handle tex_cache, py::handle cache_key,
                 double max_w, double max_h) {
    if (PyUnicode_CompareWithASCIIString(im.dtype.ptr(), "uint8") != 0) {
        PyErr_Format(PyExc_TypeError, "image dtype must be uint8 for preview (got %U)", im.dtype.ptr());
        throw py::error_already_set();
    }
    // Nothing is read from an image without a size.
    if (im.w <= 0 || im.h <= 0) return false;
    const unsigned long long need = (unsigned long long)im.w * (unsigned long long)im.h * (unsigned long long)im.c;
    if (im.w > (1LL << 20) || im.h > (1LL << 20) || need > (1ULL << 34)) {
        PyErr_Format(PyExc_ValueError, "image of %lldx%lld pixels is too large to preview", im.w, im.h);
        throw py::error_already_set();
    }
    py::object entry = py::reinterpret_borrow<py::object>(PyDict_GetItemWithError(tex_cache.ptr(), cache_key.ptr()));
    if (!entry && PyErr_Occurred()) throw py::error_already_set();
    if (!entry || !PyDict_Check(entry.ptr())) entry = py::dict();
    py::object tex = entry_tex(entry);
    if (tex.is_none() || !entry_matches(entry, im, value)) {
        if (!tex.is_none()) {
            unload(imgui, tex);
            // The entry goes with its texture: a failed upload below never leaves one naming it.
            if (PyDict_DelItem(tex_cache.ptr(), cache_key.ptr()) < 0) PyErr_Clear();
        }
        py::object data = py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(value.ptr(), g->tobytes.ptr()));
        if (!data) throw py::error_already_set();
        Py_buffer view;
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
        const unsigned long long got = (unsigned long long)view.len;
        PyBuffer_Release(&view);
        if (got != need) {
            PyErr_Format(PyExc_ValueError, "image data has %llu bytes, expected %llu (%lldx%lldx%lld)", got, need, im.h,
                         im.w, im.c);
            throw py::error_already_set();
        }
        tex = imgui.attr(g->LoadTexture)(data, im.w, im.h, im.c);
        py::dict fresh;
        fresh[g->tex] = tex;
        fresh[g->w] = py::int_(im.w);
        fresh[g->h] = py::int_(im.h);
        fresh[g->c] = py::int_(im.c);
        fresh[g->fp] = fingerprint(im, value);
        fresh[g->src] = value;
        if (PyDict_SetItem(tex_cache.ptr(), cache_key.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
        entry = fresh;
    }
    const long long w = entry_int(entry, g->w), h = entry_int(entry, g->h);
    if (w <= 0 || h <= 0) return false;
    text_disabled(std::to_string(w) + "x" + std::to_string(h));
    const double avail_x = double(ImGui::GetContentRegionAvail().x);
    const double mw = std::min(max_w, avail_x);
    double scale = std::min(mw / double(w), max_h / double(h));
    // No room (a collapsed or narrow region): the image shrinks to its smallest size.
    if (!std::isfinite(scale) || scale <= 0.0) scale = 0.0;
    const double pw = std::max(1.0, double(w) * scale), ph = std::max(1.0, double(h) * scale);
    seen()[tex.ptr()] = ImGui::GetFrameCount();
    ImGui::Image(texture_id(tex), ImVec2(float(pw), float(ph)));
    return true;
}

// The inline preview of a value that has an image shape: the image, its error line, or (no size
// to draw) its text.
void image_or_text(py::handle imgui, const ImageInfo& im, py::handle value, py::handle tex_cache, py::handle cache_key,
                   double max_w, double max_h) {
    try {
        if (image_steps(imgui, im, value, tex_cache, cache_key, max_w, max_h)) return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        error_line("image preview error: ", e);
        return;
    }
    json_inline(value, 240);
}

void inline_body(py::handle imgui, py::handle value, py::handle tex_cache, py::handle cache_key, double max_w,
                 double max_h) {
    PyObject* o = value.ptr();
    if ((PyList_Check(o) || PyTuple_Check(o)) && (PySequence_Size(o) == 4 || PySequence_Size(o) == 2)) {
        py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(o, "not a sequence"));
        if (!fast) throw py::error_already_set();
        const py::ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
        PyObject* const* items = PySequence_Fast_ITEMS(fast.ptr());
        bool numbers = true;
        for (py::ssize_t i = 0; i < n; ++i) numbers = numbers && is_number(items[i]);
        if (numbers) {
            double c[4] = {0, 0, 0, 0};
            for (py::ssize_t i = 0; i < n; ++i) c[i] = as_double(items[i]);
            std::string t = "(" + pyfmt(c[0], 'f', 3) + ", " + pyfmt(c[1], 'f', 3);
            if (n == 4) {
                t += ", " + pyfmt(c[2], 'f', 3) + ", " + pyfmt(c[3], 'f', 3);
                ImGui::ColorButton("##col", ImVec4(float(c[0]), float(c[1]), float(c[2]), float(c[3])), 0, ImVec2(18.0f, 18.0f));
                ImGui::SameLine();
            }
            text_disabled(t + ")");
            return;
        }
    }
    if (PyBool_Check(o)) {
        text_disabled(o == Py_True ? "true" : "false");
        return;
    }
    if (PyLong_Check(o)) {
        text_disabled(utf8_of(cm::to_str(cm::to_int(value))));
        return;
    }
    if (PyFloat_Check(o)) {
        text_disabled(pyfmt(PyFloat_AsDouble(o), 'g', 6));
        return;
    }
    std::vector<double>& vals = series_buffer();
    if (series_1d(value, 2048, vals)) {
        text_disabled("series[" + std::to_string(vals.size()) + "]");
        if (ImGui::IsItemHovered()) {
            TooltipScope tip;
            series_tooltip(vals, max_w, std::min(max_h, 120.0));
        }
        return;
    }
    ImageInfo im;
    if (image_info(value, im)) {
        image_or_text(imgui, im, value, tex_cache, cache_key, max_w, max_h);
        return;
    }
    json_inline(value, 240);
}

// A value that cannot be shown (odd types, conversion errors, overflow) gives a short line
// instead of an error out of the frame.
template <class F>
void guarded(F&& body) {
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        error_line("preview error: ", e);
    }
}

void check_cache_args(py::handle tex_cache, py::handle cache_key) {
    if (!PyDict_Check(tex_cache.ptr())) cm::raise_arg_type("tex_cache", "dict", tex_cache);
    if (!PyUnicode_Check(cache_key.ptr())) cm::raise_arg_type("cache_key", "str", cache_key);
}

}  // namespace

void render_value_inline(py::handle imgui, py::handle value, py::handle tex_cache, py::handle cache_key, double max_w,
                         double max_h) {
    check_cache_args(tex_cache, cache_key);
    binding::need_frame();  // drawing outside a frame would dereference a null window
    guarded([&] { inline_body(imgui, value, tex_cache, cache_key, max_w, max_h); });
}

//-----------------------------------------------------------------------------
// [SECTION] Panel preview and clean-up
//-----------------------------------------------------------------------------

namespace {

void panel_body(py::handle imgui, py::handle value, py::handle tex_cache, py::handle cache_key, double max_w,
                double max_h) {
    std::vector<double>& vals = series_buffer();
    if (series_1d(value, 8192, vals)) {
        const double width = std::min(max_w, double(ImGui::GetContentRegionAvail().x));
        plot_series("##series_panel", vals, ImVec2(at_least(width, 120.0), at_least(max_h, 120.0)), 0.25);
        return;
    }
    ImageInfo im;
    if (image_info(value, im)) {
        // what the inline preview shows for it, within the panel's limits
        image_or_text(imgui, im, value, tex_cache, cache_key, max_w, max_h);
        return;
    }
    json_panel(value);
}

}  // namespace

void render_value_panel(py::handle imgui, py::handle value, py::handle tex_cache, py::handle cache_key, double max_w,
                        double max_h) {
    check_cache_args(tex_cache, cache_key);
    binding::need_frame();
    guarded([&] { panel_body(imgui, value, tex_cache, cache_key, max_w, max_h); });
}

void cleanup_unused_textures(py::handle imgui, py::handle tex_cache, py::handle key_prefix, py::handle used_keys) {
    if (!PyDict_Check(tex_cache.ptr())) cm::raise_arg_type("tex_cache", "dict", tex_cache);
    if (!PyUnicode_Check(key_prefix.ptr())) cm::raise_arg_type("key_prefix", "str", key_prefix);
    if (!PySet_Check(used_keys.ptr())) cm::raise_arg_type("used_keys", "set", used_keys);
    py::list keys = py::reinterpret_steal<py::list>(PyDict_Keys(tex_cache.ptr()));
    for (py::handle k : keys) {
        if (!PyUnicode_Check(k.ptr()) || !starts_with(k, key_prefix)) continue;
        int used = PySet_Contains(used_keys.ptr(), k.ptr());
        if (used < 0) throw py::error_already_set();
        if (used) continue;
        PyObject* e = PyDict_GetItemWithError(tex_cache.ptr(), k.ptr());
        if (!e && PyErr_Occurred()) throw py::error_already_set();
        if (e) {
            py::object tex = entry_tex(e);
            if (!tex.is_none()) unload(imgui, tex);
        }
        if (PyDict_DelItem(tex_cache.ptr(), k.ptr()) < 0) PyErr_Clear();
    }
}

void release_undrawn_textures(py::handle imgui, py::handle tex_cache, const char* skip_prefix) {
    if (!PyDict_Check(tex_cache.ptr()) || PyDict_GET_SIZE(tex_cache.ptr()) == 0) return;
    const int frame = ImGui::GetCurrentContext() ? ImGui::GetFrameCount() : -1;
    py::str skip(skip_prefix ? skip_prefix : "");
    py::list keys = py::reinterpret_steal<py::list>(PyDict_Keys(tex_cache.ptr()));
    for (py::handle k : keys) {
        if (!PyUnicode_Check(k.ptr()) || (skip_prefix && starts_with(k, skip))) continue;
        PyObject* e = PyDict_GetItemWithError(tex_cache.ptr(), k.ptr());
        if (!e) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object tex = entry_tex(e);
        if (tex.is_none()) continue;
        // Drawn in this frame or the one before: kept, whatever the order of drawing and release.
        auto it = seen().find(tex.ptr());
        if (it != seen().end() && it->second >= frame - 1) continue;
        unload(imgui, tex);
        if (PyDict_DelItem(tex_cache.ptr(), k.ptr()) < 0) PyErr_Clear();
    }
}

void release_all_textures(py::handle imgui, py::handle tex_cache) {
    if (!PyDict_Check(tex_cache.ptr())) return;
    py::list keys = py::reinterpret_steal<py::list>(PyDict_Keys(tex_cache.ptr()));
    for (py::handle k : keys) {
        PyObject* e = PyDict_GetItem(tex_cache.ptr(), k.ptr());
        if (!e) continue;
        try {
            py::object tex = entry_tex(e);
            if (!tex.is_none()) unload(imgui, tex);
        } catch (py::error_already_set&) {
            // no GL context any more (shutdown): the driver frees the textures with it
        } catch (std::exception&) {
        }
        if (PyDict_DelItem(tex_cache.ptr(), k.ptr()) < 0) PyErr_Clear();
    }
}

}  // namespace quiltra::node_editor::preview

//-----------------------------------------------------------------------------
// [SECTION] Module init
//-----------------------------------------------------------------------------

namespace {

namespace pv = quiltra::node_editor::preview;
using quiltra::common::Param;
using quiltra::common::parse_args;

py::object make_image_spec(py::module_& m) {
    py::dict ns;
    py::dict ann;
    for (auto [n, t] : {std::pair<const char*, const char*>{"w", "int"}, {"h", "int"}, {"c", "int"}, {"dtype", "str"},
                        {"fp", "Tuple[Any, ...]"}})
        ann[n] = t;
    ns["__annotations__"] = ann;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "ImageSpec";
    ns["__doc__"] = "Size, channels, sample type and fingerprint of a value shown as an image.";
    py::object cls = py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type)("ImageSpec", py::tuple(), ns);
    return quiltra::compat::apply_dataclass_compat(cls, py::bool_(true), py::bool_(true));
}

}  // namespace

QUILTRA_MODULE_INIT(node_editor_preview, m) {
    m.doc() = "Value previews of the node editor: numbers, series, images and JSON text.";
    pv::g = new pv::Names();
    pv::Names& n = *pv::g;
    n.shape = pv::intern("shape"); n.dtype = pv::intern("dtype"); n.tolist = pv::intern("tolist");
    n.tobytes = pv::intern("tobytes"); n.texID = pv::intern("texID"); n.LoadTexture = pv::intern("LoadTexture");
    n.UnloadTexture = pv::intern("UnloadTexture"); n.x = pv::intern("x");
    n.tex = pv::intern("tex"); n.w = pv::intern("w"); n.h = pv::intern("h"); n.c = pv::intern("c");
    n.fp = pv::intern("fp"); n.src = pv::intern("src");
    n.indent = pv::intern("indent"); n.ensure_ascii = pv::intern("ensure_ascii");
    py::module_ json = py::module_::import("json");
    n.dumps = json.attr("dumps");
    m.attr("json") = json;
    m.attr("math") = py::module_::import("math");
    m.attr("dataclass_compat") = py::module_::import("quiltra.compat").attr("dataclass_compat");
    n.ImageSpec = make_image_spec(m);
    m.attr("ImageSpec") = n.ImageSpec;

    m.def("_is_number", [](py::handle v) { return pv::is_number(v); }, py::arg("v"));
    m.def("_try_image_spec", [](py::handle v) -> py::object {
        pv::ImageInfo im;
        if (!pv::image_info(v, im)) return py::none();
        return pv::g->ImageSpec(im.w, im.h, im.c, im.dtype, pv::fingerprint(im, v));
    }, py::arg("v"));
    m.def("_try_series_1d", [](py::args a, py::kwargs k) -> py::object {
        auto p = parse_args("_try_series_1d", a, k, {{"v", {}}}, {{"max_points", py::int_(2048)}});
        pv::require_int(p[1], "max_points");
        std::vector<double> vals;
        if (!pv::series_1d(p[0], pv::clamp_ssize(p[1]), vals)) return py::none();
        py::list out(vals.size());
        for (size_t i = 0; i < vals.size(); ++i) PyList_SET_ITEM(out.ptr(), py::ssize_t(i), PyFloat_FromDouble(vals[i]));
        return out;
    });
    m.def("_render_series_tooltip", [](py::args a, py::kwargs k) {
        auto p = parse_args("_render_series_tooltip", a, k, {{"imgui", {}}, {"vals", {}}}, {{"max_w", {}}, {"max_h", {}}});
        if (!PyList_Check(p[1].ptr())) quiltra::common::raise_arg_type("vals", "list", p[1]);
        const double mw = pv::require_float(p[2], "max_w"), mh = pv::require_float(p[3], "max_h");
        quiltra::binding::need_frame();
        std::vector<double> vals;
        for (py::handle v : p[1]) {
            double d = PyFloat_AsDouble(v.ptr());  // numbers only: text is no value of a series
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            vals.push_back(d);
        }
        pv::series_tooltip(vals, mw, mh);
    });
    m.def("_render_json_text", [](py::args a, py::kwargs k) {
        auto p = parse_args("_render_json_text", a, k, {{"imgui", {}}, {"v", {}}}, {{"max_inline", py::int_(240)}});
        pv::require_int(p[2], "max_inline");
        quiltra::binding::need_frame();
        pv::json_inline(p[1], pv::clamp_ssize(p[2]));
    });
    m.def("render_value_inline", [](py::args a, py::kwargs k) {
        auto p = parse_args("render_value_inline", a, k, {{"imgui", {}}},
                            {{"value", {}}, {"tex_cache", {}}, {"cache_key", {}}, {"max_w", py::float_(280.0)},
                             {"max_h", py::float_(220.0)}});
        pv::check_cache_args(p[2], p[3]);
        const double mw = pv::require_float(p[4], "max_w"), mh = pv::require_float(p[5], "max_h");
        pv::render_value_inline(p[0], p[1], p[2], p[3], mw, mh);
    }, "render_value_inline(imgui: typing.Any, *, value: typing.Any, tex_cache: dict[str, typing.Any], cache_key: str, max_w: float = 280.0, max_h: float = 220.0) -> None\n\nA small preview of a value (number, series, image or JSON text) in the current ImGui window.");
    m.def("render_value_panel", [](py::args a, py::kwargs k) {
        auto p = parse_args("render_value_panel", a, k, {{"imgui", {}}},
                            {{"value", {}}, {"tex_cache", {}}, {"cache_key", {}}, {"max_w", py::float_(820.0)},
                             {"max_h", py::float_(520.0)}});
        pv::check_cache_args(p[2], p[3]);
        const double mw = pv::require_float(p[4], "max_w"), mh = pv::require_float(p[5], "max_h");
        pv::render_value_panel(p[0], p[1], p[2], p[3], mw, mh);
    }, "render_value_panel(imgui: typing.Any, *, value: typing.Any, tex_cache: dict[str, typing.Any], cache_key: str, max_w: float = 820.0, max_h: float = 520.0) -> None");
    m.def("cleanup_unused_textures", [](py::args a, py::kwargs k) {
        auto p = parse_args("cleanup_unused_textures", a, k, {{"imgui", {}}, {"tex_cache", {}}},
                            {{"key_prefix", {}}, {"used_keys", {}}});
        pv::cleanup_unused_textures(p[0], p[1], p[2], p[3]);
    }, "cleanup_unused_textures(imgui: typing.Any, tex_cache: dict[str, typing.Any], *, key_prefix: str, used_keys: typing.Collection[str]) -> None\n\nUnload the preview textures under key_prefix that are not in used_keys.");
}
