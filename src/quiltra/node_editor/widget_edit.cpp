// NodeGraphEditor: editing on the canvas. Link rules, node spawning, link drops with the
// add-node popup, the clipboard payload, delete and duplicate, the position commands, the
// keyboard shortcuts, the link and background context menus and the node commands.
//
// Every edit ends in one undo commit. Edits made of several steps (paste, reroute insertion,
// duplicate, the popup's node plus link) run in a transaction: when a step fails, the graph
// goes back to what it was and nothing half-done is left for the next commit to pick up.
//
// Index
//  [SECTION] Helpers and the edit transaction
//  [SECTION] Link rules
//  [SECTION] Node spawning
//  [SECTION] Link drop and the add-node popup
//  [SECTION] Clipboard payload, copy and paste
//  [SECTION] Delete and duplicate
//  [SECTION] Position commands and arrange
//  [SECTION] Keyboard shortcuts
//  [SECTION] Link context menu and reroute insertion
//  [SECTION] Background context menu
//  [SECTION] Node disconnect and parameter reset
//  [SECTION] Methods
#include "quiltra/node_editor/widget_edit.hpp"

#include <imgui_internal.h>
#include <imnodes_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/hot.hpp"
#include "common/json.hpp"
#include "quiltra/fenced_call.hpp"
#include "quiltra/node_editor/canvas_cull.hpp"
#include "quiltra/node_editor/canvas_ids.hpp"
#include "quiltra/node_editor/schema.hpp"
#include "quiltra/node_editor/widget.hpp"
#include "quiltra/node_editor/widget_edit_core.hpp"
#include "quiltra/node_editor/widget_support.hpp"
#include "quiltra/widgets/base.hpp"

