// NodeGraphEditor: the run state kept per editor, the Run tab (commands, node table, outputs and
// log of the selected node) and the Preview tab.
//
// Runs execute synchronously in the frame of the click, through the one runner kept per
// editor; results live in the tile's state dictionary, so the canvas and both tabs read the
// same outputs. Output textures are cached under "<node id>:<output name>".
//
// Index
//  [SECTION] Run state
//  [SECTION] Run commands
//  [SECTION] Node table and outputs
//  [SECTION] Preview tab
//  [SECTION] Methods
#include "quiltra/node_editor/widget_run.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "quiltra/imgui_ctx.hpp"
#include "quiltra/node_editor/runtime.hpp"
#include "quiltra/node_editor/widget.hpp"
#include "quiltra/node_editor/widget_support.hpp"

namespace quiltra::node_editor::editor {
namespace ix = quiltra::imgui_ctx;
using H = py::handle;

namespace {
const Names& N() { return names(); }
const PanelNames& P() { return pnames(); }
const ImVec4 kRed(1.0f, 0.35f, 0.35f, 1.0f);

// Looks up a dict key without raising KeyError. A missing key gives a null py::object, which
// callers test with `!obj`. A lookup that itself fails (an unhashable key, a failing __eq__) is
// rethrown. The reference is borrowed, hence reinterpret_borrow.
py::object dget(H d, H k) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), k.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::object>(v) : py::object();
}

// The stored run information; anything but a dict counts as no information.
py::object run_info_map(H self, H ctx) {
    // The empty dict returned for a non-dict value is not written back, so the stored value stays
    // as it was.
    py::object info = sget(ctx_state(ctx), last_run_info_key(self, ctx), py::none());
    return PyDict_Check(info.ptr()) ? info : py::dict();
}

// Whether two ints are the same id (a graph's ids are ints of any size).
bool same_id(H a, H b) {
    // Returns -1 on a comparison error, which becomes a C++ throw. Equal ints of any size compare
    // true, e.g. 2**70 and 2**70.
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Sorting gives breakpoint lists a fixed order for storage and for resume's loop; the sets passed
// here come from breakpoints, so they hold only ints.
py::list sorted_ints(const py::set& s) {
    py::list l = common::new_list(s);
    l.attr("sort")();
    return l;
}

// Push and pop are paired in one call so the text colour never leaks into the widgets drawn after
// it.
void colored(const ImVec4& c, std::string_view t) {
    ImGui::PushStyleColor(ImGuiCol_Text, c);
    ImGui::TextUnformatted(t.data(), t.data() + t.size());
    ImGui::PopStyleColor();
}
}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Run state
//-----------------------------------------------------------------------------

py::set breakpoints(H self, H ctx) {
    // Normalises whatever is stored under the editor's breakpoints key: a set or list keeps only
    // its int entries, a lone int becomes a one-item set, anything else becomes empty.
    py::object state = ctx_state(ctx);
    py::str k = breakpoints_key(self, ctx);
    py::object v = sget(state, k, py::list());
    py::set out;
    if (PySet_Check(v.ptr()) || PyList_Check(v.ptr())) {
        for (H it : v)
            if (PyLong_Check(it.ptr())) out.add(common::to_int(it));
    } else if (PyLong_Check(v.ptr())) {
        out.add(common::to_int(v));
    }
    // The cleaned value is written back as a sorted list on every read, e.g. a stored {5, "x", 2}
    // becomes [2, 5] while the set {2, 5} is returned for membership tests.
    sset(state, k, sorted_ints(out));
    return out;
}

py::dict last_run_outputs(H self, H ctx) {
    py::object v = sget(ctx_state(ctx), last_run_key(self, ctx), py::none());
    // The stored dict itself is returned, not a copy; only the fallback empty dict is detached
    // from the state.
    if (PyDict_Check(v.ptr())) return py::reinterpret_borrow<py::dict>(v);
    return py::dict();
}

// One runner is kept per editor under runner_key and created on first use. A stored value that is
// not a GraphRunner is replaced. Keeping the same object between frames is what lets Clear Cache
// reach it.
py::object runner(H self, H ctx) {
    py::object state = ctx_state(ctx);
    py::str k = runner_key(self, ctx);
    py::object v = sget(state, k, py::none());
    if (PyObject_IsInstance(v.ptr(), bound().GraphRunner.ptr()) == 1) return v;
    // IsInstance returns -1 with a Python error set; that case is raised instead of silently
    // building a new runner.
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object r = bound().GraphRunner();
    sset(state, k, r);
    return r;
}

