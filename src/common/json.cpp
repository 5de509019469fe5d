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
#include <cstdlib>
#include <memory>
#include <new>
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

constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;

// Eight bytes at once: one of them needs an escape (below 0x20, '"', '\\') or is not ASCII.
inline bool word_needs_look(std::uint64_t x) {
    const std::uint64_t below_space = (x - kOnes * 0x20) & ~x;
    const std::uint64_t q = x ^ (kOnes * '"'), b = x ^ (kOnes * '\\');
    const std::uint64_t quote = (q - kOnes) & ~q, slash = (b - kOnes) & ~b;
    return ((below_space | quote | slash) & kHighs) != 0 || (x & kHighs) != 0;
}

// float.__repr__ of a finite double into `out` (at least 32 bytes); returns the length. The
// shortest digits that read back to it (what both to_chars and the interpreter's dtoa
// produce), laid out as repr lays them out: positional for decimal exponents -4 <= e < 16
// with at least one digit after the point, else d.ddde+XX with a sign and at least two
// exponent digits.
size_t float_repr(double d, char* out) {
    char* o = out;
    // Whole numbers below 1e16 (positions, counts) are the digits and ".0".
    if (d == std::trunc(d) && std::fabs(d) < 1e16) {
        if (d == 0) {
            if (std::signbit(d)) *o++ = '-';
            std::memcpy(o, "0.0", 3);
            return (size_t)(o + 3 - out);
        }
        o = std::to_chars(o, o + 24, (long long)d).ptr;
        std::memcpy(o, ".0", 2);
        return (size_t)(o + 2 - out);
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    // buf: [-]D[.DDD]e(+|-)XX
    const char* p = buf;
    const char* end = r.ptr;
    if (*p == '-') {
        *o++ = '-';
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
            *o++ = '0';
            *o++ = '.';
            for (int i = 0; i < -decpt; ++i) *o++ = '0';
            std::memcpy(o, digits, (size_t)nd);
            o += nd;
        } else if (decpt >= nd) {
            std::memcpy(o, digits, (size_t)nd);
            o += nd;
            for (int i = nd; i < decpt; ++i) *o++ = '0';
            *o++ = '.';
            *o++ = '0';
        } else {
            std::memcpy(o, digits, (size_t)decpt);
            o += decpt;
            *o++ = '.';
            std::memcpy(o, digits + decpt, (size_t)(nd - decpt));
            o += nd - decpt;
        }
        return (size_t)(o - out);
    }
    *o++ = digits[0];
    if (nd > 1) {
        *o++ = '.';
        std::memcpy(o, digits + 1, (size_t)(nd - 1));
        o += nd - 1;
    }
    *o++ = 'e';
    *o++ = exp10 < 0 ? '-' : '+';
    int a = exp10 < 0 ? -exp10 : exp10;
    if (a < 10) *o++ = '0';
    o = std::to_chars(o, o + 8, a).ptr;
    return (size_t)(o - out);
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

// The output buffer of the last writer, kept for the next one (under the GIL), so that a
// large text is not grown and faulted in again on every save.
struct SpareOut {
    char* data = nullptr;
    size_t cap = 0;
    bool taken = false;
};
SpareOut& spare_out() {
    static SpareOut* s = new SpareOut;  // never destroyed: used until the process ends
    return *s;
}
constexpr size_t kKeepOut = size_t(256) << 20;

}  // namespace

JsonWriter::JsonWriter(long indent, bool sort_keys) : indent_(indent), sort_keys_(sort_keys) {
    SpareOut& s = spare_out();
    if (s.taken) return;
    s.taken = spare_ = true;
    buf_ = s.data;
    cap_ = s.cap;
    s.data = nullptr;
    s.cap = 0;
}

JsonWriter::~JsonWriter() {
    if (!spare_ || cap_ > kKeepOut) {
        std::free(buf_);
        buf_ = nullptr;
        cap_ = 0;
    }
    if (!spare_) return;
    SpareOut& s = spare_out();
    s.taken = false;
    s.data = buf_;
    s.cap = cap_;
}

void JsonWriter::grow(size_t n) {
    const size_t want = std::max(cap_ * 2, pos_ + n + 4096);
    char* p = (char*)std::realloc(buf_, want);
    if (!p) throw std::bad_alloc();
    buf_ = p;
    cap_ = want;
}