namespace quiltra::node_editor::editor {

namespace core = quiltra::node_editor::edit;
using H = py::handle;

//-----------------------------------------------------------------------------
// [SECTION] Helpers and the edit transaction
//-----------------------------------------------------------------------------

namespace {

// Shorthand for the shared table of attribute names that the ga and sa calls in this file read and
// write fields by.
const Names& N() { return names(); }

// Looks up a C-string key and hands back a null object, not None, when the key is absent, so
// callers test the result with `if (v)`; a stored None comes back as a real object.
py::object dict_get(H d, const char* k) {
    PyObject* v = PyDict_GetItemString(d.ptr(), k);
    return v ? py::reinterpret_borrow<py::object>(v) : py::object();
}

// PyDict_Contains answers -1 when the key cannot be hashed; that becomes a raised Python error,
// not a plain false.
bool contains(H d, H k) {
    int r = PyDict_Contains(d.ptr(), k.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Tells a missing key (a null object, no error set) apart from a failed lookup such as an
// unhashable key, which is raised. Callers test the result before use.
py::object item(H d, H k) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), k.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Deleting a key that is not there is a no-op, so a link removed twice in one edit does no harm;
// any other failure, such as an unhashable key, is raised.
void del(H d, H k) {
    if (PyDict_DelItem(d.ptr(), k.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
}

// Builds the bound Link type by keyword; the caller stores the result under the same id it passes
// here.
py::object make_link(long long id, long long a, long long b) {
    return bound().Link(py::arg("id") = py::int_(id), py::arg("start_attr") = py::int_(a),
                        py::arg("end_attr") = py::int_(b));
}

// The ids of the graph's links, read once per edit: each link the edit makes takes the first id
// from next_link_id on that no link has (a stored, merged or hand-made graph may carry a counter
// at or below its ids, and a link stored under an id in use would replace that link), and the
// counter moves past it. Ids past 64 bits are left out: no id the canvas draws is one of them.
class LinkIds {
public:
    // Both the map key and the link's own id attribute count as used, since a hand-made map can
    // store a link under a key other than its id. A link with no id attribute adds only its key,
    // and a links value that is no dict leaves the set empty. The reserve allows two ids per link.
    explicit LinkIds(H st) {
        py::object links = ga(st, N().links);
        if (!PyDict_Check(links.ptr())) return;
        used_.reserve(static_cast<size_t>(PyDict_GET_SIZE(links.ptr())) * 2);
        PyObject *k, *l;
        Py_ssize_t pos = 0;
        while (PyDict_Next(links.ptr(), &pos, &k, &l)) {
            see(k);
            PyObject* id = PyObject_GetAttr(l, N().id.ptr());
            if (!id) {
                PyErr_Clear();
                continue;
            }
            see(id);
            Py_DECREF(id);
        }
    }
    // Example: counter 5 and used {5, 6, 8}: 5 and 6 are skipped, 7 is returned and the counter
    // becomes 8; a second take on the same object reads 8, finds it used and returns 9. The
    // counter is checked as read and again at the id found, both before it is written, so a
    // refusal leaves it unchanged.
    long long take(H st) {
        py::object v = ga(st, N().next_link_id);
        check_canvas_counter(N().next_link_id, v);
        long long id = int_of(v);
        while (used_.count(id)) ++id;
        check_canvas_counter(N().next_link_id, py::int_(id));
        // The id joins the used set, so two takes on one LinkIds (a reroute's two links, a paste's
        // many) give distinct ids.
        used_.insert(id);
        sa(st, N().next_link_id, py::int_(id + 1));
        return id;
    }

private:
    // Keys or ids that are not ints are ignored; an int past 64 bits sets overflow and is left
    // out, while -1 with an error set is a real failure and raised.
    void see(PyObject* v) {
        if (!PyLong_Check(v)) return;
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) used_.insert(x);
    }
    // Every link id and key seen in the graph, plus each id this object has handed out.
    std::unordered_set<long long> used_;
};

}  // namespace

// Puts the PastCanvas message on the status line after a prefix, as "Link rejected: <message>."
void say_past_canvas(H self, H ctx, const char* what, const PastCanvas& e) {
    set_status(self, ctx, std::string(what) + ": " + e.what() + ".");
}

namespace {

// Replaces `links` by a new map without the links that enter `in_attr`.
void drop_links_into(H st, long long in_attr) {
    // A new dict is built rather than deleting while PyDict_Next walks the map; the links kept
    // stay in their iteration order.
    py::object links = ga(st, N().links);
    py::dict kept;
    PyObject *k, *l;
    Py_ssize_t pos = 0;
    while (PyDict_Next(links.ptr(), &pos, &k, &l))
        if (int_of(ga(l, N().end_attr)) != in_attr) kept[k] = l;
    sa(st, N().links, kept);
}

// A missing port schema (None) counts as a single input: a new link into it replaces what it held.
bool is_multiple(H port) { return !port.is_none() && common::truth(ga(port, cnames().multiple)); }

// The per-editor state key of the Op family for `name`; paste_count, duplicate, delete, link_ctx
// and last_run are all read or written through it.
py::object op_key(H self, H ctx, const char* name) { return family_key(self, ctx, Family::Op, name); }

// The graph as it was: counters and the link map. Nodes created since are removed again.
class EditTxn {
public:
    // Must be built before the first change it guards. The counters are stored objects read at
    // construction; the link map is a shallow copy, so links added, dropped or replaced later are
    // undone by putting this copy back.
    EditTxn(H self, H st) : self_(self), st_(st) {
        const Names& n = N();
        next_node_ = ga(st, n.next_node_id);
        next_attr_ = ga(st, n.next_attr_id);
        next_link_ = ga(st, n.next_link_id);
        links_ = py::reinterpret_steal<py::object>(PyDict_Copy(ga(st, n.links).ptr()));
        if (!links_) throw py::error_already_set();
    }
    // Records the node's id for removal on rollback; nodes are removed newest first.
    void created(H node) { nodes_.push_back(ga(node, N().id)); }
    // Called from inside catch blocks. PyErr_Fetch lifts the pending Python error out first so the
    // clean-up calls cannot clear or replace it, and PyErr_Restore puts it back for the rethrow.
    // After the nodes go, the link map and all three counters return to their captured values, so
    // ids taken during the failed edit are handed out again.
    void rollback() {
        // Keep the error that made us roll back: clean-up failures are dropped.
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        try {
            for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) remove_node(self_, st_, *it);
            const Names& n = N();
            sa(st_, n.links, links_);
            sa(st_, n.next_node_id, next_node_);
            sa(st_, n.next_attr_id, next_attr_);
            sa(st_, n.next_link_id, next_link_);
        } catch (...) {
        }
        PyErr_Restore(t, v, tb);
    }

private:
    H self_, st_;
    // The counter values and link map captured at construction, restored by rollback.
    py::object next_node_, next_attr_, next_link_, links_;
    // Ids of the nodes this edit created, in creation order.
    std::vector<py::object> nodes_;
};

// One line of text for the status bar from the exception's value.
std::string error_text(py::error_already_set& e) { return failure_line(e.value()); }

// The registry's items are copied into a list before they are walked.
py::list item_list(H reg) {
    return common::new_list(reg.attr("items")());
}

std::string lower(H s) { return std::string(sv(s.attr("lower")())); }

// Filter text as compared: surrounding spaces dropped and lowercased, so " Add " finds "add".
std::string trimmed_lower(H s) { return std::string(sv(s.attr("strip")().attr("lower")())); }

// A filter field over the text stored under `key`; the buffer always holds the whole text.
std::string filter_field(H state, H key, const char* label, float width) {
    py::object cur = sget(state, key, py::str(""));
    if (!PyUnicode_Check(cur.ptr())) cur = py::str("");
    std::string_view v = sv(cur);
    static std::vector<char> buf;
    const size_t cap = std::max<size_t>(128, v.size() + 1);
    if (buf.size() < cap) buf.resize(cap);
    std::memcpy(buf.data(), v.data(), v.size());
    buf[v.size()] = '\0';
    if (width > 0) ImGui::SetNextItemWidth(width);
    ImGui::InputText(label, buf.data(), cap);
    py::str typed = make_str(std::string_view(buf.data(), std::strlen(buf.data())));
    sset(state, key, typed);
    return trimmed_lower(typed);
}

// Node types grouped by category; within a group and across categories, plain code-point
// order of the texts (UTF-8 bytes sort the same way), stable.
struct TypeGroups {
    // Types whose category is empty or falsy, shown at the top level of the menu.
    std::vector<py::object> plain;
    // Category text to its types; std::map orders the categories by their UTF-8 bytes.
    std::map<std::string, std::vector<py::object>> by_cat;
};

// The type's schema label as a std::string, the key for sorting and for the menu text.
std::string label_of(H def) { return std::string(Text(ga(ga(def, N().schema), N().label)).v); }

// Each registry entry goes into `plain` when its category is falsy, else into its category's list,
// in registry order.
TypeGroups group_types(H reg) {
    TypeGroups g;
    for (H d : item_list(reg)) {
        py::object cat = ga(ga(d, N().schema), N().category);
        std::string c = common::truth(cat) ? std::string(Text(cat).v) : std::string();
        (c.empty() ? g.plain : g.by_cat[c]).push_back(py::reinterpret_borrow<py::object>(d));
    }
    return g;
}

// Labels are computed once per type and kept alongside; the stable sort leaves types with equal
// labels in registry order.
void sort_by_label(std::vector<py::object>& defs) {
    std::vector<std::pair<std::string, py::object>> keyed;
    for (auto& d : defs) keyed.emplace_back(label_of(d), d);
    std::stable_sort(keyed.begin(), keyed.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < defs.size(); ++i) defs[i] = keyed[i].second;
}

// A case-insensitive substring test on the schema label; `filt` is already trimmed and lowercased
// by filter_field, and an empty filter keeps every type.
bool matches(const std::string& filt, H def) {
    if (filt.empty()) return true;
    return lower(ga(ga(def, N().schema), N().label)).find(filt) != std::string::npos;
}

std::pair<double, double> mouse_pos() {
    ImVec2 m = ImGui::GetMousePos();
    return {m.x, m.y};
}

// Uncategorised types first, then one submenu per category that has a type the filter keeps.
template <class RenderItems>
void render_type_menu(H reg, const std::string& filt, RenderItems&& render_items) {
    TypeGroups groups = group_types(reg);
    sort_by_label(groups.plain);
    render_items(groups.plain);
    for (auto& [cat, defs] : groups.by_cat) {
        bool any = false;
        for (auto& d : defs)
            if (matches(filt, d)) { any = true; break; }
        if (!any) continue;
        imgui_ctx::MenuScope menu(cat.c_str());
        if (menu) {
            sort_by_label(defs);
            render_items(defs);
        }
    }
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Link rules
//-----------------------------------------------------------------------------

namespace {

// No port gives nullopt; a port whose dtype is falsy (empty or None) counts as "any". The result
// feeds core::dtype_compatible.
std::optional<std::string> dtype_text(H port) {
    if (port.is_none()) return std::nullopt;
    py::object d = ga(port, N().dtype);
    if (!common::truth(d)) return std::string("any");
    return std::string(Text(d).v);
}

// An unnamed port of dtype "any", handed to a can_link hook in place of a missing port schema so
// the hook always receives two port objects.
py::object placeholder_port() { return bound().PortSchema(py::str(""), py::str("any")); }

// A type the registry does not know (KeyError) or cannot look up (TypeError, such as an unhashable
// value) gives None; any other failure is raised.
py::object def_or_none(H reg, H type) {
    try {
        return registry_get(reg, type);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyError) || e.matches(PyExc_TypeError)) return py::none();
        throw;
    }
}

// Whether a link out of `out_port` (of a node of `out_def`) into `in_port` may be made: the
// output type's hook alone decides when it has one, else the dtype rule.
enum class Rule { Ok, Hook, Dtype };
// When the output's node type defines can_link, the dtype rule is not consulted at all: the hook's
// truthiness alone decides. The hook runs through fence::call_in_frame, and whatever it raises
// propagates to the caller.
Rule link_rule(H out_def, H out_port, H in_port) {
    if (!out_def.is_none()) {
        py::object hook = ga(out_def, cnames().can_link);
        if (!hook.is_none()) {
            py::object a = out_port.is_none() ? placeholder_port() : py::reinterpret_borrow<py::object>(out_port);
            py::object b = in_port.is_none() ? placeholder_port() : py::reinterpret_borrow<py::object>(in_port);
            bool fits = false;
            fence::call_in_frame([&] { fits = common::truth(hook(a, b)); });
            return fits ? Rule::Ok : Rule::Hook;
        }
    }
    return dtype_compatible(out_port, in_port) ? Rule::Ok : Rule::Dtype;
}

// The dtype as it is stored, for the rejection message; "None" when the port has no schema.
std::string dtype_shown(H port) {
    if (port.is_none()) return "None";
    return std::string(Text(ga(port, N().dtype)).v);
}

}  // namespace

// Also used with schema ports that may be None; the text rule lives in core::dtype_compatible.
bool dtype_compatible(H out_port, H in_port) { return core::dtype_compatible(dtype_text(out_port), dtype_text(in_port)); }

namespace {

// The link rules for a link drawn between attributes a and b, either way round: a rejection
// sets the status and answers false; an accepted link replaces what a single input held and
// is one undo step.
bool create_link(H self, H ctx, H reg, H st, long long a, long long b) {
    py::tuple ra = find_node_and_port(self, st, reg, py::int_(a));
    py::tuple rb = find_node_and_port(self, st, reg, py::int_(b));
    if (ra[0].is_none() || ra[1].is_none() || rb[0].is_none() || rb[1].is_none()) {
        set_status(self, ctx, std::string("Link rejected: unknown attributes."));
        return false;
    }
    std::string_view da = sv(ra[1]), db = sv(rb[1]);
    py::tuple out, in;
    long long out_attr = 0, in_attr = 0;
    if (da == "out" && db == "in") {
        out = ra, in = rb, out_attr = a, in_attr = b;
    } else if (da == "in" && db == "out") {
        out = rb, in = ra, out_attr = b, in_attr = a;
    } else {
        set_status(self, ctx, std::string("Link rejected: must connect output -> input."));
        return false;
    }
    py::object out_def = def_or_none(reg, ga(out[0], N().type));
    Rule r = link_rule(out_def, out[3], in[3]);
    if (r == Rule::Hook) {
        set_status(self, ctx, std::string("Link rejected by node rule."));
        return false;
    }
    if (r == Rule::Dtype) {
        set_status(self, ctx, "Link rejected: dtype " + dtype_shown(out[3]) + " -> " + dtype_shown(in[3]));
        return false;
    }
    long long lid = 0;
    // The id is taken before any link is dropped, so a PastCanvas refusal leaves the links and the
    // counter as they were.
    try {
        lid = LinkIds(st).take(st);
    } catch (const PastCanvas& e) {
        say_past_canvas(self, ctx, "Link rejected", e);
        return false;
    }
    // A single input keeps only the new link: the links it held go first.
    if (!is_multiple(in[3])) drop_links_into(st, in_attr);
    ga(st, N().links)[py::int_(lid)] = make_link(lid, out_attr, in_attr);
    request_redraw(ctx);
    // The whole link (and any replaced links) is one commit.
    commit(self, ctx, st);
    return true;
}

}  // namespace

// imnodes reports attribute and link ids as ints. A destroyed link is removed by key; deleting a
// key that is already gone is harmless.
void handle_links(H self, H ctx, H reg, H st) {
    int a = 0, b = 0;
    bool snap = false;
    // A rejection ends the call: the destroyed-link query waits for the next frame.
    if (ImNodes::IsLinkCreated(&a, &b, &snap) && !create_link(self, ctx, reg, st, a, b)) return;
    int destroyed = 0;
    if (ImNodes::IsLinkDestroyed(&destroyed)) {
        del(ga(st, N().links), py::int_(destroyed));
        request_redraw(ctx);
        commit(self, ctx, st);
    }
}

//-----------------------------------------------------------------------------
// [SECTION] Node spawning
//-----------------------------------------------------------------------------

py::object spawn_node_at(H self, H ctx, H st, H node_def, double x, double y, bool select, bool do_commit) {
    // Built before alloc_node, so the counters captured are the ones from before the node took its
    // ids.
    EditTxn txn(self, st);
    py::object n = alloc_node(self, st, node_def);
    txn.created(n);
    try {
        long long id = int_of(ga(n, N().id));
        // imnodes node ids are C ints; an id beyond that range is refused here, and the rollback
        // below removes the node.
        if (!fits_int(id)) throw py::value_error("node id out of range for the canvas");
        ImNodes::SetNodeScreenSpacePos(static_cast<int>(id), ImVec2(static_cast<float>(core::finite_coord(x)),
                                                                     static_cast<float>(core::finite_coord(y))));
        ImVec2 g = ImNodes::GetNodeGridSpacePos(static_cast<int>(id));
        sa(n, N().pos, py::make_tuple(py::float_(g.x), py::float_(g.y)));
        if (select) {
            ImNodes::ClearNodeSelection();
            ImNodes::SelectNode(static_cast<int>(id));
            py::list one;
            one.append(ga(n, N().id));
            // The stored selection becomes this one node, matching the imnodes selection set just
            // above.
            sset(ctx_state(ctx), key(self, ctx, Key::SelectionList), one);
            set_selected_node_id(self, ctx, ga(n, N().id));
        }
        // The type name goes to the recent-types record, which happens before any commit.
        record_recent(self, ctx, common::to_str(ga(n, N().type)));
    } catch (...) {
        txn.rollback();
        throw;
    }
    if (do_commit) {
        commit(self, ctx, st);
        request_redraw(ctx);
    }
    return n;
}

//-----------------------------------------------------------------------------
// [SECTION] Link drop and the add-node popup
//-----------------------------------------------------------------------------

namespace {

// The drop is kept in the context state across frames because the popup that uses it is drawn on
// later frames; the position is stored as a two-item list of floats.
void set_pending_link_drop(H self, H ctx, H attr_id, H dir, double x, double y) {
    py::dict rec;
    rec["attr_id"] = attr_id;
    rec["dir"] = dir;
    py::list p;
    p.append(py::float_(x));
    p.append(py::float_(y));
    rec["screen_pos"] = p;
    sset(ctx_state(ctx), key(self, ctx, Key::LinkDrop), rec);
}

// A stored value that is not a dict reads as None, so a stray value never reaches the popup.
py::object get_pending_link_drop(H self, H ctx) {
    py::object v = sget(ctx_state(ctx), key(self, ctx, Key::LinkDrop), py::none());
    return PyDict_Check(v.ptr()) ? v : py::object(py::none());
}

void clear_pending_link_drop(H self, H ctx) { sdiscard(ctx_state(ctx), key(self, ctx, Key::LinkDrop)); }

// From an output, the candidate's inputs are tested with the pending port as the output end; from
// an input (or a direction that is no "out" string), its outputs are tested the other way round.
// The first compatible port in schema order wins and its name is returned; None means no port
// fits.
py::object find_compatible_port(H pending_dir, H pending_port, H node_def) {
    const bool out = PyUnicode_Check(pending_dir.ptr()) && sv(pending_dir) == "out";
    py::object schema = ga(node_def, N().schema);
    for (H p : ga(schema, out ? N().inputs : N().outputs)) {
        bool ok = out ? dtype_compatible(pending_port, p) : dtype_compatible(p, pending_port);
        if (ok) return common::to_str(ga(p, N().name));
    }
    return py::none();
}

}  // namespace

void handle_link_drop_to_empty(H self, H ctx, H reg, H st) {
    int started = 0;
    // Passing false leaves out links detached from a pin; only a drag begun on a pin counts.
    if (!ImNodes::IsLinkDropped(&started, false)) return;
    // imnodes also reports a drop when it will not snap to the pin under the mouse (a link that
    // exists already, one within a node, two pins of one kind). A release on a pin is a link
    // attempt all the same: the editor's link rules decide, and no popup opens.
    int pin = 0;
    if (ImNodes::IsPinHovered(&pin)) {
        // A release back on the pin the drag began from does nothing.
        if (pin != started) create_link(self, ctx, reg, st, started, pin);
        return;
    }
    py::tuple r = find_node_and_port(self, st, reg, py::int_(started));
    // An attribute that belongs to no known node or port opens no popup.
    if (r[0].is_none() || r[1].is_none()) return;
    std::string_view d = sv(r[1]);
    if (d != "in" && d != "out") return;
    auto [sx, sy] = mouse_pos();
    set_pending_link_drop(self, ctx, py::int_(started), r[1], sx, sy);
    // Opened by this id in the current ID stack; render_add_node_popup_for_link must begin the
    // same id for the popup to show.
    ImGui::OpenPopup("##node_add_from_link");
}

void render_add_node_popup_for_link(H self, H ctx, H reg, H st) {
    py::object rec = get_pending_link_drop(self, ctx);
    // No drop pending: the popup is not begun, so it stays closed.
    if (rec.is_none() || PyDict_Size(rec.ptr()) == 0) return;
    if (!ImGui::BeginPopup("##node_add_from_link")) return;
    PopupBody end;
    py::object av = dict_get(rec, "attr_id"), dv = dict_get(rec, "dir"), pv = dict_get(rec, "screen_pos");
    // Missing fields fall back to attribute 0, an empty direction and position (0, 0); attribute 0
    // then fails the node lookup below and closes the popup.
    py::int_ attr_id = av ? common::to_int(av) : py::int_(0);
    py::str dir = dv ? common::to_str(dv) : py::str("");
    double sx = 0, sy = 0;
    if (pv && (PyList_Check(pv.ptr()) || PyTuple_Check(pv.ptr())) && PySequence_Size(pv.ptr()) >= 2) {
        sx = float_of(common::get_item(pv, 0));
        sy = float_of(common::get_item(pv, 1));
    }
    py::tuple pend = find_node_and_port(self, st, reg, attr_id);
    // The pin the drag started from must still belong to a node of the graph: a link to an
    // attribute no node has would corrupt the graph. The popup closes instead.
    if (pend[0].is_none()) {
        clear_pending_link_drop(self, ctx);
        ImGui::CloseCurrentPopup();
        return;
    }
    py::object pending_port = pend[3];
    const long long aid = as_ll(attr_id);
    text_disabled("Add node and auto-connect");
    ImGui::Separator();
    // The menu filter key with a suffix, so this popup's search text is kept apart from the
    // background menu's filter.
    py::str fkey = py::str(std::string(sv(key(self, ctx, Key::MenuFilter))) + ":from_link");
    std::string filt = filter_field(ctx_state(ctx), fkey, "Search##node_add_from_link_filter", 0.0f);
    ImGui::Spacing();
    text_disabled("Nodes");
    ImGui::Separator();
    bool created = false;
    const bool from_out = sv(dir) == "out";
    // Types with no compatible port are still listed, greyed out with a note; a click on one does
    // nothing. A chosen type gets a node at the drop position, selected, and a link to the dragged
    // pin, all under one transaction and one commit.
    auto render_items = [&](std::vector<py::object>& items) {
        for (py::object& d : items) {
            if (!matches(filt, d)) continue;
            std::string label = label_of(d);
            py::object port_name = find_compatible_port(dir, pending_port, d);
            const bool enabled = !port_name.is_none();
            bool chosen = false;
            {
                std::optional<DisabledScope> dis;
                if (!enabled) dis.emplace();
                std::string shown = enabled ? label : label + " (no compatible port)";
                chosen = ImGui::MenuItem(shown.c_str());
            }
            if (!chosen || !enabled) continue;
            EditTxn txn(self, st);
            try {
                py::object n = spawn_node_at(self, ctx, st, d, sx, sy, true, false);
                // spawn_node_at's own transaction only covers its own steps; recording the node
                // here lets a failure while linking remove it too.
                txn.created(n);
                long long out_attr = 0, in_attr = 0;
                py::object in_ps;
                // From an output: the pending pin is the output and the new node's matching input
                // is the end, whose schema decides whether old links there are dropped. From an
                // input: the new node's output feeds the pending input, and the pending port's
                // schema decides.
                if (from_out) {
                    out_attr = aid;
                    py::object v = item(ga(n, N().in_attr), port_name);
                    in_attr = v ? int_of(v) : 0;
                    in_ps = port_schema_by_name(ga(d, N().schema), py::str("in"), port_name);
                } else {
                    py::object v = item(ga(n, N().out_attr), port_name);
                    out_attr = v ? int_of(v) : 0;
                    in_attr = aid;
                    in_ps = pending_port;
                }
                // An attribute id of 0 means the named port has no attribute on the new node; the
                // node then stays without a link.
                if (out_attr > 0 && in_attr > 0) {
                    long long lid = LinkIds(st).take(st);
                    if (!is_multiple(in_ps)) drop_links_into(st, in_attr);
                    ga(st, N().links)[py::int_(lid)] = make_link(lid, out_attr, in_attr);
                }
            } catch (const PastCanvas& e) {
                // The ids ran past the canvas: the node is removed again, the status says so and
                // the menu goes on drawing the remaining types.
                txn.rollback();
                say_past_canvas(self, ctx, "Add Node failed", e);
                continue;
            } catch (...) {
                txn.rollback();
                throw;
            }
            commit(self, ctx, st);
            created = true;
        }
    };
    render_type_menu(reg, filt, render_items);
    ImGui::Separator();
    // Escape or Cancel drops the pending record as well as closing, so a later frame does not
    // reopen with a stale drop.
    if (ImGui::Button("Cancel") || ImGui::IsKeyPressed(ImGuiKey_Escape)) {
        clear_pending_link_drop(self, ctx);
        ImGui::CloseCurrentPopup();
    }
    // Closed after the menu is drawn, once a node was added this frame.
    if (created) {
        clear_pending_link_drop(self, ctx);
        ImGui::CloseCurrentPopup();
    }
}

//-----------------------------------------------------------------------------
// [SECTION] Clipboard payload, copy and paste
//-----------------------------------------------------------------------------

namespace {

// Outside text is bounded before it is parsed or turned into nodes. The editor's own copy of
// any selection of a 20,000-node graph with its links stays well inside (8 million characters
// for the benchmark's chain with parameters), and so does the largest text the X server takes
// from a Copy (16 MiB).
constexpr Py_ssize_t kMaxPayloadChars = 32 * 1024 * 1024;
// At most this many entries in the payload's node list, checked after parsing and before any entry
// is read.
constexpr Py_ssize_t kMaxPayloadNodes = 50000;
// The same bound for the link list.
constexpr Py_ssize_t kMaxPayloadLinks = 200000;

// The refusal names the bound that was passed.
std::string too_large(Py_ssize_t limit, const char* what, Py_ssize_t has) {
    return "Paste: clipboard payload too large. The limit is " + std::to_string(limit) + " " + what +
           "; this one holds " + std::to_string(has) + ".";
}

// One accepted payload node, kept in payload order; PasteLink refers to nodes by their index in
// that list.
struct PasteNode {
    py::object def, label, params;  // label: null when absent; params: null when not an object
    bool has_pos = false;
    double x = 0, y = 0;  // the payload's position; then where the node lands, offset included
};

struct PasteLink {
    // Indexes into the paste plan, resolved from payload ids before the graph changes.
    size_t from, to;  // indexes into the node list
    py::str from_port, to_port;
};

// A fault in the payload itself; paste_from_clipboard reports it as "Paste failed: <msg>." and
// leaves the graph unchanged.
struct PasteError {
    std::string msg;
};

// The links that enter each input, by its attribute id, for the pasted links into inputs that
// take one. The inputs are new, so mostly none is there: the graph's links are read once, at
// the first such pasted link, and kept up to date as the paste adds links.
class LinksInto {
public:
    explicit LinksInto(H links) : links_(py::reinterpret_borrow<py::object>(links)) {}
    // Removes every link that enters `in_attr`; the others keep their order.
    void drop(H in_attr) {
        if (!built_) build();
        py::object keys = item(by_end_, in_attr);
        if (!keys) return;
        for (H k : keys) del(links_, k);
        del(by_end_, in_attr);
    }
    void added(H in_attr, H link_id) {
        if (built_) add(in_attr, link_id);
    }

private:
    // End attributes are keyed as Python ints so they match the keys drop() receives.
    void build() {
        PyObject *k, *l;
        Py_ssize_t pos = 0;
        while (PyDict_Next(links_.ptr(), &pos, &k, &l)) add(common::to_int(ga(l, N().end_attr)), k);
        built_ = true;
    }
    // Keys are appended in map order, so a later drop removes them in that order.
    void add(H end, H link_id) {
        py::object keys = item(by_end_, end);
        if (!keys) {
            keys = py::list();
            by_end_[end] = keys;
        }
        if (PyList_Append(keys.ptr(), link_id.ptr()) < 0) throw py::error_already_set();
    }
    // The graph's live link map: drop() deletes from it directly.
    py::object links_;
    py::dict by_end_;  // end attribute id -> keys of the links entering it, in map order
    bool built_ = false;
};

// int(v) at any size: an id only pairs link entries with node entries, so 2**70 or 1e300 is
// as good an id as 3.
py::int_ payload_int(H v, const char* what) {
    try {
        return common::to_int(v);
    } catch (py::error_already_set&) {
        throw PasteError{std::string("invalid ") + what};
    }
}

// A Python comparison `v > 0`, so ints of any size work; a failing comparison is raised.
bool positive(H v) {
    int r = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// 40.0 times the paste count, as the host multiplies; a count too large for a finite offset
// would place the nodes nowhere.
double paste_offset(H count) {
    PyObject* r = PyNumber_Multiply(py::float_(40.0).ptr(), count.ptr());
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        throw PasteError{"invalid position"};
    }
    double d = PyFloat_AsDouble(r);
    Py_DECREF(r);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!std::isfinite(d)) throw PasteError{"invalid position"};
    return d;
}

// Numbers that will not convert, NaN and infinities all refuse the paste as "invalid position".
double payload_float(H v) {
    double d = 0;
    try {
        d = float_of(v);
    } catch (py::error_already_set&) {
        throw PasteError{"invalid position"};
    }
    if (!std::isfinite(d)) throw PasteError{"invalid position"};
    return d;
}

}  // namespace

// A text that is not a str is refused with a typed argument error before the imgui call.
void clipboard_set(H imgui, H text) {
    if (!PyUnicode_Check(text.ptr())) common::raise_arg_type("text", "str", text);
    imgui.attr("SetClipboardText")(text);
}

// No clipboard text (None) reads as an empty string, which the paste reports as an empty
// clipboard.
py::str clipboard_get(H imgui) {
    py::object v = imgui.attr("GetClipboardText")();
    if (v.is_none()) return py::str("");
    return common::to_str(v);
}

// Selected ids that are not ints or name no node are skipped; one node of an unknown type refuses
// the whole copy. Only links whose two ends are selected nodes, run output to input and have port
// names go out. A successful copy resets the paste count, so the next paste lands 40 units off the
// originals.
bool copy_selected(H self, H ctx, H reg, H st) {
    py::object state = ctx_state(ctx);
    py::object sel = sget(state, key(self, ctx, Key::SelectionList), py::none());
    py::object nodes = ga(st, N().nodes);
    std::vector<py::object> picked;
    if (PyList_Check(sel.ptr())) {
        for (H v : sel) {
            if (!is_int(v)) continue;
            py::object n = item(nodes, v);
            if (n) picked.push_back(n);
        }
    }
    if (picked.empty()) {
        set_status(self, ctx, std::string("Copy: no nodes selected."));
        return false;
    }
    py::list entries;
    std::unordered_set<long long> ids;
    for (py::object& n : picked) {
        py::object type = ga(n, N().type);
        if (def_or_none(reg, type).is_none()) {
            set_status(self, ctx, "Copy failed: unknown node type '" + std::string(Text(type).v) + "'.");
            return false;
        }
        double x = 0, y = 0;
        // The stored position must unpack to exactly two values, as float_of then reads them.
        std::vector<py::object> p = quiltra::widgets::unpack_exact(ga(n, N().pos), 2);
        x = float_of(p[0]), y = float_of(p[1]);
        py::dict e;
        e["id"] = ga(n, N().id);
        e["type"] = common::to_str(type);
        e["label"] = common::to_str(ga(n, N().label));
        py::list pos;
        pos.append(py::float_(x));
        pos.append(py::float_(y));
        e["pos"] = pos;
        // A shallow copy of the parameter map, serialised a few lines below.
        e["params"] = py::reinterpret_steal<py::object>(PyDict_Copy(ga(n, N().params).ptr()));
        entries.append(e);
        ids.insert(int_of(ga(n, N().id)));
    }
    py::list link_entries;
    PyObject *k, *l;
    Py_ssize_t pos = 0;
    py::object links = ga(st, N().links);
    while (PyDict_Next(links.ptr(), &pos, &k, &l)) {
        py::tuple a = find_node_and_port(self, st, reg, common::to_int(ga(l, N().start_attr)));
        py::tuple b = find_node_and_port(self, st, reg, common::to_int(ga(l, N().end_attr)));
        // Links whose ends name no node or no port are left out of the payload.
        if (a[0].is_none() || b[0].is_none() || a[2].is_none() || b[2].is_none()) continue;
        if (sv(a[1]) != "out" || sv(b[1]) != "in") continue;
        long long from_id = 0, to_id = 0;  // past 64 bits: a node no selection holds
        // ll_of fails for an id past 64 bits; no selected id can be one, so such a link is left
        // out.
        if (!ll_of(common::to_int(ga(a[0], N().id)), from_id) || !ll_of(common::to_int(ga(b[0], N().id)), to_id) ||
            !ids.count(from_id) || !ids.count(to_id))
            continue;
        py::dict from, to, e;
        from["node"] = ga(a[0], N().id);
        from["port"] = a[2];
        to["node"] = ga(b[0], N().id);
        to["port"] = b[2];
        e["from"] = from;
        e["to"] = to;
        link_entries.append(e);
    }
    py::dict payload;
    payload["kind"] = py::str(kClipboardKind);
    payload["nodes"] = entries;
    payload["links"] = link_entries;
    py::object text;
    try {
        // Non-finite numbers go out as NaN, Infinity and -Infinity, which the paste reads back.
        text = bound().json.attr("dumps")(payload, py::arg("indent") = 2, py::arg("ensure_ascii") = false);
        text = common::json_text_encodable(text);  // a lone surrogate as its escape: the clipboard takes UTF-8
    } catch (py::error_already_set& e) {
        // json.dumps raises ValueError for a circular value, TypeError for a value it cannot
        // encode and RecursionError for too deep a nesting; these end on the status line, anything
        // else is raised.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_RecursionError)) throw;
        set_status(self, ctx, "Copy failed: " + error_text(e));
        return false;
    }
    try {
        clipboard_set(ctx_imgui(ctx), text);
    } catch (py::error_already_set& e) {
        // A text the window system cannot take (a very large selection): said on the status
        // line, as a failing encoding is.
        if (!e.matches(PyExc_ValueError)) throw;
        set_status(self, ctx, "Copy failed: " + error_text(e));
        return false;
    }
    set_status(self, ctx, "Copied " + std::to_string(PyList_Size(entries.ptr())) + " node(s), " +
                              std::to_string(PyList_Size(link_entries.ptr())) + " link(s) to clipboard.");
    // The next paste after this copy is the first, offset by 40.
    sset(state, op_key(self, ctx, "paste_count"), py::int_(0));
    return true;
}

// The checks run in order from cheap to costly: an empty clipboard, the character bound, the
// parse, the payload's shape and sizes, then every entry. Only when all pass does the graph
// change, under one transaction; a failure there undoes the nodes, links and paste count.
void paste_from_clipboard(H self, H ctx, H reg, H st) {
    py::object imgui = ctx_imgui(ctx);
    py::str text = clipboard_get(imgui);
    // Whitespace-only text counts as empty.
    if (sv(text.attr("strip")()).empty()) {
        set_status(self, ctx, std::string("Paste: clipboard empty."));
        return;
    }
    const Py_ssize_t chars = PyUnicode_GetLength(text.ptr());
    // The length is in code points, not bytes.
    if (chars > kMaxPayloadChars) return set_status(self, ctx, too_large(kMaxPayloadChars, "characters", chars));
    const std::string not_payload = "Paste: clipboard is not a node selection payload.";
    // A large paste makes hundreds of thousands of containers (the payload's values, the new
    // nodes): the collector would walk them, and the rest of the heap, many times over.
    common::GcPause pause;
    py::object data;
    try {
        data = common::json_loads(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
        set_status(self, ctx, not_payload);
        return;
    }
    // The payload must be a dict whose "kind" is exactly kClipboardKind; anything else is reported
    // as not a payload.
    if (!PyDict_Check(data.ptr())) return set_status(self, ctx, not_payload);
    py::object kind = dict_get(data, "kind");
    if (!kind || !PyUnicode_Check(kind.ptr()) || sv(kind) != kClipboardKind) return set_status(self, ctx, not_payload);
    py::object nodes_in = dict_get(data, "nodes");
    // A payload without "nodes" is treated as an empty list and reported as having no nodes; a
    // missing or non-list "links" just means no links.
    if (!nodes_in) nodes_in = py::list();
    if (!PyList_Check(nodes_in.ptr()) || PyList_Size(nodes_in.ptr()) == 0)
        return set_status(self, ctx, std::string("Paste: no nodes in clipboard."));
    py::object links_in = dict_get(data, "links");
    if (!links_in || !PyList_Check(links_in.ptr())) links_in = py::list();
    if (PyList_Size(nodes_in.ptr()) > kMaxPayloadNodes)
        return set_status(self, ctx, too_large(kMaxPayloadNodes, "nodes", PyList_Size(nodes_in.ptr())));
    if (PyList_Size(links_in.ptr()) > kMaxPayloadLinks)
        return set_status(self, ctx, too_large(kMaxPayloadLinks, "links", PyList_Size(links_in.ptr())));

    // Everything is checked before the graph changes.
    py::object state = ctx_state(ctx);
    // Read before the paste so a failure can put the old count back.
    py::str pck = py::reinterpret_borrow<py::str>(op_key(self, ctx, "paste_count"));
    py::object old_count = sget(state, pck, py::none());
    py::object count;
    std::vector<PasteNode> plan;
    std::vector<PasteLink> links;
    try {
        py::dict by_old;  // payload id -> index into plan
        // Entries that are not dicts, have an id that is not positive or have no type are skipped
        // without a word; a type the registry lacks refuses the whole paste. When two entries
        // share an id, both become nodes but links resolve to the later one.
        for (H e : nodes_in) {
            if (!PyDict_Check(e.ptr())) continue;
            py::object idv = dict_get(e, "id"), tv = dict_get(e, "type");
            py::int_ old_id = idv ? payload_int(idv, "node id") : py::int_(0);
            py::str type = tv ? common::to_str(tv) : py::str("");
            if (!positive(old_id) || sv(type).empty()) continue;
            PasteNode pn;
            pn.def = def_or_none(reg, type);
            if (pn.def.is_none()) throw PasteError{"unknown node type '" + std::string(sv(type)) + "'"};
            py::object lv = dict_get(e, "label");
            if (lv) pn.label = common::to_str(lv);
            py::object pv = dict_get(e, "params");
            if (!pv) pv = py::dict();
            // A params value that is no dict stays null and the new node keeps its type's
            // defaults; a missing params counts as an empty dict.
            if (PyDict_Check(pv.ptr())) pn.params = pv;
            py::object posv = dict_get(e, "pos");
            // A position counts only as a list of exactly two finite numbers; without one the node
            // lands at the bare paste offset.
            if (posv && PyList_Check(posv.ptr()) && PyList_Size(posv.ptr()) == 2) {
                pn.has_pos = true;
                pn.x = payload_float(PyList_GET_ITEM(posv.ptr(), 0));
                pn.y = payload_float(PyList_GET_ITEM(posv.ptr(), 1));
            }
            by_old[old_id] = py::int_(plan.size());
            plan.push_back(std::move(pn));
        }
        // Pasted links go in as the payload says: the link rules of the canvas are not asked.
        for (H e : links_in) {
            // Links whose ends are missing, lack a port name or name a node id the plan does not
            // hold are skipped.
            if (!PyDict_Check(e.ptr())) continue;
            py::object f = dict_get(e, "from"), t = dict_get(e, "to");
            if (!f || !t || !PyDict_Check(f.ptr()) || !PyDict_Check(t.ptr())) continue;
            py::object fn = dict_get(f, "node"), fp = dict_get(f, "port"), tn = dict_get(t, "node"), tp = dict_get(t, "port");
            py::int_ a = fn ? payload_int(fn, "link end") : py::int_(0), b = tn ? payload_int(tn, "link end") : py::int_(0);
            py::str pa = fp ? common::to_str(fp) : py::str(""), pb = tp ? common::to_str(tp) : py::str("");
            if (sv(pa).empty() || sv(pb).empty()) continue;
            py::object ia = item(by_old, a), ib = item(by_old, b);
            if (!ia || !ib) continue;
            links.push_back(PasteLink{static_cast<size_t>(int_of(ia)), static_cast<size_t>(int_of(ib)), pa, pb});
        }
        // Example: right after a copy the stored count is 0, so this paste's count is 1 and its
        // offset 40; the next one is 2 and 80. A count that is no int starts over at 1.
        count = is_int(old_count) ? common::steal_or_throw<py::object>(PyNumber_Add(old_count.ptr(), py::int_(1).ptr()))
                                  : py::object(py::int_(1));
        const double d = paste_offset(count);
        for (PasteNode& pn : plan) {
            // Example: pos (100, 50) on the second paste (offset 80) lands at (180, 130); a node
            // without pos lands at (80, 80).
            pn.x = pn.has_pos ? pn.x + d : d;
            pn.y = pn.has_pos ? pn.y + d : d;
            if (!std::isfinite(pn.x) || !std::isfinite(pn.y)) throw PasteError{"invalid position"};
        }
    } catch (PasteError& e) {
        set_status(self, ctx, "Paste failed: " + e.msg + ".");
        return;
    }

    // Built only after every check passed, so the rollback covers just the graph changes below.
    EditTxn txn(self, st);
    std::vector<py::object> made;
    size_t n_links = 0;
    try {
        // Stored inside the try so that a failure below restores the old count in the catch.
        sset(state, pck, count);
        AllocBatch batch;
        for (PasteNode& pn : plan) {
            py::object n = alloc_node(self, st, pn.def);
            txn.created(n);
            made.push_back(n);
            // The payload's label when there is one, else the type's schema label.
            sa(n, N().label, pn.label ? pn.label : common::to_str(ga(ga(pn.def, N().schema), N().label)));
            // The payload's parameters are the node's whole map; only a value that is no object
            // leaves the type's defaults.
            if (pn.params) {
                PyObject* whole = PyDict_Copy(pn.params.ptr());
                if (!whole) throw py::error_already_set();
                sa(n, N().params, py::reinterpret_steal<py::object>(whole));
            }
            sa(n, N().pos, py::make_tuple(py::float_(pn.x), py::float_(pn.y)));
        }
        // When this state value is a set, the id of each node placed through imnodes below is
        // added to it.
        py::object applied = sget(state, key(self, ctx, Key::PosApplied), py::none());
        // A canvas that draws only what can show places a node from its stored position when
        // it comes into view. Placed here, every pasted node would be in imnodes for this frame
        // and drawn in it, and imnodes' passes over its nodes are quadratic.
        const bool placed_when_shown = cull_canvas(st);
        for (size_t i = 0; i < made.size(); ++i) {
            py::object& n = made[i];
            const PasteNode& pn = plan[i];
            // A node imnodes does not hold yet only gets its stored position; when it comes into
            // view the canvas places it from there.
            if (placed_when_shown && !imnodes_has_node(int_of(ga(n, N().id)))) {
                sa(n, N().pos, pos_tuple(core::finite_coord(pn.x), core::finite_coord(pn.y)));
                continue;
            }
            write_node_pos(n, pn.x, pn.y);
            if (PySet_Check(applied.ptr())) PySet_Add(applied.ptr(), ga(n, N().id).ptr());
        }
        // The graph's link map is changed in place; LinksInto and LinkIds each read it once for
        // the whole paste.
        py::object links_map = ga(st, N().links);
        LinksInto into(links_map);
        LinkIds link_ids(st);
        for (PasteLink& pl : links) {
            py::object oa = item(ga(made[pl.from], N().out_attr), pl.from_port);
            py::object ib = item(ga(made[pl.to], N().in_attr), pl.to_port);
            // A port name the new node's type does not have (the type changed since the copy)
            // drops that link.
            if (!oa || !ib) continue;
            long long in_attr = int_of(ib);
            py::int_ in_key(in_attr);
            py::object ps = port_schema_by_name(ga(plan[pl.to].def, N().schema), py::str("in"), pl.to_port);
            // Single inputs keep one link, so when the payload holds several links into one, the
            // last one wins; a link earlier in this paste is dropped as well, as it was recorded
            // through added().
            if (!is_multiple(ps)) into.drop(in_key);
            long long lid = link_ids.take(st);
            py::int_ lid_key(lid);
            links_map[lid_key] = make_link(lid, int_of(oa), in_attr);
            into.added(in_key, lid_key);
            ++n_links;
        }
        py::list ids;
        for (py::object& n : made) ids.append(ga(n, N().id));
        // The pasted nodes become the selection, on the canvas and in the stored state.
        select_on_canvas(ids);
        set_selected_node_ids(self, ctx, ids);
    } catch (...) {
        txn.rollback();
        try {
            if (old_count) sset(state, pck, old_count);
            else sdiscard(state, pck);
        } catch (...) {
        }
        // Counters past the canvas's ids: an expected refusal, as a payload's own faults are.
        try {
            throw;
        } catch (const PastCanvas& e) {
            say_past_canvas(self, ctx, "Paste failed", e);
            return;
        }
    }
    // Counts what was made; links skipped for unknown ports are not counted.
    set_status(self, ctx, "Pasted " + std::to_string(made.size()) + " node(s), " + std::to_string(n_links) + " link(s).");
    request_redraw(ctx);
}

//-----------------------------------------------------------------------------
// [SECTION] Delete and duplicate
//-----------------------------------------------------------------------------

namespace {

// Preview textures are keyed with the node id and a colon as prefix; they are dropped before the
// node itself.
void drop_node(H self, H ctx, H st, long long id) {
    cleanup_preview_textures(self, ctx, py::str(std::to_string(id) + ":"));
    remove_node(self, st, py::int_(id));
}

// drop_node for each id in turn, with the links walked once for all of them.
void drop_nodes(H self, H ctx, H st, const std::vector<long long>& ids) {
    remove_nodes(self, st, ids, [&](long long id) { cleanup_preview_textures(self, ctx, py::str(std::to_string(id) + ":")); });
}

// Ints past 64 bits are left out; the rest come back sorted high to low without repeats, e.g. [3,
// 7, 3] gives [7, 3].
std::vector<long long> distinct_desc(const py::list& ids) {
    std::vector<long long> v;
    long long id = 0;
    for (H i : ids)
        if (is_int(i) && ll_of(i, id)) v.push_back(id);  // past 64 bits: no node the canvas drew
    std::sort(v.begin(), v.end(), std::greater<long long>());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Each link id is converted and deleted; ids no longer in the map are skipped by del. The whole
// batch is one commit.
void delete_links(H self, H ctx, H st, const py::list& link_ids) {
    py::object links = ga(st, N().links);
    for (H l : link_ids) del(links, common::to_int(l));
    request_redraw(ctx);
    commit(self, ctx, st);
}

}  // namespace

// Selected nodes take precedence: links are deleted only when no node is selected.
void delete_selected(H self, H ctx, H st) {
    py::list ids = selected_node_ids(self, ctx);
    if (PyList_Size(ids.ptr()) > 0) {
        drop_nodes(self, ctx, st, distinct_desc(ids));
        set_selected_node_ids(self, ctx, py::list());
        request_redraw(ctx);
        commit(self, ctx, st);
        return;
    }
    py::list links = selected_link_ids();
    if (PyList_Size(links.ptr()) > 0) delete_links(self, ctx, st, links);
}

// Both requests are read once and removed from the state before anything is done, so a request
// that fails does not repeat on the next frame. The copy gets the source's label, its own deep
// copy of the parameters and a position 40 units right and down. Python errors of the Exception
// family end on the status line after the rollback; others, such as KeyboardInterrupt, are raised.
void handle_duplicate_delete_requests(H self, H ctx, H reg, H st) {
    py::object state = ctx_state(ctx);
    py::object dk = op_key(self, ctx, "duplicate"), xk = op_key(self, ctx, "delete");
    py::object nodes = ga(st, N().nodes);
    if (quiltra::widgets::state_has(state, dk)) {
        py::object v = sget(state, dk, py::none());
        sdiscard(state, dk);
        py::object src = is_int(v) ? item(nodes, v) : py::object();
        py::object def = src ? def_or_none(reg, ga(src, N().type)) : py::object();
        if (src && !def.is_none()) {
            EditTxn txn(self, st);
            try {
                py::object n = alloc_node(self, st, def);
                txn.created(n);
                sa(n, N().label, common::to_str(ga(src, N().label)));
                // The copy owns its values: editing a list parameter of one node must not
                // change the other (or the undo snapshots that share it).
                py::object params = ga(src, N().params);
                sa(n, N().params, bound().deepcopy(PyDict_Check(params.ptr()) ? params : py::object(py::dict())));
                std::vector<py::object> p = quiltra::widgets::unpack_exact(ga(src, N().pos), 2);
                write_node_pos(n, float_of(p[0]) + 40.0, float_of(p[1]) + 40.0);
            } catch (py::error_already_set& e) {
                txn.rollback();
                if (!e.matches(PyExc_Exception)) throw;
                set_status(self, ctx, "Duplicate failed: " + failure_line_let_go(e));  // an on_create hook's
                return;
            }
            request_redraw(ctx);
            commit(self, ctx, st);
        }
    }
    // Only an int request removes a node; after removal the primary selection and the selection
    // list drop the id.
    if (quiltra::widgets::state_has(state, xk)) {
        py::object v = sget(state, xk, py::none());
        sdiscard(state, xk);
        if (is_int(v)) {
            // Read before the removal: afterwards the primary id names no node and would stay.
            py::object primary = sget(state, key(self, ctx, Key::Selection), py::none());
            long long id = as_ll(v);
            drop_node(self, ctx, st, id);
            if (is_int(primary) && as_ll(primary) == id) set_selected_node_id(self, ctx, py::none());
            py::object lst = sget(state, key(self, ctx, Key::SelectionList), py::none());
            if (PyList_Check(lst.ptr())) {
                py::list kept;
                bool dropped = false;
                for (H e : lst) {
                    if (is_int(e) && as_ll(e) == id) dropped = true;
                    else kept.append(e);
                }
                // set_selected_node_ids is followed by setting the primary again, so a primary
                // read before the call survives unless it was the deleted node; None stays None.
                if (dropped) {
                    py::object prim = sget(state, key(self, ctx, Key::Selection), py::none());
                    set_selected_node_ids(self, ctx, kept);
                    if (prim.is_none()) set_selected_node_id(self, ctx, py::none());
                    else if (!(is_int(prim) && as_ll(prim) == id)) set_selected_node_id(self, ctx, prim);
                }
            }
            request_redraw(ctx);
            commit(self, ctx, st);
        }
    }
}

//-----------------------------------------------------------------------------
// [SECTION] Position commands and arrange
//-----------------------------------------------------------------------------

namespace {

// Node ids without a node are skipped; each position must unpack to two numbers, and
// core::distinct is applied to the result.
std::vector<core::NodePos> entries(H st, H node_ids) {
    std::vector<core::NodePos> out;
    py::object nodes = ga(st, N().nodes);
    for (H v : node_ids) {
        py::int_ id = common::to_int(v);
        py::object n = item(nodes, id);
        if (!n) continue;
        std::vector<py::object> p = quiltra::widgets::unpack_exact(ga(n, N().pos), 2);
        out.push_back({as_ll(id), float_of(p[0]), float_of(p[1])});
    }
    return core::distinct(out);
}

// Nodes removed meanwhile are skipped.
void apply_positions(H st, const std::vector<core::NodePos>& ps) {
    py::object nodes = ga(st, N().nodes);
    for (const core::NodePos& p : ps) {
        py::object n = item(nodes, py::int_(p.id));
        if (n) write_node_pos(n, p.x, p.y);
    }
}

// `positions` maps node id to an (x, y) pair; its items are listed first, each pair must have
// exactly two values, and ids with no node are skipped.
void set_node_positions(H st, H positions) {
    py::object nodes = ga(st, N().nodes);
    py::object items = common::new_list(positions.attr("items")());
    for (H kv : items) {
        std::vector<py::object> xy = quiltra::widgets::unpack_exact(common::get_item(kv, 1), 2);
        py::object n = item(nodes, common::to_int(common::get_item(kv, 0)));
        if (!n) continue;
        write_node_pos(n, float_of(xy[0]), float_of(xy[1]));
    }
}

void snap_nodes_to_grid(H st, H node_ids) {
    // The step is imnodes' grid spacing, so the snap lines up with the grid the canvas draws.
    double step = ImNodes::GetStyle().GridSpacing;
    py::object nodes = ga(st, N().nodes);
    for (H v : node_ids) {
        py::object n = item(nodes, common::to_int(v));
        if (!n) continue;
        std::vector<py::object> p = quiltra::widgets::unpack_exact(ga(n, N().pos), 2);
        write_node_pos(n, core::snap(float_of(p[0]), step), core::snap(float_of(p[1]), step));
    }
}

void align_selected(H st, H node_ids, H mode) {
    auto e = entries(st, node_ids);
    // Alignment needs two nodes; fewer, or a mode core::align_mode does not know, changes nothing.
    if (e.size() < 2) return;
    auto m = core::align_mode(sv(mode));
    if (!m) return;
    apply_positions(st, core::align(e, *m));
}

void distribute_selected(H st, H node_ids, H axis) {
    auto e = entries(st, node_ids);
    // Distribution needs three nodes; an axis other than "x" or "y" changes nothing.
    if (e.size() < 3) return;
    std::string_view a = sv(axis);
    if (a != "x" && a != "y") return;
    apply_positions(st, core::distribute(e, a == "x"));
}

}  // namespace

// Unlike the menu commands, too few nodes is reported on the status line, and an unknown mode
// raises ValueError before any position changes.
void arrange_selected(H self, H ctx, H st, const std::string& mode) {
    py::list ids = selected_node_ids(self, ctx);
    auto e = entries(st, ids);
    if (e.size() < 2) {
        set_status(self, ctx, std::string("Arrange needs at least 2 selected nodes."));
        return;
    }
    std::vector<core::NodePos> moved = e;
    if (auto m = core::arrange_align_mode(mode)) {
        moved = core::align(e, *m);
    } else if (mode == "distribute_x" || mode == "distribute_y") {
        auto d = core::distribute(e, mode == "distribute_x");
        // An empty result from core::distribute leaves the positions as they were.
        if (!d.empty()) moved = d;
    } else {
        throw py::value_error("Unknown arrange mode: " + mode);
    }
    // Every selected node is pushed to the canvas, moved or not, in selection order.
    std::unordered_map<long long, core::NodePos> by_id;
    for (auto& p : moved) by_id[p.id] = p;
    std::vector<core::NodePos> ordered;
    for (auto& p : e) ordered.push_back(by_id[p.id]);
    apply_positions(st, ordered);
    request_redraw(ctx);
    commit(self, ctx, st);
}

//-----------------------------------------------------------------------------
// [SECTION] Keyboard shortcuts
//-----------------------------------------------------------------------------

bool canvas_has_input(H, H) {
    // Inside the node editor the current window is imnodes' own canvas region.
    return ImGui::IsWindowHovered() || ImGui::IsWindowFocused();
}

namespace {

// Typing in a text field or an active widget holds every shortcut, so Ctrl+C in a field copies
// text and not nodes.
bool shortcuts_blocked() {
    const ImGuiIO& io = ImGui::GetIO();
    return io.WantTextInput || ImGui::IsAnyItemActive();
}

// Ctrl+Z and Ctrl+Y; the graph afterwards is the one stored in the state.
void history_keys(H self, H ctx, py::object& st) {
    const bool ctrl = ImGui::GetIO().KeyCtrl;
    auto step = [&](bool undo) {
        py::object h = history(self, ctx, st);
        py::object snap = h.attr(undo ? "undo_once" : "redo_once")();
        if (snap.is_none()) return;
        restore_snapshot(self, ctx, snap);
        st = get_state(self, ctx);  // later shortcuts of this frame act on the restored graph
        // The attribute index is rebuilt from the restored graph, since the old index describes
        // the graph before the restore.
        rebuild_attr_index(self, st);
    };
    if (ctrl && ImGui::IsKeyPressed(ImGuiKey_Z)) step(true);
    if (ctrl && ImGui::IsKeyPressed(ImGuiKey_Y)) step(false);
}

}  // namespace

namespace {

// The nine shortcuts in their order; the graph afterwards is the one stored in the state.
void run_shortcuts(H self, H ctx, H st_in) {
    const bool ctrl = ImGui::GetIO().KeyCtrl;
    py::object st = py::reinterpret_borrow<py::object>(st_in);
    history_keys(self, ctx, st);
    if (ctrl && ImGui::IsKeyPressed(ImGuiKey_C)) copy_selected(self, ctx, get_registry(self), st);
    if (ctrl && ImGui::IsKeyPressed(ImGuiKey_V)) {
        paste_from_clipboard(self, ctx, get_registry(self), st);
        commit(self, ctx, st);
    }
    if (ctrl && ImGui::IsKeyPressed(ImGuiKey_X)) {
        // Nothing is deleted unless it reached the clipboard.
        if (copy_selected(self, ctx, get_registry(self), st)) delete_selected(self, ctx, st);
    }
    if (ctrl && ImGui::IsKeyPressed(ImGuiKey_A)) {
        py::list ids;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        py::object nodes = ga(st, N().nodes);
        int drawn = 0;
        // Nodes whose ids the canvas cannot draw are not drawn, nor selected.
        while (PyDict_Next(nodes.ptr(), &pos, &k, &v))
            if (canvas_id(k, drawn)) ids.append(common::to_int(k));
        // The canvas takes the nodes imnodes holds; the others are selected as they are drawn.
        select_on_canvas(ids);
        set_selected_node_ids(self, ctx, ids);
        request_redraw(ctx);
    }
    if (ImGui::IsKeyPressed(ImGuiKey_Home)) {
        // The panning goes back to the origin.
        ImNodes::EditorContextResetPanning(ImVec2(0.0f, 0.0f));
        request_redraw(ctx);
    }
    if (ImGui::IsKeyPressed(ImGuiKey_F)) {
        py::object nid = sget(ctx_state(ctx), key(self, ctx, Key::Selection), py::none());
        long long id = 0;
        // F focuses on the primary selected node; with none, or an id past 64 bits, nothing
        // happens.
        if (is_int(nid) && ll_of(nid, id)) {
            focus_node_center(self, ctx, id);
            request_redraw(ctx);
        }
    }
    if (ImGui::IsKeyPressed(ImGuiKey_Delete)) delete_selected(self, ctx, st);
}

}  // namespace

void handle_shortcuts_before_editor(H self, H ctx, H st) {
    // Between BeginNodeEditor and the node submissions imnodes has already taken this frame's
    // node positions; nodes removed or a graph swapped there leave nodes it never sees
    // submitted, and it fails inside EndNodeEditor. Before the editor begins the current
    // window is the canvas child around imnodes' own region.
    if (shortcuts_blocked()) return;
    // The ChildWindows flags count the imnodes region inside this child, so hovering the canvas
    // itself is enough.
    if (!ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) && !ImGui::IsWindowFocused(ImGuiFocusedFlags_ChildWindows))
        return;
    run_shortcuts(self, ctx, st);
}

void handle_editor_shortcuts(H self, H ctx, H st) {
    if (shortcuts_blocked()) return;
    // Keys go to the editor the user works in, not to every editor on screen.
    if (!canvas_has_input(self, ctx)) return;
    // Shares run_shortcuts with the early variant; only the window test differs.
    run_shortcuts(self, ctx, st);
}

//-----------------------------------------------------------------------------
// [SECTION] Link context menu and reroute insertion
//-----------------------------------------------------------------------------

namespace {

// Both end nodes must be known to imnodes, as their drawn boxes give the new node's position. The
// reroute type must have ports named "in" and "out". The old link is replaced by two: source to
// reroute and reroute to the old end; the reroute becomes the only selection and all of it is one
// commit.
void insert_reroute_on_link(H self, H ctx, H reg, H st, long long link_id) {
    py::object link = item(ga(st, N().links), py::int_(link_id));
    if (!link) {
        set_status(self, ctx, "Unknown link: " + std::to_string(link_id));
        return;
    }
    py::tuple a = find_node_and_port(self, st, reg, common::to_int(ga(link, N().start_attr)));
    py::tuple b = find_node_and_port(self, st, reg, common::to_int(ga(link, N().end_attr)));
    long long sa = a[0].is_none() ? 0 : int_of(ga(a[0], N().id));
    long long sb = b[0].is_none() ? 0 : int_of(ga(b[0], N().id));
    if (a[0].is_none() || b[0].is_none() || !imnodes_has_node(sa) || !imnodes_has_node(sb)) {
        set_status(self, ctx, std::string("Insert reroute failed: missing endpoint node."));
        return;
    }
    py::object def = registry_get(reg, py::str("reroute"));
    py::object schema = ga(def, N().schema);
    // Checked before anything is added: a reroute type without these ports cannot carry the link.
    if (port_schema_by_name(schema, py::str("in"), py::str("in")).is_none() ||
        port_schema_by_name(schema, py::str("out"), py::str("out")).is_none()) {
        set_status(self, ctx, std::string("Insert reroute failed: reroute node schema missing in/out attributes."));
        return;
    }
    ImVec2 sp = ImNodes::GetNodeScreenSpacePos(int(sa)), sd = ImNodes::GetNodeDimensions(int(sa));
    ImVec2 dp = ImNodes::GetNodeScreenSpacePos(int(sb)), dd = ImNodes::GetNodeDimensions(int(sb));
    // Halfway between the two node centres in screen space. Example: source at (0, 0) size (100,
    // 40), centre (50, 20); end at (300, 100) size (100, 60), centre (350, 130); the reroute goes
    // to (200, 75).
    double mx = ((sp.x + sd.x * 0.5) + (dp.x + dd.x * 0.5)) * 0.5;
    double my = ((sp.y + sd.y * 0.5) + (dp.y + dd.y * 0.5)) * 0.5;
    EditTxn txn(self, st);
    py::object rr;
    try {
        rr = spawn_node_at(self, ctx, st, def, mx, my, false, false);
        txn.created(rr);
        py::object ri = item(ga(rr, N().in_attr), py::str("in")), ro = item(ga(rr, N().out_attr), py::str("out"));
        long long rin = ri ? int_of(ri) : 0, rout = ro ? int_of(ro) : 0;
        // Throwing after the node exists lets the catch below roll it back before rethrowing.
        if (rin <= 0 || rout <= 0) throw std::runtime_error("reroute node schema missing in/out attributes");
        py::object links = ga(st, N().links);
        LinkIds ids(st);
        // Both ids come from one LinkIds, so the second take skips the first even though they are
        // taken before any link is stored.
        long long l1 = ids.take(st), l2 = ids.take(st);
        del(links, py::int_(link_id));
        links[py::int_(l1)] = make_link(l1, int_of(ga(link, N().start_attr)), rin);
        links[py::int_(l2)] = make_link(l2, rout, int_of(ga(link, N().end_attr)));
        py::list one;
        one.append(ga(rr, N().id));
        select_on_canvas(one);
        set_selected_node_ids(self, ctx, one);
    } catch (const PastCanvas& e) {
        txn.rollback();
        say_past_canvas(self, ctx, "Insert reroute failed", e);
        return;
    } catch (...) {
        txn.rollback();
        throw;
    }
    request_redraw(ctx);
    commit(self, ctx, st);
    set_status(self, ctx, std::string("Inserted reroute."));
}

}  // namespace

// Hovering a link can show a tooltip with the last run's value at the link's source output: the
// stored last_run map goes from node id to a map of output name to value. The right-clicked link
// id is stored in the state because the popup draws on later frames, when the link may no longer
// be hovered.
void render_link_context_menu(H self, H ctx, H st, H reg) {
    py::object state = ctx_state(ctx);
    int hid = -1;
    // Asked after EndNodeEditor: imnodes knows the hovered link only once the links are drawn.
    if (ImNodes::IsLinkHovered(&hid)) {
        py::object link = item(ga(st, N().links), py::int_(hid));
        if (link && hover_previews_enabled(self, ctx)) {
            py::object outs = sget(state, op_key(self, ctx, "last_run"), py::none());
            py::tuple src = find_node_and_port(self, st, reg, common::to_int(ga(link, N().start_attr)));
            if (PyDict_Check(outs.ptr()) && !src[0].is_none() && !src[1].is_none() && sv(src[1]) == "out" &&
                !src[2].is_none()) {
                py::object o = item(outs, common::to_int(ga(src[0], N().id)));
                py::object val = o && PyDict_Check(o.ptr()) ? item(o, common::to_str(src[2])) : py::object();
                if (val) {
                    TooltipScope tip;
                    text_disabled("Last link value");
                    ImGui::Separator();
                    py::str ck = make_str("hover:link:" + std::to_string(hid));
                    // Each link has its own texture cache key, marked as used this frame.
                    mark_hover_tex_used(self, ck);
                    IdPush id(hid);
                    preview::render_value_inline(ctx_imgui(ctx), val, preview_tex_cache(self, ctx), ck);
                }
            }
        }
        // Not while a pin is being dragged, so finishing a link drag over a link opens no menu.
        if (ImGui::IsMouseClicked(1, false) && !ImNodes::IsAnyAttributeActive()) {
            sset(state, op_key(self, ctx, "link_ctx"), py::int_(hid));
            ImGui::OpenPopup("##node_graph_link_menu");
        }
    }
    if (!ImGui::BeginPopup("##node_graph_link_menu")) return;
    PopupBody end;
    py::object lid = sget(state, op_key(self, ctx, "link_ctx"), py::none());
    if (!is_int(lid)) {
        text_disabled("No link.");
        return;
    }
    long long id = as_ll(lid);
    // The menu items stay for an unknown link: Delete Link is then a no-op and Insert Reroute
    // reports the unknown link.
    if (!contains(ga(st, N().links), lid)) text_disabled("Unknown link: " + std::to_string(id));
    if (ImGui::MenuItem("Delete Link")) {
        del(ga(st, N().links), lid);
        request_redraw(ctx);
        commit(self, ctx, st);
    }
    if (ImGui::MenuItem("Insert Reroute")) insert_reroute_on_link(self, ctx, get_registry(self), st, id);
}

//-----------------------------------------------------------------------------
// [SECTION] Background context menu
//-----------------------------------------------------------------------------

void render_background_context_menu(H self, H ctx, H st, H reg) {
    // Right-click opens the menu only over empty canvas and only when no popup is open already.
    const ImGuiPopupFlags flags =
        ImGuiPopupFlags_MouseButtonRight | ImGuiPopupFlags_NoOpenOverItems | ImGuiPopupFlags_NoOpenOverExistingPopup;
    if (!ImGui::BeginPopupContextWindow("##node_graph_menu", flags)) return;
    PopupBody end;
    py::object state = ctx_state(ctx);
    py::str spk = key(self, ctx, Key::MenuSpawnPos);
    // The right-click position is stored on the frame the menu appears, so a node added from it
    // lands where the user clicked, not where the menu item is.
    if (ImGui::IsWindowAppearing()) {
        ImVec2 p = ImGui::GetMousePosOnOpeningCurrentPopup();
        py::list l;
        l.append(py::float_(p.x));
        l.append(py::float_(p.y));
        sset(state, spk, l);
    }
    {
        imgui_ctx::MenuScope add("Add Node");
        if (add) {
            std::string filt = filter_field(state, key(self, ctx, Key::MenuFilter), "Filter##node_add_filter", 90.0f);
            ImGui::Separator();
            auto render_items = [&](std::vector<py::object>& items) {
                for (py::object& d : items) {
                    if (!matches(filt, d)) continue;
                    if (!ImGui::MenuItem(label_of(d).c_str())) continue;
                    py::object sp = sget(state, spk, py::none());
                    std::pair<double, double> at = mouse_pos();
                    // The current mouse position is used only when no stored position of two items
                    // is found.
                    if (PyList_Check(sp.ptr()) && PyList_Size(sp.ptr()) == 2)
                        at = {float_of(PyList_GET_ITEM(sp.ptr(), 0)), float_of(PyList_GET_ITEM(sp.ptr(), 1))};
                    try {
                        spawn_node_at(self, ctx, st, d, at.first, at.second, true, true);
                    } catch (const PastCanvas& e) {
                        say_past_canvas(self, ctx, "Add Node failed", e);
                    }
                }
            };
            render_type_menu(reg, filt, render_items);
        }
    }
    py::list selected = selected_node_ids(self, ctx);
    // Distinct 64-bit ids decide which submenus show; the thresholds match the counts below which
    // align_selected and distribute_selected change nothing.
    size_t distinct_selected = distinct_desc(selected).size();
    if (ImGui::MenuItem("Add Note")) {
        auto at = mouse_pos();
        try {
            // Notes use the "note" registry type; a registry without it raises here rather than
            // reporting on the status line.
            spawn_node_at(self, ctx, st, registry_get(reg, py::str("note")), at.first, at.second, true, true);
        } catch (const PastCanvas& e) {
            say_past_canvas(self, ctx, "Add Note failed", e);
        }
    }
    if (distinct_selected >= 2) {
        imgui_ctx::MenuScope align("Align");
        if (align) {
            static const std::pair<const char*, const char*> modes[] = {
                {"Left", "left"}, {"Right", "right"}, {"Top", "top"}, {"Bottom", "bottom"},
                {"Center X", "center_x"}, {"Center Y", "center_y"}};
            for (const auto& [label, mode] : modes) {
                // A separator comes before the two centre modes.
                if (std::strcmp(mode, "center_x") == 0) ImGui::Separator();
                if (ImGui::MenuItem(label)) {
                    align_selected(st, selected, py::str(mode));
                    // Each choice is one commit.
                    commit(self, ctx, st);
                }
            }
            request_redraw(ctx);
        }
    }
    if (distinct_selected >= 3) {
        imgui_ctx::MenuScope dist("Distribute");
        if (dist) {
            if (ImGui::MenuItem("Horizontally")) {
                distribute_selected(st, selected, py::str("x"));
                commit(self, ctx, st);
            }
            if (ImGui::MenuItem("Vertically")) {
                distribute_selected(st, selected, py::str("y"));
                commit(self, ctx, st);
            }
            request_redraw(ctx);
        }
    }
    // The same steps as delete_selected's node branch: distinct ids, an empty selection, one
    // commit.
    if (PyList_Size(selected.ptr()) > 0 && ImGui::MenuItem("Delete Selected Nodes")) {
        drop_nodes(self, ctx, st, distinct_desc(selected));
        set_selected_node_ids(self, ctx, py::list());
        request_redraw(ctx);
        commit(self, ctx, st);
    }
    py::list sel_links = selected_link_ids();
    if (PyList_Size(sel_links.ptr()) > 0 && ImGui::MenuItem("Delete Selected Links")) delete_links(self, ctx, st, sel_links);
}

//-----------------------------------------------------------------------------
// [SECTION] Node disconnect and parameter reset
//-----------------------------------------------------------------------------

long long disconnect_node(H st, long long node_id, bool inputs, bool outputs) {
    py::object node = item(ga(st, N().nodes), py::int_(node_id));
    if (!node) return 0;
    std::unordered_set<long long> ins, outs;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    if (inputs) {
        py::object m = ga(node, N().in_attr);
        while (PyDict_Next(m.ptr(), &pos, &k, &v)) ins.insert(int_of(v));
    }
    // The PyDict_Next cursor is reset before walking the second map.
    pos = 0;
    if (outputs) {
        py::object m = ga(node, N().out_attr);
        while (PyDict_Next(m.ptr(), &pos, &k, &v)) outs.insert(int_of(v));
    }
    py::object links = ga(st, N().links);
    // Links are deleted from a list of the items taken first, since a dict cannot change size
    // while PyDict_Next walks it.
    py::list snapshot = py::reinterpret_steal<py::list>(PyDict_Items(links.ptr()));
    long long removed = 0;
    for (H kv : snapshot) {
        py::object l = common::get_item(kv, 1);
        // A link counts once even when it both enters and leaves this node.
        if (ins.count(int_of(ga(l, N().end_attr))) || outs.count(int_of(ga(l, N().start_attr)))) {
            del(links, common::to_int(common::get_item(kv, 0)));
            ++removed;
        }
    }
    return removed;
}

// The whole parameter map is replaced by the schema's defaults, so parameters the schema does not
// list are gone afterwards; an unknown node is left alone.
void reset_node_params_to_defaults(H st, long long node_id, H node_def) {
    py::object node = item(ga(st, N().nodes), py::int_(node_id));
    if (!node) return;
    py::dict defaults;
    for (H p : ga(ga(node_def, N().schema), N().params))
        defaults[common::to_str(ga(p, N().name))] = ga(p, N().default_);
    // Own copies: a list default edited in place must not change the type's schema.
    sa(node, N().params, bound().deepcopy(defaults));
}

//-----------------------------------------------------------------------------
// [SECTION] Methods
//-----------------------------------------------------------------------------

namespace {

// A value that is not an int raises a typed argument error naming the method and argument.
long long req_int(const char* fn, const char* arg, H v) {
    if (!is_int(v)) raise_kind(fn, arg, "int", v);
    return as_ll(v);
}
void req_str(const char* fn, const char* arg, H v) {
    if (!PyUnicode_Check(v.ptr())) raise_kind(fn, arg, "str", v);
}
void req_list(const char* fn, const char* arg, H v) {
    if (!PyList_Check(v.ptr())) raise_kind(fn, arg, "list", v);
}

// Strings are sequences too and are refused here. PyErr_Clear drops an error PySequence_Size may
// leave before the typed error is raised.
std::pair<double, double> screen_pos_arg(H v) {
    if (!PySequence_Check(v.ptr()) || PyUnicode_Check(v.ptr()) || PySequence_Size(v.ptr()) != 2) {
        PyErr_Clear();
        raise_kind("_spawn_node_at", "screen_pos", "a pair of numbers", v);
    }
    try {
        return {float_of(common::get_item(v, 0)), float_of(common::get_item(v, 1))};
    } catch (py::error_already_set&) {
        raise_kind("_spawn_node_at", "screen_pos", "a pair of numbers", v);
    }
}

}  // namespace

// init_cnames runs first so the link rules can read cnames(). Each method's arguments arrive in
// one vector, positional ones first and then keywords in the order given, with defaults filled in:
// for _disconnect_node a[2] is `inputs` and a[3] is `outputs`.
void attach_edit(H cls) {
    init_cnames();
    auto def = [&](const char* name, Params pos, Params kw, auto fn, int need = kNone) {
        add_method(cls, name, method_fn(name, std::move(pos), std::move(kw), fn, need));
    };
    // Need flags passed to method_fn: FN for methods that draw in a frame, NC for those that only
    // edit nodes.
    const int FN = kFrame | kNodes, NC = kNodes;
    using V = std::vector<py::object>;
    // The default True for the optional flags below.
    auto T = [] { return py::object(py::bool_(true)); };
    def("_reset_node_params_to_defaults", {req("st"), req("node_id"), req("node_def")}, {}, [](H, V& a) {
        reset_node_params_to_defaults(a[0], req_int("_reset_node_params_to_defaults", "node_id", a[1]), a[2]);
        return py::object(py::none());
    });
    def("_disconnect_node", {req("st"), req("node_id")}, {{"inputs", T()}, {"outputs", T()}}, [](H, V& a) {
        long long id = req_int("_disconnect_node", "node_id", a[1]);
        return py::object(py::int_(disconnect_node(a[0], id, common::truth(a[2]), common::truth(a[3]))));
    });
    def("_snap_nodes_to_grid", {req("ctx"), req("st"), req("node_ids")}, {}, [](H, V& a) {
        req_list("_snap_nodes_to_grid", "node_ids", a[2]);
        snap_nodes_to_grid(a[1], a[2]);
        return py::object(py::none());
    }, NC);
    def("_set_node_positions", {req("ctx"), req("st"), req("positions")}, {}, [](H, V& a) {
        if (!PyDict_Check(a[2].ptr())) raise_kind("_set_node_positions", "positions", "dict", a[2]);
        set_node_positions(a[1], a[2]);
        return py::object(py::none());
    }, NC);
    def("_align_selected", {req("ctx"), req("st"), req("node_ids"), req("mode")}, {}, [](H, V& a) {
        req_list("_align_selected", "node_ids", a[2]);
        req_str("_align_selected", "mode", a[3]);
        align_selected(a[1], a[2], a[3]);
        return py::object(py::none());
    }, NC);
    def("_distribute_selected", {req("ctx"), req("st"), req("node_ids"), req("axis")}, {}, [](H, V& a) {
        req_list("_distribute_selected", "node_ids", a[2]);
        req_str("_distribute_selected", "axis", a[3]);
        distribute_selected(a[1], a[2], a[3]);
        return py::object(py::none());
    }, NC);
    def("_spawn_node_at", {req("ctx"), req("st"), req("node_def")},
        {req("screen_pos"), {"select", T()}, {"commit", T()}}, [](H self, V& a) {
            auto [x, y] = screen_pos_arg(a[3]);
            return spawn_node_at(self, a[0], a[1], a[2], x, y, common::truth(a[4]), common::truth(a[5]));
        }, FN);
    def("_clipboard_set", {req("imgui"), req("text")}, {}, [](H, V& a) {
        clipboard_set(a[0], a[1]);
        return py::object(py::none());
    });
    def("_clipboard_get", {req("imgui")}, {}, [](H, V& a) { return py::object(clipboard_get(a[0])); });
    def("_dtype_compatible", {req("out_port"), req("in_port")}, {}, [](H, V& a) {
        return py::object(py::bool_(dtype_compatible(a[0], a[1])));
    });
    // The direction keyword is named `dir_`; screen_pos must unpack to exactly two values.
    def("_set_pending_link_drop", {req("ctx")}, {req("attr_id"), req("dir_"), req("screen_pos")}, [](H self, V& a) {
        std::vector<py::object> p = quiltra::widgets::unpack_exact(a[3], 2);
        set_pending_link_drop(self, a[0], a[1], a[2], float_of(p[0]), float_of(p[1]));
        return py::object(py::none());
    });
    def("_get_pending_link_drop", {req("ctx")}, {}, [](H self, V& a) { return get_pending_link_drop(self, a[0]); });
    def("_clear_pending_link_drop", {req("ctx")}, {}, [](H self, V& a) {
        clear_pending_link_drop(self, a[0]);
        return py::object(py::none());
    });
    def("_find_compatible_port", {req("pending_dir"), req("pending_port"), req("node_def")}, {}, [](H, V& a) {
        return find_compatible_port(a[0], a[1], a[2]);
    });
    def("_handle_link_drop_to_empty", {req("ctx"), req("reg"), req("st")}, {}, [](H self, V& a) {
        handle_link_drop_to_empty(self, a[0], a[1], a[2]);
        return py::object(py::none());
    }, FN);
    def("_render_add_node_popup_for_link", {req("ctx"), req("reg"), req("st")}, {}, [](H self, V& a) {
        render_add_node_popup_for_link(self, a[0], a[1], a[2]);
        return py::object(py::none());
    }, FN);
    def("_copy_selected", {req("ctx"), req("reg"), req("st")}, {}, [](H self, V& a) {
        copy_selected(self, a[0], a[1], a[2]);
        return py::object(py::none());
    });
    def("_paste_from_clipboard", {req("ctx"), req("reg"), req("st")}, {}, [](H self, V& a) {
        paste_from_clipboard(self, a[0], a[1], a[2]);
        return py::object(py::none());
    }, NC);
    def("_delete_selected", {req("ctx"), req("st"), req("imnodes")}, {}, [](H self, V& a) {
        delete_selected(self, a[0], a[1]);
        return py::object(py::none());
    });
    def("_handle_editor_shortcuts", {req("ctx"), req("st"), req("imnodes")}, {}, [](H self, V& a) {
        handle_editor_shortcuts(self, a[0], a[1]);
        return py::object(py::none());
    }, FN);
    def("_render_link_context_menu", {req("ctx"), req("st"), req("reg"), req("imnodes")}, {}, [](H self, V& a) {
        render_link_context_menu(self, a[0], a[1], a[2]);
        return py::object(py::none());
    }, FN);
    def("_insert_reroute_on_link", {req("ctx"), req("reg"), req("st"), req("imnodes"), req("link_id")}, {},
        [](H self, V& a) {
            // link_id is read with int_of, without req_int's typed argument check.
            insert_reroute_on_link(self, a[0], a[1], a[2], int_of(a[4]));
            return py::object(py::none());
        }, FN);
    def("_render_background_context_menu", {req("ctx"), req("st"), req("reg")}, {}, [](H self, V& a) {
        render_background_context_menu(self, a[0], a[1], a[2]);
        return py::object(py::none());
    }, FN);
    def("_arrange_selected", {req("ctx"), req("st")}, {req("mode")}, [](H self, V& a) {
        req_str("_arrange_selected", "mode", a[2]);
        arrange_selected(self, a[0], a[1], std::string(sv(a[2])));
        return py::object(py::none());
    }, NC);
    def("_handle_duplicate_delete_requests", {req("ctx"), req("reg"), req("st")}, {}, [](H self, V& a) {
        handle_duplicate_delete_requests(self, a[0], a[1], a[2]);
        return py::object(py::none());
    }, NC);
    def("_handle_links", {req("ctx"), req("reg"), req("st")}, {}, [](H self, V& a) {
        handle_links(self, a[0], a[1], a[2]);
        return py::object(py::none());
    }, NC);
}

}  // namespace quiltra::node_editor::editor
