// quiltra.widgets.list_editor: ListEditor, a list kept in the tile's state dict, shown as a
// scrollable two-column table with per-row selection and removal.
//
// Items pushed from any thread wait in the record's `_pending` list. Under the GIL, push reads
// `_pending` afresh for every append and render swaps in a new list in one step, so an item is
// taken by exactly one render.
#include <imgui.h>

#include <climits>
#include <set>
#include <string>

#include "common/module.hpp"
#include "common/record.hpp"
#include "quiltra/imgui_ctx.hpp"
#include "quiltra/widgets/base.hpp"
#include "quiltra/widgets/basic.hpp"
#include "standins/imgui/guard.hpp"

namespace py = pybind11;

namespace quiltra::widgets {
namespace {

// Asks the context's `actions` object for another frame; when `actions` is None this does nothing,
// so a render outside a live layout still works.
void request_redraw(py::handle ctx) {
    py::object actions = ctx.attr("actions");
    if (!actions.is_none()) actions.attr("request_redraw")();
}

// Reads an int as a long long. A value beyond 64 bits saturates: 2**70 gives LLONG_MAX and -2**70
// gives LLONG_MIN, so it matches no row, since rows run from 0 to the list size minus one. Callers
// pass only objects that pass PyLong_Check, so True counts as row 1.
long long as_index(py::handle v) {
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;  // matches no row
    return i;
}

// std::set iterates in ascending order, so the stored selection is always sorted: {4, 1} is stored
// as [1, 4].
py::list sorted_list(const std::set<long long>& s) {
    py::list out;
    for (long long i : s) out.append(py::int_(i));
    return out;
}

// Swaps a fresh empty list into `_pending` before walking the old one, so anything pushed
// meanwhile waits for the next render. With `dedupe`, items compare by their str text against rows
// already listed and against earlier pending items: pending ["a", "b", "a"] over items ["b"]
// appends one "a".
void take_pending(py::handle self, py::handle items, bool dedupe) {
    py::object pending = self.attr("_pending");
    if (!truth(pending)) return;
    self.attr("_pending") = py::list();
    if (dedupe) {
        py::set seen;
        for (py::handle it : items) seen.add(to_str(it));
        for (py::handle p : pending) {
            py::str s = to_str(p);
            if (seen.contains(s)) continue;
            seen.add(s);
            // Appends the pushed object itself, not its text.
            if (PyList_Append(items.ptr(), p.ptr()) < 0) throw py::error_already_set();
        }
    } else {
        for (py::handle p : pending)
            if (PyList_Append(items.ptr(), p.ptr()) < 0) throw py::error_already_set();
    }
}

// Draws one ListEditor. The list lives in `state[key]` and is changed in place, so state sees each
// change without being stored again. The selection lives under its own key. Clicks only edit
// working copies, which are committed after the table closes, and a removal comes last.
void render_list_editor(py::handle self, py::handle ctx) {
    binding::need_frame();
    py::object state = ctx.attr("state");
    py::object key = self.attr("key");
    py::str key_text = to_str(key);

    // 1. Items: a new empty list when missing or not a list (storing None there resets it).
    py::object items = state_get(state, key, py::none());
    // Stores the new list right away, because every later change is made in place on this object.
    if (!PyList_Check(items.ptr())) {
        items = py::list();
        state_set(state, key, items);
    }

    // 2. Merge what was pushed since the last render.
    if (truth(self.attr("_pending"))) {
        take_pending(self, items, truth(self.attr("dedupe")));
        request_redraw(ctx);
    }

    // 3. Header.
    py::object header = self.attr("header_text");
    if (truth(self.attr("show_header")) && truth(header)) {
        py::str h = to_str(header);
        std::string_view hv = utf8(h);
        ImGui::TextUnformatted(hv.data(), hv.data() + hv.size());
        ImGui::Separator();
    }

    // 4. Selection key.
    py::object selected_key = self.attr("selected_key");
    // An empty or None `selected_key` falls back to the key text plus "__selected": key "items"
    // gives "items__selected".
    py::object sel_key = (!selected_key.is_none() && truth(selected_key))
                             ? selected_key
                             : py::str(std::string(utf8(key_text)) + "__selected");

    // 5. Clear row.
    if (truth(self.attr("show_clear"))) {
        py::str clear = to_str(self.attr("clear_label"));
        if (ImGui::Button(utf8(clear).data())) {
            // A slice from 0 to PY_SSIZE_T_MAX deletes every element in place. The selection goes
            // with them, since its indices would point at nothing.
            if (PyList_SetSlice(items.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) throw py::error_already_set();
            state_discard(state, sel_key);
            request_redraw(ctx);
        }
        ImGui::SameLine();
        // The count is read after a click in this frame, so it shows 0 right after clearing.
        ImGui::TextDisabled("    Count: %zd", PyList_GET_SIZE(items.ptr()));
        ImGui::Spacing();
    }

    // 6-7. Selection as stored, and the working copies.
    bool multi = truth(self.attr("multi_select"));
    py::object stored = state_get(state, sel_key, py::none());
    bool has_idx = false;
    long long selected_idx = 0;
    std::set<long long> selected_set;
    // In multi mode a stored list keeps only its int entries and a lone int becomes a one-element
    // set. In single mode only an int counts. Any other stored value reads as no selection.
    if (multi) {
        if (PyList_Check(stored.ptr())) {
            for (py::handle e : stored)
                if (PyLong_Check(e.ptr())) selected_set.insert(as_index(e));
        } else if (PyLong_Check(stored.ptr())) {
            selected_set.insert(as_index(stored));
        }
    } else if (PyLong_Check(stored.ptr())) {
        has_idx = true;
        selected_idx = as_index(stored);
    }
    // The checkboxes edit these copies, and the commit compares them with the originals. A row
    // ticked and unticked in one frame therefore writes nothing.
    bool new_has_idx = has_idx;
    long long new_idx = selected_idx;
    std::set<long long> new_set = selected_set;
    long long delete_idx = -1;
    bool selection_changed = false;

    // 8. The table.
    {
        // Both the child and table ids are built from the key text, so editors with different keys
        // in one tile keep separate scroll and column state.
        std::string child_id = "##list_" + std::string(utf8(key_text));
        // What a row's text leaves pushed or pops (an item's __str__ draws too) is closed or put
        // back before the child ends.
        imgui_ctx::ChildScope child(child_id.c_str(), ImVec2(0.0f, 0.0f), 0, ImGuiWindowFlags_HorizontalScrollbar);
        int flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_Resizable |
                    ImGuiTableFlags_SizingStretchProp;
        std::string table_id = "##list_table_" + std::string(utf8(key_text));
        imgui_ctx::TableScope table(table_id.c_str(), 2, flags);
        // When the table is not begun, the render ends here: pushed items are already merged, but
        // no selection or removal is handled.
        if (!table) return;
        py::str col = to_str(self.attr("table_col_label"));
        ImGui::TableSetupColumn(utf8(col).data(), ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 60.0f);
        ImGui::TableHeadersRow();
        py::str remove = to_str(self.attr("remove_label"));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            // Holds its own reference to the item while its `__str__` runs and its text is drawn.
            py::object value = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            py::str text = to_str(value);
            std::string_view tv = utf8(text);
            ImGui::TextUnformatted(tv.data(), tv.data() + tv.size());
            ImGui::TableSetColumnIndex(1);
            // Pushing the row index gives each row's "##sel" checkbox and remove button an id of
            // their own.
            imgui_ctx::IdScope row((int)i);
            // Ticking another row in single mode moves the selection there. Unticking clears it
            // only when that row is the selected one.
            bool ticked = multi ? new_set.count(i) > 0 : (new_has_idx && new_idx == i);
            bool v = ticked;
            if (ImGui::Checkbox("##sel", &v)) {
                selection_changed = true;
                if (multi) {
                    if (v)
                        new_set.insert(i);
                    else
                        new_set.erase(i);
                } else if (v) {
                    new_has_idx = true;
                    new_idx = i;
                } else if (new_has_idx && new_idx == i) {
                    new_has_idx = false;
                }
            }
            ImGui::SameLine();
            // Only records the row. Deletion waits until the table is closed and the selection
            // committed, so the indices used while drawing stay valid.
            if (ImGui::Button(utf8(remove).data(), ImVec2(26.0f, 0.0f))) delete_idx = i;
        }
    }

    // 9. Commit the selection.
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    // In multi mode, on_select receives only the selected items whose indices are within the list.
    // A stale stored [1, 9] over three items passes just item 1. Emptying the set discards the key
    // without calling on_select.
    if (selection_changed) {
        if (multi && new_set != selected_set) {
            if (new_set.empty()) {
                state_discard(state, sel_key);
            } else {
                state_set(state, sel_key, sorted_list(new_set));
                py::object on_select = self.attr("on_select");
                if (!on_select.is_none()) {
                    py::list payload;
                    for (long long i : new_set)
                        if (i >= 0 && i < n) payload.append(PyList_GET_ITEM(items.ptr(), (Py_ssize_t)i));
                    call_on_change(on_select, ctx, payload, self);
                }
            }
            request_redraw(ctx);
        } else if (!multi && (new_has_idx != has_idx || (new_has_idx && new_idx != selected_idx))) {
            if (!new_has_idx) {
                state_discard(state, sel_key);
            } else {
                state_set(state, sel_key, py::int_(new_idx));
                py::object on_select = self.attr("on_select");
                if (!on_select.is_none() && new_idx >= 0 && new_idx < n)
                    call_on_change(on_select, ctx, PyList_GET_ITEM(items.ptr(), (Py_ssize_t)new_idx), self);
            }
            request_redraw(ctx);
        }
    }

    // 10. Remove one row.
    n = PyList_GET_SIZE(items.ptr());
    if (delete_idx < 0 || delete_idx >= n) return;
    // Takes a reference before deleting, so the removed item can still be handed to on_remove.
    py::object removed = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), (Py_ssize_t)delete_idx));
    if (PySequence_DelItem(items.ptr(), (Py_ssize_t)delete_idx) < 0) throw py::error_already_set();
    // Indices above the removed row move down by one. Deleting row 3 from {1, 3, 5} leaves {1, 4}.
    // In single mode, index 5 becomes 4 when row 2 goes, and an index below the removed row is
    // left as stored.
    if (multi) {
        std::set<long long> shifted;
        for (long long i : new_set) {
            if (i == delete_idx) continue;
            shifted.insert(i > delete_idx ? i - 1 : i);
        }
        if (shifted.empty())
            state_discard(state, sel_key);
        else
            state_set(state, sel_key, sorted_list(shifted));
    } else if (new_has_idx) {
        if (new_idx == delete_idx)
            state_discard(state, sel_key);
        else if (new_idx > delete_idx)
            state_set(state, sel_key, py::int_(new_idx - 1));
    }
    py::object on_remove = self.attr("on_remove");
    if (!on_remove.is_none()) call_on_change(on_remove, ctx, removed, self);
    request_redraw(ctx);
}

