// [SECTION] Contexts, windows, layout, ids, style stacks, text and queries.
// User text is drawn with TextUnformatted or "%s": it is never an ImGui format string.
#include <pybind11/stl.h>

#include <unordered_map>

#include "quiltra/imgui_ctx.hpp"
#include "standins/imgui/app_claims.hpp"
#include "standins/imgui/binding.hpp"
#include "standins/imgui/guard.hpp"

namespace quiltra::binding {
using namespace pybind11::literals;

namespace {

// Maps an optional open-flag argument to the pointer Dear ImGui takes. None gives a null pointer.
// A BoolRef gives the address of its own val, so a close click lands in the caller's object. Any
// other value is reduced to its Python truthiness in `scratch`: True makes scratch true and
// returns &scratch. Scratch belongs to the calling lambda and lasts only for that call, so a
// change written there is not seen by the caller.
bool* bool_ptr(py::handle p, bool& scratch) {
    if (p.is_none()) return nullptr;
    if (py::isinstance<BoolRef>(p)) return &p.cast<BoolRef&>().val;
    scratch = py::bool_(py::reinterpret_borrow<py::object>(p));
    return &scratch;
}

// End or EndChild of a window with something still open inside: Dear ImGui closes it, but
// first asserts, which here throws half-way through End and leaves the window half ended for
// every later call. Closed quietly first, the window is ended whole, then the same assertion
// is raised.
template <class EndFn>
void end_window(bool child, EndFn end) {
    // Callers run need_frame first, so a current context exists here and dereferencing it is not
    // checked again.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiWindow* w = g.CurrentWindow;
    // Receives the messages for whatever the quiet recovery below finds still open inside the
    // window; only the first one is raised after the window ends.
    std::vector<std::string> left;
    // Read before the quiet block below begins, so the choice to raise afterwards follows the
    // caller's own setting.
    const bool asserting = g.IO.ConfigErrorRecoveryEnableAssert;  // off while a failure unwinds
    // (A scrolling table's own child is not ended here: closing the table would end it.)
    const bool table_child = g.CurrentTable && g.CurrentTable->InnerWindow == w && g.CurrentTable->OuterWindow != w;
    // (Nor a window that re-enabled what a disabled block around it disabled: End undoes that.)
    const bool reenabled = w && g.CurrentWindowStack.back().DisabledOverrideReenable && w->RootWindow == w;
    // Recovery is tried only when there is a window to end, it is neither of the two cases above,
    // something sits above the bottom of the window stack, and the window's child flag matches the
    // call. End on a child window or EndChild on a plain window fails that test and goes straight
    // to Dear ImGui's own check.
    const bool valid = w && !table_child && !reenabled && g.CurrentWindowStack.Size > 1 &&
                       ((w->Flags & ImGuiWindowFlags_ChildWindow) != 0) == child;
    // A window the toolkit began around the caller (its tile's region, the App's root) is the
    // toolkit's to end.
    if (valid && quiltra::imgui_ctx::at_window_floor(g))
        throw quiltra::ImAssertError(std::string("ImGui assertion failed: (0) && \"Calling ") +
                                     (child ? "EndChild" : "End") + "() too many times!\"");
    // Everything inside this block runs under QuietRecovery, which lasts until the closing brace
    // and so ends before the real End or EndChild runs.
    if (valid) {
        quiltra::imgui_ctx::QuietRecovery quiet;
        // Sizes from before Begin pushed the window's own focus scope, which End pops itself.
        ImGuiErrorRecoveryState in_begin = g.CurrentWindowStack.back().StackSizesInBegin;
        // End pops the focus scope that Begin pushed for this window by itself, so that scope is
        // counted as expected. For example, two scopes before Begin become three here, and
        // recovery leaves the window's own scope for End to pop.
        in_begin.SizeOfFocusScopeStack++;
        // Given the sizes the window should return to, and `left`, which the throw after end()
        // reads.
        quiltra::imgui_ctx::recovery::window_state(in_begin, &left);
    }
    // Runs after the quiet closing, so the window is ended whole and later calls see a consistent
    // window stack.
    end();
    // Raised only when asserting was on. While a failure unwinds, nothing is thrown a second time.
    // Only the first message is reported, formatted like Dear ImGui's own assertion text.
    if (asserting && !left.empty()) throw quiltra::ImAssertError("ImGui assertion failed: (0) && \"" + left.front() + "\"");
}

// Passing the end pointer takes the length from the std::string, not from a terminating NUL. The
// text is never read as a format string, so a '%' in it is drawn as it stands.
void text_unformatted(const std::string& s) { ImGui::TextUnformatted(s.data(), s.data() + s.size()); }

// Live contexts of each kind by address, with the serial each was made with. Destroying twice
// or making a destroyed context current would free or use memory that is gone.
std::unordered_map<void*, unsigned long long>& live_contexts(ContextKind kind = ContextKind::ImGui) {
    // One map per ContextKind, indexed by the enum's value; Count only sizes the array. The
    // function-local static is built on first use, so the tables exist before any context is
    // registered.
    static std::unordered_map<void*, unsigned long long> live[static_cast<int>(ContextKind::Count)];
    return live[static_cast<int>(kind)];
}

// The cast raises when `ctx` is not a ContextHandle. A handle whose context was destroyed, or
// whose address was reused by a newer context, gives null, and each caller decides what null
// means.
ImGuiContext* live_context(py::handle ctx) {
    const ContextHandle h = ctx.cast<ContextHandle>();
    return is_alive(h) ? static_cast<ImGuiContext*>(h.ptr) : nullptr;
}

// A null ptr, meaning no current context, becomes Python None rather than a handle.
py::object context_or_none(const ContextHandle& h) {
    if (!h.ptr) return py::none();
    return py::cast(h);
}

}  // namespace

// Any earlier entry at the same address is overwritten with the new serial, so a handle to a
// context freed at that address stops matching.
ContextHandle register_context(ContextKind kind, void* ptr) {
    static unsigned long long serial = 0;  // one count for all kinds: handles of two kinds never compare equal
    // Pre-increment makes the first serial 1, so 0 never names a live context. Example: contexts
    // made one after another get 1 and 2. If the second is freed and a new one lands at its
    // address, that one gets 3, and an old handle carrying 2 fails is_live.
    live_contexts(kind)[ptr] = ++serial;
    return ContextHandle{ptr, serial};
}

// Erasing an address that is not in the table does nothing, so forgetting twice is harmless.
void forget_context(ContextKind kind, void* ptr) { live_contexts(kind).erase(ptr); }

// Both the address and the serial must match: an address alone could belong to a newer context
// made at the same place.
bool is_live(ContextKind kind, const ContextHandle& h) {
    auto it = live_contexts(kind).find(h.ptr);
    return it != live_contexts(kind).end() && it->second == h.serial;
}

// An address not in the table gets serial 0. Serials start at 1, so such a handle never passes
// is_live.
ContextHandle handle_of(ContextKind kind, void* ptr) {
    auto it = live_contexts(kind).find(ptr);
    return ContextHandle{ptr, it == live_contexts(kind).end() ? 0 : it->second};
}

// The order follows the unordered_map and is unspecified; callers get only the addresses, not the
// serials.
std::vector<void*> live_pointers(ContextKind kind) {
    std::vector<void*> out;
    for (const auto& [ptr, serial] : live_contexts(kind)) out.push_back(ptr);
    return out;
}

// With no current context the handle's ptr is null, which context_or_none turns into None.
ContextHandle current_context() { return handle_of(ContextKind::ImGui, ImGui::GetCurrentContext()); }

// Refusals come in order: wrong thread, destroyed context, then a frame that is no longer the one
// the list was taken in.
ImDrawList& FrameDrawList::get() const {
    need_ui_thread();
    if (!is_alive(owner)) throw std::runtime_error("the Dear ImGui context of this draw list was destroyed");
    const ImGuiContext& g = *static_cast<const ImGuiContext*>(owner.ptr);
    // Example: a list taken while FrameCount is 10 is refused once NewFrame moves the count to 11.
    // It is also refused within frame 10 after EndFrame or Render, since WithinFrameScope is then
    // false.
    if (g.FrameCount != frame || !g.WithinFrameScope)
        throw std::runtime_error("the frame of this draw list has ended: take the draw list again in each frame");
    return *ptr;
}

// Records the current context and its frame count at the moment of taking. Every caller in this
// file runs need_frame first, so a context exists.
FrameDrawList frame_draw_list(ImDrawList* dl) { return FrameDrawList{dl, current_context(), ImGui::GetCurrentContext()->FrameCount}; }

void bind_core(py::module_& m) {
    // ---- contexts: handles never own what they point to
    m.def("CreateContext", [](py::object) {
        need_ui_thread();
        // The returned handle is the only record of the serial. Dropping it does not free the
        // context, since handles never own what they point to.
        return register_context(ContextKind::ImGui, ImGui::CreateContext());
    }, "shared_font_atlas"_a = py::none());
    m.def("DestroyContext", [](py::object ctx) {
        need_ui_thread();
        // None means the current context. A stale or reused handle gives null and falls into the
        // early return, so destroying twice is a quiet no-op.
        ImGuiContext* c = ctx.is_none() ? ImGui::GetCurrentContext() : live_context(ctx);
        if (!c) return;  // no context, or one already destroyed
        // Whoever draws the frame goes on using the context once this call returns.
        if (c->WithinFrameScope)
            throw std::runtime_error("DestroyContext() while that context draws a frame: end the frame first "
                                     "(Render or EndFrame)");
        // Refused when the toolkit itself draws with this context; refuse_drawn_context reports it
        // under the name of this call.
        if (toolkit_draws_with(c)) refuse_drawn_context("imgui.DestroyContext()");
        release_backend_for(c);  // Dear ImGui asserts on a context whose back ends still run
        live_contexts().erase(c);  // first: a failing destroy must not be retried on freed memory
        // The context is already out of the table but not yet freed when context_destroyed sees
        // it.
        context_destroyed(c);
        // Runs last: every check above can still refuse while the context is intact.
        ImGui::DestroyContext(c);
    }, "ctx"_a = py::none());
    m.def("GetCurrentContext", []() { need_ui_thread(); return context_or_none(current_context()); });
    m.def("SetCurrentContext", [](py::object ctx) {
        need_ui_thread();
        // None clears the current context. A handle that is not live raises ValueError instead of
        // making freed memory current.
        ImGuiContext* c = ctx.is_none() ? nullptr : live_context(ctx);
        if (!ctx.is_none() && !c) throw py::value_error("context was destroyed");
        ImGui::SetCurrentContext(c);
    }, "ctx"_a);
    // The IO object keeps the owning context's handle, so reading it after DestroyContext raises
    // instead of touching freed memory; GetStyle does the same.
    m.def("GetIO", []() { need_context(); return InContext<ImGuiIO>{&ImGui::GetIO(), current_context()}; });
    m.def("GetStyle", []() { need_context(); return InContext<ImGuiStyle>{&ImGui::GetStyle(), current_context()}; });
    m.def("StyleColorsDark", []() { need_context(); ImGui::StyleColorsDark(); });
    m.def("StyleColorsLight", []() { need_context(); ImGui::StyleColorsLight(); });
    m.def("GetTime", []() { need_context(); return ImGui::GetTime(); });
    m.def("GetFrameCount", []() { need_context(); return ImGui::GetFrameCount(); });
    // Needs only a context, not a frame; Dear ImGui makes its own checks on whether a frame is
    // open.
    m.def("EndFrame", []() { need_context(); ImGui::EndFrame(); });
    // Reads a static string, so it needs neither the UI thread check nor a context.
    m.def("GetVersion", []() { return std::string(ImGui::GetVersion()); });

    // ---- windows
    m.def("Begin", [](const std::string& name, py::object p_open, int flags) {
        need_frame();
        bool scratch = false;
        // The result says whether the window's contents should be drawn; End is called either way.
        return ImGui::Begin(name.c_str(), bool_ptr(p_open, scratch), flags);
    }, "name"_a, "p_open"_a = py::none(), "flags"_a = 0);
    // Routed through end_window so that anything left open inside is closed before End, and then
    // reported.
    m.def("End", []() { need_frame(); end_window(false, [] { ImGui::End(); }); });
    m.def("BeginChild", [](const std::string& name, const ImVec2& size, int child_flags, int window_flags) {
        need_frame();
        return ImGui::BeginChild(name.c_str(), size, child_flags, window_flags);
    }, "name"_a, "size"_a = ImVec2(0, 0), "child_flags"_a = 0, "window_flags"_a = 0);
    // EndChild takes the same path with the child test reversed, so EndChild on a plain window
    // goes unrecovered to Dear ImGui.
    m.def("EndChild", []() { need_frame(); end_window(true, [] { ImGui::EndChild(); }); });
    m.def("SetNextWindowPos", [](const ImVec2& pos, int cond, const ImVec2& pivot) {
        need_context(); ImGui::SetNextWindowPos(pos, cond, pivot);
    }, "pos"_a, "cond"_a = 0, "pivot"_a = ImVec2(0, 0));
    m.def("SetNextWindowSize", [](const ImVec2& size, int cond) { need_context(); ImGui::SetNextWindowSize(size, cond); },
          "size"_a, "cond"_a = 0);
    m.def("SetNextWindowFocus", []() { need_context(); ImGui::SetNextWindowFocus(); });
    m.def("SetNextWindowBgAlpha", [](float a) { need_context(); ImGui::SetNextWindowBgAlpha(a); }, "alpha"_a);
    m.def("GetWindowPos", []() { need_frame(); return ImGui::GetWindowPos(); });
    m.def("GetWindowSize", []() { need_frame(); return ImGui::GetWindowSize(); });
    m.def("GetWindowWidth", []() { need_frame(); return ImGui::GetWindowWidth(); });
    m.def("GetWindowHeight", []() { need_frame(); return ImGui::GetWindowHeight(); });
    m.def("IsWindowFocused", [](int flags) { need_frame(); return ImGui::IsWindowFocused(flags); }, "flags"_a = 0);
    m.def("IsWindowHovered", [](int flags) { need_frame(); return ImGui::IsWindowHovered(flags); }, "flags"_a = 0);
    m.def("IsWindowAppearing", []() { need_frame(); return ImGui::IsWindowAppearing(); });
    // The returned list refuses use after this frame ends, so it must be taken again in each
    // frame; the two lists below are bound the same way.
    m.def("GetWindowDrawList", []() { need_frame(); return frame_draw_list(ImGui::GetWindowDrawList()); });
    m.def("GetForegroundDrawList", []() { need_frame(); return frame_draw_list(ImGui::GetForegroundDrawList()); });
    m.def("GetBackgroundDrawList", []() { need_frame(); return frame_draw_list(ImGui::GetBackgroundDrawList()); });
    m.def("GetContentRegionAvail", []() { need_frame(); return ImGui::GetContentRegionAvail(); });
    m.def("GetScrollX", []() { need_frame(); return ImGui::GetScrollX(); });
    m.def("GetScrollY", []() { need_frame(); return ImGui::GetScrollY(); });
    m.def("GetScrollMaxY", []() { need_frame(); return ImGui::GetScrollMaxY(); });
    m.def("SetScrollY", [](float y) { need_frame(); ImGui::SetScrollY(y); }, "scroll_y"_a);
    m.def("SetScrollHereY", [](float r) { need_frame(); ImGui::SetScrollHereY(r); }, "center_y_ratio"_a = 0.5f);

    // ---- menus, popups, tooltips
    m.def("BeginMenuBar", []() { need_frame(); return ImGui::BeginMenuBar(); });
    m.def("EndMenuBar", []() { need_frame(); ImGui::EndMenuBar(); });
    m.def("BeginMainMenuBar", []() { need_frame(); return ImGui::BeginMainMenuBar(); });
    m.def("EndMainMenuBar", []() {
        need_frame();
        // It ends the window of the menu bar as well: one the toolkit began is the toolkit's.
        const ImGuiContext& g = *ImGui::GetCurrentContext();
        // MenuBarAppending is true while the main menu bar is open. If its window is the toolkit's
        // floor, ending it would also end a window the toolkit began, so the error is raised
        // before Dear ImGui starts.
        if (g.CurrentWindow->DC.MenuBarAppending && quiltra::imgui_ctx::at_window_floor(g))
            throw quiltra::ImAssertError("ImGui assertion failed: (0) && \"Calling EndMainMenuBar() too many times!\"");
        ImGui::EndMainMenuBar();
    });
    m.def("BeginMenu", [](const std::string& label, bool enabled) {
        need_frame(); return ImGui::BeginMenu(label.c_str(), enabled);
    }, "label"_a, "enabled"_a = true);
    m.def("EndMenu", []() { need_frame(); ImGui::EndMenu(); });
    // A plain `selected` gives the click flag; a BoolRef is toggled in place on a click.
    m.def("MenuItem", [](const std::string& label, py::object shortcut, py::object selected, bool enabled) {
        need_frame();
        // `sc` is a local of this call, so the pointer from c_str stays valid until MenuItem
        // returns. None gives a null pointer and no shortcut text is shown.
        std::string sc = shortcut.is_none() ? std::string() : shortcut.cast<std::string>();
        const char* scp = shortcut.is_none() ? nullptr : sc.c_str();
        // A BoolRef passes its val by address, and Dear ImGui flips it on a click. Any other value
        // is only a display state, and the return value is the sole sign of a click.
        if (py::isinstance<BoolRef>(selected))
            return ImGui::MenuItem(label.c_str(), scp, &selected.cast<BoolRef&>().val, enabled);
        return ImGui::MenuItem(label.c_str(), scp, static_cast<bool>(py::bool_(selected)), enabled);
    }, "label"_a, "shortcut"_a = py::none(), "selected"_a = false, "enabled"_a = true);
    m.def("OpenPopup", [](const std::string& id, int flags) { need_frame(); ImGui::OpenPopup(id.c_str(), flags); },
          "str_id"_a, "popup_flags"_a = 0);
    m.def("BeginPopup", [](const std::string& id, int flags) { need_frame(); return ImGui::BeginPopup(id.c_str(), flags); },
          "str_id"_a, "flags"_a = 0);
    m.def("BeginPopupModal", [](const std::string& name, py::object p_open, int flags) {
        need_frame();
        bool scratch = false;
        return ImGui::BeginPopupModal(name.c_str(), bool_ptr(p_open, scratch), flags);
    }, "name"_a, "p_open"_a = py::none(), "flags"_a = 0);
    m.def("BeginPopupContextItem", [](py::object id, int flags) {
        need_frame();
        // The local string outlives the call. None passes null, and Dear ImGui then uses the last
        // item's id.
        std::string s = id.is_none() ? std::string() : id.cast<std::string>();
        return ImGui::BeginPopupContextItem(id.is_none() ? nullptr : s.c_str(), flags);
    }, "str_id"_a = py::none(), "popup_flags"_a = 1);
    m.def("BeginPopupContextWindow", [](py::object id, int flags) {
        need_frame();
        std::string s = id.is_none() ? std::string() : id.cast<std::string>();
        return ImGui::BeginPopupContextWindow(id.is_none() ? nullptr : s.c_str(), flags);
    }, "str_id"_a = py::none(), "popup_flags"_a = 1);
    m.def("EndPopup", []() { need_frame(); ImGui::EndPopup(); });
    m.def("CloseCurrentPopup", []() { need_frame(); ImGui::CloseCurrentPopup(); });
    m.def("IsPopupOpen", [](const std::string& id, int flags) { need_frame(); return ImGui::IsPopupOpen(id.c_str(), flags); },
          "str_id"_a, "flags"_a = 0);
    m.def("BeginTooltip", []() { need_frame(); return ImGui::BeginTooltip(); });
    m.def("EndTooltip", []() { need_frame(); ImGui::EndTooltip(); });
    // The "%s" format keeps a '%' in user text from being read as a conversion.
    m.def("SetTooltip", [](const std::string& s) { need_frame(); ImGui::SetTooltip("%s", s.c_str()); }, "text"_a);

    // ---- tables and tab bars
    m.def("BeginTable", [](const std::string& id, int columns, int flags, const ImVec2& outer, float inner) {
        need_frame();
        return ImGui::BeginTable(id.c_str(), columns, flags, outer, inner);
    }, "str_id"_a, "columns"_a, "flags"_a = 0, "outer_size"_a = ImVec2(0, 0), "inner_width"_a = 0.0f);
    m.def("EndTable", []() { need_frame(); ImGui::EndTable(); });
    m.def("TableSetupColumn", [](const std::string& label, int flags, float w, unsigned id) {
        need_frame(); ImGui::TableSetupColumn(label.c_str(), flags, w, id);
    }, "label"_a, "flags"_a = 0, "init_width_or_weight"_a = 0.0f, "user_id"_a = 0);
    m.def("TableSetupScrollFreeze", [](int c, int r) { need_frame(); ImGui::TableSetupScrollFreeze(c, r); }, "cols"_a, "rows"_a);
    m.def("TableHeadersRow", []() { need_frame(); ImGui::TableHeadersRow(); });
    m.def("TableNextRow", [](int flags, float h) {
        need_frame();
        // Dear ImGui reads the current table before it asks whether there is one (a table that
        // BeginTable did not begin, scrolled out of view, say): refused as its neighbours are.
        ImGuiTable* table = ImGui::GetCurrentTable();
        if (table == NULL) {
            // Reported through Dear ImGui's own user-error path, so it is raised or logged by the
            // same rules as the other table calls.
            IM_ASSERT_USER_ERROR(table != NULL, "Call should only be done while in BeginTable() scope!");
            // Reached when the error path does not throw: the row is skipped and no table is read.
            return;
        }
        ImGui::TableNextRow(flags, h);
    }, "row_flags"_a = 0, "min_row_height"_a = 0.0f);
    m.def("TableNextColumn", []() { need_frame(); return ImGui::TableNextColumn(); });
    m.def("TableSetColumnIndex", [](int i) { need_frame(); return ImGui::TableSetColumnIndex(i); }, "column_n"_a);
    m.def("BeginTabBar", [](const std::string& id, int flags) { need_frame(); return ImGui::BeginTabBar(id.c_str(), flags); },
          "str_id"_a, "flags"_a = 0);
    m.def("EndTabBar", []() { need_frame(); ImGui::EndTabBar(); });
    m.def("BeginTabItem", [](const std::string& label, py::object p_open, int flags) {
        need_frame();
        bool scratch = false;
        return ImGui::BeginTabItem(label.c_str(), bool_ptr(p_open, scratch), flags);
    }, "label"_a, "p_open"_a = py::none(), "flags"_a = 0);
    m.def("EndTabItem", []() { need_frame(); ImGui::EndTabItem(); });

    // ---- ids; a text id keeps embedded NULs apart
    m.def("PushID", [](py::object v) {
        need_frame();
        // The str form hashes the byte range, so embedded NULs stay part of the id: "a\0b" and
        // "a\0c" give different ids.
        if (py::isinstance<py::str>(v)) {
            std::string s = v.cast<std::string>();
            ImGui::PushID(s.data(), s.data() + s.size());
        } else if (py::isinstance<py::int_>(v)) {
            ImGui::PushID(static_cast<int>(v.cast<long long>()));
        } else {
            // Any other type is refused and named, so a float argument gives "... not float"
            // instead of being converted silently.
            throw py::type_error("PushID takes a str or an int, not " + std::string(Py_TYPE(v.ptr())->tp_name));
        }
    }, "id"_a);
    m.def("PopID", []() { need_frame(); ImGui::PopID(); });
    // Hashed over the same byte range as the str form of PushID, so for the same text and the same
    // id stack both give the same id.
    m.def("GetID", [](const std::string& s) { need_frame(); return ImGui::GetID(s.data(), s.data() + s.size()); }, "str_id"_a);

    // ---- style stacks
    m.def("PushStyleColor", [](int idx, py::object col) {
        need_context();
        // ImGuiCol_COUNT is exclusive: valid indices run from 0 to COUNT-1, and COUNT itself
        // raises IndexError.
        if (idx < 0 || idx >= ImGuiCol_COUNT) throw py::index_error("colour index out of range");
        // A Vec4 is tested first. An int is taken as a packed ImU32, and pybind raises when it
        // does not fit.
        if (py::isinstance<ImVec4>(col)) ImGui::PushStyleColor(idx, col.cast<ImVec4>());
        else if (py::isinstance<py::int_>(col)) ImGui::PushStyleColor(idx, col.cast<ImU32>());
        else throw py::type_error("PushStyleColor takes a Vec4 or a packed int colour");
    }, "idx"_a, "col"_a);
    m.def("PopStyleColor", [](int count) { need_context(); ImGui::PopStyleColor(count); }, "count"_a = 1);
    m.def("PushStyleVar", [](int idx, py::object val) {
        need_context();
        if (idx < 0 || idx >= ImGuiStyleVar_COUNT) throw py::index_error("style variable index out of range");
        // Dear ImGui asserts on the wrong kind; say which kind it wants instead.
        const ImGuiDataVarInfo* info = ImGui::GetStyleVarInfo(idx);
        const bool is_vec = info->Type == ImGuiDataType_Float && info->Count == 2;
        if (is_vec) {
            if (!py::isinstance<ImVec2>(val)) throw py::type_error("this style variable takes a Vec2");
            ImGui::PushStyleVar(idx, val.cast<ImVec2>());
        } else {
            if (py::isinstance<ImVec2>(val)) throw py::type_error("this style variable takes a float");
            // Anything that is not a Vec2 is cast to float, and pybind raises a cast error for a
            // value with no float conversion.
            ImGui::PushStyleVar(idx, val.cast<float>());
        }
    }, "idx"_a, "val"_a);
    m.def("PopStyleVar", [](int count) { need_context(); ImGui::PopStyleVar(count); }, "count"_a = 1);
    m.def("GetStyleColorVec4", [](int idx) {
        need_context();
        // The same bounds as PushStyleColor, so an out-of-range index raises instead of reading
        // past the style's colour array.
        if (idx < 0 || idx >= ImGuiCol_COUNT) throw py::index_error("colour index out of range");
        return ImGui::GetStyleColorVec4(idx);
    }, "idx"_a);
    m.def("GetColorU32", [](py::object v, float alpha_mul) {
        need_context();
        // The Vec4 form has no alpha multiplier, so alpha_mul applies only to a style index.
        if (py::isinstance<ImVec4>(v)) return ImGui::GetColorU32(v.cast<ImVec4>());
        const long long idx = v.cast<long long>();  // a colour index, read from the style unchecked
        // Checked with inclusive bounds from 0 to COUNT-1, the same range as PushStyleColor.
        need_in_range("colour index", idx, 0, ImGuiCol_COUNT - 1);
        return ImGui::GetColorU32(static_cast<ImGuiCol>(idx), alpha_mul);
    }, "col"_a, "alpha_mul"_a = 1.0f);
    m.def("ColorConvertFloat4ToU32", [](const ImVec4& c) { return ImGui::ColorConvertFloat4ToU32(c); }, "col"_a);
    m.def("ColorConvertU32ToFloat4", [](ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }, "col"_a);
    m.def("PushItemWidth", [](float w) { need_frame(); ImGui::PushItemWidth(w); }, "item_width"_a);
    m.def("PopItemWidth", []() { need_frame(); ImGui::PopItemWidth(); });
    m.def("SetNextItemWidth", [](float w) { need_frame(); ImGui::SetNextItemWidth(w); }, "item_width"_a);
    m.def("CalcItemWidth", []() { need_frame(); return ImGui::CalcItemWidth(); });
    m.def("PushTextWrapPos", [](float x) { need_frame(); ImGui::PushTextWrapPos(x); }, "wrap_local_pos_x"_a = 0.0f);
    m.def("PopTextWrapPos", []() { need_frame(); ImGui::PopTextWrapPos(); });
    m.def("BeginDisabled", [](bool d) { need_frame(); ImGui::BeginDisabled(d); }, "disabled"_a = true);
    m.def("EndDisabled", []() { need_frame(); ImGui::EndDisabled(); });

    // ---- layout
    m.def("SameLine", [](float off, float sp) { need_frame(); ImGui::SameLine(off, sp); },
          "offset_from_start_x"_a = 0.0f, "spacing"_a = -1.0f);
    m.def("Separator", []() { need_frame(); ImGui::Separator(); });
    m.def("SeparatorText", [](const std::string& s) { need_frame(); ImGui::SeparatorText(s.c_str()); }, "label"_a);
    m.def("Spacing", []() { need_frame(); ImGui::Spacing(); });
    m.def("NewLine", []() { need_frame(); ImGui::NewLine(); });
    m.def("Dummy", [](const ImVec2& s) { need_frame(); ImGui::Dummy(s); }, "size"_a);
    m.def("Dummy", [](float w, float h) { need_frame(); ImGui::Dummy(ImVec2(w, h)); }, "width"_a, "height"_a);
    m.def("Indent", [](float w) { need_frame(); ImGui::Indent(w); }, "indent_w"_a = 0.0f);
    m.def("Unindent", [](float w) { need_frame(); ImGui::Unindent(w); }, "indent_w"_a = 0.0f);
    m.def("BeginGroup", []() { need_frame(); ImGui::BeginGroup(); });
    m.def("EndGroup", []() { need_frame(); ImGui::EndGroup(); });
    m.def("GetCursorPos", []() { need_frame(); return ImGui::GetCursorPos(); });
    m.def("SetCursorPos", [](const ImVec2& p) { need_frame(); ImGui::SetCursorPos(p); }, "local_pos"_a);
    m.def("GetCursorPosX", []() { need_frame(); return ImGui::GetCursorPosX(); });
    m.def("GetCursorPosY", []() { need_frame(); return ImGui::GetCursorPosY(); });
    m.def("SetCursorPosX", [](float x) { need_frame(); ImGui::SetCursorPosX(x); }, "local_x"_a);
    m.def("SetCursorPosY", [](float y) { need_frame(); ImGui::SetCursorPosY(y); }, "local_y"_a);
    m.def("GetCursorScreenPos", []() { need_frame(); return ImGui::GetCursorScreenPos(); });
    m.def("SetCursorScreenPos", [](const ImVec2& p) { need_frame(); ImGui::SetCursorScreenPos(p); }, "pos"_a);
    m.def("GetFrameHeight", []() { need_frame(); return ImGui::GetFrameHeight(); });
    m.def("GetFrameHeightWithSpacing", []() { need_frame(); return ImGui::GetFrameHeightWithSpacing(); });
    m.def("GetTextLineHeight", []() { need_frame(); return ImGui::GetTextLineHeight(); });
    m.def("GetTextLineHeightWithSpacing", []() { need_frame(); return ImGui::GetTextLineHeightWithSpacing(); });
    m.def("GetFontSize", []() { need_frame(); return ImGui::GetFontSize(); });

    // ---- text
    m.def("Text", [](const std::string& s) { need_frame(); text_unformatted(s); }, "text"_a);
    m.def("TextUnformatted", [](const std::string& s) { need_frame(); text_unformatted(s); }, "text"_a);
    m.def("TextDisabled", [](const std::string& s) {
        need_frame();
        // Pushes the style's disabled colour for this one line and pops it after, so the colour
        // stack is back where it started.
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
        text_unformatted(s);
        ImGui::PopStyleColor();
    }, "text"_a);
    m.def("TextColored", [](const ImVec4& col, const std::string& s) {
        need_frame();
        // Pushes the given colour only around this text; the pop keeps the Text colour stack
        // balanced.
        ImGui::PushStyleColor(ImGuiCol_Text, col);
        text_unformatted(s);
        ImGui::PopStyleColor();
    }, "col"_a, "text"_a);
    m.def("TextWrapped", [](const std::string& s) {
        need_frame();
        // A wrap position of 0 wraps at the right edge of the window's content region. It is
        // popped right after, so later text does not wrap.
        ImGui::PushTextWrapPos(0.0f);
        text_unformatted(s);
        ImGui::PopTextWrapPos();
    }, "text"_a);
    m.def("LabelText", [](const std::string& label, const std::string& s) {
        need_frame(); ImGui::LabelText(label.c_str(), "%s", s.c_str());
    }, "label"_a, "text"_a);
    m.def("BulletText", [](const std::string& s) { need_frame(); ImGui::BulletText("%s", s.c_str()); }, "text"_a);
    m.def("Bullet", []() { need_frame(); ImGui::Bullet(); });
    m.def("CalcTextSize", [](const std::string& s, bool hide_after_hash, float wrap) {
        need_frame();
        // The end pointer makes the size cover the whole string. A negative wrap width means no
        // wrapping, and hide_after_hash stops measuring at "##".
        return ImGui::CalcTextSize(s.data(), s.data() + s.size(), hide_after_hash, wrap);
    }, "text"_a, "hide_text_after_double_hash"_a = false, "wrap_width"_a = -1.0f);

    // ---- item and input queries
    m.def("IsItemHovered", [](int f) { need_frame(); return ImGui::IsItemHovered(f); }, "flags"_a = 0);
    m.def("IsItemActive", []() { need_frame(); return ImGui::IsItemActive(); });
    m.def("IsItemFocused", []() { need_frame(); return ImGui::IsItemFocused(); });
    m.def("IsItemClicked", [](int b) { need_frame(); return ImGui::IsItemClicked(b); }, "mouse_button"_a = 0);
    m.def("IsItemVisible", []() { need_frame(); return ImGui::IsItemVisible(); });
    m.def("IsItemEdited", []() { need_frame(); return ImGui::IsItemEdited(); });
    m.def("IsItemActivated", []() { need_frame(); return ImGui::IsItemActivated(); });
    m.def("IsItemDeactivated", []() { need_frame(); return ImGui::IsItemDeactivated(); });
    m.def("IsItemDeactivatedAfterEdit", []() { need_frame(); return ImGui::IsItemDeactivatedAfterEdit(); });
    m.def("IsAnyItemActive", []() { need_frame(); return ImGui::IsAnyItemActive(); });
    m.def("IsAnyItemHovered", []() { need_frame(); return ImGui::IsAnyItemHovered(); });
    m.def("GetItemRectMin", []() { need_frame(); return ImGui::GetItemRectMin(); });
    m.def("GetItemRectMax", []() { need_frame(); return ImGui::GetItemRectMax(); });
    m.def("GetItemRectSize", []() { need_frame(); return ImGui::GetItemRectSize(); });
    m.def("SetItemDefaultFocus", []() { need_frame(); ImGui::SetItemDefaultFocus(); });
    m.def("SetKeyboardFocusHere", [](int off) { need_frame(); ImGui::SetKeyboardFocusHere(off); }, "offset"_a = 0);
    m.def("SetNextItemOpen", [](bool open, int cond) { need_frame(); ImGui::SetNextItemOpen(open, cond); },
          "is_open"_a, "cond"_a = 0);
    m.def("SetNextItemAllowOverlap", []() { need_frame(); ImGui::SetNextItemAllowOverlap(); });

    // Mouse and key state comes from IO, so these calls need only a context, not an open frame.
    m.def("IsMouseDown", [](int b) { need_context(); return ImGui::IsMouseDown(b); }, "button"_a);
    m.def("IsMouseClicked", [](int b, bool rep) { need_context(); return ImGui::IsMouseClicked(b, rep); },
          "button"_a, "repeat"_a = false);
    m.def("IsMouseReleased", [](int b) { need_context(); return ImGui::IsMouseReleased(b); }, "button"_a);
    m.def("IsMouseDoubleClicked", [](int b) { need_context(); return ImGui::IsMouseDoubleClicked(b); }, "button"_a);
    m.def("IsMouseDragging", [](int b, float t) { need_context(); return ImGui::IsMouseDragging(b, t); },
          "button"_a, "lock_threshold"_a = -1.0f);
    m.def("GetMouseDragDelta", [](int b, float t) { need_context(); return ImGui::GetMouseDragDelta(b, t); },
          "button"_a = 0, "lock_threshold"_a = -1.0f);
    m.def("ResetMouseDragDelta", [](int b) { need_context(); ImGui::ResetMouseDragDelta(b); }, "button"_a = 0);
    m.def("GetMousePos", []() { need_context(); return ImGui::GetMousePos(); });
    // Unlike the mouse calls around it, this needs a frame: with clip on, it tests against the
    // current window's clip rectangle.
    m.def("IsMouseHoveringRect", [](const ImVec2& a, const ImVec2& b, bool clip) {
        need_frame(); return ImGui::IsMouseHoveringRect(a, b, clip);
    }, "r_min"_a, "r_max"_a, "clip"_a = true);
    m.def("SetMouseCursor", [](int c) {
        need_context();
        // The GLFW back end indexes its cursor table with it at the next frame.
        need_in_range("mouse cursor", c, ImGuiMouseCursor_None, ImGuiMouseCursor_COUNT - 1);
        ImGui::SetMouseCursor(c);
    }, "cursor_type"_a);
    m.def("GetMouseCursor", []() { need_context(); return ImGui::GetMouseCursor(); });
    m.def("IsKeyDown", [](int k) { need_context(); return ImGui::IsKeyDown(static_cast<ImGuiKey>(k)); }, "key"_a);
    m.def("IsKeyPressed", [](int k, bool rep) {
        need_context(); return ImGui::IsKeyPressed(static_cast<ImGuiKey>(k), rep);
    }, "key"_a, "repeat"_a = true);
    m.def("IsKeyReleased", [](int k) { need_context(); return ImGui::IsKeyReleased(static_cast<ImGuiKey>(k)); }, "key"_a);
    m.def("GetClipboardText", []() -> py::object {
        need_context();
        // A null result from Dear ImGui becomes None rather than an empty string.
        const char* t = ImGui::GetClipboardText();
        if (!t) return py::none();
        return py::str(t);
    });
    m.def("SetClipboardText", [](const std::string& t) { need_context(); ImGui::SetClipboardText(t.c_str()); }, "text"_a);
}

}  // namespace quiltra::binding
