// Calls that need a context or an open frame check for it first: Dear ImGui itself would
// dereference a null context or window and take the interpreter down. Both also refuse a
// thread other than the App's UI thread.
#pragma once
#include <stdexcept>
#include <string>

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

// A value that Dear ImGui, ImPlot or a back end indexes a table with, unchecked in release
// builds: ValueError "<what> <v> is out of range (<lo> to <hi>)" outside [lo, hi] (Python sees
// std::invalid_argument as ValueError).
inline void need_in_range(const char* what, long long v, long long lo, long long hi) {
    if (v >= lo && v <= hi) return;
    throw std::invalid_argument(std::string(what) + " " + std::to_string(v) + " is out of range (" +
                                std::to_string(lo) + " to " + std::to_string(hi) + ")");
}

}  // namespace quiltra::binding
