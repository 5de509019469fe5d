// The ImPlot and imnodes side of the fence around one tile: what a failing tile leaves begun
// there (a plot, subplots, a node editor, node or pin, pushed styles) or a context it made
// current would otherwise break every later plot or node editor, in every tile and frame.
#pragma once
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "quiltra/core/callbacks.hpp"
#include "quiltra/imgui_ctx.hpp"
#include "quiltra/tiles/support.hpp"

struct ImPlotContext;
struct ImPlotPlot;
struct ImPlotSubplot;
struct ImPlotItemGroup;
struct ImPlotAlignmentData;
struct ImNodesContext;

namespace quiltra::ui {
namespace py = pybind11;

class PlotNodesFence {
public:
    // Stores the current contexts and their begin/end and style-stack state; `imgui` is the
    // binding, through which a changed current context is put back (it knows which still live).
    explicit PlotNodesFence(py::handle imgui) noexcept;
    // On a normal return, before anything is put back: what is left begun or pushed, named.
    // A changed current context is put back without a word (node widgets leave theirs current
    // when there was none).
    void leftovers(std::vector<std::string>& out) const noexcept;
    // Runs before Dear ImGui's own stacks are unwound: a node editor left open has split its
    // canvas's draw list into channels, which must be merged while that window still draws.
    void close_nodes() const noexcept;
    // Runs after: ends what is open in ImPlot quietly, pops both libraries' style stacks back
    // to their stored depth and makes the stored contexts current again; one the tile destroyed
    // is stood in for, and named in `left`.
    void restore(std::vector<std::string>* left = nullptr) const noexcept;

    PlotNodesFence(const PlotNodesFence&) = delete;
    PlotNodesFence& operator=(const PlotNodesFence&) = delete;

private:
    py::handle imgui_;
    ImPlotContext* plot_ = nullptr;
    py::object plot_handle_;
    ImPlotPlot* plot_current_ = nullptr;
    ImPlotSubplot* plot_subplot_ = nullptr;
    ImPlotItemGroup* plot_items_ = nullptr;
    ImPlotAlignmentData* plot_align_h_ = nullptr;
    ImPlotAlignmentData* plot_align_v_ = nullptr;
    int plot_colors_ = 0, plot_styles_ = 0, plot_colormaps_ = 0;
    ImNodesContext* nodes_ = nullptr;
    py::object nodes_handle_;
    int nodes_scope_ = 0;
    int nodes_colors_ = 0, nodes_styles_ = 0, nodes_flags_ = 0;
};

// The OpenGL context current when a tile starts, made current again when the tile leaves
// another one current (through the binding, which knows whether that window still lives).
class GlContextFence {
public:
    explicit GlContextFence(py::handle imgui) noexcept;
    // True when the tile had left another context current.
    bool restore() const noexcept;

    GlContextFence(const GlContextFence&) = delete;
    GlContextFence& operator=(const GlContextFence&) = delete;

private:
    py::handle imgui_;
    void* gl_ = nullptr;
};

// The fence around one call of application code in the frame (a tile, a menu or status
// provider): stored before it runs; after it, whatever it left behind or popped and ended beyond
// what it began (Dear ImGui's stacks and context, ImPlot and imnodes state, the OpenGL context)
// is put back before anything else draws.
class Fence {
public:
    explicit Fence(py::handle imgui) noexcept : plots_nodes_(imgui), gl_(imgui) {}
    // After the code raised: everything back, quietly (its error is the report).
    void failed() noexcept;
    // After it returned: everything back; what it had left, named.
    std::vector<std::string> returned() noexcept;
    // Runs the code inside the fence: its error, or what it left behind as a RuntimeError that
    // names it; nothing when it left nothing. An exit request passes on once all is put back.
    template <class Call>
    std::optional<py::error_already_set> run(Call&& call) {
        try {
            call();
        } catch (...) {
            py::error_already_set e = tiles::as_python_error();
            failed();
            if (core::is_exit_request(e)) throw e;
            return e;
        }
        const std::vector<std::string> left = returned();
        if (left.empty()) return std::nullopt;
        PyErr_SetString(PyExc_RuntimeError, imgui_ctx::describe_leftovers(left).c_str());
        return py::error_already_set();
    }
    // Whether the window the code was drawn in is still open (a tile's own C++ may end it).
    bool window_open() const noexcept { return start_.window_open(); }

    Fence(const Fence&) = delete;
    Fence& operator=(const Fence&) = delete;

private:
    imgui_ctx::RecoveryPoint start_;
    imgui_ctx::WindowFloorScope floor_;  // the code cannot end the window it is drawn in
    imgui_ctx::PushedStyles styles_;
    PlotNodesFence plots_nodes_;
    GlContextFence gl_;
    imgui_ctx::LeftoverFence inner_;  // what the code's own scopes close for it
};

}  // namespace quiltra::ui
