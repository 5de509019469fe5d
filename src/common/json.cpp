// JSON writer and reader with the interpreter's own results; see json.hpp for what each takes.
//
// [SECTION] Writer
// [SECTION] Reader
// [SECTION] Entry points with the standard library behind them
#include "common/json.hpp"

#include "common/hot.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quiltra::common {

namespace {

// Beyond this depth the standard library decides (its recursion limit, its circular check).
constexpr int kMaxDepth = 400;

//-----------------------------------------------------------------------------
// [SECTION] Writer
//-----------------------------------------------------------------------------

// Bytes that json's string encoder rewrites (ensure_ascii=False): the quote, the backslash
// and the control characters below 0x20.
struct EscapeTable {
    bool needs[256] = {};
    EscapeTable() {
        for (int c = 0; c < 0x20; ++c) needs[c] = true;
        needs[(unsigned char)'"'] = true;
        needs[(unsigned char)'\\'] = true;
    }
};
const EscapeTable kEscape;

void put_string(std::string_view s, std::string& out) {
    out.push_back('"');
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = (unsigned char)s[i];
        if (!kEscape.needs[c]) continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            default: {
                static const char hex[] = "0123456789abcdef";
                char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
                out.append(u, 6);
            }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

// float.__repr__ of a finite double: the shortest digits that read back to it (what both
// to_chars and the interpreter's dtoa produce), laid out as repr lays them out: positional
// for decimal exponents -4 <= e < 16 with at least one digit after the point, else
// d.ddde+XX with a sign and at least two exponent digits.
void put_float_repr(double d, std::string& out) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    // buf: [-]D[.DDD]e(+|-)XX
    const char* p = buf;
    const char* end = r.ptr;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    const char* e = (const char*)std::memchr(p, 'e', (size_t)(end - p));
    char digits[32];
    int nd = 0;
    for (const char* q = p; q < e; ++q)
        if (*q != '.') digits[nd++] = *q;
    int exp10 = 0;
    std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exp10);
    const int decpt = exp10 + 1;  // digits[0] sits just before the decimal point at decpt
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out.append("0.");
            out.append((size_t)-decpt, '0');
            out.append(digits, (size_t)nd);
        } else if (decpt >= nd) {
            out.append(digits, (size_t)nd);
            out.append((size_t)(decpt - nd), '0');
            out.append(".0");
        } else {
            out.append(digits, (size_t)decpt);
            out.push_back('.');
            out.append(digits + decpt, (size_t)(nd - decpt));
        }
        return;
    }
    out.push_back(digits[0]);
    if (nd > 1) {
        out.push_back('.');
        out.append(digits + 1, (size_t)(nd - 1));
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    int a = exp10 < 0 ? -exp10 : exp10;
    if (a < 10) out.push_back('0');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, a);
    out.append(eb, er.ptr);
}

// UTF-8 of an exact str; false for text with lone surrogates (left to the standard library).
bool utf8_of(PyObject* s, std::string_view& v) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) {
        PyErr_Clear();
        return false;
    }
    v = std::string_view(p, (size_t)n);
    return true;
}

struct Writer {
    std::string& out;
    long indent;  // < 0: compact
    bool sort_keys;
    int depth = 0;

    std::string nl;  // "\n" and then spaces, long enough for the deepest line so far

    void newline(int level) {
        size_t n = 1 + (indent > 0 ? (size_t)indent * (size_t)level : 0);
        if (nl.size() < n) {
            nl.assign(n + 64, ' ');
            nl[0] = '\n';
        }
        out.append(nl.data(), n);
    }

