// Calls that need a context or an open frame check for it first: Dear ImGui itself would
// dereference a null context or window and take the interpreter down. Both also refuse a
// thread other than the App's UI thread.
#pragma once
#include <stdexcept>

#include "imgui.h"
#include "imgui_internal.h"
#include "implot.h"
#include "standins/imgui/ui_thread.hpp"

namespace quiltra::binding {

inline void need_context() {
    need_ui_thread();
    if (!ImGui::GetCurrentContext())
        throw std::runtime_error("No current Dear ImGui context: call CreateContext() first");
}

inline void need_frame() {
    need_context();
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    if (!g.WithinFrameScope || !g.CurrentWindow)
        throw std::runtime_error("Not inside a frame: call NewFrame() first");
}

inline void need_plot() {
    need_frame();
    if (!ImPlot::GetCurrentContext()) throw std::runtime_error("No current ImPlot context: call implot.CreateContext() first");
}

}  // namespace quiltra::binding
