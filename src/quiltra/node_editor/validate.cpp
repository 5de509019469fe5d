// quiltra.node_editor.validate: GraphIssue and validate_graph. Faults of the graph become
// issues; only registry and node look-ups that miss (KeyError) are absorbed.
#include <string>
#include <unordered_map>
#include <vector>

#include "common/module.hpp"
#include "common/pyops.hpp"
#include "quiltra/fenced_call.hpp"
#include "quiltra/node_editor/schema.hpp"

namespace quiltra::node_editor {

using common::Field;

namespace {

// The GraphIssue record class made at module init; its reference is released into this handle, so
// it lives as long as the process, and issue() calls it for every report.
py::handle g_issue;

// What an attribute id resolves to: the owning node's key and its PortSchema, used by the link
// pass for the source node's definition and both ports' dtypes.
struct PortRef {
    py::object node;  // the node map's key as an int
    py::object port;  // PortSchema
};

// Attribute id -> port. Ids past 64 bits, rare, are kept by value in a dict of their own.
class AttrIndex {
public:
    // Ids that narrow_id accepts go to the hash map; the others map, by value, to a slot in
    // wide_refs_. Setting an id again overwrites its PortRef, so the last node indexed with a
    // shared id wins.
    void set(py::handle attr_id, PortRef r) {
        int64_t id;
        py::object big;
        if (narrow_id(attr_id, id, big)) {
            narrow_[id] = std::move(r);
            return;
        }
        // The dict is made only on the first wide id, so a graph of ordinary ids never builds it.
        if (!wide_) wide_ = py::dict();
        PyObject* hit = PyDict_GetItemWithError(wide_.ptr(), big.ptr());
        if (!hit && PyErr_Occurred()) throw py::error_already_set();
        if (hit) {
            wide_refs_[(size_t)PyLong_AsSsize_t(hit)] = std::move(r);
            return;
        }
        // The new slot is the vector's current size, the index push_back gives the ref: the first
        // wide id gets slot 0, the second slot 1.
        py::int_ slot(wide_refs_.size());
        if (PyDict_SetItem(wide_.ptr(), big.ptr(), slot.ptr()) < 0) throw py::error_already_set();
        wide_refs_.push_back(std::move(r));
    }
    // Returns a pointer into narrow_ or wide_refs_. validate_graph only calls find after every
    // set, so growth of either container cannot move a pointer still in use.
    const PortRef* find(py::handle attr_id) const {
        int64_t id;
        py::object big;
        if (narrow_id(attr_id, id, big)) {
            auto it = narrow_.find(id);
            return it == narrow_.end() ? nullptr : &it->second;
        }
        if (!wide_) return nullptr;
        PyObject* hit = PyDict_GetItemWithError(wide_.ptr(), big.ptr());
        if (!hit && PyErr_Occurred()) throw py::error_already_set();
        return hit ? &wide_refs_[(size_t)PyLong_AsSsize_t(hit)] : nullptr;
    }

private:
    std::unordered_map<int64_t, PortRef> narrow_;
    py::object wide_;  // dict int -> index into wide_refs_
    std::vector<PortRef> wide_refs_;
};

// Runs `fn`; returns false when it raised KeyError (cleared), rethrows anything else.
template <class Fn>
bool unless_key_error(Fn&& fn) {
    // Used around registry and node look-ups: only KeyError becomes a false return; other Python
    // errors propagate out of validate_graph.
    try {
        fn();
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        return false;
    }
}

// Positional call in GraphIssue's field order: code, message, node_id, link_id.
py::object issue(const char* code, py::object message, py::object node_id, py::object link_id) {
    return py::reinterpret_borrow<py::object>(g_issue)(py::str(code), message, node_id, link_id);
}

// Later ports with a repeated name replace earlier ones in the dict.
py::dict ports_by_name(py::handle ports) {
    py::dict d;
    for (py::handle p : ports) d[to_str(p.attr("name"))] = p;
    return d;
}

// Only attribute names that match a schema port are indexed. An attribute the schema lacks stays
// out of the index, so a link using it is reported as dangling.
void index_side(py::handle attrs, py::dict& names, const py::object& key, AttrIndex& idx) {
    for (py::handle kv : py::reinterpret_borrow<py::object>(attrs).attr("items")()) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        py::object name = to_str(t[0]);
        if (names.contains(name)) idx.set(t[1], PortRef{key, names[name]});
    }
}

}  // namespace