    bool scalar_int(PyObject* o) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow) {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v);
            out.append(buf, r.ptr);
            return true;
        }
        // int.__repr__, which also enforces the interpreter's digit limit.
        PyObject* text = PyLong_Type.tp_repr(o);
        if (!text) {
            PyErr_Clear();
            return false;
        }
        std::string_view v8;
        bool ok = utf8_of(text, v8);
        if (ok) out.append(v8);
        Py_DECREF(text);
        return ok;
    }

    bool scalar_float(PyObject* o) {
        double d = PyFloat_AS_DOUBLE(o);
        if (std::isnan(d)) {
            out.append("NaN");
        } else if (std::isinf(d)) {
            out.append(d > 0 ? "Infinity" : "-Infinity");
        } else {
            put_float_repr(d, out);
        }
        return true;
    }

    bool sequence(PyObject* const* items, Py_ssize_t n) {
        if (n == 0) {
            out.append("[]");
            return true;
        }
        out.push_back('[');
        ++depth;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) out.push_back(',');
            if (indent >= 0) newline(depth);
            if (!value(items[i])) return false;
        }
        --depth;
        if (indent >= 0) newline(depth);
        out.push_back(']');
        return true;
    }

    bool mapping(PyObject* d) {
        Py_ssize_t n = PyDict_GET_SIZE(d);
        if (n == 0) {
            out.append("{}");
            return true;
        }
        std::vector<std::pair<std::string_view, PyObject*>> items;
        items.reserve((size_t)n);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(d, &pos, &k, &v)) {
            if (!PyUnicode_CheckExact(k)) return false;
            std::string_view kv;
            if (!utf8_of(k, kv)) return false;
            items.emplace_back(kv, v);
        }
        // UTF-8 byte order is code-point order, which is how str keys sort.
        if (sort_keys)
            std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out.push_back('{');
        ++depth;
        bool first = true;
        for (auto& [key, val] : items) {
            if (!first) out.push_back(',');
            first = false;
            if (indent >= 0) newline(depth);
            put_string(key, out);
            out.append(indent >= 0 ? ": " : ":");
            // Values are borrowed from the dict: nothing runs Python code while we write.
            if (!value(val)) return false;
        }
        --depth;
        if (indent >= 0) newline(depth);
        out.push_back('}');
        return true;
    }

    bool value(PyObject* o) {
        if (PyUnicode_CheckExact(o)) {
            std::string_view v;
            if (!utf8_of(o, v)) return false;
            put_string(v, out);
            return true;
        }
        if (o == Py_None) {
            out.append("null");
            return true;
        }
        if (o == Py_True) {
            out.append("true");
            return true;
        }
        if (o == Py_False) {
            out.append("false");
            return true;
        }
        if (PyLong_CheckExact(o)) return scalar_int(o);
        if (PyFloat_CheckExact(o)) return scalar_float(o);
        if (depth >= kMaxDepth) return false;
        if (PyList_CheckExact(o)) return sequence(PySequence_Fast_ITEMS(o), PyList_GET_SIZE(o));
        if (PyTuple_CheckExact(o)) return sequence(PySequence_Fast_ITEMS(o), PyTuple_GET_SIZE(o));
        if (PyDict_CheckExact(o)) return mapping(o);
        return false;
    }
};

//-----------------------------------------------------------------------------
// [SECTION] Reader
//-----------------------------------------------------------------------------

// Builds Python values from rapidjson's events. Any refusal (return false) makes the whole
// parse fall back to json.loads, so partial results never escape.
struct Builder {
    struct Frame {
        PyObject* container;  // owned
        PyObject* key;        // owned, dict frames only
    };
    std::vector<Frame> stack;
    PyObject* root = nullptr;
    // json.loads shares equal keys between objects; so do we (also faster to build).
    std::unordered_map<std::string_view, PyObject*> keys;
    std::string scratch;

    ~Builder() {
        for (Frame& f : stack) {
            Py_XDECREF(f.container);
            Py_XDECREF(f.key);
        }
        Py_XDECREF(root);
        for (auto& kv : keys) Py_DECREF(kv.second);
    }

    bool put(PyObject* v) {  // steals v
        if (!v) return false;
        if (stack.empty()) {
            root = v;
            return true;
        }
        Frame& f = stack.back();
        int rc;
        if (f.key) {
            rc = PyDict_SetItem(f.container, f.key, v);
            Py_CLEAR(f.key);
        } else {
            rc = PyList_Append(f.container, v);
        }
        Py_DECREF(v);
        return rc == 0;
    }