// An empty string means "no error": render_run_tab shows the red line only for a non-empty string.
void clear_run_error(H self, H ctx) { sset(ctx_state(ctx), last_run_error_key(self, ctx), N().s_empty); }

// The same message goes both to the Run tab's error slot and to the editor status line.
void set_run_error_line(H self, H ctx, const std::string& line) {
    py::str m = make_str(line);
    sset(ctx_state(ctx), last_run_error_key(self, ctx), m);
    set_status(self, ctx, m);
}

void set_run_error(H self, H ctx, H exc) { set_run_error_line(self, ctx, failure_line(exc)); }

// Copies a run result's outputs and per-node info into the state, then either records the paused
// node or clears the paused keys and summarises the node statuses on the status line.
void store_run_result(H self, H ctx, H rr) {
    const PanelNames& p = P();
    py::object state = ctx_state(ctx);
    py::object outputs = ga(rr, p.outputs), info = ga(rr, p.info);
    sset(state, last_run_key(self, ctx), outputs);
    sset(state, last_run_info_key(self, ctx), info);
    py::object at = ga(rr, p.stopped_at);
    py::object reason_obj = ga(rr, p.stopped_reason);
    // A falsy reason (None, empty) becomes the empty string, which selects the plain "Stopped:
    // node " heading.
    const std::string reason = common::truth(reason_obj) ? std::string(Text(reason_obj).v) : std::string();
    // A paused run returns early, so the paused id and reason stay set and no counts are shown;
    // render_run_tab later reads them to enable Continue and Step.
    if (!at.is_none()) {
        py::object id = common::to_int(at);
        sset(state, paused_at_key(self, ctx), id);
        sset(state, paused_reason_key(self, ctx), make_str(reason));
        const char* head = reason == "breakpoint" ? "Stopped at breakpoint: node "
                           : reason == "error"    ? "Stopped on error: node "
                                                  : "Stopped: node ";
        set_status(self, ctx, std::string(head) + std::string(py::str(id)));
        return;
    }
    // A run that went to the end clears any earlier pause, which disables Continue and Step again.
    sdiscard(state, paused_at_key(self, ctx));
    sdiscard(state, paused_reason_key(self, ctx));
    long long nerr = 0, nok = 0, ncached = 0, nskipped = 0;
    for (H rec : info.attr("values")()) {
        py::object s = ga(rec, p.status);
        // Records whose status is not a string are skipped, and string statuses other than the
        // four below are counted nowhere.
        if (!PyUnicode_Check(s.ptr())) continue;
        std::string_view t = sv(s);
        if (t == "error") ++nerr;
        else if (t == "ok") ++nok;
        else if (t == "cached") ++ncached;
        else if (t == "skipped") ++nskipped;
    }
    // Example: statuses ok, ok, cached, error over outputs of 4 nodes give "Run finished: ok=2
    // cached=1 skipped=0 error=1 (4 node(s))". With no errors the heading is "Run OK: " and no
    // error count appears.
    const std::string counts = "ok=" + std::to_string(nok) + " cached=" + std::to_string(ncached) +
                               " skipped=" + std::to_string(nskipped);
    const std::string nodes = " (" + std::to_string(py::len(outputs)) + " node(s))";
    if (nerr > 0) set_status(self, ctx, "Run finished: " + counts + " error=" + std::to_string(nerr) + nodes);
    else set_status(self, ctx, "Run OK: " + counts + nodes);
}

//-----------------------------------------------------------------------------
// [SECTION] Run commands
//-----------------------------------------------------------------------------

