// [SECTION] imgui.implot and imgui.imnodes: contexts (non-owning handles) and the plotting and
// node-editor calls application code draws with.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "imnodes.h"
#include "imnodes_internal.h"
#include "implot.h"
#include "implot_internal.h"
#include "standins/imgui/app_claims.hpp"
#include "standins/imgui/binding.hpp"
#include "standins/imgui/guard.hpp"

namespace quiltra::binding {
using namespace pybind11::literals;

namespace {

// The style stacks and editor contexts need only a current context, not a frame.
void plot_context() {
    // The UI-thread check runs before the context check, so a call from another thread is reported
    // as that even when no ImPlot context exists.
    need_ui_thread();
    if (!ImPlot::GetCurrentContext()) throw std::runtime_error("No current ImPlot context");
}

// ImPlot reports popping more than was pushed through Dear ImGui's error log, which reads the
// current Dear ImGui context: without one it is raised here, as the log would have it raised.
void no_imgui_user_error(const char* expr) {
    // With a Dear ImGui context present this returns and the pop goes on to ImPlot, whose own
    // check reports through that context. Only the case without a context is raised here, with the
    // same assertion text.
    if (ImGui::GetCurrentContext()) return;
    throw quiltra::ImAssertError(std::string("ImGui assertion failed: ") + expr +
                                 " && \"You can't pop more modifiers than have been pushed!\"");
}

// Used by calls that need only an imnodes context, such as editor creation, style pushes and node
// positioning. need_nodes also asks for a frame.
void nodes_context() {
    need_ui_thread();
    if (!ImNodes::GetCurrentContext()) throw std::runtime_error("No current imnodes context");
}

void need_nodes() {
    // The frame check comes first, so outside a frame that error wins over a missing context.
    need_frame();
    if (!ImNodes::GetCurrentContext()) throw std::runtime_error("No current imnodes context: call imnodes.CreateContext() first");
}

// A series argument: a DoubleList, or anything numpy can view as float64 (copied only when it
// is not float64 already).
struct Series {
    // Borrows either a DoubleList's storage or the array in keep. It stays valid only while that
    // source lives, so a Series must not outlive the argument it was built from.
    const double* ptr = nullptr;
    // Narrowed to int because that is the count type ImPlot takes.
    int n = 0;
    // Owns the float64 array on the numpy path. It stays empty for a DoubleList, whose vector is
    // read without a copy.
    py::array_t<double> keep;
};

Series series(py::handle h) {
    Series s;
    // A DoubleList of three values gives ptr = its vector's data() and n = 3, with nothing copied.
    if (py::isinstance<DoubleList>(h)) {
        const DoubleList& l = h.cast<const DoubleList&>();
        s.ptr = l.data.data();
        s.n = static_cast<int>(l.data.size());
        return s;
    }
    // pybind11's ensure returns a null array instead of throwing when conversion fails, hence the
    // check below. forcecast lets an int array or list convert, and c_style makes the copy
    // contiguous so ptr walks the values one by one. For example, [1, 2, 3] becomes a new
    // three-element float64 array.
    s.keep = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(h);
    if (!s.keep) throw py::type_error("series values must be a DoubleList or a sequence of numbers");
    // size() counts every element, so a 2x3 array would otherwise pass as six values.
    if (s.keep.ndim() != 1) throw py::value_error("series values must be one-dimensional");
    s.ptr = s.keep.data();
    s.n = static_cast<int>(s.keep.size());
    return s;
}

// The context of a handle of `kind`, or null when it was destroyed.
template <class T>
T* live_as(ContextKind kind, const ContextHandle& h) {
    // Liveness is checked before the cast, so the pointer of a destroyed context held in the
    // handle is never handed out.
    return is_live(kind, h) ? static_cast<T*>(h.ptr) : nullptr;
}

template <class T>
T* live_as(ContextKind kind, py::handle ctx) {
    // Casting an object that is not a ContextHandle raises pybind11's cast error before any
    // liveness check.
    return live_as<T>(kind, ctx.cast<ContextHandle>());
}

// The context to make current: null for None; a destroyed one is refused.
template <class T>
T* current_or_none(ContextKind kind, py::handle ctx) {
    // None means clear the current context, passed on as null.
    if (ctx.is_none()) return nullptr;
    T* c = live_as<T>(kind, ctx);
    // Refusing here keeps a stale handle from silently clearing the current context, which passing
    // null would do.
    if (!c) throw py::value_error("context was destroyed");
    return c;
}

// Python's bool is a subclass of int, so True and False count as numbers here. In PlotLine,
// PlotLine("a", ys, True) takes the ys-only form with xscale 1.0.
bool is_number(py::handle h) { return py::isinstance<py::float_>(h) || py::isinstance<py::int_>(h); }

// An imnodes end is checked before imnodes sees it, and refused with what is wrong: an end of a
// scope that is not open, or one the toolkit began around the calling code (its node editor, a
// node it draws the body of), is one too many (the toolkit's own end would fail, and every
// frame of the editor with it); one with a deeper scope still open misses that one's end.
void check_nodes_end(ImNodesScope closes, const char* call) {
    // CurrentScope is compared with the scope this end closes, where a deeper scope has the larger
    // value. For example, EndNode while an attribute is still open has now above
    // ImNodesScope_Node, so the error names the attribute's end as missing before
    // ImNodes::EndNode().
    const int now = GImNodes->CurrentScope;
    const ToolkitHold* h = toolkit_hold_on_nodes(ImNodes::GetCurrentContext());
    // When the scopes match, the end is still refused if the toolkit began this scope or one
    // inside it, since closing it would close the toolkit's. For example, while the toolkit draws
    // a node body (hold nodes_scope == Node), a caller's EndNode is refused.
    if (now < closes || (now == closes && h && h->nodes_scope >= closes)) refuse_toolkit_end(call);
    if (now > closes)
        throw std::runtime_error(std::string("Missing ") + nodes_scope_end(GImNodes, now) + " before " + call);
}

// ImPlot's pops and ends are checked as imnodes' are: one that would take off what the toolkit
// pushed or began around the calling code (a series colour, the plot it draws a series of) is
// one too many; the toolkit's own pop or end would fail, and its plot with it.
const ToolkitHold* plot_hold() { return toolkit_hold_on_plot(ImPlot::GetCurrentContext()); }

// `n` pops of a stack of `size` entries, of which the hold keeps the count `held` names.
void check_plot_pop(int n, int size, int ToolkitHold::*held, const char* call) {
    const ToolkitHold* h = plot_hold();
    // size - n is what would remain after the pops, and it must not drop below the count the
    // toolkit pushed. For example, with held = 2 and size = 3, popping 1 leaves 2 and is allowed,
    // while popping 2 leaves 1 and is refused. A count of zero or less is never refused here.
    if (h && n > 0 && size - n < h->*held) refuse_toolkit_end(call);
}

}  // namespace

void bind_implot(py::module_& p) {
    // The returned handle is what DestroyContext and SetCurrentContext check for liveness.
    p.def("CreateContext", []() { need_ui_thread(); return register_context(ContextKind::ImPlot, ImPlot::CreateContext()); });
    p.def("DestroyContext", [](py::object ctx) {
        need_ui_thread();
        // None means the current context. A handle whose context was already destroyed gives null
        // and makes this a no-op.
        ImPlotContext* c = ctx.is_none() ? ImPlot::GetCurrentContext() : live_as<ImPlotContext>(ContextKind::ImPlot, ctx);
        if (!c) return;  // no context, or one already destroyed
        // A context the toolkit is drawing with is refused rather than freed under it.
        if (toolkit_draws_with(c)) refuse_drawn_context("implot.DestroyContext()");
        // The registry entry is dropped before ImPlot frees the context, so outstanding handles
        // already read as destroyed through live_as.
        forget_context(ContextKind::ImPlot, c);
        context_destroyed(c);
        ImPlot::DestroyContext(c);
    }, "ctx"_a = py::none());
    p.def("GetCurrentContext", []() -> py::object {
        need_ui_thread();
        ImPlotContext* c = ImPlot::GetCurrentContext();
        if (!c) return py::none();
        return py::cast(handle_of(ContextKind::ImPlot, c));
    });
    p.def("SetCurrentContext", [](py::object ctx) {
        need_ui_thread();
        // Passing None clears the current context. A destroyed handle raises instead.
        ImPlot::SetCurrentContext(current_or_none<ImPlotContext>(ContextKind::ImPlot, ctx));
    }, "ctx"_a);

    // Range and Point expose ImPlot's value types with writable fields, defaulting to zeros.
    py::class_<ImPlotRange>(p, "Range")
        .def(py::init<double, double>(), "min"_a = 0.0, "max"_a = 0.0)
        .def_readwrite("Min", &ImPlotRange::Min)
        .def_readwrite("Max", &ImPlotRange::Max);
    py::class_<ImPlotPoint>(p, "Point")
        .def(py::init<double, double>(), "x"_a = 0.0, "y"_a = 0.0)
        .def_readwrite("x", &ImPlotPoint::x)
        .def_readwrite("y", &ImPlotPoint::y);

    // The size default (-1, 0) is ImPlot's own default. The bool result tells the caller whether
    // to draw and call EndPlot, which ImPlot expects only after a true BeginPlot.
    p.def("BeginPlot", [](const std::string& title, const ImVec2& size, int flags) {
        need_plot(); return ImPlot::BeginPlot(title.c_str(), size, flags);
    }, "title_id"_a, "size"_a = ImVec2(-1, 0), "flags"_a = 0);
    p.def("EndPlot", []() {
        need_plot();
        const ToolkitHold* h = plot_hold();
        // A non-null plot_begun equal to the open plot means this EndPlot would close the plot the
        // toolkit began.
        if (h && h->plot_begun && h->plot_begun == ImPlot::GetCurrentContext()->CurrentPlot)
            refuse_toolkit_end("ImPlot::EndPlot()");
        ImPlot::EndPlot();
    });
    p.def("SetupAxes", [](const std::string& xl, const std::string& yl, int xf, int yf) {
        need_plot();
        // An empty label is passed as null rather than as an empty string.
        ImPlot::SetupAxes(xl.empty() ? nullptr : xl.c_str(), yl.empty() ? nullptr : yl.c_str(), xf, yf);
    }, "x_label"_a, "y_label"_a, "x_flags"_a = 0, "y_flags"_a = 0);
    // cond defaults to Once, so the limits are applied the first time and later user zooming is
    // kept.
    p.def("SetupAxisLimits", [](int axis, double lo, double hi, int cond) {
        need_plot();
        need_in_range("plot axis", axis, 0, ImAxis_COUNT - 1);  // indexes the plot's axes unchecked
        ImPlot::SetupAxisLimits(axis, lo, hi, cond);
    }, "axis"_a, "v_min"_a, "v_max"_a, "cond"_a = int(ImPlotCond_Once));
    p.def("SetNextAxesToFit", []() { need_plot(); ImPlot::SetNextAxesToFit(); });
    p.def("IsPlotHovered", []() { need_plot(); return ImPlot::IsPlotHovered(); });
    p.def("GetPlotPos", []() { need_plot(); return ImPlot::GetPlotPos(); });
    p.def("GetPlotSize", []() { need_plot(); return ImPlot::GetPlotSize(); });
    p.def("GetPlotMousePos", []() { need_plot(); return ImPlot::GetPlotMousePos(); });
    p.def("GetPlotDrawList", []() { need_plot(); return frame_draw_list(ImPlot::GetPlotDrawList()); });
    // expand grows the pushed clip rectangle by that many pixels; the default 0 clips exactly to
    // the plot area.
    p.def("PushPlotClipRect", [](float e) { need_plot(); ImPlot::PushPlotClipRect(e); }, "expand"_a = 0.0f);
    p.def("PopPlotClipRect", []() {
        need_plot();
        // ImPlot checks the push for an open plot but not the pop, which reads the plot through
        // a null pointer: refused as the push is.
        if (!ImPlot::GetCurrentContext()->CurrentPlot)
            throw quiltra::ImAssertError("ImGui assertion failed: (gp.CurrentPlot != nullptr) && "
                                         "\"PopPlotClipRect() needs to be called between BeginPlot() and EndPlot()!\"");
        const ToolkitHold* h = plot_hold();
        const ImGuiWindow* w = ImGui::GetCurrentWindowRead();
        // Refused only when three things hold: the open plot is the toolkit's, the current window
        // is the one it recorded, and the draw list's clip stack is no deeper than the toolkit
        // left it. For example, with plot_clips = 3, a user push makes 4 and one pop is allowed,
        // but a pop at 3 is refused.
        if (h && h->plot_begun == ImPlot::GetCurrentContext()->CurrentPlot && w && h->plot_window == w &&
            w->DrawList->_ClipRectStack.Size <= h->plot_clips)
            refuse_toolkit_end("ImPlot::PopPlotClipRect()");
        ImPlot::PopPlotClipRect();
    });
    p.def("PlotToPixels", [](double x, double y) { need_plot(); return ImPlot::PlotToPixels(x, y); }, "x"_a, "y"_a);
    p.def("PixelsToPlot", [](float x, float y) { need_plot(); return ImPlot::PixelsToPlot(x, y); }, "x"_a, "y"_a);

    // Series: (label, ys, xscale=1, xstart=0, flags=0, offset=0) or (label, xs, ys, flags=0,
    // offset=0), told apart by whether the third argument is a number. Counts are the shorter
    // of the arrays, so no read runs past either.
    p.def("PlotLine", [](const std::string& label, py::object a, py::object b, py::object c, int d, int e) {
        need_plot();
        Series s1 = series(a);
        // None or any number, bool included, selects the ys-only form.
        if (b.is_none() || is_number(b)) {
            const double xscale = b.is_none() ? 1.0 : b.cast<double>();
            const double xstart = c.is_none() ? 0.0 : c.cast<double>();
            ImPlot::PlotLine(label.c_str(), s1.ptr, s1.n, xscale, xstart, d, e);
        } else {
            // Here b is the ys series, and a is read as xs.
            Series s2 = series(b);
            const int flags = c.is_none() ? 0 : c.cast<int>();
            ImPlot::PlotLine(label.c_str(), s1.ptr, s2.ptr, std::min(s1.n, s2.n), flags, d);
        }
    }, "label_id"_a, "a"_a, "b"_a = py::none(), "c"_a = py::none(), "d"_a = 0, "e"_a = 0);
    // Arguments are read as in PlotLine: ys with xscale and xstart, or xs and ys with the shorter
    // count.
    p.def("PlotScatter", [](const std::string& label, py::object a, py::object b, py::object c, int d, int e) {
        need_plot();
        Series s1 = series(a);
        if (b.is_none() || is_number(b)) {
            ImPlot::PlotScatter(label.c_str(), s1.ptr, s1.n, b.is_none() ? 1.0 : b.cast<double>(),
                                c.is_none() ? 0.0 : c.cast<double>(), d, e);
        } else {
            Series s2 = series(b);
            ImPlot::PlotScatter(label.c_str(), s1.ptr, s2.ptr, std::min(s1.n, s2.n), c.is_none() ? 0 : c.cast<int>(), d);
        }
    }, "label_id"_a, "a"_a, "b"_a = py::none(), "c"_a = py::none(), "d"_a = 0, "e"_a = 0);
    // Only the single-series form exists here: value i is drawn at x = i + shift, bar_size wide.
    p.def("PlotBars", [](const std::string& label, py::object values, double bar_size, double shift, int flags, int offset) {
        need_plot();
        Series s = series(values);
        ImPlot::PlotBars(label.c_str(), s.ptr, s.n, bar_size, shift, flags, offset);
    }, "label_id"_a, "values"_a, "bar_size"_a = 0.67, "shift"_a = 0.0, "flags"_a = 0, "offset"_a = 0);

    p.def("PushStyleColor", [](int idx, const ImVec4& c) {
        // Style stacks need only a context, not an open plot.
        plot_context();
        // The index is checked before it reaches ImPlot, so a bad index is raised as IndexError.
        if (idx < 0 || idx >= ImPlotCol_COUNT) throw py::index_error("colour index out of range");
        ImPlot::PushStyleColor(idx, c);
    }, "idx"_a, "col"_a);
    p.def("PopStyleColor", [](int n) {
        plot_context();
        // The toolkit check runs before the count check. An over-pop that would also reach the
        // toolkit's pushes is therefore reported as a toolkit end.
        check_plot_pop(n, ImPlot::GetCurrentContext()->ColorModifiers.Size, &ToolkitHold::plot_colors,
                       "ImPlot::PopStyleColor()");
        if (n > ImPlot::GetCurrentContext()->ColorModifiers.Size) no_imgui_user_error("(count <= gp.ColorModifiers.Size)");
        ImPlot::PopStyleColor(n);
    }, "count"_a = 1);
    // Same index rule as PushStyleColor, checked before the value is looked at.
    p.def("PushStyleVar", [](int idx, py::object v) {
        plot_context();
        if (idx < 0 || idx >= ImPlotStyleVar_COUNT) throw py::index_error("style variable index out of range");
        // An ImVec2 takes the vector form. A non-bool int takes the int form, but only for Marker.
        // Everything else goes as float, so (LineWeight, 2) pushes 2.0f and (Marker, True) goes as
        // float. A value that is not a number fails in cast<float>.
        if (py::isinstance<ImVec2>(v)) ImPlot::PushStyleVar(idx, v.cast<ImVec2>());
        else if (py::isinstance<py::int_>(v) && !py::isinstance<py::bool_>(v) && idx == ImPlotStyleVar_Marker)
            ImPlot::PushStyleVar(idx, v.cast<int>());
        else ImPlot::PushStyleVar(idx, v.cast<float>());
    }, "idx"_a, "val"_a);
    p.def("PopStyleVar", [](int n) {
        plot_context();
        // Same hold rule as PopStyleColor, counted against the style stack and plot_styles.
        check_plot_pop(n, ImPlot::GetCurrentContext()->StyleModifiers.Size, &ToolkitHold::plot_styles,
                       "ImPlot::PopStyleVar()");
        if (n > ImPlot::GetCurrentContext()->StyleModifiers.Size) no_imgui_user_error("(count <= gp.StyleModifiers.Size)");
        ImPlot::PopStyleVar(n);
    }, "count"_a = 1);

    // None_ is used because None is a Python keyword and cannot be an attribute name.
    add_int_flag(p, "PlotFlags", {{"None_", ImPlotFlags_None}, {"NoTitle", ImPlotFlags_NoTitle},
                                  {"NoLegend", ImPlotFlags_NoLegend}, {"NoMouseText", ImPlotFlags_NoMouseText},
                                  {"NoInputs", ImPlotFlags_NoInputs}, {"NoMenus", ImPlotFlags_NoMenus},
                                  {"NoBoxSelect", ImPlotFlags_NoBoxSelect}, {"NoFrame", ImPlotFlags_NoFrame},
                                  {"Equal", ImPlotFlags_Equal}, {"Crosshairs", ImPlotFlags_Crosshairs},
                                  {"CanvasOnly", ImPlotFlags_CanvasOnly}});
    add_int_flag(p, "AxisFlags", {{"None_", ImPlotAxisFlags_None}, {"NoLabel", ImPlotAxisFlags_NoLabel},
                                  {"NoGridLines", ImPlotAxisFlags_NoGridLines}, {"NoTickMarks", ImPlotAxisFlags_NoTickMarks},
                                  {"NoTickLabels", ImPlotAxisFlags_NoTickLabels}, {"NoMenus", ImPlotAxisFlags_NoMenus},
                                  {"AutoFit", ImPlotAxisFlags_AutoFit}, {"LockMin", ImPlotAxisFlags_LockMin},
                                  {"LockMax", ImPlotAxisFlags_LockMax}, {"Lock", ImPlotAxisFlags_Lock},
                                  {"NoDecorations", ImPlotAxisFlags_NoDecorations}});
    add_int_flag(p, "LineFlags", {{"None_", ImPlotLineFlags_None}, {"Segments", ImPlotLineFlags_Segments},
                                  {"Loop", ImPlotLineFlags_Loop}, {"SkipNaN", ImPlotLineFlags_SkipNaN},
                                  {"NoClip", ImPlotLineFlags_NoClip}, {"Shaded", ImPlotLineFlags_Shaded}});
    add_int_flag(p, "Cond", {{"None_", ImPlotCond_None}, {"Always", ImPlotCond_Always}, {"Once", ImPlotCond_Once}});
    add_int_table(p, "Axis", {{"X1", ImAxis_X1}, {"X2", ImAxis_X2}, {"X3", ImAxis_X3},
                              {"Y1", ImAxis_Y1}, {"Y2", ImAxis_Y2}, {"Y3", ImAxis_Y3}});
    add_int_table(p, "Col", {{"Line", ImPlotCol_Line}, {"Fill", ImPlotCol_Fill},
                             {"MarkerOutline", ImPlotCol_MarkerOutline}, {"MarkerFill", ImPlotCol_MarkerFill},
                             {"ErrorBar", ImPlotCol_ErrorBar}, {"FrameBg", ImPlotCol_FrameBg},
                             {"PlotBg", ImPlotCol_PlotBg}, {"PlotBorder", ImPlotCol_PlotBorder},
                             {"LegendBg", ImPlotCol_LegendBg}, {"AxisGrid", ImPlotCol_AxisGrid}});
    add_int_table(p, "StyleVar", {{"LineWeight", ImPlotStyleVar_LineWeight}, {"Marker", ImPlotStyleVar_Marker},
                                  {"MarkerSize", ImPlotStyleVar_MarkerSize}, {"FillAlpha", ImPlotStyleVar_FillAlpha},
                                  {"PlotPadding", ImPlotStyleVar_PlotPadding}});
}

void bind_imnodes(py::module_& n) {
    // Mirrors the ImPlot context calls, with imnodes contexts registered under their own kind.
    n.def("CreateContext", []() { need_ui_thread(); return register_context(ContextKind::ImNodes, ImNodes::CreateContext()); });
    n.def("DestroyContext", [](py::object ctx) {
        need_ui_thread();
        // None means the current context. A handle already destroyed gives null and a no-op.
        ImNodesContext* c = ctx.is_none() ? ImNodes::GetCurrentContext()
                                          : live_as<ImNodesContext>(ContextKind::ImNodes, ctx);
        if (!c) return;  // no context, or one already destroyed
        // A context the toolkit is drawing with is refused rather than freed under it.
        if (toolkit_draws_with(c)) refuse_drawn_context("imnodes.DestroyContext()");
        // Dropped from the registry before imnodes frees it, so outstanding handles already read
        // as destroyed.
        forget_context(ContextKind::ImNodes, c);
        context_destroyed(c);
        ImNodes::DestroyContext(c);
    }, "ctx"_a = py::none());
    n.def("GetCurrentContext", []() -> py::object {
        need_ui_thread();
        ImNodesContext* c = ImNodes::GetCurrentContext();
        if (!c) return py::none();
        return py::cast(handle_of(ContextKind::ImNodes, c));
    });
    n.def("SetCurrentContext", [](py::object ctx) {
        need_ui_thread();
        // Passing None clears the current context. A destroyed handle raises ValueError.
        ImNodes::SetCurrentContext(current_or_none<ImNodesContext>(ContextKind::ImNodes, ctx));
    }, "ctx"_a);
    // The editor is registered under its own kind, so EditorContextFree and EditorContextSet can
    // tell a freed one from a live one.
    n.def("EditorContextCreate", []() {
        nodes_context();
        return register_context(ContextKind::NodesEditor, ImNodes::EditorContextCreate());
    });
    n.def("EditorContextFree", [](const ContextHandle& ctx) {
        need_ui_thread();
        ImNodesEditorContext* e = live_as<ImNodesEditorContext>(ContextKind::NodesEditor, ctx);
        if (!e) return;  // already freed
        // Forgotten before anything else, so the handle reads as freed even during the reset loop
        // below.
        forget_context(ContextKind::NodesEditor, e);
        // A context still editing in it goes back to its own editor instead of freed memory.
        for (void* c : live_pointers(ContextKind::ImNodes)) {
            ImNodesContext* nc = static_cast<ImNodesContext*>(c);
            if (nc->EditorCtx == e) nc->EditorCtx = nc->DefaultEditorCtx;
        }
        ImNodes::EditorContextFree(e);
    }, "ctx"_a);
    n.def("EditorContextSet", [](const ContextHandle& ctx) {
        // Needs a current imnodes context because the editor is set on it. A freed handle raises
        // instead of installing freed memory.
        nodes_context();
        ImNodesEditorContext* e = live_as<ImNodesEditorContext>(ContextKind::NodesEditor, ctx);
        if (!e) throw py::value_error("context was destroyed");
        ImNodes::EditorContextSet(e);
    }, "ctx"_a);
    // Panning and moving act on the current editor inside a frame.
    n.def("EditorContextGetPanning", []() { need_nodes(); return ImNodes::EditorContextGetPanning(); });
    n.def("EditorContextResetPanning", [](const ImVec2& p) { need_nodes(); ImNodes::EditorContextResetPanning(p); }, "pos"_a);
    n.def("EditorContextMoveToNode", [](int id) { need_nodes(); ImNodes::EditorContextMoveToNode(id); }, "node_id"_a);

    // Opens the Editor scope that check_nodes_end compares against in EndNodeEditor.
    n.def("BeginNodeEditor", []() { need_nodes(); ImNodes::BeginNodeEditor(); });
    n.def("EndNodeEditor", []() {
        need_nodes();
        check_nodes_end(ImNodesScope_Editor, "ImNodes::EndNodeEditor()");
        ImNodes::EndNodeEditor();
    });
    // The size fraction and corner default to 0.2 of the editor and the top-left corner.
    n.def("MiniMap", [](float f, int loc) { need_nodes(); ImNodes::MiniMap(f, loc); },
          "minimap_size_fraction"_a = 0.2f, "location"_a = int(ImNodesMiniMapLocation_TopLeft));
    // Opens the Node scope that check_nodes_end compares against in EndNode.
    n.def("BeginNode", [](int id) { need_nodes(); ImNodes::BeginNode(id); }, "id"_a);
    n.def("EndNode", []() {
        need_nodes();
        check_nodes_end(ImNodesScope_Node, "ImNodes::EndNode()");
        ImNodes::EndNode();
    });
    n.def("BeginNodeTitleBar", []() { need_nodes(); ImNodes::BeginNodeTitleBar(); });
    n.def("EndNodeTitleBar", []() { need_nodes(); ImNodes::EndNodeTitleBar(); });
    // Opens an Attribute scope; the pin shape defaults to a filled circle.
    n.def("BeginInputAttribute", [](int id, int shape) { need_nodes(); ImNodes::BeginInputAttribute(id, shape); },
          "id"_a, "shape"_a = int(ImNodesPinShape_CircleFilled));
    n.def("EndInputAttribute", []() {
        need_nodes();
        check_nodes_end(ImNodesScope_Attribute, "ImNodes::EndInputAttribute()");
        ImNodes::EndInputAttribute();
    });
    n.def("BeginOutputAttribute", [](int id, int shape) { need_nodes(); ImNodes::BeginOutputAttribute(id, shape); },
          "id"_a, "shape"_a = int(ImNodesPinShape_CircleFilled));
    n.def("EndOutputAttribute", []() {
        need_nodes();
        check_nodes_end(ImNodesScope_Attribute, "ImNodes::EndOutputAttribute()");
        ImNodes::EndOutputAttribute();
    });
    n.def("BeginStaticAttribute", [](int id) { need_nodes(); ImNodes::BeginStaticAttribute(id); }, "id"_a);
    n.def("EndStaticAttribute", []() {
        need_nodes();
        check_nodes_end(ImNodesScope_Attribute, "ImNodes::EndStaticAttribute()");
        ImNodes::EndStaticAttribute();
    });
    n.def("Link", [](int id, int a, int b) { need_nodes(); ImNodes::Link(id, a, b); }, "id"_a, "start_attribute_id"_a,
          "end_attribute_id"_a);
    // Positions can be set with only a context, outside a frame, for example to place nodes before
    // the first editor is drawn.
    n.def("SetNodeGridSpacePos", [](int id, const ImVec2& p) {
        nodes_context();
        ImNodes::SetNodeGridSpacePos(id, p);
    }, "node_id"_a, "grid_pos"_a);
    n.def("SetNodeScreenSpacePos", [](int id, const ImVec2& p) {
        nodes_context();
        ImNodes::SetNodeScreenSpacePos(id, p);
    }, "node_id"_a, "screen_space_pos"_a);
    // Reading positions and dimensions needs a frame, unlike setting them.
    n.def("GetNodeGridSpacePos", [](int id) { need_nodes(); return ImNodes::GetNodeGridSpacePos(id); }, "node_id"_a);
    n.def("GetNodeScreenSpacePos", [](int id) { need_nodes(); return ImNodes::GetNodeScreenSpacePos(id); }, "node_id"_a);
    n.def("GetNodeDimensions", [](int id) { need_nodes(); return ImNodes::GetNodeDimensions(id); }, "node_id"_a);
    n.def("IsEditorHovered", []() { need_nodes(); return ImNodes::IsEditorHovered(); });
    // The IntRef and BoolRef arguments are written in place, so Python sees the attribute ids
    // after a true result. Any created_from_snap other than None must be a BoolRef, or the cast
    // raises.
    n.def("IsLinkCreated", [](IntRef& a, IntRef& b, py::object snap) {
        need_nodes();
        if (snap.is_none()) return ImNodes::IsLinkCreated(&a.val, &b.val);
        return ImNodes::IsLinkCreated(&a.val, &b.val, &snap.cast<BoolRef&>().val);
    }, "started_at_attribute_id"_a, "ended_at_attribute_id"_a, "created_from_snap"_a = py::none());
    // The id of the destroyed link is written into the IntRef in place.
    n.def("IsLinkDestroyed", [](IntRef& id) { need_nodes(); return ImNodes::IsLinkDestroyed(&id.val); }, "link_id"_a);
    n.def("NumSelectedNodes", []() { need_nodes(); return ImNodes::NumSelectedNodes(); });
    n.def("GetSelectedNodes", []() {
        need_nodes();
        // The count is clamped at zero for the vector size. With none selected, GetSelectedNodes
        // is skipped and an empty list is returned; with three selected, a vector of three is
        // filled.
        std::vector<int> ids(static_cast<size_t>(std::max(0, ImNodes::NumSelectedNodes())));
        if (!ids.empty()) ImNodes::GetSelectedNodes(ids.data());
        return ids;
    });
    n.def("ClearNodeSelection", []() { need_nodes(); ImNodes::ClearNodeSelection(); });
    n.def("SelectNode", [](int id) { need_nodes(); ImNodes::SelectNode(id); }, "node_id"_a);
    n.def("IsNodeSelected", [](int id) { need_nodes(); return ImNodes::IsNodeSelected(id); }, "node_id"_a);
    // Same index rule as PushColorStyle's IndexError. color is a packed 32-bit value passed as
    // imnodes takes it.
    n.def("PushColorStyle", [](int item, unsigned color) {
        nodes_context();
        if (item < 0 || item >= ImNodesCol_COUNT) throw py::index_error("colour index out of range");
        ImNodes::PushColorStyle(item, color);
    }, "item"_a, "color"_a);
    n.def("PopColorStyle", []() {
        nodes_context();
        const ToolkitHold* h = toolkit_hold_on_nodes(ImNodes::GetCurrentContext());
        // A stack no larger than the toolkit's count means the top entry is the toolkit's. For
        // example, with nodes_colors = 1, a size of 1 is refused and a size of 2 is allowed. With
        // no hold, an over-pop is left to imnodes.
        if (h && GImNodes->ColorModifierStack.Size <= h->nodes_colors) refuse_toolkit_end("ImNodes::PopColorStyle()");
        ImNodes::PopColorStyle();
    });

    // Built at run time from the name array, pairing each name with its index, unlike the other
    // tables.
    std::vector<std::pair<std::string, long long>> cols;
    // The names must follow ImNodesCol order by hand, since entry i becomes the value i.
    static const char* const names[] = {
        "NodeBackground", "NodeBackgroundHovered", "NodeBackgroundSelected", "NodeOutline", "TitleBar",
        "TitleBarHovered", "TitleBarSelected", "Link", "LinkHovered", "LinkSelected", "Pin", "PinHovered",
        "BoxSelector", "BoxSelectorOutline", "GridBackground", "GridLine", "GridLinePrimary", "MiniMapBackground",
        "MiniMapBackgroundHovered", "MiniMapOutline", "MiniMapOutlineHovered", "MiniMapNodeBackground",
        "MiniMapNodeBackgroundHovered", "MiniMapNodeBackgroundSelected", "MiniMapNodeOutline", "MiniMapLink",
        "MiniMapLinkSelected", "MiniMapCanvas", "MiniMapCanvasOutline"};
    // Catches a count mismatch at compile time; it cannot catch a change of order.
    static_assert(sizeof(names) / sizeof(names[0]) == ImNodesCol_COUNT, "imnodes colour names");
    for (int i = 0; i < ImNodesCol_COUNT; ++i) cols.emplace_back(names[i], i);
    // Exposed as a table of plain ints, like Col and StyleVar in the ImPlot module.
    add_int_table(n, "Col", cols);
    // None_ is used because None is a Python keyword and cannot be an attribute name.
    add_int_flag(n, "StyleFlags", {{"None_", ImNodesStyleFlags_None}, {"NodeOutline", ImNodesStyleFlags_NodeOutline},
                                   {"GridLines", ImNodesStyleFlags_GridLines},
                                   {"GridLinesPrimary", ImNodesStyleFlags_GridLinesPrimary},
                                   {"GridSnapping", ImNodesStyleFlags_GridSnapping}});
    add_int_flag(n, "AttributeFlags", {{"None_", ImNodesAttributeFlags_None},
                                       {"EnableLinkDetachWithDragClick", ImNodesAttributeFlags_EnableLinkDetachWithDragClick},
                                       {"EnableLinkCreationOnSnap", ImNodesAttributeFlags_EnableLinkCreationOnSnap}});
    add_int_table(n, "MiniMapLocation", {{"BottomLeft", ImNodesMiniMapLocation_BottomLeft},
                                         {"BottomRight", ImNodesMiniMapLocation_BottomRight},
                                         {"TopLeft", ImNodesMiniMapLocation_TopLeft},
                                         {"TopRight", ImNodesMiniMapLocation_TopRight}});
    add_int_table(n, "PinShape", {{"Circle", ImNodesPinShape_Circle}, {"CircleFilled", ImNodesPinShape_CircleFilled},
                                  {"Triangle", ImNodesPinShape_Triangle},
                                  {"TriangleFilled", ImNodesPinShape_TriangleFilled}, {"Quad", ImNodesPinShape_Quad},
                                  {"QuadFilled", ImNodesPinShape_QuadFilled}});
}

}  // namespace quiltra::binding
