// The fence around application code: widgets and tiles, menu and status providers, UI tasks,
// ui() timers and key-binding actions all run inside one `Fence`.
//
// Before the code runs, the fence stores what the code can reach: every Dear ImGui stack by
// depth (entries included, so that pops and ends beyond what the code began are put back), the
// style and the io fields a frame reads, the pending next-window and next-item data, the ImPlot
// and imnodes contexts with their stacks and pending next-plot data, and the current contexts
// (Dear ImGui, ImPlot, imnodes, OpenGL) and, in the App's OpenGL context, the GL state its
// drawing and uploads rely on. After the code, whether it raised or returned, all of
// it goes back before anything else draws; on a normal return what had to be put back is named,
// for the host to report once against the culprit.
//
// Index of this file:
// [SECTION] ImGuiState: Dear ImGui's stacks by depth, style, io and pending data
// [SECTION] PlotNodesFence: ImPlot and imnodes (and PlotHold, the toolkit's own plots)
// [SECTION] GlContextFence: the OpenGL context
// [SECTION] GlStateFence: the OpenGL state the App draws and uploads with
// [SECTION] Fence
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "quiltra/core/callbacks.hpp"
#include "quiltra/imgui_ctx.hpp"
#include "standins/imgui/app_claims.hpp"

struct ImPlotContext;
struct ImPlotPlot;
struct ImPlotSubplot;
struct ImPlotItemGroup;
struct ImPlotAlignmentData;
struct ImNodesContext;

namespace quiltra::fence {
namespace py = pybind11;

//-----------------------------------------------------------------------------
// [SECTION] ImGuiState: Dear ImGui's stacks by depth, style, io and pending data
//-----------------------------------------------------------------------------

// One stack's entries where they were stored: `size` entries at `at` in the thread's arena.
struct SavedStack {
    int size = 0;
    std::size_t at = 0;
};

// Where the current window lays out its items: what EndGroup, TreePop and EndMenuBar move
// when they end one of the toolkit's groups, trees or menu bars.
struct WindowLayout {
    ImVec2 cursor, cursor_prev_line, cursor_max, ideal_max, curr_line_size, prev_line_size;
    float curr_line_base = 0.0f, prev_line_base = 0.0f;
    bool same_line = false, set_pos = false, menu_bar_appending = false;
    ImVec1 indent, columns_offset, group_offset;
    ImVec2 menu_bar_offset;
    ImGuiNavLayer nav_layer = ImGuiNavLayer_Main;
    ImGuiLayoutType layout = 0, parent_layout = 0;
    int tree_depth = 0;
    ImU32 tree_stack_mask = 0;
    void store(const ImGuiWindowTempData& dc);
    void put_back(ImGuiWindowTempData& dc) const;
};

class ImGuiState {
public:
    static constexpr std::size_t kIoBytes = 256;  // room for the io fields it keeps
    ImGuiState() noexcept;
    ~ImGuiState();
    // Run once what the code left open above the stored depths is closed: whatever is missing
    // or changed below them goes back as it was, then the style, the io fields and the pending
    // data. `named` (when given) receives what was put back.
    void put_back(std::vector<std::string>* named) noexcept;
    // Before anything the code left open is closed (closing draws, with the style in effect):
    // the style values and io fields it set go back, named in `named` (when given).
    void put_back_values_first(std::vector<std::string>* named) noexcept;

    ImGuiState(const ImGuiState&) = delete;
    ImGuiState& operator=(const ImGuiState&) = delete;

private:
    void put_back_stacks(std::vector<std::string>* named, std::vector<bool>& excused);
    void put_back_window(std::vector<std::string>* named);
    void put_back_values(std::vector<std::string>* named, const std::vector<bool>& excused);
    void put_back_style_io(std::vector<std::string>* named, const std::vector<bool>& excused);
    void put_back_pending(std::vector<std::string>* named);