namespace {

// Bundles one frame's run arguments. paused_at stays None unless the stored paused id is an int,
// and stop_on_error mirrors the "Stop on error" checkbox.
struct RunCtx {
    H self, ctx, reg, st;
    py::object runner;
    py::object paused_at;  // int or None
    bool stop_on_error;
};

// After a paused run, selects the stopped node and centres the canvas on it. This happens only
// when its id fits 64 bits and is a key of the graph's nodes dict.
void select_if_stopped(const RunCtx& c, H rr) {
    py::object at = ga(rr, P().stopped_at);
    if (at.is_none()) return;
    long long nid = 0;
    if (!ll_of(common::to_int(at), nid)) return;  // past 64 bits: a node no canvas draws
    py::int_ key(nid);
    // The lookup uses a fresh py::int_ of the same value, which hashes and compares equal to the
    // stored key.
    if (PyDict_Contains(ga(c.st, N().nodes).ptr(), key.ptr()) != 1) return;
    py::list ids;
    ids.append(key);
    select_on_canvas(ids);
    set_selected_node_ids(c.self, c.ctx, ids);
    focus_node_center(c.self, c.ctx, nid);
}

// Reports a failure of the host's Exception family as the run error; anything else passes.
template <class F>
void reported(const RunCtx& c, F&& f) {
    try {
        f();
    } catch (py::error_already_set& e) {
        // Only Exception subclasses become the run error line; BaseException-only errors such as
        // KeyboardInterrupt or SystemExit still propagate.
        if (!e.matches(PyExc_Exception)) throw;
        set_run_error_line(c.self, c.ctx, failure_line_let_go(e));
    }
}

// Runs through the shared runner with the given targets (None means the whole graph) and
// breakpoints. The old error is cleared first, so a run that succeeds leaves none behind, and a
// redraw is requested whether or not the run failed.
void run(const RunCtx& c, H targets, H bps) {
    clear_run_error(c.self, c.ctx);
    reported(c, [&] {
        const PanelNames& p = P();
        py::dict kw;
        kw[p.strict] = py::bool_(false);
        kw[p.targets] = targets;
        kw[p.breakpoints] = bps;
        kw[p.stop_on_error] = py::bool_(c.stop_on_error);
        // In the middle of the Run tab's table: each compute is fenced, and what it leaves
        // behind is its node's error.
        FencedComputes fenced;
        py::object rr = ga(c.runner, p.run_traced)(c.reg, c.st, **kw);
        // The result is stored before selecting, so the status line and the paused keys are
        // already updated when the canvas focuses the stopped node.
        store_run_result(c.self, c.ctx, rr);
        select_if_stopped(c, rr);
    });
    request_redraw(c.ctx);
}

// The plan's order (its ints); a planning failure is reported and gives no order.
bool plan_order(const RunCtx& c, std::vector<py::object>& order) {
    bool ok = false;
    reported(c, [&] {
        py::object plan = bound().compile_graph(c.reg, c.st);
        for (H id : ga(plan, P().order)) order.push_back(common::to_int(id));
        ok = true;
    });
    if (!ok) request_redraw(c.ctx);
    return ok;
}

// Linear search with Python equality; returns end() when the id is not in the plan.
std::vector<py::object>::const_iterator find_id(const std::vector<py::object>& order, H id) {
    return std::find_if(order.begin(), order.end(), [&](const py::object& o) { return same_id(o, id); });
}

// Runs with a single breakpoint on the node after the paused one; the user's own breakpoints are
// not passed. Example: order [3, 7, 9] paused at 7 gives breakpoints [9]. Paused at 9, the last
// node, gives none, so the run goes to the end.
void step(const RunCtx& c) {
    std::vector<py::object> order;
    if (!plan_order(c, order) || order.empty()) return;
    py::object next;
    auto it = c.paused_at.is_none() ? order.cend() : find_id(order, c.paused_at);
    if (it != order.end()) {
        if (it + 1 != order.end()) next = *(it + 1);
    } else if (order.size() >= 2) {
        next = order[1];
    }
    py::list bps;
    if (next) bps.append(next);
    run(c, py::none(), bps);
}

// Continues past the paused node to the next breakpoint of the plan: the breakpoints at or
// before the paused node were passed already and do not stop this run again.
void resume(const RunCtx& c) {
    py::set bps = breakpoints(c.self, c.ctx);
    py::list pass;
    if (!c.paused_at.is_none()) {
        std::vector<py::object> order;
        // A plan failure was already reported by plan_order, so no run starts.
        if (!plan_order(c, order)) return;
        auto it = find_id(order, c.paused_at);
        for (H b : sorted_ints(bps)) {
            if (same_id(b, c.paused_at)) continue;
            auto pos = find_id(order, b);
            // A breakpoint missing from the plan, or a paused node missing from it, is kept rather
            // than dropped.
            if (it != order.end() && pos != order.end() && pos < it) continue;
            pass.append(common::to_int(b));
        }
    } else {
        // With nothing paused every stored breakpoint applies, in sorted order.
        pass = sorted_ints(bps);
    }
    run(c, py::none(), pass);
}

// The button spans the cell's whole remaining width, so both toolbar columns line up.
bool cell_button(const char* label) {
    const float w = ImGui::GetContentRegionAvail().x;
    return ImGui::Button(label, ImVec2(w, 0.0f));
}

// The disabled block is closed by a scoped object, so EndDisabled runs even when on_click throws.
// The click is also checked against `disabled`, so the action never runs while disabled.
template <class F>
void guarded_cell(bool disabled, const char* label, F&& on_click) {
    ImGui::BeginDisabled(disabled);
    struct End : Scoped<&end_disabled> {} end;
    if (cell_button(label) && !disabled) on_click();
}

//-----------------------------------------------------------------------------
// [SECTION] Node table and outputs
//-----------------------------------------------------------------------------

const char* const kStatuses[] = {"ok", "cached", "skipped", "error", "none"};

// Per-editor map from each of the five statuses to whether its rows are shown. It is created and
// stored when missing, and any entry that is absent or not a bool is reset to true. The returned
// dict is the stored one, so checkbox edits persist without a separate write.
py::dict status_filter(H self, H ctx) {
    py::object state = ctx_state(ctx);
    py::str k = family_key(self, ctx, Family::Op, "run_filters");
    py::object v = sget(state, k, py::none());
    if (!PyDict_Check(v.ptr())) {
        v = py::dict();
        sset(state, k, v);
    }
    py::dict d = py::reinterpret_borrow<py::dict>(v);
    for (const char* s : kStatuses) {
        py::object cur = dget(d, py::str(s));
        if (!cur || !PyBool_Check(cur.ptr())) d[s] = py::bool_(true);
    }
    return d;
}

// Text of an attribute of a run record, or the empty string when the attribute is falsy.
std::string info_text(H rec, H name) {
    py::object v = ga(rec, name);
    return common::truth(v) ? std::string(Text(v).v) : std::string();
}

// Draws the status filters and the per-node table of the last run, with the status, time and
// breakpoint checkbox of each node, in id order.
void node_table(H self, H ctx, H st, H sel) {
    const Names& n = N();
    const PanelNames& p = P();
    py::object state = ctx_state(ctx);
    ImGui::Spacing();
    text_disabled("Nodes");
    ImGui::Separator();

    py::dict filt = status_filter(self, ctx);
    py::object info = run_info_map(self, ctx);
    // One row per node, by id. A graph's ids are ints of any size: one past 64 bits is listed
    // and runs, but no canvas draws it, so its row selects nothing.
    struct Row {
        // Valid only when `fits` is true; otherwise rows use `key` for display and widget ids.
        long long id;  // when `fits`
        bool fits;
        py::object key;  // the int
        py::object node;
    };
    std::vector<Row> ids;
    // Rows come from the graph's nodes dict. The key is converted through to_int and the value is
    // the node object whose type is shown.
    for (auto kv : py::reinterpret_borrow<py::dict>(ga(st, n.nodes))) {
        Row r{0, false, common::to_int(kv.first), py::reinterpret_borrow<py::object>(kv.second)};
        r.fits = ll_of(r.key, r.id);
        ids.push_back(std::move(r));
    }
    // Two ids that both fit are compared as C integers; otherwise Python's < is used, so ids past
    // 64 bits still sort numerically among the others.
    std::sort(ids.begin(), ids.end(), [](const Row& a, const Row& b) {
        if (a.fits && b.fits) return a.id < b.id;
        const int lt = PyObject_RichCompareBool(a.key.ptr(), b.key.ptr(), Py_LT);
        if (lt < 0) throw py::error_already_set();
        return lt == 1;
    });
    auto info_of = [&](const Row& r) { return dget(info, r.key); };

    {
        // Five checkboxes in three columns fill two rows: i = 0..2 go to row one, i = 3 and 4 go
        // to columns 0 and 1 of row two. The button then takes the free column 2.
        ix::TableScope t("##run_filters", 3, ImGuiTableFlags_SizingStretchSame);
        if (t) {
            for (int i = 0; i < 5; ++i) {
                if (i % 3 == 0) ImGui::TableNextRow();
                ImGui::TableSetColumnIndex(i % 3);
                bool b = common::truth(filt[kStatuses[i]]);
                if (ImGui::Checkbox(kStatuses[i], &b)) filt[kStatuses[i]] = py::bool_(b);
            }
            ImGui::TableSetColumnIndex(2);
            if (ImGui::Button("Focus first error")) {
                // Takes the first row in id order whose status is "error". If that id does not
                // fit, nothing is selected and the loop still stops there.
                for (const Row& r : ids) {
                    py::object rec = info_of(r);
                    if (rec && info_text(rec, p.status) == "error") {
                        if (r.fits) select_and_focus(self, ctx, r.id);
                        break;
                    }
                }
            }
        }
    }

    const ImGuiTableFlags tf = ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_Resizable |
                               ImGuiTableFlags_SizingFixedFit;
    ix::TableScope table("##run_table", 5, tf);
    // A table that is not drawn also skips the breakpoint checkboxes, so nothing below changes
    // state.
    if (!table) return;
    ImGui::TableSetupColumn("ID", ImGuiTableColumnFlags_WidthFixed, 46.0f);
    ImGui::TableSetupColumn("Type", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("Status", ImGuiTableColumnFlags_WidthFixed, 72.0f);
    ImGui::TableSetupColumn("ms", ImGuiTableColumnFlags_WidthFixed, 62.0f);
    ImGui::TableSetupColumn("BP", ImGuiTableColumnFlags_WidthFixed, 36.0f);
    ImGui::TableHeadersRow();
    py::set bps = breakpoints(self, ctx);
    long long sel_id = 0;
    // The selection highlight needs an int selection that fits 64 bits; any other selection
    // highlights no row.
    const bool has_sel = PyLong_Check(sel.ptr()) && ll_of(sel, sel_id);
    for (const Row& row : ids) {
        const long long id = row.id;
        H node = row.node;
        py::object rec = info_of(row);
        // A node with no record in the last run's info is shown as "none".
        const std::string status = rec ? std::string(Text(ga(rec, p.status)).v) : std::string("none");
        double ms = 0.0;
        if (rec) ms = float_of(ga(rec, p.time_ms));
        py::object shown = dget(filt, make_str(status));
        // A row is hidden only when the filter has its status and it is false; a status outside
        // the five has no entry and is always shown.
        if (shown && !common::truth(shown)) continue;
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        const std::string id_s = row.fits ? std::to_string(id) : std::string(py::str(row.key));
        if (ImGui::Selectable(id_s.c_str(), has_sel && row.fits && sel_id == id, 0, ImVec2(0.0f, 0.0f)) && row.fits)
            select_and_focus(self, ctx, id);
        ImGui::TableSetColumnIndex(1);
        text(Text(ga(node, n.type)).v);
        ImGui::TableSetColumnIndex(2);
        if (status == "error") {
            colored(kRed, status);
            if (ImGui::IsItemHovered()) {
                // The traceback is converted to text, or taken as the empty string when falsy, so
                // len() works in both cases below.
                py::object tb = common::to_str(common::truth(ga(rec, p.traceback)) ? ga(rec, p.traceback) : N().s_empty);
                const std::string err = info_text(rec, p.error);
                if (!err.empty() || py::len(tb) > 0) {
                    TooltipScope tip;
                    text(err.empty() ? std::string("error") : err);
                    if (py::len(tb) > 0) {
                        ImGui::Separator();
                        // Example: a 5000-character traceback is cut to its first 1200 characters
                        // followed by "...", keeping the tooltip bounded.
                        if (py::len(tb) > 1200) tb = py::object(tb[py::slice(0, 1200, 1)]) + py::str("...");
                        text(Text(tb).v);
                    }
                }
            }
        } else {
            text_disabled(status == "none" || status.empty() ? std::string("-") : status);
        }
        ImGui::TableSetColumnIndex(3);
        // A zero, negative or missing time shows an empty cell rather than 0.00.
        if (ms > 0.0) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.2f", ms);
            text_disabled(buf);
        } else {
            text_disabled("");
        }
        ImGui::TableSetColumnIndex(4);
        // Each row's checkbox gets its own id scope, since every row labels it "##bp". An id that
        // fits uses an int scope, a larger one its decimal string.
        std::optional<ix::IdScope> bp;
        if (row.fits) bp.emplace(static_cast<int>(id));
        else bp.emplace(id_s);
        const py::object& key = row.key;
        bool on = PySet_Contains(bps.ptr(), key.ptr()) == 1;
        // Each toggle writes the whole set back as a sorted list at once, so the next run and the
        // next read see it.
        if (ImGui::Checkbox("##bp", &on)) {
            if (on) bps.add(key);
            else PySet_Discard(bps.ptr(), key.ptr());
            sset(state, breakpoints_key(self, ctx), sorted_ints(bps));
            request_redraw(ctx);
        }
    }
}

// Shows the last run's outputs of the selected node as a name/value table, then its captured log.
// Rows are sorted by output name.
void outputs_section(H self, H ctx, H sel) {
    const PanelNames& p = P();
    py::object imgui = ctx_imgui(ctx);
    ImGui::Spacing();
    if (sel.is_none()) {
        text_disabled("Select a node to inspect outputs.");
        return;
    }
    const long long id = int_of(sel);
    py::object outs = dget(last_run_outputs(self, ctx), py::int_(id));
    // A node missing from the last run, a non-dict entry and an empty dict all give the same hint.
    if (!outs || !PyDict_Check(outs.ptr()) || PyDict_GET_SIZE(outs.ptr()) == 0) {
        text_disabled("No outputs (run first, or node has none).");
        return;
    }
    const std::string ids = std::to_string(id);
    text_disabled("Outputs for node " + ids);
    ImGui::Separator();
    py::dict cache = preview_tex_cache(self, ctx);
    py::set used;
    bool shown = false;
    {
        const ImGuiTableFlags tf = ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_Resizable |
                                   ImGuiTableFlags_SizingStretchProp;
        ix::TableScope table(("##outs_" + ids).c_str(), 2, tf);
        // Whether the table was drawn decides below between texture cleanup and a JSON text
        // fallback.
        shown = table.opened();
        if (shown) {
            ImGui::TableSetupColumn("Key", ImGuiTableColumnFlags_WidthFixed, 140.0f);
            ImGui::TableSetupColumn("Value", ImGuiTableColumnFlags_WidthStretch);
            ImGui::TableHeadersRow();
            std::vector<std::pair<std::string, py::object>> rows;
            for (auto kv : py::reinterpret_borrow<py::dict>(outs))
                rows.emplace_back(std::string(Text(kv.first).v), py::reinterpret_borrow<py::object>(kv.second));
            std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (auto& [name, value] : rows) {
                ImGui::TableNextRow();
                ImGui::TableSetColumnIndex(0);
                text(name);
                ImGui::TableSetColumnIndex(1);
                ix::IdScope scope(name);
                // Texture cache keys are "<node id>:<output name>", e.g. "12:image". `used`
                // collects the keys drawn this frame for the cleanup call.
                py::str ck = make_str(ids + ":" + name);
                used.add(ck);
                preview::render_value_inline(imgui, value, cache, ck);
            }
        }
    }
    if (shown) {
        // Cleanup is given the node's "<id>:" prefix and the keys drawn this frame.
        preview::cleanup_unused_textures(imgui, cache, make_str(ids + ":"), used);
    } else {
        std::string txt;
        // Fallback when the table is not drawn: the outputs are dumped as indented JSON with
        // non-ASCII kept. Any Python error from dumping falls back to the dict's plain text.
        try {
            py::dict kw;
            kw["indent"] = py::int_(2);
            kw["ensure_ascii"] = py::bool_(false);
            txt = std::string(Text(ga(bound().json, p.dumps)(outs, **kw)).v);
        } catch (py::error_already_set&) {
            txt = std::string(Text(outs).v);
        }
        text(txt);
    }
    py::object rec = dget(run_info_map(self, ctx), py::int_(id));
    // The log section only appears when the run info has a non-empty log for this node.
    const std::string log = rec ? info_text(rec, p.log) : std::string();
    if (log.empty()) return;
    ImGui::Spacing();
    text_disabled("Log");
    // The fixed 120-pixel child keeps long logs scrollable instead of pushing the rest of the
    // panel down.
    ix::ChildScope child(("##run_log_" + ids).c_str(), ImVec2(0.0f, 120.0f), 0, ImGuiWindowFlags_HorizontalScrollbar);
    text(log);
}

}  // namespace

