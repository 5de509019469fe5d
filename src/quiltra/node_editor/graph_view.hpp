// The logical view of a graph dictionary (node contents by id, links by the ports they join)
// that the diff and the three-way merge share.
#pragma once
#include <pybind11/pybind11.h>

#include <deque>
#include <initializer_list>
#include <string>
#include <unordered_map>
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

// "schema_version" or "graph_version": a graph file's own version members, which belong to the
// file and never to the graph dictionary inside it.
bool is_version_key(py::handle k);

// Python ints to positions: plain C++ for ids that fit in 64 bits, a dict for the others.
class IdIndex {
public:
    static constexpr std::size_t npos = (std::size_t)-1;
    std::size_t find(PyObject* id) const;  // id: exactly an int
    void set(PyObject* id, std::size_t at);

private:
    DenseMap<std::uint64_t, std::size_t, IntHash> small_;
    py::dict big_;
};

// Port names of one comparison (every side's), interned so that links compare as integers.
class PortNames {
public:
    std::uint32_t add(py::handle name);  // an exact str; keeps a reference to it
    void rank() { ranks_.rank(); }      // after the last name
    std::uint32_t rank_of(std::uint32_t id) const { return ranks_.rank_of(id); }
    py::handle text(std::uint32_t id) const { return texts_[id]; }
    std::string_view utf8(std::uint32_t id) const { return ranks_.name(id); }

private:
    PortRanks ranks_;
    std::vector<py::object> texts_;  // by id: the first str seen, whose UTF-8 the ranks view
    std::deque<std::string> owned_;  // UTF-8 of names with surrogates
    // The same few name objects come back node after node (files share their keys).
    struct Recent {
        PyObject* name = nullptr;
        std::uint32_t id = 0;
    };
    Recent recent_[64];
};

// One port map entry as read with its node, converted to an attribute id only when the links
// are read (the order in which the host would convert and fail).
struct PortEntry {
    py::object attr;  // the value stored under the port name
    std::uint32_t node;
    std::uint32_t port;  // PortNames id
    bool out;
};

// One node as diff and merge see it: the NodeDoc fields, and the node dictionary it came from.
struct NodeInfo {
    py::object id;  // int, > 0
    py::object type, label;
    double x = 0, y = 0;
    py::object params;   // exact dict: the node's own, else a copy or a new empty one
    bool params_own = false;
    std::vector<py::object> in_names, out_names;  // ascending by code point
    std::vector<std::uint32_t> in_ports, out_ports;  // their PortNames ids
    py::object raw;
    bool extras = false;   // `raw` has keys beyond the node fields
    std::uint32_t rank = 0;  // set by rank_ids
    mutable py::object doc;           // NodeDoc, made when first asked for
    mutable py::object extras_dict;   // made when first asked for
};

struct NodeTable {
    std::vector<NodeInfo> nodes;  // first-seen order of the ids; a later duplicate replaces the content
    IdIndex index;                // id -> position in `nodes`
    std::vector<PortEntry> ports;  // every port of every node dictionary, in reading order
    const NodeInfo* find(py::handle id) const;
};

// Reads the nodes of `g` (one pass over its list); port names go into `names`.
NodeTable extract_nodes(py::handle g, PortNames& names);
// Reads only what links need of the nodes of `g`: ids and port maps, skipping port names
// whose text fails as _attr_to_port does.
NodeTable extract_ports(py::handle g, PortNames& names);
py::object node_doc(const NodeInfo& n);
py::object node_extras(const NodeInfo& n);  // dict
bool docs_equal(const NodeInfo& a, const NodeInfo& b);

// One resolved link, output side first, with the link dictionary it came from.
struct LinkInfo {
    std::uint32_t from_node, to_node;  // positions in the side's NodeTable
    std::uint32_t from_port, to_port;  // PortNames ids
    py::object raw;
    bool extras = false;  // `raw` has keys beyond id, start_attr and end_attr
};

// attribute id -> (node id, "in" | "out", port name)
py::dict attr_to_port(py::handle g);

// The links of `g` through the port maps read into `t`: list order, duplicates kept.
std::vector<LinkInfo> extract_links(py::handle g, const NodeTable& t);
py::object link_ref(const LinkInfo& l, const NodeTable& t, const PortNames& names);
py::object link_extras(const LinkInfo& l);  // dict of the keys beyond id, start_attr, end_attr

// Node ids of several tables in ascending order; sets each node's rank.
struct Ranks {
    py::list ids;
    std::size_t size() const { return (std::size_t)PyList_GET_SIZE(ids.ptr()); }
    py::handle id(std::size_t r) const { return PyList_GET_ITEM(ids.ptr(), (Py_ssize_t)r); }
};
Ranks rank_ids(std::initializer_list<NodeTable*> tables);
LinkKey key_of(const LinkInfo& l, const NodeTable& t, const PortNames& names);

// A graph file read for the command lines: {"graph": the graph dictionary as the editor writes
// it back, with the keys it does not know carried over from the file}.
py::dict load_for_tools(py::handle path);

// Prints to sys.stdout / sys.stderr.
void print_out(const py::object& text);
void print_err(const py::object& text);

// argv of a command-line main: a copy of `argv` (exactly a list) or of sys.argv[1:].
py::list command_args(py::handle argv);

}  // namespace quiltra::node_editor::view
