// Scope guards for the Dear ImGui, ImPlot and imnodes pairs that the plot, node demo and
// annotator widgets open: the closing call runs on every way out, also while an exception
// unwinds (its own failure is then dropped, so the first error reaches the caller).
#pragma once
#include <string_view>
#include <utility>

#include "quiltra/imgui_ctx.hpp"
#include "standins/imgui/guard.hpp"  // need_frame(): the render entries check for a frame first

namespace quiltra::widgets {

template <class F>
class AtExit {
public:
    explicit AtExit(F f) : f_(std::move(f)) {}
    ~AtExit() noexcept(false) {
        if (armed_) imgui_ctx::detail::exit_step(uncaught_, f_);
    }
    void disarm() { armed_ = false; }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;

private:
    F f_;
    bool armed_ = true;
    int uncaught_ = std::uncaught_exceptions();
};

template <class F>
AtExit<F> at_exit(F f) { return AtExit<F>(std::move(f)); }

// Whole text in the disabled colour; user text is never a format string.
inline void disabled_text(std::string_view v) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
    ImGui::TextUnformatted(v.data(), v.data() + v.size());
    ImGui::PopStyleColor();
}

}  // namespace quiltra::widgets
