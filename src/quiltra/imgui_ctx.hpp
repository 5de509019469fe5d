// Scoped push/pop pairs over Dear ImGui for the toolkit's C++: every push or begin made by a
// constructor is popped or ended by the destructor, also while an exception unwinds.
//
// Destructors may throw (an ImGui assertion is a C++ exception here) only when no other
// exception is in flight; during unwinding their failures are dropped so that the original
// error reaches the caller instead of std::terminate.
#pragma once
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "imgui.h"
#include "imgui_internal.h"

namespace quiltra::imgui_ctx {

// Dear ImGui closes what a window left open itself (End pops the colours, ids and children
// begun inside it) but first reports each leftover through IM_ASSERT, which throws here: an
// End interrupted that way leaves the window half closed and every later frame failing. While
// this lives, such leftovers are closed without a report; the caller reports the failure.
class QuietRecovery {
public:
    // `named`, when given, receives Dear ImGui's own words for each leftover it closes.
    explicit QuietRecovery(std::vector<std::string>* named = nullptr) {
        ImGuiContext* g = ImGui::GetCurrentContext();
        if (!g) return;
        ImGuiIO& io = g->IO;
        io_ = &io;
        saved_[0] = io.ConfigErrorRecoveryEnableAssert;
        saved_[1] = io.ConfigErrorRecoveryEnableTooltip;
        saved_[2] = io.ConfigErrorRecoveryEnableDebugLog;
        io.ConfigErrorRecoveryEnableAssert = io.ConfigErrorRecoveryEnableTooltip =
            io.ConfigErrorRecoveryEnableDebugLog = false;
        if (named) {
            g_ = g;
            callback_ = g->ErrorCallback;
            user_ = g->ErrorCallbackUserData;
            g->ErrorCallback = [](ImGuiContext*, void* out, const char* msg) {
                static_cast<std::vector<std::string>*>(out)->emplace_back(msg);
            };
            g->ErrorCallbackUserData = named;
        }
    }
    ~QuietRecovery() {
        if (!io_) return;
        io_->ConfigErrorRecoveryEnableAssert = saved_[0];
        io_->ConfigErrorRecoveryEnableTooltip = saved_[1];
        io_->ConfigErrorRecoveryEnableDebugLog = saved_[2];
        if (g_) {
            g_->ErrorCallback = callback_;
            g_->ErrorCallbackUserData = user_;
        }
    }
    QuietRecovery(const QuietRecovery&) = delete;
    QuietRecovery& operator=(const QuietRecovery&) = delete;

private:
    ImGuiIO* io_ = nullptr;
    bool saved_[3] = {};
    ImGuiContext* g_ = nullptr;
    ImGuiErrorCallback callback_ = nullptr;
    void* user_ = nullptr;
};

// What code drawn inside a scope left open there and the scope closed on its normal exit, named
// as Dear ImGui names it ("Missing PopStyleVar()"). A tile's fence collects these and reports
// them with the tile; without a fence the scope raises them once it has closed.
inline std::vector<std::string>*& leftover_sink() {
    static std::vector<std::string>* sink = nullptr;
    return sink;
}

class LeftoverFence {
public:
    LeftoverFence() : prev_(leftover_sink()) { leftover_sink() = &found; }
    ~LeftoverFence() { leftover_sink() = prev_; }
    std::vector<std::string> found;
    LeftoverFence(const LeftoverFence&) = delete;
    LeftoverFence& operator=(const LeftoverFence&) = delete;

private:
    std::vector<std::string>* prev_;
};

// "a, b x2, c": each message once, in order, with how often it came.
inline std::string fold_messages(const std::vector<std::string>& msgs) {
    std::vector<std::pair<std::string, int>> seen;
    for (const std::string& m : msgs) {
        bool dup = false;
        for (auto& [text, n] : seen)
            if (text == m) {
                ++n;
                dup = true;
                break;
            }
        if (!dup) seen.emplace_back(m, 1);
    }
    std::string out;
    for (const auto& [text, n] : seen) {
        if (!out.empty()) out += ", ";
        out += text;
        if (n > 1) out += " x" + std::to_string(n);
    }
    return out;
}

// The error text for what was left: "left Dear ImGui state unbalanced: Missing PopID()", and
// a context left current as a clause of its own ("left another Dear ImGui context current").
inline std::string describe_leftovers(const std::vector<std::string>& msgs) {
    std::vector<std::string> stacks, clauses;
    for (const std::string& m : msgs) (m.rfind("left ", 0) == 0 ? clauses : stacks).push_back(m);
    std::string out;
    if (!stacks.empty()) out = "left Dear ImGui state unbalanced: " + fold_messages(stacks);
    for (const std::string& c : clauses) {
        if (out.find(c) != std::string::npos) continue;
        if (!out.empty()) out += "; ";
        out += c;
    }
    return out;
}

// Hands what a scope closed to the fence around it, or raises it when there is none.
inline void report_leftovers(std::vector<std::string>&& msgs) {
    if (msgs.empty()) return;
    if (std::vector<std::string>* sink = leftover_sink()) {
        for (std::string& m : msgs) sink->push_back(std::move(m));
        return;
    }
    throw std::runtime_error(describe_leftovers(msgs));
}

// The window stack depth down to which application code drawn inside a fence may not end
// windows through the binding: those are the toolkit's, ended by the toolkit. Ended from
// inside, every scope and id around them would go to the wrong window, and the rest of the
// frame with them. Kept in the context, in the field Dear ImGui leaves to a language binding,
// where the binding (a module of its own, with statics of its own) reads it.
inline int window_floor(const ImGuiContext& g) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(g.IO.BackendLanguageUserData));
}
inline void set_window_floor(ImGuiContext& g, int depth) {
    g.IO.BackendLanguageUserData = reinterpret_cast<void*>(static_cast<std::intptr_t>(depth));
}
// Whether ending the current window would end one the toolkit began around the caller.
inline bool at_window_floor(const ImGuiContext& g) { return g.CurrentWindowStack.Size <= window_floor(g); }

