// JSON text in and out at C++ speed, with the interpreter's own results.
//
// The writer produces exactly the bytes of json.dumps(obj, indent=..., sort_keys=...,
// ensure_ascii=False) (separators "," and ":" when indent is None) for the values graph files
// and merge output hold: exact dict with str keys, list, tuple, str, int of any size, float
// (float repr, NaN/Infinity/-Infinity), True/False/None. Anything else (subclasses, other key
// types, lone surrogates, very deep nesting) is handed whole to json.dumps, so its result and
// its errors stay the standard library's. Text bound for bytes goes through json_text_utf8.
//
// The reader parses with rapidjson into the values json.loads gives: int for integer literals
// of any size, float through the interpreter's own string-to-double, duplicate keys last wins
// (first position), keys shared as json.loads shares them. Whatever it does not take (NaN and
// Infinity tokens, invalid text, lone surrogate escapes, numbers rapidjson refuses, very deep
// nesting) goes to json.loads, which then answers or raises its own JSONDecodeError.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quiltra::common {
namespace py = pybind11;

// Appends the text of `obj` to `out`; `indent` < 0 means None (compact). Returns false, with
// no Python error set and `out` unspecified, when the value needs the standard encoder.
bool json_write(PyObject* obj, long indent, bool sort_keys, std::string& out);

// json.dumps(obj, ensure_ascii=False, sort_keys=sort_keys, indent=indent) when indent >= 0,
// else with separators (",", ":"): the fast writer, else the standard library.
py::str json_dumps(py::handle obj, long indent, bool sort_keys);

// The same text as UTF-8 bytes in `out`, each lone surrogate as its escape (json_text_utf8).
void json_dumps_utf8(py::handle obj, long indent, bool sort_keys, std::string& out);

// The UTF-8 of JSON text that json.dumps(..., ensure_ascii=False) made, for a file, a stream or
// the clipboard: a lone surrogate (which UTF-8 cannot hold, and which such text has only inside
// its strings) is written as its escape "\udXXX", so the bytes are valid UTF-8 and read back as
// the same text; everything else is the text's own UTF-8.
void json_text_utf8(py::handle text, std::string& out);

// The same text as a str that UTF-8 can hold (`text` itself when it has no lone surrogate).
py::str json_text_encodable(py::handle text);

// Parses UTF-8 text into a new value; returns a null object, with no Python error set, when
// the text needs json.loads.
py::object json_parse(const char* data, size_t size);

// json.loads(text) for a str: the fast reader, else the standard library.
py::object json_loads(py::handle text);

// The text of json_write laid out piece by piece, for callers that write their own records
// without first making them into dictionaries: containers are opened, their members or
// elements announced (`key` / `item`) and closed; members are written in the order given, so
// a caller that wants sorted keys gives them sorted. Values inside go through json_write's
// rules (`value` answers false for what needs the standard encoder).
class JsonWriter {
public:
    JsonWriter(long indent, bool sort_keys);
    ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    std::string_view text() const { return {buf_, pos_}; }
    py::str str() const;  // the text as a str

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k);  // the separator, the line break and "k": of the next member
    void plain_key(std::string_view k);  // the same for a key that needs no escapes
    void item();                   // the separator and the line break of the next element

    void integer(long long v);
    void number(double d);            // float repr, or NaN / Infinity / -Infinity
    void text(std::string_view utf8);  // a string with json's escapes
    bool value(PyObject* o);