py::str JsonWriter::str() const {
    PyObject* s;
    if (!non_ascii_) {
        s = PyUnicode_New((Py_ssize_t)pos_, 127);
        if (s) std::memcpy(PyUnicode_DATA(s), buf_, pos_);
    } else {
        s = PyUnicode_DecodeUTF8(buf_, (Py_ssize_t)pos_, nullptr);
    }
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

void JsonWriter::put_string(std::string_view s) {
    // At most six bytes out per byte in, the quotes, and the slack of a whole-word copy.
    char* o = room(s.size() * 6 + 2 + 8);
    *o++ = '"';
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
        const size_t left = (size_t)(end - p);
        if (left >= 8) {
            std::uint64_t x;
            std::memcpy(&x, p, 8);
            if (!word_needs_look(x)) {
                std::memcpy(o, p, 8);
                o += 8;
                p += 8;
                continue;
            }
        } else {
            // The tail, padded with a letter that needs nothing.
            std::uint64_t x = kOnes * 'a';
            std::memcpy(&x, p, left);
            if (!word_needs_look(x)) {
                std::memcpy(o, &x, 8);  // the padding past `left` is overwritten next
                o += left;
                break;
            }
        }
        const char* const stop = std::min(end, p + 8);
        for (; p < stop; ++p) {
            const unsigned char c = (unsigned char)*p;
            if (!kEscape.needs[c]) {
                if (c >= 0x80) non_ascii_ = true;
                *o++ = (char)c;
                continue;
            }
            *o++ = '\\';
            switch (c) {
                case '"': *o++ = '"'; break;
                case '\\': *o++ = '\\'; break;
                case '\n': *o++ = 'n'; break;
                case '\r': *o++ = 'r'; break;
                case '\t': *o++ = 't'; break;
                case '\b': *o++ = 'b'; break;
                case '\f': *o++ = 'f'; break;
                default: {
                    static const char hex[] = "0123456789abcdef";
                    const char u[5] = {'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
                    std::memcpy(o, u, 5);
                    o += 5;
                }
            }
        }
    }
    *o++ = '"';
    pos_ = (size_t)(o - buf_);
}

void JsonWriter::newline_long(size_t n) {
    if (nl_.size() < n + 32) {
        nl_.assign(n + 64, ' ');
        nl_[0] = '\n';
    }
    put(nl_.data(), n);
}

void JsonWriter::open(char c) {
    put(c);
    ++depth_;
    empty_.push_back(1);
}

void JsonWriter::close(char c) {
    --depth_;
    const bool was_empty = empty_.back() != 0;
    empty_.pop_back();
    if (!was_empty && indent_ >= 0) newline(depth_);
    put(c);
}

void JsonWriter::separator() {
    if (!empty_.back()) put(',');
    empty_.back() = 0;
    if (indent_ >= 0) newline(depth_);
}

void JsonWriter::key(std::string_view k) {
    separator();
    put_string(k);
    if (indent_ >= 0)
        put(": ", 2);
    else
        put(':');
}

void JsonWriter::plain_key(std::string_view k) {
    separator();
    char* o = room(k.size() + 4);
    *o++ = '"';
    std::memcpy(o, k.data(), k.size());
    o += k.size();
    *o++ = '"';
    *o++ = ':';
    if (indent_ >= 0) *o++ = ' ';
    pos_ = (size_t)(o - buf_);
}

void JsonWriter::item() { separator(); }

namespace {

const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The decimal digits of v at o (which has room for 24 bytes); returns the end. The digits are
// made backwards in a scratch buffer and moved by one fixed-size copy.
char* put_digits(char* o, unsigned long long v) {
    char tmp[48];
    char* const end = tmp + 24;
    char* q = end;
    while (v >= 100) {
        const unsigned r = (unsigned)(v % 100);
        v /= 100;
        q -= 2;
        q[0] = kDigitPairs[2 * r];
        q[1] = kDigitPairs[2 * r + 1];
    }
    if (v >= 10) {
        q -= 2;
        q[0] = kDigitPairs[2 * v];
        q[1] = kDigitPairs[2 * v + 1];
    } else {
        *--q = (char)('0' + v);
    }
    std::memcpy(o, q, 20);  // at most 20 digits; bytes past them are overwritten later
    return o + (end - q);
}

}  // namespace

void JsonWriter::integer(long long v) {
    char* o = room(25);
    if (v < 0) {
        *o++ = '-';
        o = put_digits(o, 0ull - (unsigned long long)v);
    } else {
        o = put_digits(o, (unsigned long long)v);
    }
    pos_ = (size_t)(o - buf_);
}

void JsonWriter::number(double d) {
    if (std::isnan(d)) {
        put("NaN", 3);
    } else if (std::isinf(d)) {
        if (d > 0)
            put("Infinity", 8);
        else
            put("-Infinity", 9);
    } else {
        pos_ += float_repr(d, room(40));
    }
}

void JsonWriter::text(std::string_view utf8) { put_string(utf8); }

bool JsonWriter::scalar_int(PyObject* o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow) {
        integer(v);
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
    if (ok) put(v8.data(), v8.size());
    Py_DECREF(text);
    return ok;
}

bool JsonWriter::sequence(PyObject* const* items, Py_ssize_t n) {
    if (n == 0) {
        put("[]", 2);
        return true;
    }
    put('[');
    ++depth_;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i) put(',');
        if (indent_ >= 0) newline(depth_);
        if (!value(items[i])) return false;
    }
    --depth_;
    if (indent_ >= 0) newline(depth_);
    put(']');
    return true;
}