// The runner is fetched, or created, before any button can use it. paused_at is filled below only
// from an int stored paused id.
void render_run_tab(H self, H ctx, H reg, H st, H sel) {
    py::object state = ctx_state(ctx);
    RunCtx c{self, ctx, reg, st, runner(self, ctx), py::none(), true};
    text("Execution (prototype)");
    ImGui::Separator();
    py::str sok_key = family_key(self, ctx, Family::Op, "stop_on_error");
    // "Stop on error" defaults to true and is stored per editor, so it survives between frames.
    bool sok = common::truth(sget(state, sok_key, py::bool_(true)));
    if (ImGui::Checkbox("Stop on error", &sok)) {
        sset(state, sok_key, py::bool_(sok));
        request_redraw(ctx);
    }
    c.stop_on_error = sok;
    py::object at = sget(state, paused_at_key(self, ctx), py::none());
    if (PyLong_Check(at.ptr())) c.paused_at = at;
    py::object reason = sget(state, paused_reason_key(self, ctx), N().s_empty);
    const std::string why = PyUnicode_Check(reason.ptr()) ? std::string(sv(reason)) : std::string();
    // A run stopped by an error cannot be continued or stepped; only breakpoint or other stops
    // enable Continue and Step.
    const bool can_resume = !c.paused_at.is_none() && why != "error";
    const bool has_sel = !sel.is_none();
    ImGui::Spacing();
    {
        ix::TableScope grid("##run_toolbar", 2, ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_NoSavedSettings);
        if (grid) {
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            // The whole graph runs, with every stored breakpoint.
            if (cell_button("Run Graph")) run(c, py::none(), sorted_ints(breakpoints(self, ctx)));
            ImGui::TableSetColumnIndex(1);
            // Targets only the selected node; the button stays disabled while nothing is selected.
            guarded_cell(!has_sel, "Run Selected", [&] {
                py::list targets;
                targets.append(sel);
                run(c, targets, sorted_ints(breakpoints(self, ctx)));
            });
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            guarded_cell(!can_resume, "Continue", [&] { resume(c); });
            ImGui::TableSetColumnIndex(1);
            guarded_cell(!can_resume, "Step", [&] { step(c); });
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            if (cell_button("Clear Cache")) {
                // The runner's cache is cleared in place; stored outputs and run info are left as
                // they are.
                ga(c.runner, P().clear_cache)();
                set_status(self, ctx, "Execution cache cleared.");
                request_redraw(ctx);
            }
            ImGui::TableSetColumnIndex(1);
            // Calls the same step as Step, with the same paused id, but this button is never
            // disabled.
            if (cell_button("Step (from top)")) step(c);
        }
    }
    // The error line only shows for a non-empty string, which clear_run_error resets before every
    // run.
    py::object err = sget(state, last_run_error_key(self, ctx), N().s_empty);
    if (PyUnicode_Check(err.ptr()) && PyUnicode_GET_LENGTH(err.ptr()) > 0) {
        ImGui::Spacing();
        colored(kRed, sv(err));
    }
    // The table draws first, then the selected node's outputs and log below it.
    node_table(self, ctx, st, sel);
    outputs_section(self, ctx, sel);
}

