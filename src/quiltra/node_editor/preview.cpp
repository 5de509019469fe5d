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
#include "quiltra/fenced_call.hpp"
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
        std::string msg = "(no message)";
        fence::quietly([&] {  // the error's text is the application's code
            try {
                msg = utf8_of(cm::to_str(e.value()));
            } catch (py::error_already_set&) {
            }
        });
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

// The same for a number only (anything with __float__ or __index__): text is refused, not parsed.
double require_number(py::handle v, const char* arg) {
    const PyNumberMethods* nb = Py_TYPE(v.ptr())->tp_as_number;
    if (!nb || (!nb->nb_float && !nb->nb_index)) cm::raise_arg_type(arg, "float", v);
    return require_float(v, arg);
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
// [SECTION] JSON text, encoded as far as it is shown
//-----------------------------------------------------------------------------

namespace {

// The text of one value as UTF-8 and its length in code points; when `cut`, only its first
// code points (more than the limit asked for) are here, and the rest was never made.
struct JsonText {
    std::string utf8;
    size_t code_points = 0;
    bool cut = false;
};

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

JsonText whole_text(py::handle v, bool panel) {
    JsonText t;
    t.utf8 = encode(v, panel);
    t.code_points = count_code_points(t.utf8);
    return t;
}

// The text json.dumps(v, ensure_ascii=False[, indent=2]) gives, made only up to just past
// `limit` code points: a preview shows no more, and encoding a large value whole on every frame
// is what made previews slow. Past the limit the value is still walked, without making text,
// since a part of it that has no JSON form (a set, a cycle, a key JSON cannot hold) makes the
// whole encoding fail and the value's str() be shown instead. Only exact built-in containers
// are walked here (subclasses may override what the encoder calls), and no Python code runs
// while a dict is walked; whatever else, and nesting deeper than kMaxDepth, is left to json.dumps.
class BoundedJson {
public:
    enum Outcome { Done, NoJson, Standard };

    BoundedJson(size_t limit, bool indent) : limit_(limit), indent_(indent) {}

    Outcome run(PyObject* v) { return walk(v, 0); }
    JsonText take() {
        JsonText t;
        t.cut = cps_ > limit_;
        t.code_points = cps_;
        t.utf8 = std::move(out_);
        return t;
    }

private:
    static constexpr int kMaxDepth = 200;
    // Below this many bits an int's digits are within any digit limit the interpreter allows.
    static constexpr int64_t kShortIntBits = 2000;

    bool full() const { return cps_ > limit_; }
    void put(const char* s, size_t n) {  // ASCII only
        if (full()) return;
        out_.append(s, n);
        cps_ += n;
    }
    void put(char c) { put(&c, 1); }
    void newline(int level) {
        if (!indent_) return;
        put('\n');
        for (int i = 0; i < level && !full(); ++i) put("  ", 2);
    }

    // json's escapes, non-ASCII as itself; a lone surrogate as the backslash form that the
    // whole text's UTF-8 conversion gives it (utf8_of).
    void put_string(PyObject* s) {
        put('"');
        const int kind = PyUnicode_KIND(s);
        const void* data = PyUnicode_DATA(s);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        static const char hex[] = "0123456789abcdef";
        for (Py_ssize_t i = 0; i < n && !full(); ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            switch (c) {
                case '"': put("\\\"", 2); continue;
                case '\\': put("\\\\", 2); continue;
                case '\n': put("\\n", 2); continue;
                case '\r': put("\\r", 2); continue;
                case '\t': put("\\t", 2); continue;
                case '\b': put("\\b", 2); continue;
                case '\f': put("\\f", 2); continue;
                default: break;
            }
            if (c < 0x20) {
                const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
                put(u, 6);
            } else if (c < 0x80) {
                put(char(c));
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                const char u[6] = {'\\', 'u', hex[c >> 12], hex[(c >> 8) & 0xf], hex[(c >> 4) & 0xf], hex[c & 0xf]};
                put(u, 6);
            } else {
                char b[4];
                size_t k;
                if (c < 0x800) {
                    b[0] = char(0xC0 | (c >> 6)); b[1] = char(0x80 | (c & 0x3F)); k = 2;
                } else if (c < 0x10000) {
                    b[0] = char(0xE0 | (c >> 12)); b[1] = char(0x80 | ((c >> 6) & 0x3F)); b[2] = char(0x80 | (c & 0x3F)); k = 3;
                } else {
                    b[0] = char(0xF0 | (c >> 18)); b[1] = char(0x80 | ((c >> 12) & 0x3F));
                    b[2] = char(0x80 | ((c >> 6) & 0x3F)); b[3] = char(0x80 | (c & 0x3F)); k = 4;
                }
                out_.append(b, k);
                ++cps_;
            }
        }
        put('"');
    }

    // The repr of an int or float (of the base type, as json uses it), put as text.
    bool put_repr(PyObject* o, reprfunc repr) {
        PyObject* r = repr(o);
        if (!r) return false;
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(r, &n);
        if (p) put(p, size_t(n));
        Py_DECREF(r);
        return p != nullptr;
    }

    // An int past the digit limit makes the encoding fail, also where no text is made.
    Outcome check_int(PyObject* o) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow) return x == -1 && PyErr_Occurred() ? failed() : Done;
        if (_PyLong_NumBits(o) < kShortIntBits) return Done;
        PyObject* r = PyLong_Type.tp_repr(o);
        if (!r) return failed();
        Py_DECREF(r);
        return Done;
    }

    Outcome put_int(PyObject* o) {
        if (full()) return check_int(o);
        return put_repr(o, PyLong_Type.tp_repr) ? Done : failed();
    }

    // Past the cut: only whether the whole value has a JSON form, as fast as it can be told.
    // The same rules as walk() below, with the common exact types first.
    Outcome check(PyObject* o, int level) {
        PyTypeObject* t = Py_TYPE(o);
        if (t == &PyUnicode_Type || t == &PyFloat_Type || o == Py_None || o == Py_True || o == Py_False) return Done;
        if (t == &PyLong_Type) return check_int(o);
        const bool list = t == &PyList_Type || t == &PyTuple_Type;
        if (!list && t != &PyDict_Type) {
            if (PyUnicode_Check(o) || PyFloat_Check(o)) return Done;
            if (PyLong_Check(o)) return check_int(o);
            return PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o) ? Standard : NoJson;
        }
        if (level >= kMaxDepth) return Standard;
        if (!open_container(o)) return NoJson;
        Outcome r = Done;
        if (list) {
            PyObject** items = PySequence_Fast_ITEMS(o);
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
            for (Py_ssize_t i = 0; r == Done && i < n; ++i) {
                PyTypeObject* it = Py_TYPE(items[i]);
                if (it == &PyUnicode_Type || it == &PyFloat_Type) continue;
                r = check(items[i], level + 1);
            }
        } else {
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (r == Done && PyDict_Next(o, &pos, &k, &v)) {
                if (Py_TYPE(k) != &PyUnicode_Type) {
                    if (PyFloat_Check(k) || k == Py_True || k == Py_False || k == Py_None) {
                    } else if (PyLong_Check(k)) {
                        r = check_int(k);
                        if (r != Done) break;
                    } else if (!PyUnicode_Check(k)) {
                        r = NoJson;
                        break;
                    }
                }
                PyTypeObject* vt = Py_TYPE(v);
                if (vt == &PyUnicode_Type || vt == &PyFloat_Type) continue;
                r = check(v, level + 1);
            }
        }
        path_.pop_back();
        return r;
    }

    Outcome put_float(PyObject* o) {
        if (full()) return Done;
        const double d = PyFloat_AS_DOUBLE(o);
        if (std::isnan(d)) put("NaN", 3);
        else if (std::isinf(d)) d > 0 ? put("Infinity", 8) : put("-Infinity", 9);
        else if (!put_repr(o, PyFloat_Type.tp_repr)) return failed();
        return Done;
    }

    // An error of the encoder's own (Exception family) means no JSON form; others propagate.
    Outcome failed() {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return NoJson;
    }

    Outcome key(PyObject* k) {
        if (PyUnicode_Check(k)) {
            put_string(k);
            return Done;
        }
        put('"');
        Outcome r = Done;
        if (PyFloat_Check(k)) r = put_float(k);
        else if (k == Py_True) put("true", 4);
        else if (k == Py_False) put("false", 5);
        else if (k == Py_None) put("null", 4);
        else if (PyLong_Check(k)) r = put_int(k);
        else return NoJson;  // "keys must be str, int, float, bool or None"
        put('"');
        return r;
    }

    // A container met again inside itself: json's "Circular reference detected".
    bool open_container(PyObject* o) {
        if (std::find(path_.begin(), path_.end(), o) != path_.end()) return false;
        path_.push_back(o);
        return true;
    }

    Outcome walk(PyObject* o, int level) {
        if (full()) return check(o, level);
        if (PyUnicode_Check(o)) {
            if (!full()) put_string(o);
            return Done;
        }
        if (o == Py_None) return put("null", 4), Done;
        if (o == Py_True) return put("true", 4), Done;
        if (o == Py_False) return put("false", 5), Done;
        if (PyLong_Check(o)) return put_int(o);
        if (PyFloat_Check(o)) return put_float(o);
        const bool list = PyList_Check(o) || PyTuple_Check(o);
        if (!list && !PyDict_Check(o)) return NoJson;
        if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o) && !PyDict_CheckExact(o)) return Standard;
        if (level >= kMaxDepth) return Standard;
        if (list ? PySequence_Fast_GET_SIZE(o) == 0 : PyDict_GET_SIZE(o) == 0) return put(list ? "[]" : "{}", 2), Done;
        if (!open_container(o)) return NoJson;
        put(list ? '[' : '{');
        Outcome r = Done;
        if (list) {
            // Walked by index: a list cannot change under us, no Python code runs here.
            for (Py_ssize_t i = 0; r == Done && i < PySequence_Fast_GET_SIZE(o); ++i) {
                if (i) indent_ ? put(',') : put(", ", 2);
                newline(level + 1);
                r = walk(PySequence_Fast_GET_ITEM(o, i), level + 1);
            }
        } else {
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            for (bool first = true; r == Done && PyDict_Next(o, &pos, &k, &v); first = false) {
                if (!first) indent_ ? put(',') : put(", ", 2);
                newline(level + 1);
                r = key(k);
                if (r != Done) break;
                put(": ", 2);
                r = walk(v, level + 1);
            }
        }
        path_.pop_back();
        if (r != Done) return r;
        newline(level);
        put(list ? ']' : '}');
        return Done;
    }

    size_t limit_;
    bool indent_;
    std::string out_;
    size_t cps_ = 0;
    std::vector<PyObject*> path_;
};

