/*
 * Guards the frame against a tile's drawing code: the constructors record which ImGui, ImPlot,
 * imnodes and GLFW contexts are current and how deep their style stacks are. After the tile runs,
 * Fence::returned lists what it left open and then undoes it, while Fence::failed undoes the same
 * state without reporting anything. Contexts are switched back through the Python binding, using
 * handles kept in process-wide HandleCache objects, so the binding's idea of the current context
 * stays in step. The steps run in a fixed order: the Dear ImGui context first, then nodes scopes,
 * the start state, style stacks, plots and nodes, and OpenGL last.
 */
#include "quiltra/ui/tile_fence.hpp"

#include <GLFW/glfw3.h>

#include "imgui.h"
#include "imgui_internal.h"
#include "imnodes.h"
#include "imnodes_internal.h"
#include "implot.h"
#include "implot_internal.h"
#include "quiltra/imgui_ctx.hpp"

namespace quiltra::ui {
namespace {

// The binding's handle of the context current at `ptr`, asked once a frame and again when the
// current context changes: tiles are many, context switches rare.
struct HandleCache {
    // The Dear ImGui context that was current when the handle was fetched; the cache counts only
    // when this, frame and ptr all still match.
    void* imgui = nullptr;
    int frame = -1;
    void* ptr = nullptr;
    py::object handle;
};

// Asks the binding only on a cache miss. A failed lookup clears the error and returns an empty
// object rather than None, so make_current later falls back to a raw reset instead of calling the
// binding.
py::object handle_of(py::handle imgui, const char* module, void* ptr, HandleCache& c) noexcept {
    if (!ptr) return py::none();
    ImGuiContext* g = ImGui::GetCurrentContext();
    const int frame = g ? g->FrameCount : -1;
    if (c.ptr == ptr && c.frame == frame && c.imgui == g && c.handle) return c.handle;
    // Emptied before the lookup, so a failure cannot leave a stale handle behind.
    c.handle = py::object();
    PyObject* mod = PyObject_GetAttrString(imgui.ptr(), module);
    PyObject* h = mod ? PyObject_CallMethod(mod, "GetCurrentContext", nullptr) : nullptr;
    Py_XDECREF(mod);
    if (!h) {
        PyErr_Clear();
        return py::object();
    }
    c = HandleCache{g, frame, ptr, py::reinterpret_steal<py::object>(h)};
    return c.handle;
}

HandleCache& plot_cache() {
    static auto* c = new HandleCache();  // outlives the interpreter's teardown
    return *c;
}

HandleCache& nodes_cache() {
    static auto* c = new HandleCache();
    return *c;
}

HandleCache& gl_cache() {
    static auto* c = new HandleCache();
    return *c;
}

// Makes the stored context current again through the binding; one destroyed meanwhile (or
// whose handle is unknown) leaves none current. True when it was destroyed.
template <class Set>
bool make_current(py::handle imgui, const char* module, void* ptr, const py::object& handle, Set set_raw) noexcept {
    // With no saved context or no handle, the raw setter passed in by restore leaves no context
    // current.
    if (!ptr || !handle) {
        set_raw();
        return false;
    }
    PyObject* mod = PyObject_GetAttrString(imgui.ptr(), module);
    PyObject* r = mod ? PyObject_CallMethod(mod, "SetCurrentContext", "O", handle.ptr()) : nullptr;
    Py_XDECREF(mod);
    if (r) {
        Py_DECREF(r);
        return false;
    }
    // The binding's SetCurrentContext raising ValueError is taken to mean that the context was
    // destroyed; any other failure is cleared and counts as not destroyed.
    const bool destroyed = PyErr_ExceptionMatches(PyExc_ValueError);
    PyErr_Clear();
    set_raw();
    return destroyed;
}

// In place of a context the tile destroyed: the one it left current, else a new one made
// through the binding, so that the plots or node editors after it still draw (the App takes it
// for its own). The handle cache forgets the old one: a new context may sit at its address.
template <class Set>
void stand_in(py::handle imgui, const char* module, void* left_current, HandleCache& cache, Set set_raw) noexcept {
    // Cleared first, because a context created afterwards may reuse the old address and would
    // otherwise match the cached pointer.
    cache = HandleCache{};
    if (left_current) {
        set_raw(left_current);
        return;
    }
    PyObject* mod = PyObject_GetAttrString(imgui.ptr(), module);
    PyObject* h = mod ? PyObject_CallMethod(mod, "CreateContext", nullptr) : nullptr;
    PyObject* r = h ? PyObject_CallMethod(mod, "SetCurrentContext", "O", h) : nullptr;
    Py_XDECREF(r);
    Py_XDECREF(h);
    Py_XDECREF(mod);
    PyErr_Clear();
}

// A plot, subplots or aligned group the tile began is dropped; ImPlot's next BeginPlot starts
// afresh (it keeps nothing of an unfinished one that matters).
void end_plot_state(ImPlotContext& gp, ImPlotPlot* plot, ImPlotSubplot* subplot, ImPlotItemGroup* items,
                    ImPlotAlignmentData* h, ImPlotAlignmentData* v) {
    // The reset runs only when the current plot differs from the saved one; an unchanged pointer
    // means no plot was begun and the state is left alone.
    if (gp.CurrentPlot != plot) {
        ImPlot::ResetCtxForNextPlot(&gp);
        gp.CurrentPlot = plot;
    }
    if (gp.CurrentSubplot != subplot) gp.CurrentSubplot = subplot;
    gp.CurrentItems = items;
    gp.CurrentAlignmentH = h;
    gp.CurrentAlignmentV = v;
}

}  // namespace

// Records the stack sizes so that restore can pop exactly the entries the tile pushed and left on
// the stacks.
PlotNodesFence::PlotNodesFence(py::handle imgui) noexcept : imgui_(imgui) {
    plot_ = ImPlot::GetCurrentContext();
    if (plot_) {
        plot_handle_ = handle_of(imgui, "implot", plot_, plot_cache());
        plot_current_ = plot_->CurrentPlot;
        plot_subplot_ = plot_->CurrentSubplot;
        plot_items_ = plot_->CurrentItems;
        plot_align_h_ = plot_->CurrentAlignmentH;
        plot_align_v_ = plot_->CurrentAlignmentV;
        plot_colors_ = plot_->ColorModifiers.Size;
        plot_styles_ = plot_->StyleModifiers.Size;
        plot_colormaps_ = plot_->ColormapModifiers.Size;
    }
    nodes_ = ImNodes::GetCurrentContext();
    if (nodes_) {
        nodes_handle_ = handle_of(imgui, "imnodes", nodes_, nodes_cache());
        nodes_scope_ = nodes_->CurrentScope;
        nodes_colors_ = nodes_->ColorModifierStack.Size;
        nodes_styles_ = nodes_->StyleModifierStack.Size;
        nodes_flags_ = nodes_->AttributeFlagStack.Size;
    }
}

// The checks run only while the saved context is still current; EndSubplots is checked ahead of
// EndPlot and the two share one else, so a tile that left subplots open is not also reported for
// EndPlot.
void PlotNodesFence::leftovers(std::vector<std::string>& out) const noexcept {
    try {
        ImPlotContext* gp = ImPlot::GetCurrentContext();
        if (gp && gp == plot_) {
            if (gp->CurrentSubplot != plot_subplot_) out.emplace_back("Missing ImPlot::EndSubplots()");
            else if (gp->CurrentPlot != plot_current_) out.emplace_back("Missing ImPlot::EndPlot()");
            if (gp->CurrentAlignmentH != plot_align_h_ || gp->CurrentAlignmentV != plot_align_v_)
                out.emplace_back("Missing ImPlot::EndAlignedPlots()");
            if (gp->ColorModifiers.Size > plot_colors_) out.emplace_back("Missing ImPlot::PopStyleColor()");
            if (gp->StyleModifiers.Size > plot_styles_) out.emplace_back("Missing ImPlot::PopStyleVar()");
            if (gp->ColormapModifiers.Size > plot_colormaps_) out.emplace_back("Missing ImPlot::PopColormap()");
        }
        ImNodesContext* gn = ImNodes::GetCurrentContext();
        if (gn && gn == nodes_) {
            if (gn->CurrentScope != nodes_scope_) {
                // The scope names the innermost call that was left open.
                if (gn->CurrentScope == ImNodesScope_Attribute) out.emplace_back("Missing ImNodes::EndInputAttribute()");
                else if (gn->CurrentScope == ImNodesScope_Node) out.emplace_back("Missing ImNodes::EndNode()");
                else if (gn->CurrentScope == ImNodesScope_Editor) out.emplace_back("Missing ImNodes::EndNodeEditor()");
            }
            if (gn->ColorModifierStack.Size > nodes_colors_) out.emplace_back("Missing ImNodes::PopColorStyle()");
            if (gn->StyleModifierStack.Size > nodes_styles_) out.emplace_back("Missing ImNodes::PopStyleVar()");
            if (gn->AttributeFlagStack.Size > nodes_flags_) out.emplace_back("Missing ImNodes::PopAttributeFlag()");
        } else if (gn && !nodes_ && gn->CurrentScope != ImNodesScope_None) {
            out.emplace_back("Missing ImNodes::EndNodeEditor()");
        }
    } catch (...) {
    }
}

// Returns the scope to the saved one, or to None when a different context is current.
void PlotNodesFence::close_nodes() const noexcept {
    ImNodesContext* cur = ImNodes::GetCurrentContext();
    if (!cur) return;
    const int scope = cur == nodes_ ? nodes_scope_ : ImNodesScope_None;
    if (cur->CurrentScope == scope) return;
    // What was drawn so far stays; the nodes' frames and links of this frame are not drawn.
    if (scope == ImNodesScope_None && cur->CanvasDrawList && cur->CanvasDrawList->_Splitter._Count > 1) {
        try {
            cur->CanvasDrawList->ChannelsMerge();
        } catch (...) {
        }
    }
    cur->CurrentScope = static_cast<ImNodesScope>(scope);
}

// A foreign plot context has its plot state cleared before the switch back, and only then are the
// saved context's stacks popped back to their recorded depths.
void PlotNodesFence::restore(std::vector<std::string>* left) const noexcept {
    try {
        ImPlotContext* cur = ImPlot::GetCurrentContext();
        if (cur && cur != plot_) end_plot_state(*cur, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (cur != plot_ &&
            make_current(imgui_, "implot", plot_, plot_handle_, [] { ImPlot::SetCurrentContext(nullptr); })) {
            stand_in(imgui_, "implot", cur, plot_cache(),
                     [](void* c) { ImPlot::SetCurrentContext(static_cast<ImPlotContext*>(c)); });
            if (left) left->emplace_back("left the ImPlot context destroyed");
        }
        if (plot_ && ImPlot::GetCurrentContext() == plot_) {
            end_plot_state(*plot_, plot_current_, plot_subplot_, plot_items_, plot_align_h_, plot_align_v_);
            if (plot_->ColorModifiers.Size > plot_colors_) ImPlot::PopStyleColor(plot_->ColorModifiers.Size - plot_colors_);
            if (plot_->StyleModifiers.Size > plot_styles_) ImPlot::PopStyleVar(plot_->StyleModifiers.Size - plot_styles_);
            if (plot_->ColormapModifiers.Size > plot_colormaps_)
                ImPlot::PopColormap(plot_->ColormapModifiers.Size - plot_colormaps_);
        }
    } catch (...) {
    }
    try {
        ImNodesContext* cur = ImNodes::GetCurrentContext();
        if (cur != nodes_ &&
            make_current(imgui_, "imnodes", nodes_, nodes_handle_, [] { ImNodes::SetCurrentContext(nullptr); })) {
            stand_in(imgui_, "imnodes", cur, nodes_cache(),
                     [](void* c) { ImNodes::SetCurrentContext(static_cast<ImNodesContext*>(c)); });
            if (left) left->emplace_back("left the imnodes context destroyed");
        }
        if (nodes_ && ImNodes::GetCurrentContext() == nodes_) {
            if (nodes_->ColorModifierStack.Size > nodes_colors_)
                for (int i = nodes_->ColorModifierStack.Size; i > nodes_colors_; --i) ImNodes::PopColorStyle();
            if (nodes_->StyleModifierStack.Size > nodes_styles_)
                ImNodes::PopStyleVar(nodes_->StyleModifierStack.Size - nodes_styles_);
            // The loop never pops the stack's last entry, even when the recorded depth was lower.
            while (nodes_->AttributeFlagStack.Size > nodes_flags_ && nodes_->AttributeFlagStack.Size > 1)
                ImNodes::PopAttributeFlag();
        }
    } catch (...) {
    }
}

// The binding handle for the current window is refreshed once per frame. On failure the cache is
// reset, so restore makes no binding call for this context.
GlContextFence::GlContextFence(py::handle imgui) noexcept : imgui_(imgui) {
    gl_ = glfwGetCurrentContext();
    if (!gl_) return;
    // The binding's handle of the window current now, asked once a frame.
    HandleCache& c = gl_cache();
    ImGuiContext* g = ImGui::GetCurrentContext();
    const int frame = g ? g->FrameCount : -1;
    if (c.ptr == gl_ && c.frame == frame && c.imgui == g && c.handle) return;
    PyObject* glfw = PyObject_GetAttrString(imgui.ptr(), "glfw");
    PyObject* h = glfw ? PyObject_CallMethod(glfw, "GetCurrentContext", nullptr) : nullptr;
    Py_XDECREF(glfw);
    if (!h) {
        PyErr_Clear();
        c = HandleCache{};
        return;
    }
    c = HandleCache{g, frame, gl_, py::reinterpret_steal<py::object>(h)};
}

// Returns false when the context did not change. Any pending Python error is set aside and put
// back, so the binding calls neither see it nor replace it. With no context at the start the
// target is None, which makes none current; when the handle is unknown no call is made, but true
// is still returned.
bool GlContextFence::restore() const noexcept {
    if (glfwGetCurrentContext() == gl_) return false;
    const HandleCache& c = gl_cache();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* glfw = PyObject_GetAttrString(imgui_.ptr(), "glfw");
    PyObject* target = !gl_ ? Py_None : (c.ptr == gl_ && c.handle) ? c.handle.ptr() : nullptr;
    if (glfw && target) {
        PyObject* r = PyObject_CallMethod(glfw, "MakeContextCurrent", "O", target);
        Py_XDECREF(r);
    }
    Py_XDECREF(glfw);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return true;
}

// Messages the tile collected are dropped, because a failed tile reports nothing.
void Fence::failed() noexcept {
    // First: the code may have left another Dear ImGui context current.
    ImGuiContext* g = start_.context();
    if (g && ImGui::GetCurrentContext() != g) ImGui::SetCurrentContext(g);
    plots_nodes_.close_nodes();
    start_.recover();
    styles_.restore(nullptr);
    plots_nodes_.restore();
    gl_.restore();
    inner_.found.clear();
}

// leftovers runs before close_nodes because close_nodes changes the nodes scope that leftovers
// reads.
std::vector<std::string> Fence::returned() noexcept {
    std::vector<std::string> left = std::move(inner_.found);
    inner_.found.clear();
    ImGuiContext* g = start_.context();
    if (g && ImGui::GetCurrentContext() != g) {
        left.emplace_back("left another Dear ImGui context current");
        ImGui::SetCurrentContext(g);
    }
    plots_nodes_.leftovers(left);
    plots_nodes_.close_nodes();
    // Messages from recovering the start state come after the plot and nodes ones and before those
    // from the style stacks.
    for (std::string& m : start_.recover_named()) left.push_back(std::move(m));
    styles_.restore(&left);
    plots_nodes_.restore(&left);
    // A changed OpenGL context is reported only after it has been put back.
    if (gl_.restore()) left.emplace_back("left another OpenGL context current");
    return left;
}

}  // namespace quiltra::ui
