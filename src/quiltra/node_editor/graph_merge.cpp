// The three-way graph merge (held by quiltra.node_editor.graph_diff) and the merge command
// line, quiltra.node_editor.graph_merge.
//
// [SECTION] Merge records and node entries
// [SECTION] merge_graph_dict
// [SECTION] Command line
// [SECTION] Module init
//
// The decisions themselves (which version wins, which links stay, numbering) are plain C++ in
// graph_merge_core; this file turns graph dictionaries into their inputs and builds the merged
// dictionary, sharing parameter values with the inputs.
#include "quiltra/node_editor/graph_merge.hpp"

#include <algorithm>
#include <unordered_map>
#include <stdexcept>

#include "common/hot.hpp"
#include "common/errors.hpp"
#include "common/fileio.hpp"
#include "common/json.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"
#include "quiltra/node_editor/graph_io.hpp"
#include "quiltra/node_editor/graph_merge_core.hpp"
#include "quiltra/node_editor/graph_view.hpp"
#include "quiltra/node_editor/schema.hpp"

namespace quiltra::node_editor {

using common::Field;
using view::LinkInfo;
using view::NodeInfo;
using view::NodeTable;
using merge::Decision;
using merge::Pick;
using merge::Prefer;
using merge::Side;

// ---------------------------------------------------------------------------------------
// [SECTION] Merge records and node entries
// ---------------------------------------------------------------------------------------

namespace {

const common::Name kId("id"), kType("type"), kLabel("label"), kPos("pos"), kInAttr("in_attr"), kOutAttr("out_attr"),
    kParams("params"), kStartAttr("start_attr"), kEndAttr("end_attr"), kNodes("nodes"), kLinks("links"),
    kCounters("counters");

void set(py::handle d, const common::Name& k, py::handle v) {
    if (PyDict_SetItem(d.ptr(), k.get(), v.ptr()) < 0) throw py::error_already_set();
}

py::object conflict(const char* kind, py::handle key, py::handle ours, py::handle theirs) {
    PyObject* r = PyObject_CallFunctionObjArgs(view::types().MergeConflict.ptr(), py::str(kind).ptr(), key.ptr(),
                                               ours.ptr(), theirs.ptr(), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A new dict of the parameters, names as text in ascending order, the values themselves. A
// dict already in that form (what graph files and the editor hold) is copied as it is.
py::dict sorted_params(py::handle params) {
    if (PyDict_CheckExact(params.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        std::string_view prev;
        bool plain = true, first = true;
        while (plain && PyDict_Next(params.ptr(), &pos, &k, &v)) {
            Py_ssize_t n = 0;
            const char* s = PyUnicode_CheckExact(k) ? PyUnicode_AsUTF8AndSize(k, &n) : nullptr;
            if (!s) {
                PyErr_Clear();
                plain = false;
                break;
            }
            const std::string_view cur(s, (size_t)n);
            if (!first && !(prev < cur)) plain = false;
            prev = cur;
            first = false;
        }
        if (plain) {
            PyObject* copy = PyDict_Copy(params.ptr());
            if (!copy) throw py::error_already_set();
            return py::reinterpret_steal<py::dict>(copy);
        }
    }
    std::vector<std::pair<std::string, std::pair<py::object, py::object>>> rows;
    py::list items = py::reinterpret_steal<py::list>(PyMapping_Items(params.ptr()));
    if (!items) throw py::error_already_set();
    for (py::handle kv : items) {
        py::object name = to_str(PyTuple_GET_ITEM(kv.ptr(), 0));
        rows.push_back({view::utf8_key(name),
                        {name, py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kv.ptr(), 1))}});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    py::dict ps;
    for (auto& r : rows) ps[r.second.first] = r.second.second;
    return ps;
}

py::dict port_map(const std::vector<py::object>& names, const std::vector<std::int64_t>& ids) {
    py::dict out;
    for (size_t i = 0; i < names.size(); ++i) {
        py::object id = py::reinterpret_steal<py::object>(PyLong_FromLongLong(ids[i]));
        if (!id || PyDict_SetItem(out.ptr(), names[i].ptr(), id.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

// The node entry of the graph dictionary: exactly the node fields, ports mapped to the ids
// given, parameter names as text in ascending order with the values themselves.
py::dict node_entry(py::handle id, py::handle type, py::handle label, double x, double y, py::handle params,
                    const std::vector<py::object>& in_names, const std::vector<std::int64_t>& in_ids,
                    const std::vector<py::object>& out_names, const std::vector<std::int64_t>& out_ids) {
    py::dict e = py::reinterpret_steal<py::dict>(_PyDict_NewPresized(7));  // no resize on the way
    if (!e) throw py::error_already_set();
    set(e, kId, common::to_int(id));
    set(e, kType, to_str(type));
    set(e, kLabel, to_str(label));
    py::list p(2);
    PyList_SET_ITEM(p.ptr(), 0, PyFloat_FromDouble(x));
    PyList_SET_ITEM(p.ptr(), 1, PyFloat_FromDouble(y));
    if (!PyList_GET_ITEM(p.ptr(), 0) || !PyList_GET_ITEM(p.ptr(), 1)) throw py::error_already_set();
    set(e, kPos, p);
    set(e, kInAttr, port_map(in_names, in_ids));
    set(e, kOutAttr, port_map(out_names, out_ids));
    set(e, kParams, sorted_params(params));
    return e;
}

std::vector<py::object> names_of(py::handle tuple) {
    std::vector<py::object> out;
    for (py::handle n : tuple) out.push_back(py::reinterpret_borrow<py::object>(n));
    return out;
}

void add_missing(py::dict& target, py::handle extras) {
    for (auto kv : py::reinterpret_borrow<py::dict>(extras))
        if (!target.contains(kv.first)) target[kv.first] = kv.second;
}

// _rebuild_attr_ids over a dictionary node id -> NodeDoc.
py::tuple rebuild_attr_ids(py::handle nodes) {
    common::require_exact(nodes, &PyDict_Type, "nodes");
    py::list ids = py::reinterpret_steal<py::list>(PyDict_Keys(nodes.ptr()));
    if (PyList_Sort(ids.ptr()) < 0) throw py::error_already_set();
    view::PortNames names;
    std::vector<merge::NodePorts> ports;
    std::vector<py::object> docs;
    std::vector<std::vector<py::object>> in_names, out_names;
    for (size_t r = 0; r < ids.size(); ++r) {
        py::object doc = py::reinterpret_borrow<py::dict>(nodes)[ids[r]];
        merge::NodePorts np;
        np.node = r;
        in_names.push_back(names_of(doc.attr("in_ports")));
        out_names.push_back(names_of(doc.attr("out_ports")));
        for (auto& n : in_names.back()) np.in.push_back(names.add(n = to_str(n)));
        for (auto& n : out_names.back()) np.out.push_back(names.add(n = to_str(n)));
        ports.push_back(std::move(np));
        docs.push_back(doc);
    }
    merge::AttrNumbering num = merge::number_ports(ports);
    py::dict node_dicts, lookup;
    for (size_t r = 0; r < ids.size(); ++r) {
        const py::object& d = docs[r];
        py::object pos = d.attr("pos");
        const double x = PyFloat_AS_DOUBLE(common::to_float(common::get_item(pos, 0)).ptr());
        const double y = PyFloat_AS_DOUBLE(common::to_float(common::get_item(pos, 1)).ptr());
        node_dicts[ids[r]] = node_entry(d.attr("node_id"), d.attr("type"), d.attr("label"), x, y, d.attr("params"),
                                        in_names[r], num.in_ids[r], out_names[r], num.out_ids[r]);
        for (size_t i = 0; i < in_names[r].size(); ++i)
            lookup[py::make_tuple(py::object(ids[r]), "in", in_names[r][i])] = py::int_(num.in_ids[r][i]);
        for (size_t i = 0; i < out_names[r].size(); ++i)
            lookup[py::make_tuple(py::object(ids[r]), "out", out_names[r][i])] = py::int_(num.out_ids[r][i]);
    }
    return py::make_tuple(node_dicts, lookup, py::int_(num.next_attr_id));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// [SECTION] merge_graph_dict
// ---------------------------------------------------------------------------------------

namespace {

const char* const kGraphFields[] = {"nodes", "links", "counters"};

bool is_graph_field(py::handle k) {
    if (!PyUnicode_Check(k.ptr())) return false;
    for (const char* f : kGraphFields)
        if (PyUnicode_CompareWithASCIIString(k.ptr(), f) == 0) return true;
    return false;
}

Prefer parse_prefer(py::handle prefer) {
    common::require_exact(prefer, &PyUnicode_Type, "prefer");
    if (PyUnicode_CompareWithASCIIString(prefer.ptr(), "ours") == 0) return Prefer::Ours;
    if (PyUnicode_CompareWithASCIIString(prefer.ptr(), "theirs") == 0) return Prefer::Theirs;
    throw py::value_error("prefer must be 'ours' or 'theirs'");
}

// One merged node: its id in the result, the version it takes, and the keys beyond the node
// fields it carries (null: the version's own).
struct Chosen {
    std::size_t rank;
    py::object id;
    const NodeInfo* info;
    py::object extras = py::object();
};

// The keys beyond the node fields of a node both sides kept, merged key by key: one side's
// change or removal of a key stands, and where both changed one key differently the preferred
// side's value is taken. Null when no version has such keys.
py::object merge_node_extras(const NodeInfo* b, const NodeInfo& o, const NodeInfo& t, Prefer prefer) {
    if (!(b && b->extras) && !o.extras && !t.extras) return py::object();
    py::dict xb = b ? py::reinterpret_borrow<py::dict>(view::node_extras(*b)) : py::dict();
    py::dict xo = view::node_extras(o), xt = view::node_extras(t);
    py::dict keys, out;
    for (py::handle x : {py::handle(xo), py::handle(xt), py::handle(xb)})
        for (auto kv : py::reinterpret_borrow<py::dict>(x)) keys[kv.first] = py::none();
    for (auto kv : keys) {
        py::handle k = kv.first;
        auto value = [&](Side s) -> py::object { return (s == Side::Base ? xb : s == Side::Ours ? xo : xt)[k]; };
        const Decision d = merge::decide(xb.contains(k), xo.contains(k), xt.contains(k), prefer,
                                         [&](Side x, Side y) { return view::values_equal(value(x), value(y)); });
        if (d.pick == Pick::Ours) out[k] = value(Side::Ours);
        if (d.pick == Pick::Theirs) out[k] = value(Side::Theirs);
    }
    return std::move(out);
}

// One input's links by key (first occurrence wins): the position, in that input's link list,
// of the link each key came from.
struct SideLinkTable {
    merge::SideLinks pos;
    const std::vector<LinkInfo>* links = nullptr;
    const LinkInfo* find(const LinkKey& k) const {
        const std::size_t* at = pos.find(k);
        return at ? &(*links)[*at] : nullptr;
    }
};

SideLinkTable side_links(const std::vector<LinkInfo>& links, const NodeTable& t, const view::PortNames& names,
                         const std::unordered_map<std::uint32_t, std::uint32_t>& moved) {
    SideLinkTable s;
    s.links = &links;
    s.pos.reserve(links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
        LinkKey k = view::key_of(links[i], t, names);
        if (!moved.empty()) {
            if (auto m = moved.find(k.from_node); m != moved.end()) k.from_node = m->second;
            if (auto m = moved.find(k.to_node); m != moved.end()) k.to_node = m->second;
        }
        s.pos.emplace(k, i);
    }
    return s;
}

// Position of each node rank in a table, or npos.
std::vector<std::uint32_t> by_rank(const NodeTable& t, std::size_t n) {
    std::vector<std::uint32_t> out(n, UINT32_MAX);
    for (std::size_t i = 0; i < t.nodes.size(); ++i) out[t.nodes[i].rank] = (std::uint32_t)i;
    return out;
}

}  // namespace

py::object merge_graph_dict(py::handle base, py::handle ours, py::handle theirs, py::handle prefer_arg) {
    const Prefer prefer = parse_prefer(prefer_arg);
    common::GcPause pause;  // tables of many small containers; nothing here makes cycles
    py::dict gb = view::as_graph_dict(base);
    py::dict go = view::as_graph_dict(ours);
    py::dict gt = view::as_graph_dict(theirs);
    view::PortNames names;
    NodeTable nb = view::extract_nodes(gb, names), no = view::extract_nodes(go, names),
              nt = view::extract_nodes(gt, names);
    names.rank();
    std::vector<LinkInfo> lb = view::extract_links(gb, nb), lo = view::extract_links(go, no),
                          lt = view::extract_links(gt, nt);
    view::Ranks ranks = view::rank_ids({&nb, &no, &nt});
    py::list conflicts(0);

    // Nodes. Two different nodes added under one id (both branches took the next id of the
    // same base) are both kept: the other side's one moves to a fresh id above every id in use.
    const std::size_t n = ranks.size();
    const std::vector<std::uint32_t> at_b = by_rank(nb, n), at_o = by_rank(no, n), at_t = by_rank(nt, n);
    std::vector<bool> survives(n);
    std::vector<Chosen> chosen, fresh;
    chosen.reserve(n);
    std::unordered_map<std::uint32_t, std::uint32_t> moved;  // rank in the non-preferred side -> fresh rank
    py::object next_fresh = n ? py::object(py::reinterpret_borrow<py::object>(ranks.id(n - 1)) + py::int_(1))
                              : py::object(py::int_(1));
    for (std::size_t r = 0; r < n; ++r) {
        py::object id = py::reinterpret_borrow<py::object>(ranks.id(r));
        const NodeInfo* b = at_b[r] == UINT32_MAX ? nullptr : &nb.nodes[at_b[r]];
        const NodeInfo* o = at_o[r] == UINT32_MAX ? nullptr : &no.nodes[at_o[r]];
        const NodeInfo* t = at_t[r] == UINT32_MAX ? nullptr : &nt.nodes[at_t[r]];
        auto version = [&](Side s) { return s == Side::Base ? b : s == Side::Ours ? o : t; };
        // Nodes are told apart by their node fields only; keys beyond them are merged on their own.
        auto same = [&](Side x, Side y) { return view::docs_equal(*version(x), *version(y)); };
        const Decision d = merge::decide(b, o, t, prefer, same, true);
        auto extras = [&]() { return o && t && !d.conflict ? merge_node_extras(b, *o, *t, prefer) : py::object(); };
        survives[r] = d.pick != Pick::None;
        if (d.conflict)
            conflicts.append(conflict("node", py::str(id), o ? view::node_doc(*o) : py::none(),
                                      t ? view::node_doc(*t) : py::none()));
        switch (d.pick) {
            case Pick::None: break;
            case Pick::Ours: chosen.push_back({r, id, o, extras()}); break;
            case Pick::Theirs: chosen.push_back({r, id, t, extras()}); break;
            case Pick::Both: {
                const bool keep_ours = prefer == Prefer::Ours;
                chosen.push_back({r, id, keep_ours ? o : t});
                const std::size_t fr = n + fresh.size();
                fresh.push_back({fr, next_fresh, keep_ours ? t : o});
                next_fresh = next_fresh + py::int_(1);
                moved[(std::uint32_t)r] = (std::uint32_t)fr;
                survives.push_back(true);
                break;
            }
        }
    }
    chosen.insert(chosen.end(), fresh.begin(), fresh.end());
    auto id_of_rank = [&](std::size_t r) -> py::object {
        return r < n ? py::reinterpret_borrow<py::object>(ranks.id(r)) : fresh[r - n].id;
    };

    // Links.
    static const std::unordered_map<std::uint32_t, std::uint32_t> none_moved;
    SideLinkTable sb = side_links(lb, nb, names, none_moved);
    SideLinkTable so = side_links(lo, no, names, prefer == Prefer::Theirs ? moved : none_moved);
    SideLinkTable st = side_links(lt, nt, names, prefer == Prefer::Ours ? moved : none_moved);
    const merge::LinkMerge lm = merge::merge_links(sb.pos, so.pos, st.pos, prefer, survives);
    const SideLinkTable& first = prefer == Prefer::Ours ? so : st;
    const SideLinkTable& second = prefer == Prefer::Ours ? st : so;
    auto ref_of = [&](const LinkKey& k) -> py::object {
        const LinkInfo* l = first.find(k);
        if (!l) l = second.find(k);
        if (!l) l = sb.find(k);
        if (!l) throw std::logic_error("merged link without a source");
        PyObject* r = PyObject_CallFunctionObjArgs(view::types().LinkRef.ptr(), id_of_rank(k.from_node).ptr(),
                                                   names.text(l->from_port).ptr(), id_of_rank(k.to_node).ptr(),
                                                   names.text(l->to_port).ptr(), nullptr);
        if (!r) throw py::error_already_set();
        return py::str(py::reinterpret_steal<py::object>(r));
    };
    // A base link one side removed and the other kept is a conflict whichever way it went, also
    // when it went with a node that is gone.
    py::str removed("removed"), kept("kept");
    for (const LinkKey& k : lm.removed_by_ours) conflicts.append(conflict("link", ref_of(k), removed, kept));
    for (const LinkKey& k : lm.removed_by_theirs) conflicts.append(conflict("link", ref_of(k), kept, removed));

    // Ports, then links, numbered densely.
    std::vector<merge::NodePorts> ports;
    ports.reserve(chosen.size());
    for (const Chosen& c : chosen) {
        merge::NodePorts p{c.rank, {}, {}};
        p.in.reserve(c.info->in_ports.size());
        p.out.reserve(c.info->out_ports.size());
        for (std::uint32_t id : c.info->in_ports) p.in.push_back(names.rank_of(id));
        for (std::uint32_t id : c.info->out_ports) p.out.push_back(names.rank_of(id));
        ports.push_back(std::move(p));
    }
    const merge::AttrNumbering an = merge::number_ports(ports);
    py::list node_list(0);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const NodeInfo& info = *chosen[i].info;
        py::dict e = node_entry(chosen[i].id, info.type, info.label, info.x, info.y, info.params, info.in_names,
                                an.in_ids[i], info.out_names, an.out_ids[i]);
        if (chosen[i].extras)
            add_missing(e, chosen[i].extras);
        else if (info.extras)
            add_missing(e, view::node_extras(info));
        node_list.append(e);
    }
    const merge::LinkNumbering ln = merge::number_links(lm.links, an.lookup);
    for (std::size_t i : ln.missing_port) {
        py::str mp("missing-port");
        conflicts.append(conflict("link", ref_of(lm.links[i]), mp, mp));
    }
    py::list link_list(0);
    for (const merge::NumberedLink& nl : ln.links) {
        const LinkKey& k = lm.links[nl.index];
        py::dict e;
        set(e, kId, py::int_(nl.id));
        set(e, kStartAttr, py::int_(nl.start_attr));
        set(e, kEndAttr, py::int_(nl.end_attr));
        const LinkInfo* lbi = sb.find(k);
        const LinkInfo* loi = so.find(k);
        const LinkInfo* lti = st.find(k);
        if (loi && lti) {
            // Other writers' keys ride along (the preferred side's on a clash) without a
            // conflict: a link is told apart by its ends only.
            if ((lbi && lbi->extras) || loi->extras || lti->extras) {
                py::object xb = lbi ? view::link_extras(*lbi) : py::object();
                py::object xo = view::link_extras(*loi), xt = view::link_extras(*lti);
                auto ext = [&](Side s) { return s == Side::Base ? xb : s == Side::Ours ? xo : xt; };
                const Decision d = merge::decide(lbi != nullptr, true, true, prefer, [&](Side x, Side y) {
                    return view::values_equal(ext(x), ext(y));
                });
                add_missing(e, d.pick == Pick::Theirs ? xt : xo);
            }
        } else if (const LinkInfo* only = loi ? loi : lti ? lti : lbi) {
            if (only->extras) add_missing(e, view::link_extras(*only));
        }
        link_list.append(e);
    }

    py::dict counters;
    counters["next_node_id"] = chosen.empty() ? py::object(py::int_(1)) : py::object(chosen.back().id + py::int_(1));
    counters["next_attr_id"] = py::int_(an.next_attr_id);
    counters["next_link_id"] = py::int_(ln.next_link_id);
    py::dict graph;
    set(graph, kNodes, node_list);
    set(graph, kLinks, link_list);
    set(graph, kCounters, counters);

    // Top-level keys of other writers, merged like nodes, without a conflict. A bare input's
    // version members are no such keys: carried into the graph, they would make it read as a
    // file wrapper.
    py::dict keys;
    for (py::handle g : {py::handle(go), py::handle(gt), py::handle(gb)})
        for (auto kv : py::reinterpret_borrow<py::dict>(g))
            if (!is_graph_field(kv.first) && !view::is_version_key(kv.first)) keys[kv.first] = py::none();
    for (auto kv : keys) {
        py::handle k = kv.first;
        auto value = [&](Side s) -> py::object { return (s == Side::Base ? gb : s == Side::Ours ? go : gt)[k]; };
        const Decision d = merge::decide(gb.contains(k), go.contains(k), gt.contains(k), prefer, [&](Side x, Side y) {
            return view::values_equal(value(x), value(y));
        });
        if (d.pick == Pick::Ours) graph[k] = value(Side::Ours);
        if (d.pick == Pick::Theirs) graph[k] = value(Side::Theirs);
    }

    PyObject* result = PyObject_CallFunctionObjArgs(view::types().MergeResult.ptr(), graph.ptr(),
                                                    py::tuple(conflicts).ptr(), nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

void register_merge_api(py::module_& m) {
    view::Types& t = view::types();
    t.MergeConflict = common::make_record(m, "MergeConflict",
                                          {Field("kind", "str"), Field("key", "str"), Field("ours", "Any"),
                                           Field("theirs", "Any")},
                                          py::dict(), true, true,
                                          "A merge conflict: kind \"node\" (key: the node id; ours, theirs: each side's NodeDoc, None where\n"
                                          "deleted) or \"link\" (key: the LinkRef text; ours, theirs: \"removed\"/\"kept\", \"kept\"/\"removed\"\n"
                                          "or \"missing-port\" twice); the merged graph took the preferred side.")
                          .release();
    t.MergeResult = common::make_record(m, "MergeResult",
                                        {Field("graph", "Dict[str, Any]"), Field("conflicts", "Tuple[MergeConflict, ...]")},
                                        py::dict(), true, true,
                                        "A three-way merge: the merged graph dictionary and the conflicts met on the way.")
                        .release();
    m.def("merge_graph_dict", [](py::args a, py::kwargs k) {
        auto v = parse_args("merge_graph_dict", a, k, {{"base", {}}, {"ours", {}}, {"theirs", {}}},
                            {{"prefer", py::str("ours")}});
        return merge_graph_dict(v[0], v[1], v[2], v[3]);
    }, "merge_graph_dict(base: dict[str, typing.Any], ours: dict[str, typing.Any], theirs: dict[str, typing.Any], *, prefer: str = 'ours') -> MergeResult\n\nThree-way merge of graph documents.");
    m.def("_rebuild_attr_ids", [](py::args a, py::kwargs k) {
        return rebuild_attr_ids(parse_args("_rebuild_attr_ids", a, k, {{"nodes", {}}}, {})[0]);
    });
}

// ---------------------------------------------------------------------------------------
// [SECTION] Command line
// ---------------------------------------------------------------------------------------
//
// Everything goes to standard output: the usage line, the conflict lines, then the merged graph
// when no output path is given. A completed merge returns 0, conflicts or not (they were
// settled towards ours); a usage error returns 2. Errors reading, merging or writing are not
// caught.

namespace {

constexpr const char* kMergeUsage =
    "Usage: python -m quiltra.node_editor.graph_merge <base.json> <ours.json> <theirs.json> [out.json]";
constexpr std::size_t kMaxConflictLines = 20;

// Writes the graph as UTF-8 bytes when the stream has a buffer, whatever the console's
// encoding.
void write_stdout(py::handle text, py::handle utf8) {
    py::object out = py::module_::import("sys").attr("stdout");
    out.attr("flush")();
    if (py::hasattr(out, "buffer")) {
        py::object buffer = out.attr("buffer");
        buffer.attr("write")(py::reinterpret_borrow<py::object>(utf8) + py::bytes("\n"));
        buffer.attr("flush")();
    } else {
        out.attr("write")(py::reinterpret_borrow<py::object>(text) + py::str("\n"));
    }
}

int merge_main(py::handle argv) {
    // Three graphs and their merge make many containers and no cycles: the collector would
    // only walk them again and again.
    common::GcPause pause;
    py::list args = view::command_args(argv);
    const std::size_t n = args.size();
    if (n != 3 && n != 4) {
        view::print_out(py::str(kMergeUsage));
        return 2;
    }
    py::dict inputs[3];
    for (std::size_t i = 0; i < 3; ++i) inputs[i] = view::load_for_tools(args[i]);
    py::object result = merge_graph_dict(inputs[0], inputs[1], inputs[2], py::str("ours"));
    py::tuple conflicts = result.attr("conflicts");
    if (conflicts.size()) {
        view::print_out(py::str("Conflicts: {}").format(conflicts.size()));
        for (std::size_t i = 0; i < conflicts.size() && i < kMaxConflictLines; ++i)
            view::print_out(py::str("- {} {}").format(conflicts[i].attr("kind"), conflicts[i].attr("key")));
        if (conflicts.size() > kMaxConflictLines) view::print_out(py::str("..."));
    }
    // No version keys: the output reads back as version 0 of both formats.
    py::dict out;
    out["graph"] = result.attr("graph");
    // Encoded in full first: nothing is written when the text cannot be.
    py::str text = dumps_json(out, py::int_(2), true);
    if (n == 4) {
        common::write_file_atomic(expand_path(args[3]), encode_file_text(text));
    } else {
        std::string utf8;
        common::json_text_utf8(text, utf8);
        write_stdout(common::json_text_encodable(text), py::bytes(utf8.data(), utf8.size()));
    }
    return 0;
}

}  // namespace

}  // namespace quiltra::node_editor

// ---------------------------------------------------------------------------------------
// [SECTION] Module init
// ---------------------------------------------------------------------------------------

QUILTRA_MODULE_INIT(node_editor_graph_merge, m) {
    using namespace quiltra::node_editor;
    namespace py = pybind11;

    py::module_ diff_mod = py::module_::import("quiltra.node_editor.graph_diff");
    py::module_ io = py::module_::import("quiltra.node_editor.graph_io");
    m.attr("merge_graph_dict") = diff_mod.attr("merge_graph_dict");
    m.attr("dumps_json") = io.attr("dumps_json");
    m.attr("load_graph_from_file") = io.attr("load_graph_from_file");
    m.def("_load_any", [](py::args a, py::kwargs k) {
        return view::load_for_tools(parse_args("_load_any", a, k, {{"path", {}}}, {})[0]);
    });
    m.def("main", [](py::args a, py::kwargs k) {
        return merge_main(parse_args("main", a, k, {{"argv", py::none()}}, {})[0]);
    }, "main(argv: list[str] | None = None) -> int\n\nCommand line: merge three graph files, settling conflicts towards ours.\n\n"
       "Everything is printed on standard output. Returns 0 after a merge, conflicts or not, and 2\n"
       "after a usage error (argv other than three or four paths); errors loading, merging or writing\n"
       "are raised.");

    m.doc() =
        "Three-way merge of graph files:\n\n"
        "    python -m quiltra.node_editor.graph_merge <base.json> <ours.json> <theirs.json> [out.json]\n\n"
        "merges with merge_graph_dict, settling conflicts towards ours. When there are conflicts it\n"
        "prints on standard output \"Conflicts: N\" and a \"- kind key\" line for each of the first 20\n"
        "(then \"...\"); a merge without conflicts prints none of these. Then, without out.json, it prints\n"
        "the merged graph as JSON; with out.json the JSON goes to that file instead.\n"
        "The JSON holds only \"graph\" and reads back as a graph file of version 0. The status is 0\n"
        "after a merge, also with conflicts, and 2 after a usage error (the usage line on standard\n"
        "output). A file that cannot be read or written ends it with the interpreter's traceback on\n"
        "standard error and status 1.";
}
