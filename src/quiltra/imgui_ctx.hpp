// Scoped push/pop pairs over Dear ImGui for the toolkit's C++: every push or begin made by a
// constructor is popped or ended by the destructor, also while an exception unwinds.
//
// Destructors may throw (an ImGui assertion is a C++ exception here) only when no other
// exception is in flight; during unwinding their failures are dropped so that the original
// error reaches the caller instead of std::terminate.
#pragma once
#include <exception>
#include <string>

#include "imgui.h"

namespace quiltra::imgui_ctx {

namespace detail {
template <class F>
void exit_step(int uncaught_at_entry, F&& f) {
    if (std::uncaught_exceptions() > uncaught_at_entry) {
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
        if (bg_color) {
            ImGui::PushStyleColor(ImGuiCol_ChildBg, *bg_color);
            pushed_ = true;
        }
        try {
            visible_ = ImGui::BeginChild(name, size, child_flags, window_flags);
        } catch (...) {
            if (pushed_) try { ImGui::PopStyleColor(1); } catch (...) {}
            throw;
        }
    }
    ~ChildScope() noexcept(false) {
        detail::exit_step(uncaught_, [] { ImGui::EndChild(); });
        if (pushed_) try { ImGui::PopStyleColor(1); } catch (...) {}
    }
    bool visible() const { return visible_; }
    ChildScope(const ChildScope&) = delete;
    ChildScope& operator=(const ChildScope&) = delete;

private:
    int uncaught_ = std::uncaught_exceptions();
    bool pushed_ = false;
    bool visible_ = false;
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
    ~WindowScope() noexcept(false) { detail::exit_step(uncaught_, [] { ImGui::End(); }); }
    bool opened() const { return opened_; }
    explicit operator bool() const { return opened_; }
    WindowScope(const WindowScope&) = delete;
    WindowScope& operator=(const WindowScope&) = delete;

private:
    int uncaught_ = std::uncaught_exceptions();
    bool opened_;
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
