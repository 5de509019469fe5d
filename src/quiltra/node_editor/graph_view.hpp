// The logical view of a graph dictionary (node contents by id, links by the ports they join)
// that the diff and the three-way merge share.
#pragma once
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "quiltra/node_editor/graph_diff_core.hpp"

namespace quiltra::node_editor::view {
namespace py = pybind11;

// Record classes of quiltra.node_editor.graph_diff, set when it is initialised.
struct Types {
    py::handle LinkRef, NodeDoc, GraphDiff, MergeConflict, MergeResult;
};
Types& types();

// cls(*fields).
py::object call_record(py::handle cls, std::initializer_list<py::handle> fields);

// Value equality of the host, except that two NaN floats count as equal, so a graph holding
// NaN compares equal to a copy of itself.
bool values_equal(py::handle a, py::handle b);

// UTF-8 of a str, surrogates kept (byte order is code-point order either way), and back.
std::string utf8_key(py::handle text);
py::object text_of(const std::string& utf8);

// Entry of a dictionary by the base dict's own lookup, or null.
py::object entry(py::handle d, const char* key);

// The graph dictionary inside a graph payload (bare, or under "graph" of a wrapper).
py::dict as_graph_dict(py::handle data);

// One node as diff and merge see it: the NodeDoc fields, and the node dictionary it came from.
struct NodeInfo {
    py::object id;  // int, > 0
    py::object type, label, pos, params, in_ports, out_ports;
    std::vector<std::string> in_keys, out_keys;  // UTF-8 of the port names, same order
    py::object raw;
    mutable py::object doc;     // NodeDoc, made when first asked for
    mutable py::object extras;  // keys of `raw` beyond the node fields, made when first asked for
};

struct NodeTable {
    std::vector<NodeInfo> nodes;  // first-seen order of the ids; a later duplicate replaces the content
    py::dict index;               // id -> position in `nodes`
    const NodeInfo* find(py::handle id) const;
};

NodeTable extract_nodes(py::handle g);
py::object node_doc(const NodeInfo& n);
py::object node_extras(const NodeInfo& n);  // dict
bool docs_equal(const NodeInfo& a, const NodeInfo& b);

// One resolved link, output side first, with the link dictionary it came from.
struct LinkInfo {
    py::object from_node, from_port, to_node, to_port;
    py::object raw;
    mutable py::object ref;  // LinkRef, made when first asked for
};

// attribute id -> (node id, "in" | "out", port name)
py::dict attr_to_port(py::handle g);

std::vector<LinkInfo> extract_links(py::handle g);  // list order, duplicates kept
py::object link_ref(const LinkInfo& l);
py::object link_extras(const LinkInfo& l);  // dict of the keys beyond id, start_attr, end_attr

// Node ids of several tables in ascending order, and each id's rank.
struct Ranks {
    py::list ids;
    py::dict rank;
    std::size_t of(py::handle id) const;
};
Ranks rank_ids(std::initializer_list<const NodeTable*> tables);
LinkKey key_of(const LinkInfo& l, const Ranks& ranks);

// A graph file read for the command lines: {"graph": the graph dictionary as the editor writes
// it back, with the keys it does not know carried over from the file}.
py::dict load_for_tools(py::handle path);

// Prints to sys.stdout / sys.stderr.
void print_out(const py::object& text);
void print_err(const py::object& text);

// argv of a command-line main: a copy of `argv` (exactly a list) or of sys.argv[1:].
py::list command_args(py::handle argv);

}  // namespace quiltra::node_editor::view