// The floor at the current window while a fence stands around application code.
class WindowFloorScope {
public:
    WindowFloorScope() noexcept {
        if (!g_ || !g_->CurrentWindow) {
            g_ = nullptr;
            return;
        }
        prev_ = window_floor(*g_);
        set_window_floor(*g_, g_->CurrentWindowStack.Size);
    }
    ~WindowFloorScope() {
        if (g_) set_window_floor(*g_, prev_);
    }
    WindowFloorScope(const WindowFloorScope&) = delete;
    WindowFloorScope& operator=(const WindowFloorScope&) = delete;

private:
    ImGuiContext* g_ = ImGui::GetCurrentContext();
    int prev_ = 0;
};

// Dear ImGui's error recovery, step by step, where every step must make progress: Dear ImGui's
// own loops spin for ever on what a pop refuses (a focus scope of another window, a window whose
// End fails on a clip rectangle popped from inside). A step that cannot undo what it finds ends
// its loop, named "(not undone)". Call with QuietRecovery in place.
namespace recovery {

inline void note(std::vector<std::string>* named, const char* msg) {
    if (named) named->emplace_back(msg);
}

// Every draw call reads the current command of its draw list: an assertion raised inside Dear
// ImGui's own drawing (a cell's clip rectangle turned inside out by a style value, say) can
// leave a channel just switched to without one. The windows being drawn get theirs back before
// anything else draws in them.
inline void mend_draw_lists(ImGuiContext& g) {
    for (ImGuiWindowStackData& d : g.CurrentWindowStack) {
        ImDrawList* dl = d.Window ? d.Window->DrawList : nullptr;
        if (!dl || dl->CmdBuffer.Size > 0) continue;
        ImDrawCmd cmd;  // as AddDrawCmd makes it, without its check of the clip rectangle
        cmd.ClipRect = dl->_CmdHeader.ClipRect;
        cmd.TextureId = dl->_CmdHeader.TextureId;
        cmd.VtxOffset = dl->_CmdHeader.VtxOffset;
        cmd.IdxOffset = static_cast<unsigned int>(dl->IdxBuffer.Size);
        dl->CmdBuffer.push_back(cmd);
    }
}

// A stack's live size, read again after each step.
inline auto size_of(const int& size) {
    return [&size] { return size; };
}

template <class More, class Depth, class Undo>
void undo_each(std::vector<std::string>* named, const char* msg, More more, Depth depth, Undo undo) {
    while (more()) {
        const int before = depth();
        note(named, msg);
        try {
            undo();
        } catch (...) {
        }
        if (depth() >= before) {
            if (named) named->back() += " (not undone)";
            return;
        }
    }
}

// The tables, tab bars and multi-selections a point of a window stands in, and whether in its
// menu bar (Dear ImGui's recovery state has none of these: it is stored where a window begins).
struct OpenAt {
    int tables = 0, tab_bars = 0, multi_selects = 0;
    bool menu_bar = false;
    static OpenAt now(const ImGuiContext& g) {
        return OpenAt{g.TablesTempDataStacked, g.CurrentTabBarStack.Size, g.MultiSelectTempDataStacked,
                      g.CurrentWindow->DC.MenuBarAppending};
    }
};

// What was left open inside the current window, back to `s` (stored at `at`). `inner_tables`:
// also a scrolling table whose inner window this is (ending the table ends the window).
inline void window_state(const ImGuiErrorRecoveryState& s, std::vector<std::string>* named, bool inner_tables = true,
                         OpenAt at = {}) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    undo_each(
        named, "Missing EndTable()",
        [&] {
            return g.TablesTempDataStacked > at.tables && g.CurrentTable && g.CurrentTable->InnerWindow == g.CurrentWindow &&
                   (inner_tables || g.CurrentTable->OuterWindow == g.CurrentWindow);
        },
        [&] { return g.TablesTempDataStacked; }, [] { ImGui::EndTable(); });
    ImGuiWindow* w = g.CurrentWindow;
    undo_each(
        named, "Missing EndTabBar()",
        [&] { return g.CurrentTabBarStack.Size > at.tab_bars && g.CurrentTabBar && g.CurrentTabBar->Window == w; },
        [&] { return g.CurrentTabBarStack.Size; }, [] { ImGui::EndTabBar(); });
    undo_each(
        named, "Missing EndMultiSelect()",
        [&] {
            return g.MultiSelectTempDataStacked > at.multi_selects && g.CurrentMultiSelect &&
                   g.CurrentMultiSelect->Storage->Window == w;
        },
        [&] { return g.MultiSelectTempDataStacked; }, [] { ImGui::EndMultiSelect(); });
    undo_each(
        named, "Missing EndMenuBar()", [&] { return !at.menu_bar && w->DC.MenuBarAppending; },
        [&] { return int(w->DC.MenuBarAppending); }, [] { ImGui::EndMenuBar(); });
    auto size_above = [](const int& size, int stored) { return [&size, stored] { return size > stored; }; };
    auto depth = [&](auto& v, int stored, const char* msg, auto undo) {
        undo_each(named, msg, size_above(v, stored), size_of(v), undo);
    };
    depth(w->DC.TreeDepth, s.SizeOfTreeStack, "Missing TreePop()", [] { ImGui::TreePop(); });
    depth(g.GroupStack.Size, s.SizeOfGroupStack, "Missing EndGroup()", [] { ImGui::EndGroup(); });
    depth(w->IDStack.Size, s.SizeOfIDStack, "Missing PopID()", [] { ImGui::PopID(); });
    undo_each(
        named, "Missing EndDisabled()", [&] { return g.DisabledStackSize > s.SizeOfDisabledStack; },
        [&] { return int(g.DisabledStackSize); },
        [&] {
            if (g.CurrentItemFlags & ImGuiItemFlags_Disabled) {
                ImGui::EndDisabled();
            } else {
                ImGui::EndDisabledOverrideReenable();
                g.CurrentWindowStack.back().DisabledOverrideReenable = false;
            }
        });
    depth(g.ColorStack.Size, s.SizeOfColorStack, "Missing PopStyleColor()", [] { ImGui::PopStyleColor(); });
    depth(g.ItemFlagsStack.Size, s.SizeOfItemFlagsStack, "Missing PopItemFlag()", [] { ImGui::PopItemFlag(); });
    depth(g.StyleVarStack.Size, s.SizeOfStyleVarStack, "Missing PopStyleVar()", [] { ImGui::PopStyleVar(); });
    depth(g.FontStack.Size, s.SizeOfFontStack, "Missing PopFont()", [] { ImGui::PopFont(); });
    depth(g.FocusScopeStack.Size, s.SizeOfFocusScopeStack, "Missing PopFocusScope()", [] { ImGui::PopFocusScope(); });
}

