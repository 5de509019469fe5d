// NodeGraphEditor: the toolbar with its tools menu, the inspector with its parameter rows, the
// node palette and the imnodes style-flag checkbox.
//
// Everything is drawn straight through Dear ImGui; Python is reached only for the graph, the
// registry, the node types' own hooks and the state dictionary. Texts that come from data
// (parameter names, pack ids, issue messages, categories, option texts) never reach ImGui as
// id syntax: the widgets get fixed ids and the text is drawn as it stands, or through
// data_label() where the text must be the widget's own label.
//
// Index
//  [SECTION] Names and small helpers
//  [SECTION] Toolbar
//  [SECTION] Tools menu
//  [SECTION] Parameter rows
//  [SECTION] Inspector
//  [SECTION] Palette
//  [SECTION] Style flag checkbox
//  [SECTION] Methods
#include "quiltra/node_editor/widget_panels.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "common/json.hpp"
#include "quiltra/fenced_call.hpp"
#include "quiltra/imgui_ctx.hpp"
#include "quiltra/node_editor/canvas_ids.hpp"
#include "quiltra/node_editor/widget.hpp"
#include "quiltra/node_editor/widget_edit.hpp"
#include "quiltra/node_editor/widget_run.hpp"
#include "quiltra/node_editor/widget_support.hpp"
#include "quiltra/widgets/node_theme.hpp"

