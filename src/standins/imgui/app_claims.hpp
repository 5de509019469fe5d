// What a running App owns of what the binding reaches: its GLFW window, its Dear ImGui context
// (with that context's font atlas and font texture), the back ends started on them and, while
// any App holds a window, GLFW itself. Application code the App draws can reach all of these
// through the binding, and ending any of them ends the App's frames for good (nothing can be
// put back once the window, the back ends or the atlas are gone), so the binding refuses such
// calls while the claim is held. The App claims once its window and context are made and lets
// go as its shutdown begins; headless use and a host's own windows and contexts are never
// claimed. The claims live in the one library that holds Dear ImGui, so that the binding and
// the App see the same ones.
#pragma once
#include <string_view>

namespace quiltra::binding {

// `app` keys the claim (the App object); a second claim by the same App replaces its first.
// `plot_context` is the ImPlot context the App made for itself (null: it draws with a host's).
void claim_for_app(const void* app, void* window, void* imgui_context, void* plot_context = nullptr);
void release_app_claim(const void* app);
// A context destroyed (by whoever may): its address may be taken by a new context, which no
// App claims and no widget holds.
void context_destroyed(const void* context);

// A node widget draws in the imnodes context `nodes` from frame to frame, keeping it under
// `key` of the state dictionary `state`: the toolkit holds it until it destroys it itself (the
// widget gone, or the App's shutdown), or until the widget draws under that key in another.
void hold_nodes_context(const void* state, std::string_view key, const void* nodes);

bool app_owns_window(const void* window);
bool app_owns_context(const void* imgui_context);
bool any_app_claim();
// The Dear ImGui context claimed with `window` (null when no App claimed that window).
void* app_context_of_window(const void* window);

// RuntimeError "<call> refused: <what> belongs to a running App (...)".
[[noreturn]] void refuse_app_owned(const char* call, const char* what);

// What the toolkit's own drawing holds around application code it calls: one record per fence
// alive on this thread, innermost first. The contexts current there are the ones the toolkit
// goes on drawing with once the code returns, and the imnodes scope and colour stack depth are
// what it had begun and pushed; so are, in ImPlot, the plot it has begun (null: none), the depths
// of the colour and style stacks and the clip rectangles of the window the plot is drawn in. The
// code may end and pop what it began itself; the binding refuses ending or popping the
// toolkit's, and destroying those contexts. The toolkit's own plots hold theirs too, against
// what they reach of application code unfenced (a label's text, a value's conversion).
struct ToolkitHold {
    const void* imgui = nullptr;
    const void* plot = nullptr;
    const void* nodes = nullptr;
    int nodes_scope = 0;  // an ImNodesScope
    int nodes_colors = 0;
    const void* plot_begun = nullptr;  // an ImPlotPlot
    int plot_colors = 0, plot_styles = 0;
    const void* plot_window = nullptr;  // the ImGuiWindow of `plot_begun`, whose
    int plot_clips = 0;                 // draw list holds this many clip rectangles
    ToolkitHold* outer = nullptr;
};
// Made and ended in nested order (a fence's lifetime).
void begin_toolkit_hold(ToolkitHold* hold);
void end_toolkit_hold(ToolkitHold* hold);
// The innermost hold on the imnodes context `nodes` (null: none).
const ToolkitHold* toolkit_hold_on_nodes(const void* nodes);
// The innermost hold on the ImPlot context `plot` (null: none).
const ToolkitHold* toolkit_hold_on_plot(const void* plot);
// Whether the toolkit draws with `context` (of Dear ImGui, ImPlot or imnodes), now or from
// frame to frame: a hold has it current, a running App claims it, or a node widget holds it.
bool toolkit_draws_with(const void* context);
// While one lives, the toolkit itself ends its contexts (the App's shutdown, asked for by code
// it calls; a node widget's context once the widget is gone): nothing keeps them.
class ToolkitHoldsLifted {
public:
    ToolkitHoldsLifted();
    ~ToolkitHoldsLifted();
    ToolkitHoldsLifted(const ToolkitHoldsLifted&) = delete;
    ToolkitHoldsLifted& operator=(const ToolkitHoldsLifted&) = delete;
};

// The imnodes call that ends the scope `scope` (an ImNodesScope) open in the context `nodes`:
// "ImNodes::EndNode()", or the end of the kind of attribute open there.
const char* nodes_scope_end(const void* nodes, int scope);

// RuntimeError "<call> refused: the App or a node editor is drawing with this context (...)".
[[noreturn]] void refuse_drawn_context(const char* call);
// RuntimeError "Calling <call> too many times!" (an end or pop of what the toolkit began).
[[noreturn]] void refuse_toolkit_end(const char* call);

// Runs a callback the application set on a window an App owns (`callable` with the tuple
// `args`, both PyObject*), as the event poll calls it: the App fences it and reports its
// ordinary errors. Returns -1, with the Python error set, for an error the poll's caller is to
// get (an interrupt or exit request), else 0. Set by the App's module; while none is set the
// binding calls the callback itself.
using WindowCallbackRunner = int (*)(void* callable, void* args);
void set_window_callback_runner(WindowCallbackRunner run);
WindowCallbackRunner window_callback_runner();

}  // namespace quiltra::binding