// How the current window was begun, as far as Dear ImGui's flags tell: what its end is named,
// and the call that ends it.
struct WindowEnd {
    const char* missing;
    void (*end)();
};
inline WindowEnd window_end(const ImGuiContext& g, const ImGuiWindow& w) {
    if (w.Flags & ImGuiWindowFlags_Tooltip) return {"Missing EndTooltip()", [] { ImGui::EndTooltip(); }};
    if (w.Flags & ImGuiWindowFlags_Popup) {
        if (w.Flags & ImGuiWindowFlags_ChildMenu) return {"Missing EndMenu()", [] { ImGui::EndMenu(); }};
        if (std::strncmp(w.Name, "##Combo_", 8) == 0) return {"Missing EndCombo()", [] { ImGui::EndCombo(); }};
        return {"Missing EndPopup()", [] { ImGui::EndPopup(); }};
    }
    if (w.Flags & ImGuiWindowFlags_ChildWindow) {
        if (g.CurrentTable && g.CurrentTable->InnerWindow == &w) return {"Missing EndTable()", [] { ImGui::EndTable(); }};
        return {"Missing EndChild()", [] { ImGui::EndChild(); }};
    }
    return {"Missing End()", [] { ImGui::End(); }};
}

inline void end_current(ImGuiContext& g, ImGuiWindow& w) {
    // End pops one clip rectangle and reads the one below: code inside may have popped the
    // window's own.
    if (!w.SkipRefresh && w.DrawList)
        while (w.DrawList->_ClipRectStack.Size < 2) w.DrawList->PushClipRect(w.InnerClipRect.Min, w.InnerClipRect.Max);
    // What End would recover itself is done already, one step at a time.
    const bool own = g.IO.ConfigErrorRecovery;
    g.IO.ConfigErrorRecovery = false;
    try {
        window_end(g, w).end();
    } catch (...) {
    }
    g.IO.ConfigErrorRecovery = own;
}

