// quiltra.node_editor.graph_diff: the logical diff of two graphs and the diff command line.
//
// [SECTION] Diff
// [SECTION] Command line
// [SECTION] Module init
//
// Nodes are compared by id and content, links by the ports they join; attribute ids, link ids,
// counters and list order never count. The view of a graph both sides of a comparison share
// is graph_view; the module also holds the merge's records and functions (graph_merge).
#include "quiltra/node_editor/graph_diff.hpp"

#include <algorithm>
#include <unordered_map>

#include "common/hot.hpp"
#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"
#include "quiltra/node_editor/graph_merge.hpp"
#include "quiltra/node_editor/graph_view.hpp"
#include "quiltra/node_editor/schema.hpp"

namespace quiltra::node_editor::diff {

using namespace view;
using common::Field;

// ---------------------------------------------------------------------------------------
// [SECTION] Diff
// ---------------------------------------------------------------------------------------

namespace {

// Sorts the list in place with Python's own comparison, so a comparison that fails raises here. It
// then copies the list into a new tuple. The caller's node-order list is reordered. Example: [5,
// 2, 9] gives (2, 5, 9), whatever order the node tables held.
py::tuple sorted_tuple(py::list ids) {
    if (PyList_Sort(ids.ptr()) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(PyList_AsTuple(ids.ptr()));
}

// Link keys of one side in link order, each with the first link that has it.
struct KeyedLinks {
    // Ascending once keyed returns, because of the sort below; each key appears only once.
    std::vector<LinkKey> keys;
    DenseMap<LinkKey, const LinkInfo*, LinkKeyHash> info;
};

// DenseMap::emplace returns true only for the first link with a given key. Two links joining the
// same ports therefore count as one, and info keeps a pointer to the first. Those pointers point
// into `links`, which must outlive the result. Sorting the keys makes them valid input for
// sorted_difference. Example: L1 and L2 both join 1.out to 2.in, and L3 joins 2.out to 3.in; keys
// then holds two entries, and the first points at L1.
KeyedLinks keyed(const std::vector<LinkInfo>& links, const NodeTable& t, const PortNames& names) {
    KeyedLinks k;
    k.info.reserve(links.size());
    for (const LinkInfo& l : links) {
        LinkKey key = key_of(l, t, names);
        if (k.info.emplace(key, &l)) k.keys.push_back(key);
    }
    std::sort(k.keys.begin(), k.keys.end());
    return k;
}

// Each key must be in from.info; keys from sorted_difference(from.keys, other) always are. The
// LinkRef is built from the first link with that key, using the same side's table. The output
// follows the order of `keys`, which is ascending by node rank, then port rank.
py::tuple link_refs(const std::vector<LinkKey>& keys, const KeyedLinks& from, const NodeTable& t,
                    const PortNames& names) {
    py::tuple out(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) out[i] = link_ref(*from.info.at(keys[i]), t, names);
    return out;
}

}  // namespace

// Both sides add their port names to one PortNames, so a name gets the same id on each side. Node
// ids are compared directly: an id only in b is added, an id only in a is removed, and an id in
// both whose docs differ is changed.
py::object diff_graph_dict(py::handle a, py::handle b) {
    common::GcPause pause;  // tables of many small containers; nothing here makes cycles
    const py::dict ga = as_graph_dict(a);
    py::dict gb = as_graph_dict(b);
    PortNames names;
    NodeTable na = extract_nodes(ga, names);
    NodeTable nb = extract_nodes(gb, names);
    // Ranking after both extractions, and not between them, gives one code-point order that both
    // sides' link keys share.
    names.rank();
    py::list added, removed, changed;
    for (const NodeInfo& n : nb.nodes)
        if (!na.find(n.id)) added.append(n.id);
    // Ids are appended in a's node order; sorted_tuple puts them in order at the end.
    for (const NodeInfo& n : na.nodes) {
        const NodeInfo* other = nb.find(n.id);
        if (!other)
            removed.append(n.id);
        else if (!docs_equal(n, *other))
            changed.append(n.id);
    }
    // Links are read against each side's own node table, so they come after the nodes.
    std::vector<LinkInfo> la = extract_links(ga, na);
    std::vector<LinkInfo> lb = extract_links(gb, nb);
    // Ranks node ids across both tables at once, so one id has one rank on both sides. It must
    // come before keyed, because LinkKey holds node ranks and not ids.
    rank_ids({&na, &nb});
    KeyedLinks ka = keyed(la, na, names), kb = keyed(lb, nb, names);
    // Values in GraphDiff field order. Links added are keys of b absent from a, named from b's
    // links. Links removed are keys of a absent from b, named from a's links. Example: a has {K1,
    // K2} and b has {K2, K3}; added is K3 from b, removed is K1 from a.
    return call_record(types().GraphDiff, {sorted_tuple(added), sorted_tuple(removed), sorted_tuple(changed),
                                           link_refs(sorted_difference(kb.keys, ka.keys), kb, nb, names),
                                           link_refs(sorted_difference(ka.keys, kb.keys), ka, na, names)});
}

// ---------------------------------------------------------------------------------------
// [SECTION] Command line
// ---------------------------------------------------------------------------------------

namespace {

constexpr const char* kDiffUsage = "Usage: python -m quiltra.node_editor.graph_diff <a.json> <b.json>";
// Each link section prints at most this many lines, then "  ...".
constexpr size_t kMaxLinkLines = 20;

// Prints nothing for an empty field. Otherwise it prints the title followed by the repr of a list,
// e.g. "Nodes added: [3, 7]".
void print_ids(const char* title, py::handle ids) {
    if (!py::len(ids)) return;
    print_out(py::str(title) + py::repr(py::list(py::reinterpret_borrow<py::object>(ids))));
}

// Prints a header with the count, then one line per ref as mark plus str(ref). Example: 25 refs
// print "Links added: 25", 20 lines and "  ..."; exactly 20 refs print no "  ...".
void print_links(const char* title, const char* mark, py::handle refs) {
    const size_t n = py::len(refs);
    if (!n) return;
    print_out(py::str("{}{}").format(title, n));
    size_t shown = 0;
    for (py::handle r : refs) {
        // The post-increment compares before counting, so refs 0 to 19 print and the 21st stops
        // the loop.
        if (shown++ == kMaxLinkLines) break;
        print_out(py::str(mark) + py::str(r));
    }
    if (n > kMaxLinkLines) print_out(py::str("  ..."));
}

// Takes any object with GraphDiff's attributes, since _print_diff passes whatever Python hands it.
// An empty diff prints only "No changes."; otherwise sections come in a fixed order and empty ones
// are skipped.
void print_diff(py::handle d) {
    if (common::truth(d.attr("is_empty")())) {
        print_out(py::str("No changes."));
        return;
    }
    print_ids("Nodes added: ", d.attr("nodes_added"));
    print_ids("Nodes removed: ", d.attr("nodes_removed"));
    print_ids("Nodes changed: ", d.attr("nodes_changed"));
    print_links("Links added: ", "  + ", d.attr("links_added"));
    print_links("Links removed: ", "  - ", d.attr("links_removed"));
}

// Exactly two files; the report and the usage line go to standard output. 0 after a completed
// comparison, changes or not; 2 after a usage error. Errors loading a file are not caught.
int diff_main(py::handle argv) {
    py::list args = command_args(argv);
    if (args.size() != 2) {
        print_out(py::str(kDiffUsage));
        return 2;
    }
    py::dict ga = load_for_tools(args[0]);
    py::dict gb = load_for_tools(args[1]);
    // Returns 0 whether or not the diff is empty.
    print_diff(diff_graph_dict(ga, gb));
    return 0;
}

// Bound as GraphDiff.is_empty. It is false as soon as any of the five fields is truthy, so a
// single added node or link is enough.
py::object is_empty(py::handle self) {
    for (const char* f : {"nodes_added", "nodes_removed", "nodes_changed", "links_added", "links_removed"}) {
        if (common::truth(self.attr(f))) return py::bool_(false);
    }
    return py::bool_(true);
}

// Raises unless g passes require_exact for dict. It returns a new reference to the same object, so
// callers can use its result in place of g.
py::object dict_only(py::handle g) {
    common::require_exact(g, &PyDict_Type, "g");
    return py::reinterpret_borrow<py::object>(g);
}

// Returns an iterator over the dict elements of g[key]. When entry gives nothing or the value is
// not a list, it returns an empty iterator. builtins.filter keeps this lazy, so elements are
// tested only as they are consumed.
py::object lazy_dicts(py::handle g, const char* key) {
    dict_only(g);
    py::object v = entry(g, key);
    py::module_ builtins = py::module_::import("builtins");
    if (!v || !PyList_Check(v.ptr())) return builtins.attr("iter")(py::tuple());
    // PyDict_Check also accepts dict subclasses as elements, unlike the exact check on g itself.
    py::cpp_function is_dict([](py::handle x) { return PyDict_Check(x.ptr()) != 0; });
    return builtins.attr("filter")(is_dict, v);
}

}  // namespace

}  // namespace quiltra::node_editor::diff

// ---------------------------------------------------------------------------------------
// [SECTION] Module init
// ---------------------------------------------------------------------------------------

QUILTRA_MODULE_INIT(node_editor_graph_diff, m) {
    using namespace quiltra::node_editor;
    using namespace quiltra::node_editor::diff;
    using namespace quiltra::node_editor::view;
    namespace py = pybind11;
    using quiltra::common::make_record;
    using quiltra::common::method;

    export_typing_names(m);

    // The records are kept in types(), so diff_graph_dict can build GraphDiff later. release()
    // hands each new reference over to the stored field.
    Types& t = types();
    t.LinkRef = make_record(m, "LinkRef",
                            {Field("from_node", "int"), Field("from_port", "str"), Field("to_node", "int"),
                             Field("to_port", "str")},
                            py::dict(), true, true, "Logical link identity (independent of internal attr ids).")
                    .release();
    t.NodeDoc = make_record(m, "NodeDoc",
                            {Field("node_id", "int"), Field("type", "str"), Field("label", "str"),
                             Field("pos", "Tuple[float, float]"), Field("params", "Dict[str, Any]"),
                             Field("in_ports", "Tuple[str, ...]"), Field("out_ports", "Tuple[str, ...]")},
                            py::dict(), true, true, "Node data relevant for diff/merge (ignores internal attr ids).")
                    .release();
    // Methods put in this namespace become methods of the GraphDiff record; print_diff relies on
    // is_empty being there.
    py::dict diff_ns;
    diff_ns["is_empty"] = method(py::cpp_function([](py::args a, py::kwargs k) {
        parse_args("is_empty", a, k, {}, {}, 1);
        return is_empty(a[0]);
    }, "is_empty(self) -> bool\n\nWhether the two graphs are logically the same (nothing added, removed or changed)."));
    // The field order must match the tuple that diff_graph_dict passes to call_record.
    t.GraphDiff = make_record(m, "GraphDiff",
                              {Field("nodes_added", "Tuple[int, ...]"), Field("nodes_removed", "Tuple[int, ...]"),
                               Field("nodes_changed", "Tuple[int, ...]"), Field("links_added", "Tuple[LinkRef, ...]"),
                               Field("links_removed", "Tuple[LinkRef, ...]")},
                              diff_ns, true, true,
                              "The logical difference of two graphs: node ids added, removed and changed (type, label, position,\n"
                              "params or ports), and links added and removed, named by their ends (LinkRef).")
                      .release();

    m.def("_as_graph_dict", [](py::args a, py::kwargs k) {
        return as_graph_dict(parse_args("_as_graph_dict", a, k, {{"data", {}}}, {})[0]);
    });
    // Both iterators are lazy and skip non-dict entries; g must be exactly a dict.
    m.def("_iter_nodes", [](py::args a, py::kwargs k) {
        return lazy_dicts(parse_args("_iter_nodes", a, k, {{"g", {}}}, {})[0], "nodes");
    });
    m.def("_iter_links", [](py::args a, py::kwargs k) {
        return lazy_dicts(parse_args("_iter_links", a, k, {{"g", {}}}, {})[0], "links");
    });
    // Maps each node id to its NodeDoc, in the order of the node table.
    m.def("_extract_node_docs", [](py::args a, py::kwargs k) {
        PortNames names;
        NodeTable table = extract_nodes(dict_only(parse_args("_extract_node_docs", a, k, {{"g", {}}}, {})[0]), names);
        py::dict out;
        for (const NodeInfo& n : table.nodes) out[n.id] = node_doc(n);
        return out;
    });
    m.def("_attr_to_port", [](py::args a, py::kwargs k) {
        return attr_to_port(dict_only(parse_args("_attr_to_port", a, k, {{"g", {}}}, {})[0]));
    });
    // Only ports are needed to name link ends, so extract_ports stands in for extract_nodes here.
    // The set collapses links with the same ends and drops their order.
    m.def("_extract_link_refs", [](py::args a, py::kwargs k) {
        py::object g = dict_only(parse_args("_extract_link_refs", a, k, {{"g", {}}}, {})[0]);
        PortNames names;
        NodeTable ports = extract_ports(g, names);
        std::vector<LinkInfo> links = extract_links(g, ports);
        py::set out;
        for (const LinkInfo& l : links) out.add(link_ref(l, ports, names));
        return out;
    });
    m.def("diff_graph_dict", [](py::args a, py::kwargs k) {
        auto v = parse_args("diff_graph_dict", a, k, {{"a", {}}, {"b", {}}}, {});
        return diff_graph_dict(v[0], v[1]);
    }, "diff_graph_dict(a: dict[str, typing.Any], b: dict[str, typing.Any]) -> GraphDiff\n\nThe logical difference of two graph documents.");

    // The merge functions and records go into this same module.
    register_merge_api(m);

    // Importing graph_io while this module initialises makes this module's load_graph_from_file
    // the very same function.
    m.attr("load_graph_from_file") = py::module_::import("quiltra.node_editor.graph_io").attr("load_graph_from_file");
    m.def("_load_any", [](py::args a, py::kwargs k) {
        return load_for_tools(parse_args("_load_any", a, k, {{"path", {}}}, {})[0]);
    });
    m.def("_print_diff", [](py::args a, py::kwargs k) {
        print_diff(parse_args("_print_diff", a, k, {{"d", {}}}, {})[0]);
    });
    // argv defaults to None, which is passed through to command_args.
    m.def("main", [](py::args a, py::kwargs k) {
        return diff_main(parse_args("main", a, k, {{"argv", py::none()}}, {})[0]);
    }, "main(argv: list[str] | None = None) -> int\n\nCommand line: compare two graph files.\n\n"
       "The report goes to standard output. Returns 0 after a comparison, changes or not, and 2 after\n"
       "a usage error (argv other than two paths); errors loading a file are raised.");

    m.doc() =
        "Logical graph diff (diff_graph_dict, GraphDiff, LinkRef, NodeDoc) and three-way merge\n"
        "(merge_graph_dict, MergeResult, MergeConflict) of graph dictionaries.\n\n"
        "    python -m quiltra.node_editor.graph_diff <a.json> <b.json>\n\n"
        "prints on standard output \"No changes.\" or the ids of the nodes added, removed and changed\n"
        "and the links added and removed (at most 20 links of each, then \"  ...\"), and exits with\n"
        "status 0. With other than two arguments it prints its usage line there and exits with 2. A\n"
        "file that cannot be read ends it with the interpreter's traceback on standard error and\n"
        "status 1.";
}