    ImGuiContext* g_ = ImGui::GetCurrentContext();
    std::size_t arena_base_ = 0;
    bool in_frame_ = false;
    SavedStack colors_, vars_, fonts_, item_flags_, focus_scopes_, groups_;
    ImGuiItemFlags current_item_flags_ = 0;
    ImGuiID current_focus_scope_ = 0;
    ImFont* font_ = nullptr;
    short disabled_ = 0;
    float disabled_alpha_ = 1.0f;
    int combo_depth_ = 0;
    // The window the code is drawn in, its ids, clip rectangles and layout.
    ImGuiWindow* window_ = nullptr;
    SavedStack ids_, clip_rects_, item_widths_, text_wraps_;
    float item_width_ = 0.0f, text_wrap_pos_ = 0.0f;
    ImRect clip_rect_;
    WindowLayout layout_;
    // Raw copies: Dear ImGui's records have constructors that would run for every fence.
    alignas(ImGuiStyle) unsigned char style_[sizeof(ImGuiStyle)];
    alignas(ImGuiNextWindowData) unsigned char next_window_[sizeof(ImGuiNextWindowData)];
    alignas(ImGuiNextItemData) unsigned char next_item_[sizeof(ImGuiNextItemData)];
    unsigned char io_[kIoBytes];  // the stretch of ImGuiIO that holds the io fields of fence.cpp
};

//-----------------------------------------------------------------------------
// [SECTION] PlotNodesFence: ImPlot and imnodes
//-----------------------------------------------------------------------------

// What code leaves begun in ImPlot and imnodes (a plot, subplots, a node editor, node or pin,
// pushed styles, next-plot data) or a context it made current would otherwise break every later
// plot or node editor, in every tile and frame.
class PlotNodesFence {
public:
    // Stores the current contexts and their begin/end and style-stack state.
    PlotNodesFence() noexcept;
    ~PlotNodesFence();
    // On a normal return, before anything is put back: what is left begun or pushed, named.
    // A changed current context is put back without a word (node widgets leave theirs current
    // when there was none).
    void leftovers(std::vector<std::string>& out) const noexcept;
    // Runs before Dear ImGui's own stacks are unwound: a node editor left open has split its
    // canvas's draw list into channels, which must be merged while that window still draws.
    void close_nodes() const noexcept;
    // Runs after: ends what is open in ImPlot quietly, pops both libraries' style stacks back
    // to their stored depth, drops next-plot data left pending and makes the stored contexts
    // current again; one the code destroyed is stood in for, and named in `left`.
    void restore(std::vector<std::string>* left = nullptr) const noexcept;

    PlotNodesFence(const PlotNodesFence&) = delete;
    PlotNodesFence& operator=(const PlotNodesFence&) = delete;

private:
    ImPlotContext* plot_ = nullptr;
    py::object plot_handle_;
    ImPlotPlot* plot_current_ = nullptr;
    ImPlotSubplot* plot_subplot_ = nullptr;
    ImPlotItemGroup* plot_items_ = nullptr;
    ImPlotAlignmentData* plot_align_h_ = nullptr;
    ImPlotAlignmentData* plot_align_v_ = nullptr;
    int plot_colors_ = 0, plot_styles_ = 0, plot_colormaps_ = 0;
    std::size_t arena_base_ = 0, next_plot_at_ = 0;  // the next-plot data, in the arena
    ImNodesContext* nodes_ = nullptr;
    py::object nodes_handle_;
    int nodes_scope_ = 0;
    int nodes_colors_ = 0, nodes_styles_ = 0, nodes_flags_ = 0;
    // The contexts, scope and colours above, which the binding keeps the code from ending.
    binding::ToolkitHold hold_;
};

// What the toolkit's own drawing has begun or pushed in ImPlot at this point (its plot, a series
// colour, a line weight), held while it reaches application code unfenced before its end or pop
// (a label's text, a value's conversion, a series name's str()): the binding refuses popping or
// ending it there, as it does inside a fence, instead of the toolkit's own pop or end failing.
class PlotHold {
public:
    PlotHold() noexcept;
    ~PlotHold();

    PlotHold(const PlotHold&) = delete;
    PlotHold& operator=(const PlotHold&) = delete;

private:
    binding::ToolkitHold hold_;
};

//-----------------------------------------------------------------------------
// [SECTION] GlContextFence: the OpenGL context
//-----------------------------------------------------------------------------

// The OpenGL context current when the code starts, made current again when it leaves another
// one current (through the binding, which knows whether that window still lives).
class GlContextFence {
public:
    GlContextFence() noexcept;
    // True when the code had left another context current.
    bool restore() const noexcept;
    // The window whose context was current when the code started (null: none).
    void* context() const noexcept { return gl_; }