//-----------------------------------------------------------------------------
// [SECTION] Preview tab
//-----------------------------------------------------------------------------

namespace {
void end_combo_() { ImGui::EndCombo(); }
// Ends the combo through a scoped object that is made only inside the opened branch, so EndCombo
// pairs only with a BeginCombo that returned true.
struct ComboEnd_ : Scoped<&end_combo_> {};
}  // namespace

// Shows one output of the selected node at a time, chosen in a combo, drawn in a panel that fills
// the remaining space. The third handle is unused.
void render_preview_tab(H self, H ctx, H, H sel) {
    py::object imgui = ctx_imgui(ctx);
    py::object state = ctx_state(ctx);
    text("Preview");
    ImGui::Separator();
    if (sel.is_none()) {
        text_disabled("Select a node, run the graph, then preview an output.");
        return;
    }
    const long long id = int_of(sel);
    const std::string ids = std::to_string(id);
    py::object out = dget(last_run_outputs(self, ctx), py::int_(id));
    if (!out || !PyDict_Check(out.ptr()) || PyDict_GET_SIZE(out.ptr()) == 0) {
        text_disabled("No outputs (run first, or node has none).");
        return;
    }
    std::vector<std::pair<std::string, py::object>> keys;
    for (auto kv : py::reinterpret_borrow<py::dict>(out))
        keys.emplace_back(std::string(Text(kv.first).v), py::reinterpret_borrow<py::object>(kv.second));
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The chosen output is remembered per node under "preview_out:<id>", defaulting to the first
    // output name in sorted order.
    py::str sel_key = family_key(self, ctx, Family::Op, make_str("preview_out:" + ids));
    py::object cur = sget(state, sel_key, make_str(keys.front().first));
    std::string cur_s(Text(cur).v);
    auto has = [&](const std::string& k) {
        return std::any_of(keys.begin(), keys.end(), [&](const auto& e) { return e.first == k; });
    };
    // A stored name the node no longer outputs falls back to the first one. The else branch writes
    // it back, so the fallback persists.
    if (!has(cur_s)) cur_s = keys.front().first;
    if (ImGui::BeginCombo("Output", cur_s.c_str())) {
        ComboEnd_ end;
        for (size_t i = 0; i < keys.size(); ++i) {
            const bool selected = keys[i].first == cur_s;
            // The label is built from the output name and an "out<i>" suffix, so outputs with
            // equal or empty display text still get distinct widgets.
            if (ImGui::Selectable(data_label(keys[i].first, "out" + std::to_string(i)).c_str(), selected)) {
                cur_s = keys[i].first;
                sset(state, sel_key, make_str(cur_s));
            }
            if (selected) ImGui::SetItemDefaultFocus();
        }
    } else {
        sset(state, sel_key, make_str(cur_s));
    }
    py::object v = py::none();
    for (auto& [k, val] : keys)
        if (k == cur_s) v = val;
    ImGui::Spacing();
    text_disabled("Value");
    ImGui::Separator();
    py::dict cache = preview_tex_cache(self, ctx);
    py::str ck = make_str(ids + ":" + cur_s);
    py::set used;
    used.add(ck);
    ImVec2 avail = ImGui::GetContentRegionAvail();
    // The panel's height is at least 120 even when less space remains.
    const double max_w = avail.x, max_h = std::max(120.0, double(avail.y));
    preview::render_value_panel(imgui, v, cache, ck, max_w, max_h);
    // Only the shown output's key is passed as used under this node's "<id>:" prefix.
    preview::cleanup_unused_textures(imgui, cache, make_str(ids + ":"), used);
}

