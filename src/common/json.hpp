// JSON text in and out at C++ speed, with the interpreter's own results.
//
// The writer produces exactly the bytes of json.dumps(obj, indent=..., sort_keys=...,
// ensure_ascii=False) (separators "," and ":" when indent is None) for the values graph files
// and merge output hold: exact dict with str keys, list, tuple, str, int of any size, float
// (float repr, NaN/Infinity/-Infinity), True/False/None. Anything else (subclasses, other key
// types, lone surrogates, very deep nesting) is handed whole to json.dumps, so its result and
// its errors stay the standard library's.
//
// The reader parses with rapidjson into the values json.loads gives: int for integer literals
// of any size, float through the interpreter's own string-to-double, duplicate keys last wins
// (first position), keys shared as json.loads shares them. Whatever it does not take (NaN and
// Infinity tokens, invalid text, lone surrogate escapes, numbers rapidjson refuses, very deep
// nesting) goes to json.loads, which then answers or raises its own JSONDecodeError.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace quiltra::common {
namespace py = pybind11;

// Appends the text of `obj` to `out`; `indent` < 0 means None (compact). Returns false, with
// no Python error set and `out` unspecified, when the value needs the standard encoder.
bool json_write(PyObject* obj, long indent, bool sort_keys, std::string& out);

// json.dumps(obj, ensure_ascii=False, sort_keys=sort_keys, indent=indent) when indent >= 0,
// else with separators (",", ":"): the fast writer, else the standard library.
py::str json_dumps(py::handle obj, long indent, bool sort_keys);

// The same text as UTF-8 bytes in `out` (the standard library's text encoded strictly when the
// fast writer cannot take the value; a lone surrogate then raises UnicodeEncodeError).
void json_dumps_utf8(py::handle obj, long indent, bool sort_keys, std::string& out);

// Parses UTF-8 text into a new value; returns a null object, with no Python error set, when
// the text needs json.loads.
py::object json_parse(const char* data, size_t size);

// json.loads(text) for a str: the fast reader, else the standard library.
py::object json_loads(py::handle text);

}  // namespace quiltra::common