private:
    char* room(size_t n) {
        if (cap_ - pos_ < n) grow(n);
        return buf_ + pos_;
    }
    void put(char c) {
        *room(1) = c;
        ++pos_;
    }
    void put(const char* s, size_t n) {
        std::memcpy(room(n), s, n);
        pos_ += n;
    }
    void grow(size_t n);
    void put_string(std::string_view s);
    void open(char c);
    void close(char c);
    void separator();
    void newline(int level) {
        const size_t n = 1 + (indent_ > 0 ? (size_t)indent_ * (size_t)level : 0);
        if (n > 32 || nl_.size() < 64) return newline_long(n);
        // A fixed-size copy (no call); only n of the bytes count.
        std::memcpy(room(32), nl_.data(), 32);
        pos_ += n;
    }
    void newline_long(size_t n);
    bool scalar_int(PyObject* o);
    bool sequence(PyObject* const* items, Py_ssize_t n);
    bool mapping(PyObject* d);

    char* buf_ = nullptr;
    size_t cap_ = 0, pos_ = 0;
    bool spare_ = false;       // the buffer is the one kept between writers
    bool non_ascii_ = false;   // a byte above 0x7f was written
    long indent_;  // < 0: compact
    bool sort_keys_;
    int depth_ = 0;
    std::vector<char> empty_;  // per open container: nothing written in it yet
    std::string nl_;           // "\n" and then spaces, long enough for the deepest line so far
    // Per depth: the members of the dict being written, and the order and rendered keys of
    // the last few key sets met there.
    struct KeySet {
        std::vector<PyObject*> keys;
        std::vector<std::uint32_t> order, offsets;
        std::string rendered;
    };
    struct Level {
        std::vector<std::pair<PyObject*, PyObject*>> items;
        KeySet sets[4];
        unsigned next = 0;
    };
    std::vector<std::unique_ptr<Level>> levels_;
};

// A parsed JSON text kept as a flat list of items in text order, so that a caller can read
// the parts it knows straight into its own records and build only the rest as Python values.
// Strings and numbers point into the document's own copy of the text.
class JsonDoc {
public:
    enum class Kind : std::uint8_t { Null, False, True, Int, Float, String, Object, Array, Key };
    struct Item {
        const char* text;        // Int, Float: the literal; String, Key: the decoded UTF-8
        std::uint32_t packed;    // size << 4 | kind
        std::uint32_t end;       // index just past this value and everything inside it
        Kind kind() const { return (Kind)(packed & 15); }
        // Length of `text`; Object, Array: number of members or elements.
        std::uint32_t size() const { return packed >> 4; }
    };
    static constexpr size_t npos = (size_t)-1;
    static constexpr std::uint32_t kMaxSize = (1u << 28) - 1;

    // Parses `size` bytes of UTF-8 text; false when the text is left to json.loads (invalid
    // text, NaN or Infinity tokens, lone surrogate escapes, NUL bytes, too deep nesting).
    bool parse(const char* data, size_t size);

    const Item& operator[](size_t i) const { return items_[i]; }
    std::string_view view(size_t i) const { return {items_[i].text, items_[i].size()}; }
    // The value of the last member named `key` of the object at `object` (the one json.loads
    // keeps), or npos. Members: the key at i, its value at i + 1, the next key at
    // next_member(i); the first key at object + 1.
    size_t member(size_t object, std::string_view key) const;
    size_t next_member(size_t key) const { return items_[key + 1].end; }
    // Integer literals of more digits than any digit limit of the interpreter lets through.
    bool has_long_ints() const { return long_ints_; }
    // An Int item of at most 18 digits as a C++ integer.
    bool small_int(size_t i, long long& v) const;

    // The value json.loads gives for the item at `i`: a new reference, or null with a Python
    // error set (the interpreter's digit limit, memory).
    PyObject* build(size_t i);
    // The str of a Key item, shared between equal keys as json.loads shares them (borrowed).
    PyObject* key_str(size_t i);

    JsonDoc();
    ~JsonDoc();
    JsonDoc(const JsonDoc&) = delete;
    JsonDoc& operator=(const JsonDoc&) = delete;

private:
    friend struct TapeHandler;
    bool spare_ = false;  // holds the buffers kept between documents
    std::string buf_;
    std::vector<Item> items_;
    std::vector<std::uint32_t> open_;
    std::unordered_map<std::string_view, PyObject*> keys_;
    std::string scratch_;
    bool long_ints_ = false;
};

// Parses the UTF-8 of a str into `doc`; false when the text is left to json.loads.
bool json_parse_str(py::handle text, JsonDoc& doc);

// json.loads(text) for a str that json_parse_str has seen (`parsed`: its answer): the value
// built from `doc`, else the standard library.
py::object json_loads_parsed(JsonDoc& doc, bool parsed, py::handle text);

}  // namespace quiltra::common