//-----------------------------------------------------------------------------
// [SECTION] Methods
//-----------------------------------------------------------------------------

void attach_run(H cls) {
    // Must run before any P() call below or in the bound methods.
    init_pnames();
    auto def = [&](const char* name, Params pos, Params kw, auto fn, int need = kNone) {
        add_method(cls, name, method_fn(name, std::move(pos), std::move(kw), fn, need));
    };
    using V = std::vector<py::object>;
    // The two render methods pass kFrame | kNodes as their needs; every other method keeps the
    // default kNone.
    const int FN = kFrame | kNodes;
    // Each wrapper passes `ctx` as a[0] and any further arguments in declared order; functions
    // returning void hand Python None.
    def("_breakpoints", {req("ctx")}, {}, [](H self, V& a) { return py::object(breakpoints(self, a[0])); });
    def("_last_run_outputs", {req("ctx")}, {}, [](H self, V& a) { return py::object(last_run_outputs(self, a[0])); });
    def("_runner", {req("ctx")}, {}, [](H self, V& a) { return runner(self, a[0]); });
    def("_clear_run_error", {req("ctx")}, {}, [](H self, V& a) {
        clear_run_error(self, a[0]);
        return py::object(py::none());
    });
    def("_set_run_error", {req("ctx"), req("e")}, {}, [](H self, V& a) {
        set_run_error(self, a[0], a[1]);
        return py::object(py::none());
    });
    def("_store_run_result", {req("ctx"), req("rr")}, {}, [](H self, V& a) {
        store_run_result(self, a[0], a[1]);
        return py::object(py::none());
    });
    def("_render_run_tab", {req("ctx"), req("reg"), req("st"), req("selected_node_id")}, {}, [](H self, V& a) {
        render_run_tab(self, a[0], a[1], a[2], a[3]);
        return py::object(py::none());
    }, FN);
    def("_render_preview_tab", {req("ctx"), req("st"), req("selected_node_id")}, {}, [](H self, V& a) {
        render_preview_tab(self, a[0], a[1], a[2]);
        return py::object(py::none());
    }, FN);
}

}  // namespace quiltra::node_editor::editor