// Windows above depth `keep` are ended, each with what was left inside it.
inline void end_windows(int keep, std::vector<std::string>* named) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    while (g.CurrentWindowStack.Size > keep && g.CurrentWindowStack.Size > 1) {
        const int depth = g.CurrentWindowStack.Size;
        ImGuiWindow& w = *g.CurrentWindow;
        const size_t at_note = named ? named->size() : 0;
        note(named, window_end(g, w).missing);
        ImGuiErrorRecoveryState in_begin = g.CurrentWindowStack.back().StackSizesInBegin;
        in_begin.SizeOfFocusScopeStack++;  // the window's own, popped by its End
        window_state(in_begin, named, false);
        // A popup, menu or combo left begun is closed with it: open, it would be drawn empty
        // from now on.
        if (w.Flags & ImGuiWindowFlags_Popup) {
            try {
                ImGui::CloseCurrentPopup();
            } catch (...) {
            }
        }
        end_current(g, w);
        if (g.CurrentWindowStack.Size >= depth) {
            if (named) (*named)[at_note] += " (not undone)";
            return;
        }
    }
}

// Windows begun after `s` are ended, then the window of `s` is put back to it.
inline void state(const ImGuiErrorRecoveryState& s, std::vector<std::string>* named, OpenAt at = {}) {
    end_windows(s.SizeOfWindowStack, named);
    if (ImGui::GetCurrentContext()->CurrentWindowStack.Size == s.SizeOfWindowStack) window_state(s, named, true, at);
}

}  // namespace recovery