    GlContextFence(const GlContextFence&) = delete;
    GlContextFence& operator=(const GlContextFence&) = delete;

private:
    void* gl_ = nullptr;
};

//-----------------------------------------------------------------------------
// [SECTION] GlStateFence: the OpenGL state the App draws and uploads with
//-----------------------------------------------------------------------------

// What of the OpenGL state code can set that the App's drawing and uploads rely on and do not
// set themselves: a framebuffer left bound, a colour mask, a draw buffer, sRGB writes or a
// scissor box left behind blank the window from then on; unpack parameters or a pixel buffer
// left bound make the next upload of other code read elsewhere (the App's own set theirs). Not
// kept: the pack side, the unpack alignment and the depth test and writes, which all of the
// App's read-backs, uploads and drawing set for themselves (each read costs, and fences are
// many); the program, vertex arrays, buffers, texture unit and textures, which the Dear ImGui
// renderer sets for every draw and puts back. Kept only while the App's own window's context
// is current (headless, and in a host's context, the fence makes no GL call).
class GlCarry;

class GlStateFence {
public:
    // `current`: the window whose context is current.
    explicit GlStateFence(void* current) noexcept;
    ~GlStateFence();
    // Once the App's context is current again: what changed goes back; `named` (when given)
    // receives what was put back.
    void put_back(std::vector<std::string>* named) noexcept;

    GlStateFence(const GlStateFence&) = delete;
    GlStateFence& operator=(const GlStateFence&) = delete;

    static constexpr int kValues = 64;

private:
    void* window_ = nullptr;  // null: nothing was kept
    int version_ = 0;
    bool compat_ = false;
    GlCarry* carry_ = nullptr;  // the carry this fence took its reading from and keeps true
    int values_[kValues];  // in the order of the table in fence.cpp
};

// A run of fenced calls with only the toolkit's own drawing between them (the computes of one
// editor run, the node bodies of one canvas): the state each call starts from is what the one
// before it put back, so it is read once for the run instead of once a call, and each call
// checks only what breaks the App's window and uploads (a framebuffer, buffers and masks, the
// scissor, viewport and blending, the unpack rows); the rest goes back, and is named, when the
// fence around the run ends. Only fences made directly under the carry take part; one inside
// the code of another reads its own.
class GlCarry {
public:
    GlCarry() noexcept;
    ~GlCarry();

    GlCarry(const GlCarry&) = delete;
    GlCarry& operator=(const GlCarry&) = delete;

private:
    friend class GlStateFence;
    GlCarry* outer_;
    int depth_;                // the fences alive on this thread when it was made
    void* window_ = nullptr;   // whose state `values_` holds; null: none read yet
    bool busy_ = false;        // a fence holds it now
    int values_[GlStateFence::kValues];
};

//-----------------------------------------------------------------------------
// [SECTION] Fence
//-----------------------------------------------------------------------------

// Stored when made, in a frame or between frames. Code that starts outside a frame may begin
// one of its own (ended for it) and may make another Dear ImGui context current: that one is
// only named, since the stored one may be gone; its owner, who can tell, puts it back.
class Fence {
public:
    Fence() noexcept = default;
    // After the code raised: everything back, quietly (its error is the report).
    void failed() noexcept;
    // After it returned: everything back; what it had left or changed, named.
    std::vector<std::string> returned() noexcept;
    // Runs the code inside the fence: its error, or what it left behind as a RuntimeError that
    // names it; nothing when it left nothing. An exit request passes on once all is put back.
    template <class Call>
    std::optional<py::error_already_set> run(Call&& call) {
        try {
            call();
        } catch (...) {
            py::error_already_set e = common::as_python_error();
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
    // Whether the stored Dear ImGui context is current again, and can be worked on.
    bool own_context_back(std::vector<std::string>* named) noexcept;

    ImGuiContext* g_ = ImGui::GetCurrentContext();
    bool in_frame_ = g_ && g_->WithinFrameScope;
    // Above the stored depths: closed by the recovery point; below them: put back by `state_`.
    imgui_ctx::RecoveryPoint start_{imgui_ctx::RecoveryPoint::kAboveOnly};
    imgui_ctx::WindowFloorScope floor_;  // the code cannot end the window it is drawn in
    ImGuiState state_;
    PlotNodesFence plots_nodes_;
    GlContextFence gl_;
    GlStateFence gl_state_{gl_.context()};
    imgui_ctx::LeftoverFence inner_;  // what the code's own scopes close for it
};

}  // namespace quiltra::fence