namespace {

// A key as the writer puts it after the line break: quoted, escaped, then the separator.
void render_key(std::string_view k, bool spaced, std::string& out, bool& non_ascii) {
    out.push_back('"');
    for (unsigned char c : k) {
        if (c >= 0x80) non_ascii = true;
        if (!kEscape.needs[c]) {
            out.push_back((char)c);
            continue;
        }
        out.push_back('\\');
        switch (c) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '\n': out.push_back('n'); break;
            case '\r': out.push_back('r'); break;
            case '\t': out.push_back('t'); break;
            case '\b': out.push_back('b'); break;
            case '\f': out.push_back('f'); break;
            default: {
                static const char hex[] = "0123456789abcdef";
                const char u[5] = {'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
                out.append(u, 5);
            }
        }
    }
    out.append(spaced ? "\": " : "\":");
}

}  // namespace

bool JsonWriter::mapping(PyObject* d) {
    Py_ssize_t n = PyDict_GET_SIZE(d);
    if (n == 0) {
        put("{}", 2);
        return true;
    }
    // One level per depth, each in place while deeper ones are added.
    while (levels_.size() <= (size_t)depth_) levels_.push_back(std::make_unique<Level>());
    Level& lv = *levels_[(size_t)depth_];
    lv.items.clear();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k)) return false;
        lv.items.emplace_back(k, v);
    }
    // Dicts of one kind (the nodes of a graph, their port maps) hold the same key objects in
    // the same order: their order and rendered keys are worked out once per kind. The keys are
    // borrowed, and every dict being written stays alive until the text is done.
    const KeySet* ks = nullptr;
    for (const KeySet& c : lv.sets) {
        if (c.keys.size() != lv.items.size()) continue;
        bool same = true;
        for (size_t i = 0; same && i < c.keys.size(); ++i) same = lv.items[i].first == c.keys[i];
        if (same) {
            ks = &c;
            break;
        }
    }
    if (!ks) {
        KeySet& c = lv.sets[lv.next++ % (sizeof lv.sets / sizeof lv.sets[0])];
        std::vector<std::pair<std::string_view, std::uint32_t>> named;
        named.reserve(lv.items.size());
        for (size_t i = 0; i < lv.items.size(); ++i) {
            std::string_view kv;
            if (!utf8_of(lv.items[i].first, kv)) {
                c.keys.clear();
                return false;
            }
            named.emplace_back(kv, (std::uint32_t)i);
        }
        // UTF-8 byte order is code-point order, which is how str keys sort.
        if (sort_keys_ && named.size() > 1)
            std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        c.keys.clear();
        for (auto& it : lv.items) c.keys.push_back(it.first);
        c.order.clear();
        c.rendered.clear();
        c.offsets.clear();
        for (auto& [name, index] : named) {
            c.order.push_back(index);
            c.offsets.push_back((std::uint32_t)c.rendered.size());
            render_key(name, indent_ >= 0, c.rendered, non_ascii_);
        }
        c.offsets.push_back((std::uint32_t)c.rendered.size());
        ks = &c;
    }
    put('{');
    ++depth_;
    const size_t count = ks->order.size();
    for (size_t j = 0; j < count; ++j) {
        if (j) put(',');
        if (indent_ >= 0) newline(depth_);
        put(ks->rendered.data() + ks->offsets[j], ks->offsets[j + 1] - ks->offsets[j]);
        // Values are borrowed from the dict: nothing runs Python code while we write.
        if (!value(lv.items[ks->order[j]].second)) return false;
    }
    --depth_;
    if (indent_ >= 0) newline(depth_);
    put('}');
    return true;
}