// The text of `v` as far as `limit` code points (and a little past them, to tell that it goes
// on); made anew on every call, so that it is never the text of another value or of an
// earlier state of this one.
JsonText json_text(py::handle v, bool panel, size_t limit) {
    BoundedJson enc(limit, panel);
    switch (enc.run(v.ptr())) {
        case BoundedJson::Done: return enc.take();
        case BoundedJson::NoJson: {
            JsonText t;
            t.utf8 = utf8_of(cm::to_str(v));
            t.code_points = count_code_points(t.utf8);
            return t;
        }
        case BoundedJson::Standard: break;
    }
    return whole_text(v, panel);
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

// The first `keep` code points and "...", drawn by `draw`; the whole text in a tooltip on hover
// (made whole only then).
void cut_text(const JsonText& t, size_t keep, void (*draw)(std::string_view), py::handle v, bool panel) {
    std::string cut = t.utf8.substr(0, byte_offset(t.utf8, keep));
    cut += "...";
    draw(cut);
    if (ImGui::IsItemHovered()) {
        TooltipScope tip;
        if (t.cut) text(whole_text(v, panel).utf8);
        else text(t.utf8);
    }
}

void json_inline(py::handle v, py::ssize_t max_inline) {
    if (max_inline < 0) {
        // a negative limit cuts from the end, as a slice would: the whole length is needed
        const JsonText t = whole_text(v, false);
        if (t.code_points == 0) return text(t.utf8);
        size_t keep = t.code_points > size_t(-max_inline) ? t.code_points - size_t(-max_inline) : 0;
        return cut_text(t, keep, text, v, false);
    }
    const JsonText t = json_text(v, false, size_t(max_inline));
    if (t.code_points > size_t(max_inline)) return cut_text(t, size_t(max_inline), text, v, false);
    text(t.utf8);
}

constexpr size_t kPanelTextLimit = 4096;

void json_panel(py::handle v) {
    const JsonText t = json_text(v, true, kPanelTextLimit);
    if (t.code_points > kPanelTextLimit) return cut_text(t, kPanelTextLimit, text_wrapped, v, true);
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
    // No room to fit (a collapsed region, a zero limit): the image keeps its own size.
    if (!std::isfinite(scale) || scale <= 0.0) scale = 1.0;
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
// instead of an error out of the frame. The value is read through its own methods (__float__,
// __len__, __iter__, __str__, json's default, an array's attributes): application code, drawn
// in place and fenced as a node's body is; what it leaves behind is its failure.
template <class F>
void guarded(F&& body) {
    try {
        fence::call_in_frame([&] { body(); }, fence::Layout::Follows);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        error_line("preview error: ", e);
        // What freeing it leaves behind is the value's failure too.
        if (std::optional<py::error_already_set> left = fence::let_go(e)) error_line("preview error: ", *left);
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
        const double mw = pv::require_number(p[4], "max_w"), mh = pv::require_number(p[5], "max_h");
        pv::render_value_panel(p[0], p[1], p[2], p[3], mw, mh);
    }, "render_value_panel(imgui: typing.Any, *, value: typing.Any, tex_cache: dict[str, typing.Any], cache_key: str, max_w: float = 820.0, max_h: float = 520.0) -> None\n\n"
        "A large preview of a value (number, series, image or JSON text) in the current ImGui window,\nas the editor's Preview tab shows one output; image textures are kept in tex_cache under cache_key.");
    m.def("cleanup_unused_textures", [](py::args a, py::kwargs k) {
        auto p = parse_args("cleanup_unused_textures", a, k, {{"imgui", {}}, {"tex_cache", {}}},
                            {{"key_prefix", {}}, {"used_keys", {}}});
        pv::cleanup_unused_textures(p[0], p[1], p[2], p[3]);
    }, "cleanup_unused_textures(imgui: typing.Any, tex_cache: dict[str, typing.Any], *, key_prefix: str, used_keys: typing.Collection[str]) -> None\n\nUnload the preview textures under key_prefix that are not in used_keys.");
}
