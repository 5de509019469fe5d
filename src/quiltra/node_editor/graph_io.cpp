// quiltra.node_editor.graph_io: graph files.
//
// [SECTION] Versions and JSON text
// [SECTION] Reading graph files
// [SECTION] File text
// [SECTION] Module init
//
// Encoding and decoding go through the C++ JSON writer and reader (common/json), which give
// exactly what json.dumps writes (float repr, escapes, NaN tokens, big integers) and what
// json.loads reads, with the json module itself behind them for what they do not take.
#include "quiltra/node_editor/graph_io.hpp"

#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/json.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "quiltra/node_editor/migrations.hpp"
#include "quiltra/node_editor/schema.hpp"
#include "quiltra/node_editor/state.hpp"

namespace quiltra::node_editor {

namespace {

using common::to_int;
using common::truth;

// Versions are looked up through this module's attributes at each call, so the values the module
// holds at call time are the ones used.
constexpr const char* kModule = "quiltra.node_editor.graph_io";

// A 20,000-node graph file is about 9 MiB; anything past this bound is not a graph anyone drew.
constexpr std::size_t kMaxGraphFileBytes = std::size_t(256) << 20;

// Python rich comparison; a comparison that raises becomes error_already_set.
bool compare(py::handle a, py::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Uses the `in` protocol, so for a dict it tests the keys and takes any key type's __eq__ into
// account.
bool has_key(py::handle mapping, const char* key) {
    py::str k(key);
    const int r = PySequence_Contains(mapping.ptr(), k.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Returns the fallback itself, borrowed, when the key is absent. Otherwise it does a second lookup
// to fetch the value.
py::object get_or(py::handle mapping, const char* key, py::handle fallback) {
    if (!has_key(mapping, key)) return py::reinterpret_borrow<py::object>(fallback);
    PyObject* v = PyObject_GetItem(mapping.ptr(), py::str(key).ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

[[noreturn]] void raise_value(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    throw py::error_already_set();
}

// Example message: "Unsupported graph_version=3 (max supported 1)".
[[noreturn]] void raise_unsupported(const char* what, py::handle got, py::handle max) {
    PyErr_Format(PyExc_ValueError, "Unsupported %s=%S (max supported %S)", what, got.ptr(), max.ptr());
    throw py::error_already_set();
}

py::object graph_state_class() {
    return py::module_::import("quiltra.node_editor.state").attr("GraphState");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// [SECTION] Versions and JSON text
// ---------------------------------------------------------------------------------------

py::object graph_version() { return py::module_::import(kModule).attr("GRAPH_VERSION"); }
py::object schema_version() { return py::module_::import(kModule).attr("SCHEMA_VERSION"); }

namespace {

// The indentation the fast writer takes for `indent` (None: -1); false when it is beyond
// what any file holds, which the standard library then handles (or refuses) itself.
bool writer_indent(py::handle indent, long& out) {
    // -1 is the writer's value for compact output, matching the ",", ":" separators that
    // std_dumps_json uses for None.
    if (indent.is_none()) {
        out = -1;
        return true;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(to_int(indent).ptr(), &overflow);
    // Example: indent 5000 returns false, so dumps_json passes 5000 on to json.dumps.
    if (overflow || v > 4096) return false;
    out = v < 0 ? 0 : (long)v;  // a negative indent breaks lines without spaces, like 0
    return true;
}

// ensure_ascii false and compact separators for None give json.dumps the same shape of output as
// the fast writer.
py::str std_dumps_json(py::handle payload, py::handle indent, bool sort_keys) {
    py::dict options;
    options["ensure_ascii"] = false;
    options["sort_keys"] = sort_keys;
    if (indent.is_none())
        options["separators"] = py::make_tuple(",", ":");
    else
        options["indent"] = to_int(indent);
    py::object dumps = py::module_::import("json").attr("dumps");
    py::tuple args = py::make_tuple(py::reinterpret_borrow<py::object>(payload));
    PyObject* r = PyObject_Call(dumps.ptr(), args.ptr(), options.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

}  // namespace

// The fast writer handles None and any indent up to 4096, with negatives clamped to 0. Only larger
// or overflowing indents reach json.dumps.
py::str dumps_json(py::handle payload, py::handle indent, bool sort_keys) {
    long n = 0;
    if (writer_indent(indent, n)) return common::json_dumps(payload, n, sort_keys);
    return std_dumps_json(payload, indent, sort_keys);
}

namespace {

// Turns the line breaks of `out` into the platform's line ends.
void platform_line_ends(std::string& out) {
    // os.linesep is read at every call; where it is "\n" the text is left as it is.
    py::object sep = py::module_::import("os").attr("linesep");
    if (compare(sep, py::str("\n"), Py_EQ)) return;
    std::string_view s8(PyUnicode_AsUTF8(sep.ptr()));
    std::string with_sep;
    // The extra eighth leaves room for two-byte separators. Example: with "\r\n", 800 bytes
    // holding 100 line breaks become 900.
    with_sep.reserve(out.size() + out.size() / 8);
    for (char c : out) {
        if (c == '\n')
            with_sep.append(s8);
        else
            with_sep.push_back(c);
    }
    out.swap(with_sep);
}

}  // namespace

// Keys are always sorted here, unlike dumps_json, where sorting is an option. The text from either
// writer is UTF-8 before line ends are converted.
void dumps_json_file_bytes(py::handle payload, py::handle indent, std::string& out) {
    long n = 0;
    if (writer_indent(indent, n)) {
        common::json_dumps_utf8(payload, n, true, out);
    } else {
        // json.dumps gives a str; json_text_utf8 turns it into the UTF-8 bytes in `out`.
        common::json_text_utf8(std_dumps_json(payload, indent, true), out);
    }
    platform_line_ends(out);
}

// The wrapped document form that load_graph_data reads back: both versions as ints and the state's
// to_dict as "graph".
static py::dict dump_graph(py::handle st) {
    py::dict out;
    out["schema_version"] = to_int(schema_version());
    out["graph_version"] = to_int(graph_version());
    out["graph"] = st.attr("to_dict")();
    return out;
}

namespace {

// The file bytes of dump_graph(st) written straight from the state's records, without making
// the graph dictionary; false (nothing of Python run) when the state or the versions need the
// dictionary path.
bool graph_file_bytes(py::handle st, py::handle indent, std::string& out) {
    // Nothing is written to `out` until the end, so every early false leaves it untouched for the
    // dictionary path.
    long n = 0;
    if (!writer_indent(indent, n)) return false;
    const py::object sv = schema_version(), gv = graph_version();
    // Only exact ints are written directly. Any other version object goes the dictionary way,
    // where to_int converts it.
    if (!PyLong_CheckExact(sv.ptr()) || !PyLong_CheckExact(gv.ptr())) return false;
    common::JsonWriter w(n, true);
    // Keys are written in alphabetical order (graph, graph_version, schema_version), the same
    // order the dictionary path gets from sort_keys.
    w.begin_object();
    w.plain_key("graph");
    // False when the state needs the dictionary path; the partial text in w is dropped.
    if (!write_graph_json(st, w)) return false;
    w.plain_key("graph_version");
    w.value(gv.ptr());
    w.plain_key("schema_version");
    w.value(sv.ptr());
    w.end_object();
    out.assign(w.text());
    platform_line_ends(out);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// [SECTION] Reading graph files
// ---------------------------------------------------------------------------------------

LoadedGraph load_graph_data(py::handle data) {
    // A dict with "graph_version" or "graph" is taken as the wrapped form, and a missing version
    // counts as 0. Any other dict is a bare graph at version 0 of both formats.
    if (!PyDict_Check(data.ptr())) raise_value("Graph file must be a JSON object/dict");
    const py::object zero = py::int_(0);
    const py::object sv_max = schema_version();
    const py::object gv_max = graph_version();
    py::object g;
    if (has_key(data, "graph_version") || has_key(data, "graph")) {
        py::object sv = to_int(get_or(data, "schema_version", zero));
        // Versions newer than the module's are refused before any migration runs; the graph
        // version is checked next.
        if (compare(sv, sv_max, Py_GT)) raise_unsupported("schema_version", sv, sv_max);
        py::object gv = to_int(get_or(data, "graph_version", zero));
        if (compare(gv, gv_max, Py_GT)) raise_unsupported("graph_version", gv, gv_max);
        g = get_or(data, "graph", py::none());
        // A missing "graph" becomes None and fails this check.
        if (!PyDict_Check(g.ptr())) raise_value("Graph file: 'graph' must be an object/dict");
        // Newer versions were already refused, so migration runs only for older files. The graph
        // migration runs before the schema migration.
        if (compare(gv, gv_max, Py_NE)) g = migrate_graph_dict(g, gv, gv_max);
        if (compare(sv, sv_max, Py_NE)) g = migrate_schema_dict(g, sv, sv_max);
    } else {
        // A bare graph dictionary is version 0 of both formats.
        g = migrate_graph_dict(data, zero, gv_max);
        g = migrate_schema_dict(g, zero, sv_max);
    }
    // Returns the state built from the migrated dictionary, together with that dictionary.
    return {graph_state_class().attr("from_dict")(g), g};
}

namespace {

// The graph object of a file of the current versions, or npos for every other file (which
// load_graph_data then reads).
size_t current_file_graph(common::JsonDoc& doc) {
    using Kind = common::JsonDoc::Kind;
    constexpr size_t npos = common::JsonDoc::npos;
    // The fast path needs a top-level object whose three members all exist with integer versions
    // and an object graph. Anything else returns npos.
    if (doc[0].kind() != Kind::Object) return npos;
    const size_t sv = doc.member(0, "schema_version"), gv = doc.member(0, "graph_version"), g = doc.member(0, "graph");
    if (sv == npos || gv == npos || g == npos || doc[sv].kind() != Kind::Int || doc[gv].kind() != Kind::Int ||
        doc[g].kind() != Kind::Object)
        return npos;
    const py::object sv_max = schema_version(), gv_max = graph_version();
    // Both versions are built as Python ints and compared with Python equality, so integers of any
    // size compare exactly.
    if (!PyLong_CheckExact(sv_max.ptr()) || !PyLong_CheckExact(gv_max.ptr())) return npos;
    PyObject* s = doc.build(sv);
    if (!s) throw py::error_already_set();
    py::object sv_file = py::reinterpret_steal<py::object>(s);
    PyObject* v = doc.build(gv);
    if (!v) throw py::error_already_set();
    py::object gv_file = py::reinterpret_steal<py::object>(v);
    if (!compare(sv_file, sv_max, Py_EQ) || !compare(gv_file, gv_max, Py_EQ)) return npos;
    return g;
}

}  // namespace

// The text is parsed once. GraphDict::Always skips the fast path. Unneeded builds the state
// straight from the parsed document. Other modes first need the graph to hold only state fields.
LoadedGraph load_graph_text(py::handle text, GraphDict want) {
    common::JsonDoc doc;
    const bool parsed = common::json_parse_str(text, doc);
    const size_t g = parsed && want != GraphDict::Always ? current_file_graph(doc) : common::JsonDoc::npos;
    if (g != common::JsonDoc::npos && (want == GraphDict::Unneeded || graph_json_has_only_state_fields(doc, g))) {
        if (want == GraphDict::StateDict) {
            // Only the third member, the state dictionary, is set on this path.
            if (py::object d = graph_dict_from_json_doc(doc, g)) return {py::object(), py::object(), d};
        } else if (py::object st = graph_from_json_doc(doc, g)) {
            return {st, py::object()};
        }
    }
    // Reached when parsing failed, the file is not of the current versions, or a fast builder
    // declined. The parsed document is handed on with its parse flag so the text is not
    // necessarily parsed again.
    return load_graph_data(common::json_loads_parsed(doc, parsed, text));
}

// A leading ~ is expanded through pathlib.
py::object expand_path(py::handle path) {
    return py::module_::import("pathlib").attr("Path")(path).attr("expanduser")();
}

namespace {

// Adds a "graph file: <path>" note only to Exception subclasses other than OSError, and only where
// the exception has add_note. Other errors pass through unchanged.
void note_file(py::error_already_set& e, py::handle p) {
    if (!e.matches(PyExc_OSError) && e.matches(PyExc_Exception)) {
        py::object exc = e.value();
        if (py::hasattr(exc, "add_note")) exc.attr("add_note")(py::str("graph file: {}").format(p));
    }
}

}  // namespace

// Reading stops at kMaxGraphFileBytes. Errors from reading or loading, whether raised as Python
// errors or as pybind11 builtin exceptions, end up as error_already_set with the file note added.
LoadedGraph load_graph_file(py::handle path, GraphDict want) {
    py::object p = expand_path(path);
    try {
        try {
            py::object text = common::read_text_bounded(p, kMaxGraphFileBytes);
            return load_graph_text(text, want);
        } catch (py::builtin_exception& e) {
            // Setting the Python error first lets the exception be rethrown as error_already_set,
            // so the outer handler can match and annotate it.
            e.set_error();
            throw py::error_already_set();
        }
    } catch (py::error_already_set& e) {
        note_file(e, p);
        throw;
    }
}

// ---------------------------------------------------------------------------------------
// [SECTION] File text
// ---------------------------------------------------------------------------------------

py::bytes encode_file_text(py::handle text) {
    // Line breaks become os.linesep on the str before it is encoded to UTF-8, the same end result
    // as platform_line_ends on bytes.
    py::object t = py::reinterpret_borrow<py::object>(text);
    py::object sep = py::module_::import("os").attr("linesep");
    if (!compare(sep, py::str("\n"), Py_EQ)) t = t.attr("replace")("\n", sep);
    std::string utf8;
    common::json_text_utf8(t, utf8);
    return py::bytes(utf8.data(), utf8.size());
}

}  // namespace quiltra::node_editor

// ---------------------------------------------------------------------------------------
// [SECTION] Module init
// ---------------------------------------------------------------------------------------

QUILTRA_MODULE_INIT(node_editor_graph_io, m) {
    using namespace quiltra::node_editor;
    namespace py = pybind11;

    // Files with a graph_version above this are refused on load; older ones are migrated up to it.
    m.attr("GRAPH_VERSION") = 1;
    // The constant itself: reading and writing files needs nothing else of the schema module.
    m.attr("SCHEMA_VERSION") = kSchemaVersion;

    // Defaults are indent 2 and sorted keys, as in graph files.
    m.def("dumps_json", [](py::args a, py::kwargs k) {
        auto v = parse_args("dumps_json", a, k, {{"payload", {}}},
                            {{"indent", py::int_(2)}, {"sort_keys", py::bool_(true)}});
        return dumps_json(v[0], v[1], truth(v[2]));
    }, "dumps_json(payload: typing.Any, *, indent: int | None = 2, sort_keys: bool = True) -> str\n\n"
       "JSON text as graph files are written: non-ASCII kept, keys sorted unless sort_keys is false.");
    m.def("dump_graph", [](py::args a, py::kwargs k) {
        return dump_graph(parse_args("dump_graph", a, k, {{"st", {}}}, {})[0]);
    }, "dump_graph(st: quiltra.node_editor.state.GraphState) -> dict[str, typing.Any]\n\nThe graph file document (with its format version) for a graph.");
    m.def("load_graph", [](py::args a, py::kwargs k) {
        return load_graph_data(parse_args("load_graph", a, k, {{"data", {}}}, {})[0]).state;
    }, "load_graph(data: dict[str, typing.Any]) -> quiltra.node_editor.state.GraphState\n\nA graph from a graph file document, migrated to the current version.\n\n"
       "Node, attribute and link ids are read as integers of any size.");
    m.def("save_graph_to_file", [](py::args a, py::kwargs k) {
        auto v = parse_args("save_graph_to_file", a, k, {{"path", {}}, {"st", {}}}, {{"indent", py::int_(2)}});
        // indent must be exactly an int, so None is refused, and this is checked before any
        // directory is created.
        quiltra::common::require_exact(v[2], &PyLong_Type, "indent");
        py::object p = expand_path(v[0]);
        // Missing parent directories are created before the file is written.
        p.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        // Straight to the file's bytes: the text is never made as a str.
        static std::string bytes;  // kept between saves (the GIL serialises them)
        // Tries to write the bytes straight from the state's records first; when that declines, it
        // builds the dictionary with dump_graph and encodes that.
        if (!graph_file_bytes(v[1], v[2], bytes)) dumps_json_file_bytes(dump_graph(v[1]), v[2], bytes);
        // Write the finished bytes to the file atomically.
        quiltra::common::write_file_atomic(p, py::bytes(bytes.data(), bytes.size()));
    }, "save_graph_to_file(path: str | os.PathLike[str], st: quiltra.node_editor.state.GraphState, *, indent: int = 2) -> None\n\nWrite a graph file (atomically: a temporary sibling renamed over the old file).\n\n"
       "UTF-8; a lone surrogate in any string is written as its JSON escape, so every text saves and reads back.");
    m.def("load_graph_from_file", [](py::args a, py::kwargs k) {
        // Only the state is needed, so the fast path skips the state-fields check on the graph.
        return load_graph_file(parse_args("load_graph_from_file", a, k, {{"path", {}}}, {})[0], GraphDict::Unneeded).state;
    }, "load_graph_from_file(path: str | os.PathLike[str]) -> quiltra.node_editor.state.GraphState\n\n"
       "Read a graph file (~ expanded), migrated to the current format version.\n\n"
       "Node, attribute and link ids are read as integers of any size.");
}