namespace quiltra::node_editor::editor {
namespace ix = quiltra::imgui_ctx;
using H = py::handle;

//-----------------------------------------------------------------------------
// [SECTION] Names and small helpers
//-----------------------------------------------------------------------------

namespace {
// Short accessors for the two name tables this file reads attributes and state keys through; each
// call hands back the tables that names() and pnames() return.
const Names& N() { return names(); }
const PanelNames& P() { return pnames(); }

// ImGui calls this when the text outgrows its buffer: the string is resized to the new text length
// and its data pointer handed back, so ImGui keeps writing straight into the std::string. Other
// events pass through, and 0 is what ImGui expects back.
int resize_cb(ImGuiInputTextCallbackData* d) {
    if (d->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* s = static_cast<std::string*>(d->UserData);
        s->resize(static_cast<size_t>(d->BufTextLen));
        d->Buf = s->data();
    }
    return 0;
}

py::str str_of(const std::string& s) { return make_str(s); }

// str.strip() with the host's notion of white space.
std::string strip(const std::string& s) {
    py::object r = make_str(s).attr("strip")();
    return std::string(sv(r));
}

// Only a str (or str subclass) equal to the ASCII name matches. Any other kind, such as None,
// bytes or a number, never matches, so render_param draws such a row as plain text.
bool is_exact_kind(H kind, const char* name) {
    if (!PyUnicode_Check(kind.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(kind.ptr(), name) == 0;
}

// params.get(name, default), looked up afresh by every step that needs it.
py::object stored_value(H params, H name, H def) {
    // For a real dict the lookup borrows the entry without calling a Python get(): a missing key
    // gives def, and a lookup that raises (an unhashable name) is passed on as a C++ exception.
    // Any other mapping goes through its own get().
    if (PyDict_Check(params.ptr())) {
        PyObject* v = PyDict_GetItemWithError(params.ptr(), name.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(def);
    }
    return params.attr("get")(name, def);
}

// params[key] = value through the mapping protocol, so dicts and other mappings work alike; a
// failing store becomes a C++ exception.
void set_item(H obj, H key, H value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Runs `f` between BeginDisabled(disabled) and EndDisabled, EndDisabled also on failure.
template <class F>
auto disabled_if(bool disabled, F&& f) {
    ImGui::BeginDisabled(disabled);
    // The guard's destructor ends the disabled block whether f returns or throws, and f's result
    // (such as a button click) is returned as it stands.
    struct End : Scoped<&end_disabled> {} end;
    return f();
}

// These guards close a tab bar, a tab item or a combo when they leave scope. Each is made only
// after the matching Begin returned true, because ImGui wants the End call only in that case.
void end_tab_bar() { ImGui::EndTabBar(); }
void end_tab_item() { ImGui::EndTabItem(); }
void end_combo() { ImGui::EndCombo(); }
struct TabBarEnd : Scoped<&end_tab_bar> {};
struct TabItemEnd : Scoped<&end_tab_item> {};
struct ComboEnd : Scoped<&end_combo> {};

// The text of a widget whose visible label is drawn by us, right of the widget as ImGui would.
bool label_after(std::string_view name) {
    ImGui::SameLine(0.0f, ImGui::GetStyle().ItemInnerSpacing.x);
    text(name);
    // The hover of the text item is returned, so the caller can show its tooltip over the label as
    // well as over the widget.
    return ImGui::IsItemHovered();
}

// The label after a checkbox, clickable as a checkbox's own label is (true on a click). The
// text is drawn as it is, "##" included, so it cannot be the checkbox's ImGui label.
bool clickable_label_after(std::string_view name, bool& hovered) {
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::SameLine(0.0f, style.ItemInnerSpacing.x);
    // The screen position is taken before the button is placed, so the text is drawn on top of the
    // button's own area.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 ts = ImGui::CalcTextSize(name.data(), name.data() + name.size());
    // An invisible button the size of the text catches the click. It is at least one pixel wide,
    // since ImGui refuses a zero-sized invisible button, and an empty name would give zero.
    const bool clicked = ImGui::InvisibleButton("##v_label", ImVec2(std::max(ts.x, 1.0f), ImGui::GetFrameHeight()));
    hovered = ImGui::IsItemHovered();
    // The text goes onto the window's draw list, not through an ImGui text item, so "##" in a name
    // is shown as it is. The frame padding offset lines it up with the checkbox's own text.
    ImGui::GetWindowDrawList()->AddText(ImVec2(at.x, at.y + style.FramePadding.y), ImGui::GetColorU32(ImGuiCol_Text),
                                        name.data(), name.data() + name.size());
    return clicked;
}

}  // namespace

// capacity()+1 is every byte the string owns, terminator included, so ImGui edits the string in
// place and grows it through resize_cb. The label is also the widget's ImGui id, so callers pass
// fixed ids. height is used only by the multiline form.
bool input_text(const char* label, std::string& s, bool multiline, float height) {
    const ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize;
    if (multiline)
        return ImGui::InputTextMultiline(label, s.data(), s.capacity() + 1, ImVec2(0.0f, height), flags, resize_cb, &s);
    return ImGui::InputText(label, s.data(), s.capacity() + 1, flags, resize_cb, &s);
}

// The one-line text of the Python exception's value.
std::string exception_text(const py::error_already_set& e) { return failure_line(e.value()); }

//-----------------------------------------------------------------------------
// [SECTION] Toolbar
//-----------------------------------------------------------------------------

namespace {

// Width estimates used only by Row::wrap to decide whether an item still fits on the row. They do
// not size the widgets.
float est_button(const char* label) { return ImGui::CalcTextSize(label).x + 22.0f; }
float est_checkbox(const char* label) { return ImGui::GetFrameHeight() + ImGui::CalcTextSize(label).x + 16.0f; }

// Row layout: an item follows the previous one 8 pixels after it while it fits in what is
// left of the row, and starts a new row otherwise.
struct Row {
    // The first item never calls SameLine: it stays wherever the cursor already is.
    bool first = true;
    void wrap(float est_w) {
        if (first) {
            first = false;
            return;
        }
        // The cursor stands at the start of a fresh row here: its x plus the available width
        // is the row's right edge.
        const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
        // left is the previous item's right edge plus the 8-pixel gap. For example, with a right
        // edge at 400 and the previous item ending at 300, 92 pixels remain: an 80-pixel button
        // joins the row, and a 100-pixel one starts a new row.
        const float left = ImGui::GetItemRectMax().x + 8.0f;
        if (est_w <= right - left) ImGui::SameLine(0.0f, 8.0f);
    }
};

// The checkbox's value lives in the state dictionary under key, with def when the key is absent.
// It is written back only on a click, and every change asks for a redraw. Turning it off with
// drop_hover_textures set also drops the hover preview textures. With no row, the box is placed
// without wrapping, as in the tools popup.
void switch_box(H self, H ctx, const char* label, const py::str& key, bool def, Row* row, const char* tip,
                bool drop_hover_textures) {
    py::object state = ctx_state(ctx);
    // The stored entry is read by its truth value, so an entry that is not a bool still shows as
    // checked or unchecked.
    bool v = common::truth(sget(state, key, py::bool_(def)));
    if (row) row->wrap(est_checkbox(label));
    if (ImGui::Checkbox(label, &v)) {
        sset(state, key, py::bool_(v));
        if (drop_hover_textures && !v) cleanup_preview_textures(self, ctx, N().s_hover_prefix);
        request_redraw(ctx);
    }
    if (tip && ImGui::IsItemHovered()) {
        TooltipScope t;
        text(tip);
    }
}

// Declared here because render_toolbar draws the tools popup, and its body is defined in the Tools
// menu section below.
void tools_sections(H self, H ctx, H reg, py::object& st);

// An exception of the host's Exception family (or an ImGui assertion) becomes the status line.
template <class F>
void guarded(H self, H ctx, F&& f) {
    // Only Python errors of the Exception family become a status line; others such as
    // KeyboardInterrupt or SystemExit are rethrown. That rethrow is not caught by the
    // std::exception handler below, because handlers of one try block never catch each other's
    // throws.
    try {
        f();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        set_status(self, ctx, failure_line_let_go(e));  // with what freeing it leaves (a hook's)
    } catch (const std::exception& e) {
        set_status(self, ctx, std::string("RuntimeError: ") + e.what());
    }
}

}  // namespace

// Draws one wrapping row: the grid and minimap switches, Home, Focus, Undo, Redo, Copy, Paste,
// Tools, then the status text. The popup with the tools sections follows, and a separator closes
// the toolbar. The status is read before any button runs, so a status set by this call's buttons
// is not drawn by this call.
void render_toolbar(H self, H ctx, H st_in) {
    // A local owner, so that undo and redo can rebind it to the restored graph state.
    py::object st = py::reinterpret_borrow<py::object>(st_in);
    const PanelNames& p = P();
    py::object reg = get_registry(self);
    py::object hist = history(self, ctx, st);
    const std::string status(sv(pop_status(self, ctx)));
    py::object state = ctx_state(ctx);
    Row row;

    // Grid lines default to on and the minimap to off; both keys belong to the Nav family in the
    // state dictionary.
    switch_box(self, ctx, "G", family_key(self, ctx, Family::Nav, "grid_lines"), true, &row,
               "Grid: show/hide background grid lines.", false);
    switch_box(self, ctx, "M", family_key(self, ctx, Family::Nav, "minimap"), false, &row,
               "MiniMap: show/hide minimap.", false);

    row.wrap(est_button("Home"));
    if (ImGui::Button("Home")) {
        // Sets the current imnodes editor's panning back to the origin.
        ImNodes::EditorContextResetPanning(ImVec2(0.0f, 0.0f));
        request_redraw(ctx);
    }

    py::object sel = sget(state, key(self, ctx, Key::Selection), py::none());
    // Focus needs the selection to be a Python int. With None or any other stored value the button
    // is disabled, and a click never counts.
    const bool sel_ok = PyLong_Check(sel.ptr());
    row.wrap(est_button("Focus"));
    if (disabled_if(!sel_ok, [] { return ImGui::Button("Focus"); }) && sel_ok) {
        focus_node_center(self, ctx, int_of(sel));
        request_redraw(ctx);
    }

    // Pass 0 is Undo and pass 1 is Redo. Each asks the history whether it can step before drawing
    // the button, and a None snapshot from the step means there is nothing to restore.
    for (int redo = 0; redo < 2; ++redo) {
        const char* label = redo ? "Redo" : "Undo";
        const bool can = common::truth(ga(hist, redo ? p.can_redo : p.can_undo)());
        row.wrap(est_button(label));
        if (disabled_if(!can, [label] { return ImGui::Button(label); }) && can) {
            py::object snap = ga(hist, redo ? p.redo_once : p.undo_once)();
            if (!snap.is_none()) {
                restore_snapshot(self, ctx, snap);
                request_redraw(ctx);
                // The rest of this call works on the graph just put in place.
                st = get_state(self, ctx);
                hist = history(self, ctx, st);
            }
        }
    }

    row.wrap(est_button("Copy"));
    // Copy runs unguarded; Paste below is guarded because bad clipboard text is expected.
    if (ImGui::Button("Copy")) copy_selected(self, ctx, reg, st);
    row.wrap(est_button("Paste"));
    if (ImGui::Button("Paste")) {
        // Clipboard text that is not JSON is an expected failure: it shows in the status line.
        guarded(self, ctx, [&] {
            paste_from_clipboard(self, ctx, reg, st);
            // The paste is committed as its own undo step, and only when it succeeded.
            commit(self, ctx, st);
        });
    }
    row.wrap(est_button("Tools"));
    // The popup is opened by a fixed id, and its body is drawn further down in this same call.
    if (ImGui::Button("Tools")) ImGui::OpenPopup("##ne_tools");

    if (!status.empty()) {
        // The status's estimate is its text width plus 2, so it joins the row when it fits and
        // otherwise starts its own.
        row.wrap(ImGui::CalcTextSize(status.data(), status.data() + status.size()).x + 2.0f);
        text_disabled(status);
    }

    if (ImGui::BeginPopup("##ne_tools")) {
        PopupBody body;
        // The whole popup body runs guarded: a failing import, pack load, save or load becomes the
        // status line, and the rest of the frame still draws.
        guarded(self, ctx, [&] { tools_sections(self, ctx, reg, st); });
    }
    ImGui::Separator();
}

//-----------------------------------------------------------------------------
// [SECTION] Tools menu
//-----------------------------------------------------------------------------

namespace {

// Removes the state entries that name node ids of the graph being replaced: the selection, the
// selection list, the applied positions and the moved-nodes record.
void drop_view_entries(H self, H ctx) {
    py::object state = ctx_state(ctx);
    sdiscard(state, key(self, ctx, Key::Selection));
    sdiscard(state, key(self, ctx, Key::SelectionList));
    sdiscard(state, key(self, ctx, Key::PosApplied));
    sdiscard(state, moved_nodes_key(self, ctx));
}

// Puts `fresh` in place of the editor's graph as one undo step: the graph it replaces (with
// any edit not yet committed) stays reachable by undo.
void replace_graph(H self, H ctx, py::object& st, H fresh) {
    // The order matters. First the old graph is committed, then the fresh one is stored under the
    // Graph key. Then the view entries and every preview texture (no prefix) are dropped. Then st
    // is read again and committed, so the fresh graph is the newest undo step.
    commit(self, ctx, st);
    sset(ctx_state(ctx), key(self, ctx, Key::Graph), fresh);
    drop_view_entries(self, ctx);
    cleanup_preview_textures(self, ctx, py::none());
    // Without this rebinding, the rest of the caller's frame would keep working on the graph that
    // was just replaced.
    st = get_state(self, ctx);
    commit(self, ctx, st);
}

std::string field_path(H self, H ctx) {
    // The path field shows "graph.json" until a path is stored; whatever is stored is shown by its
    // text form.
    py::object v = sget(ctx_state(ctx), family_key(self, ctx, Family::Nav, "file_path"), py::str("graph.json"));
    return std::string(Text(v).v);
}

// Opens the crossfiledialog picker in the folder that holds the typed path. For example, "
// ~/g/x.json " is stripped and expanded to the home directory's g/x.json, so the picker starts in
// g. A load is filtered to *.json, with all files as the other choice. A result with no truth
// value, as on cancel, leaves the stored path unchanged.
void browse(H self, H ctx, const std::string& path_text, bool load) {
    py::module_ cfd = py::module_::import("crossfiledialog");
    py::object os_path = py::module_::import("os.path");
    py::object expanded = os_path.attr("expanduser")(str_of(strip(path_text)));
    py::object start = common::to_str(bound().Path(expanded).attr("parent"));
    py::dict kw;
    kw["title"] = py::str(load ? "Load graph" : "Save graph");
    kw["start_dir"] = start;
    py::object res;
    if (load) {
        py::dict filt;
        py::list pats;
        pats.append(py::str("*.json"));
        filt["Graph JSON"] = pats;
        filt["All files"] = py::str("*.*");
        kw["filter"] = filt;
        res = cfd.attr("open_file")(**kw);
    } else {
        res = cfd.attr("save_file")(**kw);
    }
    if (common::truth(res)) {
        sset(ctx_state(ctx), family_key(self, ctx, Family::Nav, "file_path"), common::to_str(res));
        request_redraw(ctx);
    }
}

// Draws the tools popup in the order View, Arrange, Packs, Clipboard, File and Clear. Every item
// that changes the graph commits, so it becomes an undo step of its own.
void tools_sections(H self, H ctx, H reg, py::object& st) {
    const PanelNames& p = P();
    py::object imgui = ctx_imgui(ctx);
    py::object state = ctx_state(ctx);

    text_disabled("View");
    // Turning Hover Preview off also drops the hover textures (last argument true); Run Overlay
    // only switches its state entry.
    switch_box(self, ctx, "Hover Preview", hover_previews_key(self, ctx), true, nullptr, nullptr, true);
    switch_box(self, ctx, "Run Overlay", run_overlay_key(self, ctx), true, nullptr, nullptr, false);
    ImGui::Separator();

    text_disabled("Arrange");
    // Each row pairs the menu text with the mode string handed to arrange_selected.
    static const char* const kArrange[][2] = {
        {"Align Left (X=min)", "align_left"}, {"Align Right (X=max)", "align_right"},
        {"Align Top (Y=min)", "align_top"},   {"Align Bottom (Y=max)", "align_bottom"},
        {"Distribute X", "distribute_x"},     {"Distribute Y", "distribute_y"}};
    for (int i = 0; i < 6; ++i) {
        // The separator before row 4 sets the two distribute items apart from the four aligns.
        if (i == 4) ImGui::Separator();
        if (ImGui::MenuItem(kArrange[i][0])) {
            arrange_selected(self, ctx, st, kArrange[i][1]);
            // Each arrange is committed right after it runs, so it can be undone on its own.
            commit(self, ctx, st);
        }
    }
    ImGui::Separator();

    text_disabled("Packs");
    // The packs are discovered again every frame while the popup is open.
    py::object packs = bound().discover_builtin_packs();
    int i = 0;
    for (H pack : packs) {
        Text id(ga(pack, N().id));
        // Pack ids may repeat or contain id syntax, so each item is scoped by its index, and
        // data_label keeps the id text out of the ImGui id.
        ix::IdScope scope(i++);
        if (ImGui::MenuItem(data_label("Load " + std::string(id.v), "pack").c_str())) {
            // The pack's register hook is called with the editor's registry.
            ga(pack, p.register_)(reg);
            set_status(self, ctx, "Loaded pack: " + std::string(id.v));
            request_redraw(ctx);
        }
    }
    {
        py::str mkey = family_key(self, ctx, Family::Nav, "pack_module");
        std::string mod(Text(sget(state, mkey, N().s_empty)).v);
        ImGui::SetNextItemWidth(260.0f);
        input_text("Module##pack_module", mod);
        // The typed module name is written back every frame, edited or not, so it survives while
        // the popup is closed.
        sset(state, mkey, str_of(mod));
        ImGui::SameLine();
        if (ImGui::Button("Load##pack_module")) {
            // Blanks typed around the module name are removed before it is loaded.
            const std::string name = strip(mod);
            bound().load_pack(reg, str_of(name));
            set_status(self, ctx, "Loaded pack module: " + name);
            request_redraw(ctx);
        }
    }

    ImGui::Separator();
    text_disabled("Clipboard");
    if (ImGui::MenuItem("Export JSON")) {
        py::dict kw;
        kw["indent"] = py::int_(2);
        kw["ensure_ascii"] = py::bool_(false);
        // The graph is dumped with an indent of 2 and non-ASCII text kept. The text then goes
        // through common::json_text_encodable before it reaches the clipboard.
        py::object txt = ga(bound().json, p.dumps)(bound().dump_graph(st), **kw);
        clipboard_set(imgui, common::json_text_encodable(txt));
        set_status(self, ctx, "Exported to clipboard.");
    }
    if (ImGui::MenuItem("Import JSON")) {
        py::str txt = clipboard_get(imgui);
        // Blank clipboard text loads as an empty dict. Text that is not JSON raises here, before
        // anything changes, and the guard shows it in the status line.
        py::object data = strip(std::string(sv(txt))).empty() ? py::object(py::dict())
                                                               : ga(bound().json, p.loads)(txt);
        py::object fresh = bound().load_graph(data);
        check_canvas_ids(fresh);  // refused before anything changes, the id named
        replace_graph(self, ctx, st, fresh);
        set_status(self, ctx, "Imported from clipboard.");
    }

    ImGui::Separator();
    text_disabled("File");
    py::str fkey = family_key(self, ctx, Family::Nav, "file_path");
    std::string path = field_path(self, ctx);
    ImGui::SetNextItemWidth(260.0f);
    input_text("##graph_file_path", path);
    sset(state, fkey, str_of(path));
    ImGui::SameLine();
    if (ImGui::Button("Browse Load##graph_file_browse_load")) browse(self, ctx, path, true);
    ImGui::SameLine();
    if (ImGui::Button("Browse Save##graph_file_browse_save")) browse(self, ctx, path, false);
    // A blank typed around the path is no part of the file name.
    const std::string target = strip(path);
    if (ImGui::Button("Save")) {
        // The save uses the stripped path, not the field's raw text.
        bound().save_graph_to_file(str_of(target), st);
        set_status(self, ctx, "Saved: " + target);
    }
    ImGui::SameLine();
    if (ImGui::Button("Load")) {
        // A load failure or a refused canvas id raises before the graph is touched.
        py::object loaded = bound().load_graph_from_file(str_of(target));
        check_canvas_ids(loaded);
        commit(self, ctx, st);  // the graph being replaced stays one undo step away
        const Names& n = N();
        // Unlike replace_graph, the loaded nodes, links and id counters are copied into the
        // existing st object, and the Graph entry is left in place. Only these five attributes are
        // taken from the file.
        for (H m : {n.nodes, n.links, n.next_node_id, n.next_attr_id, n.next_link_id}) sa(st, m, ga(loaded, m));
        drop_view_entries(self, ctx);
        cleanup_preview_textures(self, ctx, py::none());
        commit(self, ctx, st);
        set_status(self, ctx, "Loaded: " + target);
    }

    ImGui::Separator();
    if (ImGui::MenuItem("Clear Graph")) {
        // An empty graph state takes the current graph's place as one undo step.
        py::object fresh = bound().GraphState();
        replace_graph(self, ctx, st, fresh);
        set_status(self, ctx, "Cleared.");
        request_redraw(ctx);
    }
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Parameter rows
//-----------------------------------------------------------------------------

namespace {

// On a conversion failure of the Exception family, out keeps its value and false is returned, so a
// caller's starting value is the fallback. For example, a step of "abc" leaves the drag speed at
// 0.1. Errors outside that family propagate.
bool try_double(H v, double& out) {
    try {
        out = float_of(v);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The integer form of try_double, with the same rules: out is untouched on failure.
bool try_ll(H v, long long& out) {
    try {
        out = int_of(v);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// Whether the stored value differs from the default, for the reset button. A value whose
// comparison cannot answer (a numpy array compares element-wise, and an array of several
// elements has no truth value) is no default: it can be reset.
bool differs_from(H v, H def) {
    // For example, a stored 1 against a default of 1.0 compares equal, so the reset button is
    // disabled.
    const int ne = PyObject_RichCompareBool(v.ptr(), def.ptr(), Py_NE);
    if (ne >= 0) return ne != 0;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return true;
}

// What ImGui's float drags show by default; the value behind it stays a double.
const char* const kFloatFormat = "%.3f";

// A bound of the schema, or none (a bound that is absent does not bound the drag).
template <class T, class Conv>
const T* bound_of(H v, T& slot, Conv conv) {
    // None or a value that is not a number gives no pointer, and that side of the drag is
    // unbounded. For example, min 0 with max None bounds only from below.
    if (v.is_none()) return nullptr;
    if (!conv(v, slot)) return nullptr;
    return &slot;
}

// Exactly a list or tuple (or a subtype) of n elements, each a number. A subtype whose length
// or items fail to read is no such value either.
bool floats_of(H v, size_t n, double* out) {
    // Strings, dicts and numpy arrays are refused at once, as is a list of the wrong length such
    // as (1, 2, 3) for a vec2. On false, out may already be partly written, so callers set every
    // element again.
    if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) return false;
    try {
        const Py_ssize_t size = PySequence_Size(v.ptr());
        if (size < 0) throw py::error_already_set();
        if (static_cast<size_t>(size) != n) return false;
        for (size_t i = 0; i < n; ++i)
            if (!try_double(common::get_item(v, static_cast<Py_ssize_t>(i)), out[i])) return false;
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The truth value, or false when the value has none (an array of several elements).
bool try_truth(H v, bool& out) {
    // PyObject_IsTrue returns -1 when the truth test raises; only Exception-family errors are
    // cleared and turned into false.
    const int r = PyObject_IsTrue(v.ptr());
    if (r >= 0) {
        out = r != 0;
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// The text form, or false when the value's str() fails.
bool try_text(H v, std::string& out) {
    // out is untouched when str() fails, so the caller's empty string stands.
    try {
        out = std::string(Text(v).v);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

}  // namespace

// Draws one parameter row: a reset button "R", then the widget for the kind under the fixed id
// "##v", with the name drawn as plain text. Returns {changed, commit}. changed is set when params
// was written this frame. commit is set when the edit is complete: a reset, a checkbox or label
// click, a combo pick, or the item deactivated after an edit.
std::pair<bool, bool> render_param(H self, H imgui, H prm, H node) {
    const Names& n = N();
    const PanelNames& p = P();
    py::object name_obj = common::to_str(ga(prm, n.name));
    const std::string name(sv(name_obj));
    py::object kind = ga(prm, p.kind);
    py::object tip_obj = ga(prm, p.tooltip);
    // The tooltip is used only when its value is truthy; otherwise no tooltip is drawn.
    const std::string tooltip = common::truth(tip_obj) ? std::string(Text(tip_obj).v) : std::string();
    const bool readonly = common::truth(ga(prm, p.readonly));
    py::object def = ga(prm, n.default_);
    py::object params = ga(node, n.params);
    bool changed = false, commit_now = false, any_hovered = false;

    // Scoping by name keeps the "##v" ids of different rows apart, while the name itself is never
    // parsed as a label.
    ix::IdScope id(name);
    ImGui::BeginDisabled(readonly);
    // readonly disables the whole row, reset button included, until the function returns by any
    // path.
    struct EndRo : Scoped<&end_disabled> {} end_ro;
    {
        py::object cur = stored_value(params, name_obj, def);
        // The reset button is enabled only while the stored value differs from the default. A
        // click stores the default and commits at once.
        if (disabled_if(!differs_from(cur, def), [] { return ImGui::SmallButton("R"); })) {
            set_item(params, name_obj, def);
            changed = commit_now = true;
        }
    }
    // Hovering the reset button also shows the row's tooltip.
    any_hovered = ImGui::IsItemHovered();
    ImGui::SameLine();

    // The value is read again after a possible reset, so the widget shows the default in the same
    // frame.
    py::object v = stored_value(params, name_obj, def);
    bool hov = false;
    // Must run right after the widget and before label_after, because IsItemDeactivatedAfterEdit
    // reads the last item drawn. Once commit is set it stays set.
    auto deactivation = [&] {
        if (!commit_now) commit_now = ImGui::IsItemDeactivatedAfterEdit();
    };
    // A stored value a row cannot use (compute code or a loaded file can leave one) shows as the
    // kind's fallback, and stays as it is until the user edits or resets it.
    if (is_exact_kind(kind, "float") || is_exact_kind(kind, "int")) {
        const bool is_float = is_exact_kind(kind, "float");
        double speed_d = 0.1;
        // The drag speed is 0.1 when the schema's step is absent or not a number.
        try_double(ga(prm, p.step), speed_d);
        const float speed = static_cast<float>(speed_d);
        if (is_float) {
            double x = 0.0, lo = 0.0, hi = 0.0;
            try_double(v, x);
            const double* pl = bound_of(ga(prm, p.min), lo, try_double);
            const double* ph = bound_of(ga(prm, p.max), hi, try_double);
            // Doubles end to end, and no rounding to the shown precision: an edit moves the
            // value by what the drag moved, nothing more.
            const bool ch = ImGui::DragScalar("##v", ImGuiDataType_Double, &x, speed, pl, ph, kFloatFormat,
                                              ImGuiSliderFlags_NoRoundToFormat);
            hov = ImGui::IsItemHovered();
            deactivation();
            if (ch) {
                set_item(params, name_obj, py::float_(x));
                changed = true;
            }
            hov = label_after(name) || hov;
        } else {
            long long x = 0, lo = 0, hi = 0;
            try_ll(v, x);
            const long long* pl = bound_of(ga(prm, p.min), lo, try_ll);
            const long long* ph = bound_of(ga(prm, p.max), hi, try_ll);
            // A null format lets ImGui use its default for a 64-bit integer.
            const bool ch = ImGui::DragScalar("##v", ImGuiDataType_S64, &x, speed, pl, ph, nullptr, 0);
            hov = ImGui::IsItemHovered();
            deactivation();
            if (ch) {
                // An int edit is stored as a Python int.
                set_item(params, name_obj, py::int_(x));
                changed = true;
            }
            hov = label_after(name) || hov;
        }
    } else if (is_exact_kind(kind, "bool")) {
        bool b = false;
        // A value with no truth value shows unchecked.
        try_truth(v, b);
        bool ch = ImGui::Checkbox("##v", &b);
        hov = ImGui::IsItemHovered();
        bool label_hov = false;
        // A click on the label toggles the box, as a checkbox's own label would.
        if (clickable_label_after(name, label_hov)) {
            b = !b;
            ch = true;
        }
        if (ch) {
            set_item(params, name_obj, py::bool_(b));
            changed = commit_now = true;
        }
        hov = label_hov || hov;
    } else if (is_exact_kind(kind, "enum")) {
        py::object opts_obj = ga(prm, p.options);
        std::vector<py::str> opts;
        std::vector<std::string> texts;
        // None as options gives an empty list, and the combo then opens with nothing to pick.
        if (!opts_obj.is_none())
            for (H o : opts_obj) {
                Text t(o);
                // t.s keeps the option as a Python str for storing, and t.v its text for display
                // and comparison.
                opts.push_back(t.s);
                texts.emplace_back(t.v);
            }
        std::string cur;
        const bool has_text = try_text(v, cur);
        // A stored value that is not among the options shows as the first option; for example,
        // options "a" and "b" with 3 stored show "a". The stored value stays 3 until a pick.
        if (!texts.empty() && (!has_text || std::find(texts.begin(), texts.end(), cur) == texts.end()))
            cur = texts.front();
        const bool open = ImGui::BeginCombo("##v", cur.c_str());
        hov = ImGui::IsItemHovered();
        if (open) {
            ComboEnd end;
            for (size_t i = 0; i < opts.size(); ++i) {
                const bool selected = texts[i] == cur;
                // Each option gets an id from its index, so two options with the same text are
                // still separate items.
                if (ImGui::Selectable(data_label(texts[i], "opt" + std::to_string(i)).c_str(), selected)) {
                    // A pick stores the option's text, whatever type the option had.
                    set_item(params, name_obj, opts[i]);
                    cur = texts[i];
                    changed = commit_now = true;
                }
                // When the combo opens, keyboard focus starts on the current option.
                if (selected) ImGui::SetItemDefaultFocus();
            }
        }
        hov = label_after(name) || hov;
    } else if (is_exact_kind(kind, "vec2")) {
        double xy[2] = {0.0, 0.0};
        // A value that is not a pair of numbers shows as (0, 0).
        if (!floats_of(v, 2, xy)) xy[0] = xy[1] = 0.0;
        // Unlike the other kinds, a vec2 draws its name before the widget.
        text(name);
        hov = ImGui::IsItemHovered();
        ImGui::SameLine();
        // The buffer holder stays as the editor's record of the row; the edit itself runs on
        // doubles so that it does not round the stored pair.
        py::object buffers = ga(self, n.param_buffers);
        // Buffers are keyed by (node id, parameter name). A missing entry, or one that is not the
        // imgui module's FloatList, is replaced by a fresh one holding the pair. Otherwise the
        // existing buffer is overwritten each frame, so it mirrors params.
        py::tuple bkey = py::make_tuple(py::int_(int_of(ga(node, n.id))), name_obj);
        py::object buf = sget(buffers, bkey, py::none());
        py::object FloatList = imgui.attr("FloatList");
        if (!PyObject_IsInstance(buf.ptr(), FloatList.ptr())) {
            py::list init;
            init.append(py::float_(xy[0]));
            init.append(py::float_(xy[1]));
            buf = FloatList(init);
            set_item(buffers, bkey, buf);
        } else {
            set_item(buf, py::int_(0), py::float_(xy[0]));
            set_item(buf, py::int_(1), py::float_(xy[1]));
        }
        double speed_d = 0.1;
        try_double(ga(prm, p.step), speed_d);
        ImGui::SetNextItemWidth(260.0f);
        if (ImGui::DragScalarN("##v", ImGuiDataType_Double, xy, 2, static_cast<float>(speed_d), nullptr, nullptr,
                               kFloatFormat, ImGuiSliderFlags_NoRoundToFormat)) {
            changed = true;
            set_item(buf, py::int_(0), py::float_(xy[0]));
            set_item(buf, py::int_(1), py::float_(xy[1]));
        }
        // The row counts as hovered over either the name or the drag.
        hov = ImGui::IsItemHovered() || hov;
        deactivation();
        // params receives a tuple of two floats, and only on a change; a stored list such as [1,
        // 2] stays as it is until the user drags.
        if (changed) set_item(params, name_obj, py::make_tuple(py::float_(xy[0]), py::float_(xy[1])));
    } else if (is_exact_kind(kind, "rgba")) {
        double c[4] = {1.0, 1.0, 1.0, 1.0};
        // A value that is not four numbers shows as opaque white.
        if (!floats_of(v, 4, c)) c[0] = c[1] = c[2] = c[3] = 1.0;
        // ColorEdit4 works on floats, so the doubles are narrowed for the widget.
        float col[4] = {float(c[0]), float(c[1]), float(c[2]), float(c[3])};
        const bool ch = ImGui::ColorEdit4("##v", col, 0);
        hov = ImGui::IsItemHovered();
        deactivation();
        if (ch) {
            // The edited floats go through vec4_rgba and are stored as a tuple of four Python
            // floats.
            auto r = vec4_rgba(py::make_tuple(col[0], col[1], col[2], col[3]));
            set_item(params, name_obj, py::make_tuple(py::float_(r[0]), py::float_(r[1]), py::float_(r[2]), py::float_(r[3])));
            changed = true;
        }
        hov = label_after(name) || hov;
    } else {
        std::string s;
        // Any other kind is edited as text; a value whose str() fails shows an empty field.
        try_text(v, s);
        const bool multi = common::truth(ga(prm, p.multiline));
        // The multiline form is 140 pixels high when the schema asks for it.
        const bool ch = input_text("##v", s, multi, 140.0f);
        hov = ImGui::IsItemHovered();
        deactivation();
        if (ch) {
            set_item(params, name_obj, str_of(s));
            changed = true;
        }
        hov = label_after(name) || hov;
    }
    any_hovered = any_hovered || hov;

    // The tooltip shows when the reset button, the widget or the name is hovered.
    if (!tooltip.empty() && any_hovered) {
        TooltipScope t;
        text(tooltip);
    }
    return {changed, commit_now};
}

//-----------------------------------------------------------------------------
// [SECTION] Inspector
//-----------------------------------------------------------------------------

namespace {

// Draws the label field and the type of the selected node. Then comes one of three things: an
// unknown-type notice, the type's own render_inspector hook, or one row per schema parameter. Last
// are the Duplicate and Delete buttons, which only record the node id under Op keys for handling
// elsewhere.
void inspector_tab(H self, H ctx, H reg, H st, H sel) {
    const Names& n = N();
    const PanelNames& p = P();
    text("Inspector");
    ImGui::Separator();
    if (sel.is_none()) {
        text_disabled("Select a node.");
        return;
    }
    // The node is found by indexing the nodes mapping with the selected id.
    py::object node = ga(st, n.nodes)[sel];
    py::object type = ga(node, n.type);
    py::object def;
    try {
        // def stays a null handle when the registry raises KeyError, which is what the !def test
        // below detects; any other error propagates.
        def = ga(reg, p.get)(type);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
    }
    text_disabled("Label");
    std::string label(Text(ga(node, n.label)).v);
    if (input_text("##node_label", label)) {
        // The label is written and redrawn on every keystroke; the commit waits for the edit to
        // end.
        sa(node, n.label, str_of(label));
        request_redraw(ctx);
    }
    // The edit ends in a frame of its own, usually with no change in it: that frame commits.
    if (ImGui::IsItemDeactivatedAfterEdit()) commit(self, ctx, st);
    text_disabled(Text(type).v);
    ImGui::Spacing();

    const long long nid = int_of(sel);
    // Scoping by node id keeps the rows' widget state, such as an active drag, apart from another
    // node's rows.
    ix::IdScope id(static_cast<int>(nid));
    if (!def) {
        ImGui::TextColored(ImVec4(1.0f, 0.35f, 0.35f, 1.0f), "%s", "Unknown node type");
        text_disabled("Its parameters are kept unchanged until the type is registered.");
    } else if (py::object hook = ga(def, p.render_inspector); !hook.is_none()) {
        py::str pend = family_key(self, ctx, Family::Op, "inspector_hook_edit");
        try {
            // Application code inside the inspector's tab: what it leaves behind is put back
            // here, and shows as its failure.
            bool changed = false;
            fence::call_in_frame([&] { changed = common::truth(hook(ctx, node)); }, fence::Layout::Follows);
            py::object state = ctx_state(ctx);
            if (changed) {
                request_redraw(ctx);
                // A change by the hook is recorded under a pending key holding the node id, so the
                // commit can wait for the edit to end.
                sset(state, pend, py::int_(nid));
            }
            // A change by the hook is committed when its edit ends, in this frame or a later one.
            py::object pending = sget(state, pend, py::none());
            // The commit happens once the item deactivates after an edit or mouse button 0 is
            // released. The pending key is removed first, so it is committed only once.
            if (!pending.is_none() && (ImGui::IsItemDeactivatedAfterEdit() || ImGui::IsMouseReleased(0))) {
                sdiscard(state, pend);
                commit(self, ctx, st);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // The failure is shown as its type and message lines inside the tab, instead of
            // leaving the inspector.
            const FailureText t = failure_text(e.value());
            text_disabled("render_inspector error: " + t.type);
            text_disabled(t.message);
            // What freeing it leaves behind is the hook's too, and shows with it.
            if (std::optional<py::error_already_set> left = fence::let_go(e)) text_disabled(failure_line(left->value()));
        }
    } else {
        bool any_changed = false, any_commit = false;
        std::optional<std::string> prev_group;
        py::object schema = ga(def, n.schema);
        // Rows are drawn in schema order, and group headers follow that order.
        for (H prm : ga(schema, n.params)) {
            py::object vis = ga(prm, p.visible_if);
            std::string vis_error;
            if (!vis.is_none()) {
                try {
                    // A copy: a predicate that changes its argument must not change the graph.
                    PyObject* copy = PyObject_CallOneArg((PyObject*)&PyDict_Type, ga(node, n.params).ptr());
                    if (!copy) throw py::error_already_set();
                    py::object arg = py::reinterpret_steal<py::object>(copy);
                    bool shown = true;
                    // A hidden row is skipped entirely, so a group whose rows are all hidden
                    // prints no header.
                    fence::call_in_frame([&] { shown = common::truth(vis(arg)); });
                    if (!shown) continue;
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    // A failing predicate hides nothing: the row is drawn with the failure, and
                    // with what freeing it left behind.
                    vis_error = "visible_if error: " + failure_line_let_go(e);
                }
            }
            py::object g = ga(prm, p.group);
            const std::string grp = common::truth(g) ? std::string(Text(g).v) : std::string();
            // A header is printed each time the group text changes to a non-empty one. For
            // example, the groups "", "A", "A", "B" give no header, then A, nothing, then spacing
            // and B.
            if (!prev_group || *prev_group != grp) {
                if (!grp.empty()) {
                    if (prev_group) ImGui::Spacing();
                    text_disabled(grp);
                    ImGui::Separator();
                }
                prev_group = grp;
            }
            // Each row receives the imgui module from ctx.
            auto [c, cm] = render_param(self, ctx_imgui(ctx), prm, node);
            if (!vis_error.empty()) text_disabled(vis_error);
            any_changed = any_changed || c;
            any_commit = any_commit || cm;
        }
        // One redraw and at most one commit cover all the rows of the frame.
        if (any_changed) request_redraw(ctx);
        if (any_commit) commit(self, ctx, st);
    }
    ImGui::Spacing();
    // The buttons only store the node id; the duplicate or delete itself is carried out elsewhere.
    if (ImGui::Button("Duplicate")) sset(ctx_state(ctx), family_key(self, ctx, Family::Op, "duplicate"), py::int_(nid));
    ImGui::SameLine();
    if (ImGui::Button("Delete")) sset(ctx_state(ctx), family_key(self, ctx, Family::Op, "delete"), py::int_(nid));
}

// Refresh runs validate_graph and stores plain dicts of code, message, node_id and link_id under
// the validation key. Every frame then draws from that stored list, and anything other than a list
// counts as no rows.
void validation_tab(H self, H ctx, H reg, H st) {
    const PanelNames& p = P();
    py::object state = ctx_state(ctx);
    py::str vkey = key(self, ctx, Key::Validation);
    text("Validation");
    ImGui::Separator();
    if (ImGui::Button("Refresh")) {
        py::list out;
        for (H issue : bound().validate_graph(reg, st)) {
            py::dict d;
            d["code"] = common::to_str(ga(issue, p.code));
            d["message"] = common::to_str(ga(issue, p.message));
            d["node_id"] = ga(issue, p.node_id);
            d["link_id"] = ga(issue, p.link_id);
            out.append(d);
        }
        sset(state, vkey, out);
        request_redraw(ctx);
    }
    ImGui::SameLine();
    py::object data = sget(state, vkey, py::none());
    // The rows are drawn from a copy of the stored list.
    py::list rows = PyList_Check(data.ptr()) ? common::new_list(data) : py::list();
    text_disabled("Count: " + std::to_string(py::len(rows)));
    ImGui::Spacing();
    int i = 0;
    for (H it : rows) {
        // The index is taken before non-dict entries are skipped, so each row keeps the id of its
        // position.
        const int idx = i++;
        if (!PyDict_Check(it.ptr())) continue;
        auto field = [&](const char* k) -> py::object {
            // PyDict_GetItemString gives a borrowed entry or null; a missing code shows as
            // "issue", and a missing message as empty text.
            PyObject* v = PyDict_GetItemString(it.ptr(), k);
            return v ? py::reinterpret_borrow<py::object>(v) : py::object();
        };
        py::object code = field("code"), msg = field("message"), nid = field("node_id"), lid = field("link_id");
        // For example, code "E1" and message "x" give the label "[E1] x".
        const std::string label = "[" + (code ? std::string(Text(code).v) : std::string("issue")) + "] " +
                                  (msg ? std::string(Text(msg).v) : std::string());
        ix::IdScope scope(idx);
        // A node id past 64 bits names a node no canvas draws: its row selects nothing.
        long long node_id = 0;
        const bool has_node = nid && PyLong_Check(nid.ptr()) && ll_of(nid, node_id);
        if (ImGui::Selectable(data_label(label, "row").c_str(), false)) {
            // A row without a usable node id only asks for a redraw.
            if (has_node) select_and_focus(self, ctx, node_id);
            else request_redraw(ctx);
        }
        if (has_node) {
            ImGui::SameLine();
            if (ImGui::SmallButton("Focus")) select_and_focus(self, ctx, node_id);
        }
        if (lid && PyLong_Check(lid.ptr())) {
            ImGui::SameLine();
            // decimal, also for a bool: True is link 1
            text_disabled("(link " + std::string(Text(common::to_int(lid)).v) + ")");
        }
    }
}

}  // namespace

// Draws a child region of the given size holding five tabs: Inspector, Palette, Validation,
// Preview and Run. The selection is read once and shared by the tabs that need it.
void render_inspector(H self, H ctx, H reg, H st, double width, double height) {
    py::object sel = selected_node_id(self, ctx, st);
    ix::ChildScope child("##node_graph_inspector", ImVec2(float(width), float(height)), 0, 0);
    // Only tab colours: what the tabs hold draws as before.
    struct TabColors {
        // n is the number of colours push_tab_bar pushed. They are popped when the function
        // returns by any path, and a failing pop is swallowed in the destructor.
        int n;
        ~TabColors() {
            if (n) try { ImGui::PopStyleColor(n); } catch (...) {}
        }
    } tab_colors{quiltra::widgets::node_theme::push_tab_bar(ga(ctx, N().theme))};
    // When the tab bar is not drawn the function returns early; the tab colours are still popped.
    if (!ImGui::BeginTabBar("##node_graph_right_tabs")) return;
    // Declared after tab_colors, so EndTabBar runs before the colours are popped.
    TabBarEnd bar;
    if (ImGui::BeginTabItem("Inspector")) {
        TabItemEnd e;
        inspector_tab(self, ctx, reg, st, sel);
    }
    if (ImGui::BeginTabItem("Palette")) {
        TabItemEnd e;
        render_palette(self, ctx, reg, st);
    }
    if (ImGui::BeginTabItem("Validation")) {
        TabItemEnd e;
        validation_tab(self, ctx, reg, st);
    }
    if (ImGui::BeginTabItem("Preview")) {
        TabItemEnd e;
        render_preview_tab(self, ctx, st, sel);
    }
    if (ImGui::BeginTabItem("Run")) {
        TabItemEnd e;
        render_run_tab(self, ctx, reg, st, sel);
    }
}

//-----------------------------------------------------------------------------
// [SECTION] Palette
//-----------------------------------------------------------------------------

namespace {

// One palette row: the type and label as text, and the registry entry that Add spawns from.
struct Entry {
    std::string type, label;
    py::object def;
};

}  // namespace

// Draws a search field, then Recent, Favorites (sorted) and All grouped by category. Matching is a
// case-insensitive substring test on the label. Add spawns the type near the editor's centre, with
// each new node offset further down and right.
void render_palette(H self, H ctx, H reg, H st) {
    const Names& n = N();
    const PanelNames& p = P();
    py::object state = ctx_state(ctx);
    py::set favs = favorite_types(self, ctx);
    py::list recent = recent_types(self, ctx);

    py::str skey = family_key(self, ctx, Family::Palette, "search");
    std::string search(Text(sget(state, skey, N().s_empty)).v);
    input_text("Search##node_palette_search", search);
    py::str search_s = str_of(search);
    sset(state, skey, search_s);
    // The filter is the search text stripped and lower-cased; an empty filter matches every label.
    py::object filter = search_s.attr("strip")().attr("lower")();
    const bool no_filter = py::len(filter) == 0;
    auto matches = [&](H label) {
        if (no_filter) return true;
        py::object low = label.attr("lower")();
        // For two strs, PySequence_Contains is a substring test.
        const int r = PySequence_Contains(low.ptr(), filter.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };

    // The centre is read once per call; every Add in this frame uses it.
    auto [cx, cy] = editor_center(self, ctx);
    py::str nkey = family_key(self, ctx, Family::Palette, "spawn_n");
    py::object nv = sget(state, nkey, py::int_(0));
    long long counter = 0;
    // The spawn counter in state counts as 0 when it is not an int or does not fit in 64 bits.
    if (PyLong_Check(nv.ptr())) {
        int of = 0;
        counter = PyLong_AsLongLongAndOverflow(nv.ptr(), &of);
        if (of) counter = 0;
    }
    auto spawn = [&](H defn) {
        py::object before = sget(state, nkey, py::none());
        ++counter;
        sset(state, nkey, py::int_(counter));
        // Counters 1 to 6 give offsets of 0, 24, ... 120 pixels on both axes, and the 7th starts
        // again at 0.
        const long long m = ((counter - 1) % 6 + 6) % 6;  // floored: -3 stored gives 72.0
        const double off = double(m) * 24.0;
        try {
            spawn_node_at(self, ctx, st, defn, cx + off, cy + off, true, true);
        } catch (const PastCanvas& e) {
            // Refused as a paste is: the next add takes this one's place.
            --counter;
            // The counter entry goes back to what it was, and it is removed when it was absent
            // before.
            if (before.is_none()) sdiscard(state, nkey);
            else sset(state, nkey, before);
            say_past_canvas(self, ctx, "Add failed", e);
        }
    };
    // A type the registry no longer knows (KeyError) is skipped in Recent and Favorites; other
    // errors propagate.
    auto lookup = [&](H t) -> py::object {
        try {
            return ga(reg, p.get)(t);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyError)) throw;
            return py::object();
        }
    };
    auto star = [&](H t) {
        const int in = PySet_Contains(favs.ptr(), t.ptr());
        if (in < 0) throw py::error_already_set();
        // "*" marks a favourite, and a click removes it; "+" adds the type. The change goes
        // straight into the set favorite_types returned.
        if (ImGui::SmallButton(in ? "*" : "+")) {
            if (in) PySet_Discard(favs.ptr(), t.ptr());
            else PySet_Add(favs.ptr(), t.ptr());
        }
        ImGui::SameLine();
    };
    auto tail = [&](H label, std::string_view t) {
        ImGui::SameLine();
        text(Text(label).v);
        ImGui::SameLine();
        text_disabled("(" + std::string(t) + ")");
    };

    if (py::len(recent) > 0) {
        text_disabled("Recent");
        ImGui::Separator();
        // The loop runs over a copy of the recent list.
        for (H t : common::new_list(recent)) {
            py::object d = lookup(t);
            if (!d) continue;
            py::object label = common::to_str(ga(ga(d, n.schema), n.label));
            if (!matches(label)) continue;
            const std::string ts(Text(t).v);
            // The prefixes "recent:", "fav:" and "all:" give the same type's buttons different ids
            // in each section.
            ix::IdScope scope("recent:" + ts);
            star(t);
            if (ImGui::Button("Add")) spawn(d);
            tail(label, ts);
        }
        ImGui::Spacing();
    }
    if (py::len(favs) > 0) {
        text_disabled("Favorites");
        ImGui::Separator();
        // The loop runs over a sorted copy, so Unfav can remove from the set during the loop.
        py::list sorted = common::new_list(favs);
        sorted.attr("sort")();
        for (H t : sorted) {
            py::object d = lookup(t);
            if (!d) continue;
            py::object label = common::to_str(ga(ga(d, n.schema), n.label));
            if (!matches(label)) continue;
            const std::string ts(Text(t).v);
            ix::IdScope scope("fav:" + ts);
            if (ImGui::Button("Add")) spawn(d);
            ImGui::SameLine();
            if (ImGui::SmallButton("Unfav")) PySet_Discard(favs.ptr(), t.ptr());
            tail(label, ts);
        }
        ImGui::Spacing();
    }
    text_disabled("All");
    ImGui::Separator();
    std::map<std::string, std::vector<Entry>> groups;
    // Categories are keyed by their text, so the map orders them by byte value; an empty or falsy
    // category becomes "Other".
    for (H d : ga(reg, p.items)()) {
        py::object schema = ga(d, n.schema);
        py::object cat = ga(schema, n.category);
        std::string c = common::truth(cat) ? std::string(Text(cat).v) : std::string();
        if (c.empty()) c = "Other";
        groups[c].push_back({std::string(Text(ga(schema, n.type)).v), std::string(Text(ga(schema, n.label)).v),
                             py::reinterpret_borrow<py::object>(d)});
    }
    for (auto& [cat, list] : groups) {
        std::vector<const Entry*> shown;
        for (const Entry& e : list)
            if (matches(str_of(e.label))) shown.push_back(&e);
        // A category with no matching entries draws no header.
        if (shown.empty()) continue;
        ix::IdScope cat_scope("cat:" + cat);
        bool visible = true;
        if (!ImGui::CollapsingHeader(data_label(cat, "hdr").c_str(), &visible)) continue;
        // Only the entries of an open header are sorted, by label in byte order; the stable sort
        // keeps registry order for equal labels.
        std::stable_sort(shown.begin(), shown.end(), [](const Entry* a, const Entry* b) { return a->label < b->label; });
        for (const Entry* e : shown) {
            py::str t = str_of(e->type);
            ix::IdScope scope("all:" + e->type);
            star(t);
            if (ImGui::Button("Add")) spawn(e->def);
            tail(str_of(e->label), e->type);
        }
    }
}

//-----------------------------------------------------------------------------
// [SECTION] Style flag checkbox
//-----------------------------------------------------------------------------

long long style_flag_checkbox(H ctx, const std::string& label, long long flags, long long flag,
                              const std::string& tooltip) {
    // A flag of zero or below draws nothing and returns flags unchanged.
    if (flag <= 0) return flags;
    bool on = (flags & flag) != 0;
    if (ImGui::Checkbox(label.c_str(), &on)) {
        // For example, flags 5 with flag 4 shows checked, and unchecking returns 1.
        flags = on ? (flags | flag) : (flags & ~flag);
        request_redraw(ctx);
    }
    if (ImGui::IsItemHovered()) {
        TooltipScope t;
        text(tooltip);
    }
    // The trailing SameLine puts the next checkbox on the same row.
    ImGui::SameLine();
    return flags;
}

//-----------------------------------------------------------------------------
// [SECTION] Methods
//-----------------------------------------------------------------------------

namespace {

double req_float(const char* fn, const char* arg, H v) {
    // An int or a float is accepted; any other type raises through raise_kind, which names the
    // method and the argument.
    if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr())) raise_kind(fn, arg, "float", v);
    return float_of(v);
}

}  // namespace

void attach_panels(H cls) {
    // The panel names are set up before any method is added, so P() is ready when the methods run.
    init_pnames();
    // Each method is built from its name, its positional and keyword parameters, its function and
    // a need flag. The toolbar, inspector and palette ask for kFrame and kNodes; the other two ask
    // only for kFrame.
    auto def = [&](const char* name, Params pos, Params kw, auto fn, int need = kNone) {
        add_method(cls, name, method_fn(name, std::move(pos), std::move(kw), fn, need));
    };
    using V = std::vector<py::object>;
    const int FN = kFrame | kNodes;
    // Positional arguments come first in the vector: a[0] ctx, a[1] imgui, then label, flags, flag
    // and tooltip. The tooltip may be any type and is shown by its text form.
    def("_imnodes_style_flag_checkbox", {req("ctx"), req("imgui")}, {req("label"), req("flags"), req("flag"), req("tooltip")},
        [](H, V& a) {
            if (!PyUnicode_Check(a[2].ptr())) raise_kind("_imnodes_style_flag_checkbox", "label", "str", a[2]);
            if (!PyLong_Check(a[3].ptr())) raise_kind("_imnodes_style_flag_checkbox", "flags", "int", a[3]);
            if (!PyLong_Check(a[4].ptr())) raise_kind("_imnodes_style_flag_checkbox", "flag", "int", a[4]);
            return py::object(py::int_(style_flag_checkbox(a[0], std::string(sv(a[2])), as_ll(a[3]), as_ll(a[4]),
                                                           std::string(Text(a[5]).v))));
        }, kFrame);
    // Returns the row's (changed, commit) pair as two Python bools.
    def("_render_param", {req("imgui"), req("prm"), req("node")}, {}, [](H self, V& a) {
        auto [c, cm] = render_param(self, a[0], a[1], a[2]);
        return py::object(py::make_tuple(py::bool_(c), py::bool_(cm)));
    }, kFrame);
    def("_render_toolbar", {req("ctx"), req("st")}, {}, [](H self, V& a) {
        render_toolbar(self, a[0], a[1]);
        return py::object(py::none());
    }, FN);
    def("_render_inspector", {req("ctx"), req("reg"), req("st")}, {req("width"), req("height")}, [](H self, V& a) {
        render_inspector(self, a[0], a[1], a[2], req_float("_render_inspector", "width", a[3]),
                         req_float("_render_inspector", "height", a[4]));
        return py::object(py::none());
    }, FN);
    def("_render_palette", {req("ctx"), req("reg"), req("st")}, {}, [](H self, V& a) {
        render_palette(self, a[0], a[1], a[2]);
        return py::object(py::none());
    }, FN);
}

}  // namespace quiltra::node_editor::editor