// Ends the frame begun in `g` whatever it was left with: unwound to its start and ended
// quietly; windows that still cannot be ended are dropped, and at worst the frame is marked
// ended, so that the next NewFrame, and DestroyContext (refused mid-frame), work.
inline void end_frame_anyway(ImGuiContext* g) noexcept {
    if (!g) return;
    if (ImGui::GetCurrentContext() != g) ImGui::SetCurrentContext(g);
    if (!g->WithinFrameScope) return;
    QuietRecovery quiet;
    try {
        recovery::mend_draw_lists(*g);
        recovery::state(g->StackSizesInNewFrame, nullptr);
    } catch (...) {
    }
    g->BeginComboDepth = 0;  // not part of Dear ImGui's recovery state; nothing is open between frames
    try {
        ImGui::EndFrame();
        return;
    } catch (...) {
    }
    try {
        g->CurrentWindowStack.resize(g->CurrentWindowStack.Size > 1 ? 1 : g->CurrentWindowStack.Size);
        g->CurrentWindow = g->CurrentWindowStack.Size ? g->CurrentWindowStack.back().Window : nullptr;
        g->WithinEndChildID = 0;
        ImGui::EndFrame();
        return;
    } catch (...) {
    }
    g->CurrentWindowStack.resize(0);
    g->CurrentWindow = nullptr;
    g->WithinFrameScope = g->WithinFrameScopeWithImplicitWindow = false;
    g->FrameCountEnded = g->FrameCount;
}

// The depth of every Dear ImGui stack at one point of a frame, and the way back to it: windows
// and children begun since are ended, ids, colours, style variables, fonts and the like popped,
// and of the window of that point its item widths, text wrap positions and clip rectangles, and
// the combo depth (Dear ImGui's own recovery state has none of these).
// The last window found ended from inside, and in which frame, so that it is named once.
inline std::pair<ImGuiWindow*, int>& ended_window_named() {
    static std::pair<ImGuiWindow*, int> w{nullptr, -1};
    return w;
}

class RecoveryPoint {
public:
    // Stores now; outside a frame (no current window) there is nothing to store or recover.
    RecoveryPoint() { store(); }
    // Only what was begun or pushed since is closed: a fence puts back what was popped below
    // the stored depths itself, entries and all.
    enum AboveOnly { kAboveOnly };
    explicit RecoveryPoint(AboveOnly) : above_only_(true) { store(); }
    void store() {
        ImGuiContext* g = ImGui::GetCurrentContext();
        stored_ = g && g->CurrentWindow;
        if (!stored_) return;
        ImGui::ErrorRecoveryStoreState(&state_);
        ctx_ = g;
        window_ = g->CurrentWindow;
        combo_depth_ = g->BeginComboDepth;
        open_ = recovery::OpenAt::now(*g);
        item_widths_ = window_->DC.ItemWidthStack.Size;
        text_wraps_ = window_->DC.TextWrapPosStack.Size;
        clip_rects_ = window_->DrawList ? window_->DrawList->_ClipRectStack.Size : 0;
        if (clip_rects_) clip_top_ = window_->DrawList->_ClipRectStack.back();
    }
    // Back to the stored point, quietly (an exception is on its way).
    void recover() const noexcept { recover_into(nullptr); }
    // The same on a normal exit: returns what was found left open, in Dear ImGui's words.
    std::vector<std::string> recover_named() const noexcept {
        std::vector<std::string> named;
        recover_into(&named);
        return named;
    }
    // Whether the window the point was stored in is still being drawn (code in it may have
    // ended it with one End or EndChild too many).
    bool window_open() const noexcept {
        if (!stored_ || ImGui::GetCurrentContext() != ctx_) return false;
        const ImGuiContext& g = *ctx_;
        const int d = state_.SizeOfWindowStack;
        return d >= 1 && g.CurrentWindowStack.Size >= d && g.CurrentWindowStack[d - 1].Window == window_;
    }
    ImGuiContext* context() const noexcept { return stored_ ? ctx_ : nullptr; }
    RecoveryPoint(const RecoveryPoint&) = delete;
    RecoveryPoint& operator=(const RecoveryPoint&) = delete;

private:
    void recover_into(std::vector<std::string>* named) const noexcept {
        if (!stored_) return;
        try {
            // Drawing goes on in the context it began in: one left current by the code
            // between is put back (it cannot have been destroyed: that is refused mid-frame).
            if (ImGui::GetCurrentContext() != ctx_) {
                if (named) named->emplace_back("left another Dear ImGui context current");
                ImGui::SetCurrentContext(ctx_);
            }
            QuietRecovery quiet;
            ImGuiContext& g = *ctx_;
            recovery::mend_draw_lists(g);
            if (window_open()) {
                recovery::state(state_, named, open_);
                if (g.CurrentWindow == window_) window_extras(named);
            } else {
                ended_from_inside(named);
            }
            if (g.BeginComboDepth > combo_depth_) {
                recovery::note(named, "Missing EndCombo()");
                g.BeginComboDepth = combo_depth_;
            }
        } catch (...) {
        }
    }