bool JsonWriter::value(PyObject* o) {
    if (PyUnicode_CheckExact(o)) {
        std::string_view v;
        if (!utf8_of(o, v)) return false;
        put_string(v);
        return true;
    }
    if (o == Py_None) {
        put("null", 4);
        return true;
    }
    if (o == Py_True) {
        put("true", 4);
        return true;
    }
    if (o == Py_False) {
        put("false", 5);
        return true;
    }
    if (PyLong_CheckExact(o)) return scalar_int(o);
    if (PyFloat_CheckExact(o)) {
        number(PyFloat_AS_DOUBLE(o));
        return true;
    }
    if (depth_ >= kMaxDepth) return false;
    if (PyList_CheckExact(o)) return sequence(PySequence_Fast_ITEMS(o), PyList_GET_SIZE(o));
    if (PyTuple_CheckExact(o)) return sequence(PySequence_Fast_ITEMS(o), PyTuple_GET_SIZE(o));
    if (PyDict_CheckExact(o)) return mapping(o);
    return false;
}
//-----------------------------------------------------------------------------
// [SECTION] Reader
//-----------------------------------------------------------------------------

// Records rapidjson's events as the document's items. Any refusal (return false) leaves the
// text to json.loads.
struct TapeHandler {
    JsonDoc& doc;

    using Kind = JsonDoc::Kind;
    bool scalar(Kind k, const char* s = nullptr, std::uint32_t n = 0) {
        if (n > JsonDoc::kMaxSize) return false;
        const std::uint32_t at = (std::uint32_t)doc.items_.size();
        doc.items_.push_back({s, n << 4 | (std::uint32_t)k, at + 1});
        return true;
    }
    bool Null() { return scalar(Kind::Null); }
    bool Bool(bool b) { return scalar(b ? Kind::True : Kind::False); }
    // Only raw numbers arrive (kParseNumbersAsStringsFlag); these are never called.
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }

    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        for (rapidjson::SizeType i = 0; i < n; ++i) {
            const char c = s[i];
            if (c == '.' || c == 'e' || c == 'E') return scalar(Kind::Float, s, n);
        }
        // Up to this many digits no digit limit of the interpreter applies.
        if (n - (s[0] == '-' ? 1 : 0) > 640) doc.long_ints_ = true;
        return scalar(Kind::Int, s, n);
    }
    bool String(const char* s, rapidjson::SizeType n, bool) { return scalar(Kind::String, s, n); }
    bool Key(const char* s, rapidjson::SizeType n, bool) { return scalar(Kind::Key, s, n); }

    bool open(Kind k) {
        if ((int)doc.open_.size() >= kMaxDepth) return false;
        doc.open_.push_back((std::uint32_t)doc.items_.size());
        return scalar(k);
    }
    bool close(rapidjson::SizeType count) {
        if (count > JsonDoc::kMaxSize) return false;
        JsonDoc::Item& it = doc.items_[doc.open_.back()];
        doc.open_.pop_back();
        it.packed = count << 4 | (it.packed & 15);
        it.end = (std::uint32_t)doc.items_.size();
        return true;
    }
    bool StartObject() { return open(Kind::Object); }
    bool EndObject(rapidjson::SizeType n) { return close(n); }
    bool StartArray() { return open(Kind::Array); }
    bool EndArray(rapidjson::SizeType n) { return close(n); }
};

namespace {

// The buffers of the last document, kept for the next one (under the GIL): a large file's
// copy and items are then not allocated and faulted in again on every load.
struct SpareBuffers {
    std::string buf;
    std::vector<JsonDoc::Item> items;
    bool taken = false;
};
SpareBuffers& spare() {
    static SpareBuffers* s = new SpareBuffers;  // never destroyed: used until the process ends
    return *s;
}
constexpr size_t kKeepAtMost = size_t(256) << 20;

}  // namespace

JsonDoc::JsonDoc() {
    SpareBuffers& s = spare();
    if (s.taken) return;
    s.taken = spare_ = true;
    buf_.swap(s.buf);
    items_.swap(s.items);
}

