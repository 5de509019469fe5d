// quiltra.node_editor.state: the graph (nodes, links, id counters) and its dictionary form.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

#include "common/json.hpp"

namespace quiltra::node_editor {
namespace py = pybind11;

// GraphState.to_dict / GraphState.from_dict, for C++ callers in other modules.
py::dict graph_to_dict(py::handle st);
py::object graph_from_dict(py::handle data);  // data must be exactly a dict

// The JSON text of graph_to_dict(st) written straight from the records into `w`; false, with
// nothing of Python run and the text unspecified, for a state that needs the dictionary path
// (another class, values of other types).
bool write_graph_json(py::handle st, common::JsonWriter& w);

// graph_from_dict of the object at item `at` of `doc`, built straight from the parsed text; a
// null object for a graph that needs the dictionary path (values that need conversions,
// replaced record classes), decided before anything is made that Python code could see.
py::object graph_from_json_doc(common::JsonDoc& doc, size_t at);

// GraphState.from_dict(...).to_dict() of the object at item `at` of `doc`, made straight from
// the parsed text (no state in between); null as for graph_from_json_doc, and while
// GraphState's from_dict or to_dict is not its own.
py::object graph_dict_from_json_doc(common::JsonDoc& doc, size_t at);

// The graph object at `at` of `doc` holds no keys beyond what graph_from_dict reads back
// into the state: none at the top but "nodes", "links" and "counters", none in node and link
// objects but their fields.
bool graph_json_has_only_state_fields(const common::JsonDoc& doc, size_t at);

// Stable sort of (text key, value) pairs by plain code-point order of the key.
void sort_by_text_key(std::vector<std::pair<py::object, py::object>>& items);

}  // namespace quiltra::node_editor