    void window_extras(std::vector<std::string>* named) const {
        ImGuiWindowTempData& dc = window_->DC;
        using recovery::size_of;
        recovery::undo_each(named, "Missing PopItemWidth()", [&] { return dc.ItemWidthStack.Size > item_widths_; },
                            size_of(dc.ItemWidthStack.Size), [] { ImGui::PopItemWidth(); });
        recovery::undo_each(named, "Missing PopTextWrapPos()", [&] { return dc.TextWrapPosStack.Size > text_wraps_; },
                            size_of(dc.TextWrapPosStack.Size), [] { ImGui::PopTextWrapPos(); });
        ImDrawList* dl = window_->DrawList;
        if (!dl) return;
        recovery::undo_each(named, "Missing PopClipRect()", [&] { return dl->_ClipRectStack.Size > clip_rects_; },
                            size_of(dl->_ClipRectStack.Size), [] { ImGui::PopClipRect(); });
        if (above_only_) return;
        // Popped from inside: the window's End, or its owner's next pop, would fail on an empty
        // stack; put back as it was stored (the stored top for every one missing).
        while (dl->_ClipRectStack.Size < clip_rects_) {
            recovery::note(named, "Calling PopClipRect() too many times!");
            ImGui::PushClipRect(ImVec2(clip_top_.x, clip_top_.y), ImVec2(clip_top_.z, clip_top_.w), false);
        }
    }

    // The stored window was ended from inside: what was begun after it at its level or above
    // goes; the owner of the window must not end it again.
    void ended_from_inside(std::vector<std::string>* named) const {
        ImGuiContext& g = *ctx_;
        recovery::end_windows(state_.SizeOfWindowStack - 1, nullptr);
        // Named once: by the first to find it ended (the fence inside, or the scope that
        // began it), not again by the scope around that fence.
        std::pair<ImGuiWindow*, int>& named_last = ended_window_named();
        const std::pair<ImGuiWindow*, int> now{window_, g.FrameCount};
        if (named && named_last != now)
            named->emplace_back((window_->Flags & ImGuiWindowFlags_ChildWindow) ? "Calling EndChild() too many times!"
                                                                                : "Calling End() too many times!");
        named_last = now;
    }

    ImGuiErrorRecoveryState state_;
    bool above_only_ = false;
    bool stored_ = false;
    ImGuiContext* ctx_ = nullptr;
    ImGuiWindow* window_ = nullptr;
    recovery::OpenAt open_;
    int combo_depth_ = 0, item_widths_ = 0, text_wraps_ = 0, clip_rects_ = 0;
    ImVec4 clip_top_;
};

namespace detail {
template <class F>
void exit_step(int uncaught_at_entry, F&& f) {
    if (std::uncaught_exceptions() > uncaught_at_entry) {
        QuietRecovery quiet;
        try { f(); } catch (...) {}
    } else {
        f();
    }
}
}  // namespace detail