// Two passes. First, each node is checked against the registry and its ports are indexed. Then
// each link is resolved through those indexes. Issues come out in that order.
py::list validate_graph(py::handle reg, py::handle st) {
    py::list issues;
    py::object none = py::none();
    py::object nodes = st.attr("nodes");
    py::object links = st.attr("links");

    // An input counts as connected when any link ends at its attribute id, whatever the link's
    // start.
    IdValues linked;
    for (py::handle l : links.attr("values")()) linked.add(l.attr("end_attr"));

    AttrIndex in_idx, out_idx;
    for (py::handle kv : nodes.attr("items")()) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        py::handle node = t[1];
        py::object key = common::to_int(t[0]);
        py::object defn;
        // A node of an unknown type is skipped before indexing, so links touching it also show up
        // as dangling_link in the second pass.
        if (!unless_key_error([&] { defn = registry_get(reg, node.attr("type")); })) {
            issues.append(issue("unknown_node_type", py::str("Unknown node type: ") + to_str(node.attr("type")),
                                key, none));
            continue;
        }
        py::object schema = defn.attr("schema");
        py::dict in_names = ports_by_name(schema.attr("inputs"));
        py::dict out_names = ports_by_name(schema.attr("outputs"));
        py::object in_attr = node.attr("in_attr");
        index_side(in_attr, in_names, key, in_idx);
        index_side(node.attr("out_attr"), out_names, key, out_idx);
        // in_attr keys may be non-text; look ports up by their text form.
        py::dict in_by_text;
        for (py::handle kv2 : in_attr.attr("items")()) {
            py::tuple t2 = py::reinterpret_borrow<py::tuple>(kv2);
            in_by_text[to_str(t2[0])] = t2[1];
        }
        for (py::handle port : schema.attr("inputs")) {
            // Optional inputs are skipped. So are required ones the node has no attribute for,
            // which get no missing_input issue.
            if (common::truth(port.attr("optional"))) continue;
            py::object name = to_str(port.attr("name"));
            if (!in_by_text.contains(name)) continue;
            if (linked.contains(in_by_text[name])) continue;
            issues.append(issue("missing_input",
                                py::str("Missing required input: ") + to_str(schema.attr("label")) + py::str(".") +
                                    name,
                                key, none));
        }
    }

    for (py::handle kv : links.attr("items")()) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(kv);
        py::handle link = t[1];
        py::object lk = common::to_int(t[0]);
        // The start must be an output attribute and the end an input one. A link drawn the other
        // way round finds neither and counts as dangling.
        const PortRef* si = out_idx.find(link.attr("start_attr"));
        const PortRef* ei = in_idx.find(link.attr("end_attr"));
        if (!si || !ei) {
            issues.append(issue("dangling_link", py::str("Link endpoint is missing."), none, lk));
            continue;
        }
        const PortRef& src = *si;
        const PortRef& dst = *ei;
        py::object src_def;
        // A miss here reports unknown_node_type against the source node and the link, and no dtype
        // check runs for that link.
        if (!unless_key_error([&] {
                py::object src_node = nodes[src.node];
                src_def = registry_get(reg, src_node.attr("type"));
            })) {
            issues.append(issue("unknown_node_type", py::str("Unknown node type for link source."),
                                src.node, lk));
            continue;
        }
        bool fits = false;
        py::object hook = src_def.attr("can_link");
        // A definition's can_link hook replaces the dtype rule entirely. Without one, "any" on
        // either side fits: "float"->"any" fits, "float"->"int" does not.
        if (!hook.is_none()) {
            // From the editor's Validation tab, inside its scopes: fenced there.
            fence::call_in_frame([&] { fits = common::truth(hook(src.port, dst.port)); });
        } else {
            std::string a = py::str(src.port.attr("dtype")), b = py::str(dst.port.attr("dtype"));
            fits = a == "any" || b == "any" || a == b;
        }
        // A mismatch is reported against the destination node.
        if (!fits)
            issues.append(issue("dtype_mismatch",
                                py::str("DType mismatch: ") + to_str(src.port.attr("dtype")) + py::str(" -> ") +
                                    to_str(dst.port.attr("dtype")),
                                dst.node, lk));
    }
    return issues;
}

}  // namespace quiltra::node_editor

QUILTRA_MODULE_INIT(node_editor_validate, m) {
    using namespace quiltra::node_editor;
    using quiltra::common::Field;
    export_typing_names(m);
    py::object none = py::none();
    // Builds the GraphIssue record with node_id and link_id defaulting to None; release() hands
    // its reference to g_issue.
    g_issue = make_value_record(m, "GraphIssue",
                                {Field("code", "str"), Field("message", "str"),
                                 Field("node_id", "Optional[int]").def(none), Field("link_id", "Optional[int]").def(none)},
                                py::dict(), py::tuple(),
                                "One fault validate_graph found: a code (\"unknown_node_type\", \"missing_input\",\n"
                                "\"dangling_link\" or \"dtype_mismatch\"), a message, and the node and link it concerns (None when none).")
                  .release();
    // reg and st are both required and may be passed by position or keyword; parse_args returns
    // them in that order.
    m.def("validate_graph", [](py::args a, py::kwargs k) {
        auto v = parse_args("validate_graph", a, k, {{"reg", {}}, {"st", {}}}, {});
        return validate_graph(v[0], v[1]);
    }, "validate_graph(reg: quiltra.node_editor.schema.NodeRegistry, st: quiltra.node_editor.state.GraphState) -> list[GraphIssue]\n\nEvery problem of the graph against the registry (no exception).");
}