JsonDoc::~JsonDoc() {
    for (auto& kv : keys_) Py_DECREF(kv.second);
    if (!spare_) return;
    SpareBuffers& s = spare();
    s.taken = false;
    if (buf_.capacity() + items_.capacity() * sizeof(Item) > kKeepAtMost) return;
    buf_.swap(s.buf);
    items_.swap(s.items);
}

bool JsonDoc::parse(const char* data, size_t size) {
    items_.clear();
    open_.clear();
    long_ints_ = false;
    // An embedded NUL would read as the end of the text in place; json.loads decides those.
    if (size >= UINT32_MAX / 2 || std::memchr(data, '\0', size)) return false;
    buf_.assign(data, size);  // parsed in place: strings decode into this copy
    rapidjson::InsituStringStream in(&buf_[0]);
    rapidjson::Reader reader;
    TapeHandler h{*this};
    // Recursive descent: the handler refuses to nest deeper than kMaxDepth.
    constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::ParseResult r = reader.Parse<flags>(in, h);
    return r && !items_.empty() && open_.empty();
}

size_t JsonDoc::member(size_t object, std::string_view key) const {
    size_t found = npos;
    const size_t end = items_[object].end;
    for (size_t k = object + 1; k < end; k = items_[k + 1].end)
        if (items_[k].size() == key.size() && std::memcmp(items_[k].text, key.data(), key.size()) == 0) found = k + 1;
    return found;
}

bool JsonDoc::small_int(size_t i, long long& v) const {
    const Item& it = items_[i];
    const size_t n = it.size();
    if (it.kind() != Kind::Int || n - (it.text[0] == '-' ? 1 : 0) > 18) return false;
    auto r = std::from_chars(it.text, it.text + n, v);
    return r.ec == std::errc() && r.ptr == it.text + n;
}

PyObject* JsonDoc::key_str(size_t i) {
    std::string_view k = view(i);
    auto found = keys_.find(k);
    if (found != keys_.end()) return found->second;
    PyObject* s = PyUnicode_DecodeUTF8(k.data(), (Py_ssize_t)k.size(), nullptr);
    if (s) keys_.emplace(k, s);
    return s;
}

namespace {

// A JSON number literal whose digits and power of ten are both exact doubles (at most 15
// significant digits, a power up to 22): one multiplication or division, correctly rounded,
// gives the correctly rounded value, which is what the interpreter's own conversion gives.
bool exact_decimal(const char* s, size_t n, double& out) {
    static const double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* p = s;
    const char* const end = s + n;
    const bool neg = *p == '-';
    if (neg) ++p;
    std::uint64_t m = 0;
    int digits = 0, scale = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        if (m || *p != '0') ++digits;
        m = m * 10 + (std::uint64_t)(*p - '0');
        if (digits > 15) return false;
    }
    if (p < end && *p == '.') {
        for (++p; p < end && *p >= '0' && *p <= '9'; ++p) {
            if (m || *p != '0') ++digits;
            m = m * 10 + (std::uint64_t)(*p - '0');
            --scale;
            if (digits > 15) return false;
        }
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool eneg = p < end && *p == '-';
        if (p < end && (*p == '-' || *p == '+')) ++p;
        int e = 0;
        for (; p < end && *p >= '0' && *p <= '9'; ++p) {
            e = e * 10 + (*p - '0');
            if (e > 400) return false;
        }
        scale += eneg ? -e : e;
    }
    if (p != end || scale < -22 || scale > 22) return false;
    double d = (double)m;
    d = scale < 0 ? d / kPow10[-scale] : d * kPow10[scale];
    out = neg ? -d : d;
    return true;
}

}  // namespace