class IdScope {
public:
    explicit IdScope(const std::string& id) { ImGui::PushID(id.data(), id.data() + id.size()); }
    explicit IdScope(const char* id) { ImGui::PushID(id); }
    explicit IdScope(int id) { ImGui::PushID(id); }
    explicit IdScope(const void* id) { ImGui::PushID(id); }
    ~IdScope() noexcept(false) { detail::exit_step(uncaught_, [] { ImGui::PopID(); }); }
    IdScope(const IdScope&) = delete;
    IdScope& operator=(const IdScope&) = delete;

private:
    int uncaught_ = std::uncaught_exceptions();
};

// A child region, optionally with its own background colour (pushed before BeginChild, popped
// after EndChild; popped at once when BeginChild itself fails). EndChild runs whatever
// BeginChild returned.
class ChildScope {
public:
    ChildScope(const char* name, const ImVec2& size, ImGuiChildFlags child_flags = 0, ImGuiWindowFlags window_flags = 0,
               const ImVec4* bg_color = nullptr) {
        begin([&] { return ImGui::BeginChild(name, size, child_flags, window_flags); }, bg_color);
    }
    // By id: the child window's name is then its parent's and the id alone, not the text the id
    // was made from (Dear ImGui cuts window names at 3 KB, and deeply nested long names collide).
    ChildScope(ImGuiID id, const ImVec2& size, ImGuiChildFlags child_flags = 0, ImGuiWindowFlags window_flags = 0,
               const ImVec4* bg_color = nullptr) {
        begin([&] { return ImGui::BeginChild(id, size, child_flags, window_flags); }, bg_color);
    }
    ~ChildScope() noexcept(false) {
        // Whatever the body left begun or pushed inside goes first, so EndChild ends this
        // child; one the body ended itself is not ended again.
        const bool unwinding = std::uncaught_exceptions() > uncaught_;
        std::vector<std::string> left;
        if (unwinding) inside_.recover();
        else left = inside_.recover_named();
        if (inside_.window_open()) detail::exit_step(uncaught_, [] { ImGui::EndChild(); });
        if (pushed_) try { ImGui::PopStyleColor(1); } catch (...) {}
        if (!unwinding) report_leftovers(std::move(left));
    }
    bool visible() const { return visible_; }
    ChildScope(const ChildScope&) = delete;
    ChildScope& operator=(const ChildScope&) = delete;

private:
    template <class Begin>
    void begin(Begin&& begin_child, const ImVec4* bg_color) {
        if (bg_color) {
            ImGui::PushStyleColor(ImGuiCol_ChildBg, *bg_color);
            pushed_ = true;
        }
        try {
            visible_ = begin_child();
        } catch (...) {
            if (pushed_) try { ImGui::PopStyleColor(1); } catch (...) {}
            throw;
        }
        inside_.store();
    }

    int uncaught_ = std::uncaught_exceptions();
    bool pushed_ = false;
    bool visible_ = false;
    RecoveryPoint inside_;  // stored again once BeginChild returned
};

// An ID around a child region; PopID runs also when BeginChild or EndChild fails.
class IdChildScope {
public:
    template <class Id>
    IdChildScope(Id id, const char* name, const ImVec2& size, ImGuiChildFlags child_flags = 0,
                 ImGuiWindowFlags window_flags = 0, const ImVec4* bg_color = nullptr)
        : id_(id), child_(name, size, child_flags, window_flags, bg_color) {}

private:
    IdScope id_;  // declared first: popped last
    ChildScope child_;
};

// A top-level window; End runs whatever Begin returned. `opened` says whether to draw.
class WindowScope {
public:
    explicit WindowScope(const char* name, bool* p_open = nullptr, ImGuiWindowFlags flags = 0)
        : opened_(ImGui::Begin(name, p_open, flags)) {}
    ~WindowScope() noexcept(false) {
        const bool unwinding = std::uncaught_exceptions() > uncaught_;
        std::vector<std::string> left;
        if (unwinding) inside_.recover();
        else left = inside_.recover_named();
        if (inside_.window_open()) detail::exit_step(uncaught_, [] { ImGui::End(); });
        if (!unwinding) report_leftovers(std::move(left));
    }
    bool opened() const { return opened_; }
    explicit operator bool() const { return opened_; }
    WindowScope(const WindowScope&) = delete;
    WindowScope& operator=(const WindowScope&) = delete;

private:
    int uncaught_ = std::uncaught_exceptions();
    bool opened_;
    RecoveryPoint inside_;
};