// Appends each element to the pending list read afresh, so a render that swaps the list in
// between never loses or doubles an item.
void push(py::handle self, py::handle items) {
    // Any iterable is walked element by element. `_pending` is read again for each element, so an
    // append never lands in a list that render has already taken.
    for (py::handle it : py::reinterpret_borrow<py::iterable>(items)) {
        py::object pending = self.attr("_pending");
        // An exact list is appended to through the C API. Anything else assigned to `_pending`
        // goes through its own `append`.
        if (PyList_CheckExact(pending.ptr())) {
            if (PyList_Append(pending.ptr(), it.ptr()) < 0) throw py::error_already_set();
        } else {
            pending.attr("append")(it);
        }
    }
}

}  // namespace
}  // namespace quiltra::widgets

// Builds the ListEditor record type from its fields, plus the `render` and `push` methods placed
// in its namespace. It is mutable, because render reassigns `_pending`, and it uses slots.
QUILTRA_MODULE_INIT(widgets_list_editor, m) {
    namespace w = quiltra::widgets;
    using quiltra::common::Field;
    m.doc() = "ListEditor: a list in the tile state with selection, removal and clearing.";
    py::object none = py::none();
    // Makes a field with the given name, annotation and default.
    auto opt = [](const char* name, const char* ann, py::object def) { return Field(name, ann).def(std::move(def)); };
    py::object dc_field = py::module_::import("dataclasses").attr("field");
    py::module_ builtins = py::module_::import("builtins");

    py::dict ns;
    ns["render"] = quiltra::common::method(py::cpp_function(
        [](py::handle self, py::handle ctx) { w::render_list_editor(self, ctx); }, py::arg("self"), py::arg("ctx"), "render(self, ctx: quiltra.widgets.base.WidgetRenderContext) -> None\n\n"
        "Merge the pushed items into ctx.state[key], then draw the list with its selection and remove buttons."));
    ns["push"] = quiltra::common::method(
        py::cpp_function([](py::handle self, py::handle items) { w::push(self, items); }, py::arg("self"),
                         py::arg("items"),
                         "Queue the elements of the iterable `items` (from any thread); they join the list at the next\n"
                         "render, dropped there when `dedupe` finds their text already listed. A str queues its characters."));
    // One annotation string shared by the three callback fields.
    const char* CB = "Optional[CallbackLike]";
    quiltra::common::make_record(
        m, "ListEditor",
        {opt("key", "str", py::str("items")), opt("table_col_label", "str", py::str("Item")),
         opt("dedupe", "bool", py::bool_(true)), opt("show_header", "bool", py::bool_(true)),
         opt("header_text", "str", py::str("")), opt("show_clear", "bool", py::bool_(true)),
         opt("clear_label", "str", py::str("Clear")), opt("remove_label", "str", py::str("-")),
         opt("on_remove", CB, none), opt("selected_key", "Optional[str]", none), opt("on_select", CB, none),
         opt("multi_select", "bool", py::bool_(false)),
         opt("_pending", "List[Any]",
             dc_field(py::arg("default_factory") = builtins.attr("list"), py::arg("init") = false,
                      py::arg("repr") = false))},
        ns, /*frozen=*/false, /*slots=*/true, "Editable list kept in the tile state, with selection and removal.");
}