    bool Null() { Py_INCREF(Py_None); return put(Py_None); }
    bool Bool(bool b) {
        PyObject* v = b ? Py_True : Py_False;
        Py_INCREF(v);
        return put(v);
    }
    // Only raw numbers arrive (kParseNumbersAsStringsFlag); these are never called.
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }

    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        bool is_float = false;
        for (rapidjson::SizeType i = 0; i < n; ++i) {
            char c = s[i];
            if (c == '.' || c == 'e' || c == 'E') {
                is_float = true;
                break;
            }
        }
        if (!is_float) {
            size_t digits = n - (s[0] == '-' ? 1 : 0);
            if (digits <= 18) {
                long long v = 0;
                auto r = std::from_chars(s, s + n, v);
                if (r.ec != std::errc() || r.ptr != s + n) return false;
                return put(PyLong_FromLongLong(v));
            }
        }
        scratch.assign(s, n);
        if (is_float) {
            double d = PyOS_string_to_double(scratch.c_str(), nullptr, nullptr);
            if (d == -1.0 && PyErr_Occurred()) return false;
            return put(PyFloat_FromDouble(d));
        }
        return put(PyLong_FromString(scratch.c_str(), nullptr, 10));
    }

    bool String(const char* s, rapidjson::SizeType n, bool) {
        return put(PyUnicode_DecodeUTF8(s, (Py_ssize_t)n, nullptr));
    }

    bool Key(const char* s, rapidjson::SizeType n, bool) {
        std::string_view k(s, n);
        PyObject* key;
        auto it = keys.find(k);
        if (it != keys.end()) {
            key = it->second;
        } else {
            key = PyUnicode_DecodeUTF8(s, (Py_ssize_t)n, nullptr);
            if (!key) return false;
            keys.emplace(k, key);
        }
        Py_INCREF(key);
        stack.back().key = key;
        return true;
    }

    bool open(PyObject* c) {
        if (!c) return false;
        if ((int)stack.size() >= kMaxDepth) {
            Py_DECREF(c);
            return false;
        }
        stack.push_back({c, nullptr});
        return true;
    }
    bool close() {
        PyObject* c = stack.back().container;
        stack.pop_back();
        return put(c);
    }
    bool StartObject() { return open(PyDict_New()); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() { return open(PyList_New(0)); }
    bool EndArray(rapidjson::SizeType) { return close(); }
};

}  // namespace

bool json_write(PyObject* obj, long indent, bool sort_keys, std::string& out) {
    Writer w{out, indent, sort_keys};
    return w.value(obj);
}

py::object json_parse(const char* data, size_t size) {
    // An embedded NUL would read as the end of the text in place; json.loads decides those.
    if (std::memchr(data, '\0', size)) return py::object();
    GcPause pause;                // many containers at once; none can be part of a cycle yet
    std::string buf(data, size);  // parsed in place: strings decode into this copy
    rapidjson::InsituStringStream in(&buf[0]);
    rapidjson::Reader reader;
    Builder b;
    constexpr unsigned flags =
        rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
    rapidjson::ParseResult r = reader.Parse<flags>(in, b);
    if (!r || !b.root || !b.stack.empty()) {
        PyErr_Clear();
        return py::object();
    }
    PyObject* root = b.root;
    b.root = nullptr;
    return py::reinterpret_steal<py::object>(root);
}

//-----------------------------------------------------------------------------
// [SECTION] Entry points with the standard library behind them
//-----------------------------------------------------------------------------

namespace {

py::str std_dumps(py::handle obj, long indent, bool sort_keys) {
    py::dict options;
    options["ensure_ascii"] = false;
    options["sort_keys"] = sort_keys;
    if (indent < 0)
        options["separators"] = py::make_tuple(",", ":");
    else
        options["indent"] = py::int_(indent);
    py::object dumps = py::module_::import("json").attr("dumps");
    py::tuple args = py::make_tuple(py::reinterpret_borrow<py::object>(obj));
    PyObject* r = PyObject_Call(dumps.ptr(), args.ptr(), options.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

}  // namespace

py::str json_dumps(py::handle obj, long indent, bool sort_keys) {
    // Kept between calls (the GIL serialises them): a large text grows its buffer once.
    static std::string out;
    out.clear();
    if (json_write(obj.ptr(), indent, sort_keys, out)) {
        PyObject* s = PyUnicode_DecodeUTF8(out.data(), (Py_ssize_t)out.size(), nullptr);
        if (!s) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(s);
    }
    return std_dumps(obj, indent, sort_keys);
}

void json_dumps_utf8(py::handle obj, long indent, bool sort_keys, std::string& out) {
    out.clear();
    if (json_write(obj.ptr(), indent, sort_keys, out)) return;
    py::str text = std_dumps(obj, indent, sort_keys);
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) throw py::error_already_set();
    out.assign(p, (size_t)n);
}

py::object json_loads(py::handle text) {
    if (PyUnicode_CheckExact(text.ptr())) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (p) {
            py::object v = json_parse(p, (size_t)n);
            if (v) return v;
        } else {
            PyErr_Clear();
        }
    }
    return py::module_::import("json").attr("loads")(text);
}

}  // namespace quiltra::common