PyObject* JsonDoc::build(size_t i) {
    const Item& it = items_[i];
    switch (it.kind()) {
        case Kind::Null: Py_RETURN_NONE;
        case Kind::True: Py_RETURN_TRUE;
        case Kind::False: Py_RETURN_FALSE;
        case Kind::Int: {
            long long v = 0;
            if (small_int(i, v)) return PyLong_FromLongLong(v);
            scratch_.assign(it.text, it.size());
            return PyLong_FromString(scratch_.c_str(), nullptr, 10);
        }
        case Kind::Float: {
            double d = 0;
            if (exact_decimal(it.text, it.size(), d)) return PyFloat_FromDouble(d);
            scratch_.assign(it.text, it.size());
            d = PyOS_string_to_double(scratch_.c_str(), nullptr, nullptr);
            if (d == -1.0 && PyErr_Occurred()) return nullptr;
            return PyFloat_FromDouble(d);
        }
        case Kind::String:
        case Kind::Key: return PyUnicode_DecodeUTF8(it.text, (Py_ssize_t)it.size(), nullptr);
        case Kind::Array: {
            const Py_ssize_t n = (Py_ssize_t)it.size();
            PyObject* list = PyList_New(n);
            if (!list) return nullptr;
            size_t at = i + 1;
            for (Py_ssize_t j = 0; j < n; ++j, at = items_[at].end) {
                PyObject* v = build(at);
                if (!v) {
                    Py_DECREF(list);
                    return nullptr;
                }
                PyList_SET_ITEM(list, j, v);
            }
            return list;
        }
        case Kind::Object: {
            PyObject* d = PyDict_New();
            if (!d) return nullptr;
            for (size_t k = i + 1; k < it.end; k = items_[k + 1].end) {
                PyObject* key = key_str(k);
                PyObject* v = key ? build(k + 1) : nullptr;
                if (!v || PyDict_SetItem(d, key, v) < 0) {
                    Py_XDECREF(v);
                    Py_DECREF(d);
                    return nullptr;
                }
                Py_DECREF(v);
            }
            return d;
        }
    }
    PyErr_SetString(PyExc_SystemError, "bad JSON item");
    return nullptr;
}

bool json_write(PyObject* obj, long indent, bool sort_keys, std::string& out) {
    JsonWriter w(indent, sort_keys);
    if (!w.value(obj)) return false;
    out.append(w.text());
    return true;
}

py::object json_parse(const char* data, size_t size) {
    JsonDoc doc;
    if (!doc.parse(data, size)) return py::object();
    GcPause pause;  // many containers at once; none can be part of a cycle yet
    PyObject* root = doc.build(0);
    if (!root) {
        PyErr_Clear();
        return py::object();
    }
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
    {
        JsonWriter w(indent, sort_keys);
        if (w.value(obj.ptr())) return w.str();
    }
    return std_dumps(obj, indent, sort_keys);
}

void json_dumps_utf8(py::handle obj, long indent, bool sort_keys, std::string& out) {
    out.clear();
    {
        JsonWriter w(indent, sort_keys);
        if (w.value(obj.ptr())) {
            out.assign(w.text());
            return;
        }
    }
    json_text_utf8(std_dumps(obj, indent, sort_keys), out);
}

void json_text_utf8(py::handle text, std::string& out) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n)) {
        out.assign(p, (size_t)n);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    // Surrogates come out of "surrogatepass" as ED A0..BF xx, bytes no other code point
    // encodes to.
    PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!b) throw py::error_already_set();
    py::bytes keep = py::reinterpret_steal<py::bytes>(b);
    const unsigned char* s = (const unsigned char*)PyBytes_AS_STRING(b);
    const size_t size = (size_t)PyBytes_GET_SIZE(b);
    out.clear();
    out.reserve(size + size / 8);
    static const char hex[] = "0123456789abcdef";
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i + 2 < size; ++i) {
        if (s[i] != 0xED || s[i + 1] < 0xA0) continue;
        const unsigned cp = 0xD000u | (unsigned)(s[i + 1] & 0x3F) << 6 | (unsigned)(s[i + 2] & 0x3F);
        out.append((const char*)s + run, i - run);
        const char u[6] = {'\\', 'u', hex[cp >> 12], hex[(cp >> 8) & 0xf], hex[(cp >> 4) & 0xf], hex[cp & 0xf]};
        out.append(u, 6);
        i += 2;
        run = i + 1;
    }
    out.append((const char*)s + run, size - run);
}

py::str json_text_encodable(py::handle text) {
    if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr)) return py::reinterpret_borrow<py::str>(text);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    std::string utf8;
    json_text_utf8(text, utf8);
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), (Py_ssize_t)utf8.size(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

bool json_parse_str(py::handle text, JsonDoc& doc) {
    if (!PyUnicode_CheckExact(text.ptr())) return false;
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) {
        PyErr_Clear();
        return false;
    }
    return doc.parse(p, (size_t)n);
}

py::object json_loads_parsed(JsonDoc& doc, bool parsed, py::handle text) {
    if (parsed) {
        GcPause pause;
        if (PyObject* v = doc.build(0)) return py::reinterpret_steal<py::object>(v);
        PyErr_Clear();
    }
    return py::module_::import("json").attr("loads")(text);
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
