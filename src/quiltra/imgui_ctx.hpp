// Scoped push/pop pairs over Dear ImGui for the toolkit's C++: every push or begin made by a
// constructor is popped or ended by the destructor, also while an exception unwinds.
//
// Destructors may throw (an ImGui assertion is a C++ exception here) only when no other
// exception is in flight; during unwinding their failures are dropped so that the original
// error reaches the caller instead of std::terminate.
#pragma once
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

// The depth of every Dear ImGui stack at one point of a frame, and the way back to it: windows
// and children begun since are ended, ids, colours, style variables, fonts and the like popped.
// The last window found ended from inside, and in which frame, so that it is named once.
inline std::pair<ImGuiWindow*, int>& ended_window_named() {
    static std::pair<ImGuiWindow*, int> w{nullptr, -1};
    return w;
}

class RecoveryPoint {
public:
    // Stores now; outside a frame (no current window) there is nothing to store or recover.
    RecoveryPoint() { store(); }
    void store() {
        ImGuiContext* g = ImGui::GetCurrentContext();
        stored_ = g && g->CurrentWindow;
        if (!stored_) return;
        ImGui::ErrorRecoveryStoreState(&state_);
        ctx_ = g;
        window_ = g->CurrentWindow;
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
            QuietRecovery quiet(named);
            if (window_open()) {
                ImGui::ErrorRecoveryTryToRecoverState(&state_);
                return;
            }
            // The stored window was ended from inside: what was begun after it at its level
            // or above goes; the owner of the window must not end it again.
            ImGuiContext& g = *ctx_;
            const int keep = state_.SizeOfWindowStack - 1;
            while (g.CurrentWindowStack.Size > keep && g.CurrentWindowStack.Size > 1) {
                ImGuiWindow* w = g.CurrentWindow;
                if (!(w->Flags & ImGuiWindowFlags_ChildWindow)) ImGui::End();
                else if (g.CurrentTable && g.CurrentTable->InnerWindow == w) ImGui::EndTable();
                else ImGui::EndChild();
            }
            // Named once: by the first to find it ended (the fence inside, or the scope that
            // began it), not again by the scope around that fence.
            std::pair<ImGuiWindow*, int>& named_last = ended_window_named();
            const std::pair<ImGuiWindow*, int> now{window_, g.FrameCount};
            if (named && named_last != now)
                named->emplace_back((window_->Flags & ImGuiWindowFlags_ChildWindow) ? "Calling EndChild() too many times!"
                                                                                    : "Calling End() too many times!");
            named_last = now;
        } catch (...) {
        }
    }

    ImGuiErrorRecoveryState state_;
    bool stored_ = false;
    ImGuiContext* ctx_ = nullptr;
    ImGuiWindow* window_ = nullptr;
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