// Begin/End pairs whose end runs only when the begin returned true.
template <void (*End)()>
class OpenedScope {
public:
    explicit OpenedScope(bool opened) : opened_(opened) {}
    ~OpenedScope() noexcept(false) {
        if (opened_) detail::exit_step(uncaught_, [] { End(); });
    }
    bool opened() const { return opened_; }
    explicit operator bool() const { return opened_; }
    OpenedScope(const OpenedScope&) = delete;
    OpenedScope& operator=(const OpenedScope&) = delete;

private:
    int uncaught_ = std::uncaught_exceptions();
    bool opened_;
};

inline void end_menu_bar() { ImGui::EndMenuBar(); }
inline void end_menu() { ImGui::EndMenu(); }
inline void end_table() { ImGui::EndTable(); }

class MenuBarScope : public OpenedScope<&end_menu_bar> {
public:
    MenuBarScope() : OpenedScope(ImGui::BeginMenuBar()) {}
};

class MenuScope : public OpenedScope<&end_menu> {
public:
    explicit MenuScope(const char* label, bool enabled = true) : OpenedScope(ImGui::BeginMenu(label, enabled)) {}
};

class TableScope : public OpenedScope<&end_table> {
public:
    TableScope(const char* name, int column_count, ImGuiTableFlags flags = 0)
        : OpenedScope(ImGui::BeginTable(name, column_count, flags)) {}
};

class StyleColorScope {
public:
    StyleColorScope(ImGuiCol idx, const ImVec4& color) { ImGui::PushStyleColor(idx, color); }
    StyleColorScope(ImGuiCol idx, ImU32 color) { ImGui::PushStyleColor(idx, color); }
    ~StyleColorScope() noexcept(false) { detail::exit_step(uncaught_, [] { ImGui::PopStyleColor(1); }); }
    StyleColorScope(const StyleColorScope&) = delete;
    StyleColorScope& operator=(const StyleColorScope&) = delete;

private:
    int uncaught_ = std::uncaught_exceptions();
};

class StyleVarScope {
public:
    StyleVarScope(ImGuiStyleVar idx, float value) { ImGui::PushStyleVar(idx, value); }
    StyleVarScope(ImGuiStyleVar idx, const ImVec2& value) { ImGui::PushStyleVar(idx, value); }
    ~StyleVarScope() noexcept(false) { detail::exit_step(uncaught_, [] { ImGui::PopStyleVar(1); }); }
    StyleVarScope(const StyleVarScope&) = delete;
    StyleVarScope& operator=(const StyleVarScope&) = delete;

private:
    int uncaught_ = std::uncaught_exceptions();
};

// Several colours and variables; each completed push is counted, and the destructor pops the
// variables, then the colours, one call per kind.
class StylesScope {
public:
    StylesScope() = default;
    StylesScope& color(ImGuiCol idx, const ImVec4& c) { ImGui::PushStyleColor(idx, c); ++colors_; return *this; }
    StylesScope& color(ImGuiCol idx, ImU32 c) { ImGui::PushStyleColor(idx, c); ++colors_; return *this; }
    StylesScope& var(ImGuiStyleVar idx, float v) { ImGui::PushStyleVar(idx, v); ++vars_; return *this; }
    StylesScope& var(ImGuiStyleVar idx, const ImVec2& v) { ImGui::PushStyleVar(idx, v); ++vars_; return *this; }
    ~StylesScope() noexcept(false) {
        const int v = vars_, c = colors_;
        if (v) detail::exit_step(uncaught_, [v] { ImGui::PopStyleVar(v); });
        if (c) detail::exit_step(uncaught_, [c] { ImGui::PopStyleColor(c); });
    }
    StylesScope(const StylesScope&) = delete;
    StylesScope& operator=(const StylesScope&) = delete;

private:
    int uncaught_ = std::uncaught_exceptions();
    int colors_ = 0;
    int vars_ = 0;
};

}  // namespace quiltra::imgui_ctx
