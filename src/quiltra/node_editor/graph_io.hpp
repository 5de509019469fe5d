// quiltra.node_editor.graph_io: the graph file (wrapper with both format versions, JSON text),
// for C++ callers in the graph tools.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace quiltra::node_editor {
namespace py = pybind11;

// The JSON text of `payload`: non-ASCII kept, keys sorted when `sort_keys`, `indent` None for
// one compact line, else int(indent); no final line break.
py::str dumps_json(py::handle payload, py::handle indent, bool sort_keys);

// The graph file's bytes for `payload` with sorted keys: the UTF-8 of dumps_json, lone
// surrogates as their escapes (common::json_text_utf8), with the platform's line ends.
void dumps_json_file_bytes(py::handle payload, py::handle indent, std::string& out);

// A decoded graph file as the editor reads it: the graph dictionary after the migrations and
// the GraphState built from it.
struct LoadedGraph {
    py::object state;
    py::object graph;
    py::object state_dict;  // GraphDict::StateDict: state.to_dict(), when made straight from the text
};
LoadedGraph load_graph_data(py::handle data);

// What a caller needs of LoadedGraph::graph. When the state can be read straight from the
// text, the dictionary is left unmade (null) if the caller does not need it at all
// (`Unneeded`), or needs it only for keys beyond the state's fields and the file has none
// (`BeyondState`). `StateDict` is BeyondState for a caller that only wants the state's
// to_dict(): when the file has no keys beyond the state's fields that dictionary is made
// straight from the text into `state_dict`, and state and graph stay null.
enum class GraphDict { Always, BeyondState, Unneeded, StateDict };

// The graph file text `text` (a str) decoded and loaded.
LoadedGraph load_graph_text(py::handle text, GraphDict want = GraphDict::Always);

// Reads and loads the graph file at `path` (str or path object, leading ~ expanded): a regular
// file of at most 256 MiB, else an OSError (common::read_text_bounded). Failures keep their
// type and text; those that are not OSErrors (which name the file already) carry a note with
// the file's path.
LoadedGraph load_graph_file(py::handle path, GraphDict want = GraphDict::Always);

// pathlib.Path(path).expanduser()
py::object expand_path(py::handle path);

// JSON text of dumps_json as bytes on disk: UTF-8 with lone surrogates as their escapes
// (common::json_text_utf8), with the platform's line ends.
py::bytes encode_file_text(py::handle text);


// GRAPH_VERSION and SCHEMA_VERSION as the graph_io module holds them now.
py::object graph_version();
py::object schema_version();

}  // namespace quiltra::node_editor
