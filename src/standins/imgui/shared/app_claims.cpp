// Built into the shared Dear ImGui library (cmake/imgui.cmake), not into the binding module.
#include "../app_claims.hpp"

#include "imnodes.h"
#include "imnodes_internal.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace quiltra::binding {
namespace {

// One entry per App: the App, its window and the two contexts it draws with. context_destroyed
// nulls `context` or `plot` but keeps the entry, so the window stays claimed even after its
// contexts are gone.
struct Claim {
    const void* app;
    void* window;
    void* context;
    void* plot;
};

// What each node widget draws in: (state dictionary, key) -> imnodes context.
struct NodesHold {
    const void* state;
    std::string key;
    // Any entry whose `nodes` equals a destroyed context is erased by context_destroyed, not just
    // cleared.
    const void* nodes;
};

// Few node widgets live at once: a short list, read under the GIL on the UI thread.
std::vector<NodesHold>& nodes_holds() {
    static auto* h = new std::vector<NodesHold>();  // outlives the interpreter's teardown
    return *h;
}

// Few Apps live at once (one, as a rule): a short list, read under the GIL on the UI thread.
std::vector<Claim>& claims() {
    static auto* c = new std::vector<Claim>();  // outlives the interpreter's teardown
    return *c;
}

template <class Pred>
bool any_claim(Pred pred) {
    // False on an empty list, so with no App running every query built on this reports no claim.
    return std::any_of(claims().begin(), claims().end(), pred);
}

}  // namespace

void claim_for_app(const void* app, void* window, void* imgui_context, void* plot_context) {
    // Dropping any earlier entry for `app` first keeps at most one entry per App; a second claim
    // replaces the window and contexts rather than adding a second record.
    release_app_claim(app);
    claims().push_back(Claim{app, window, imgui_context, plot_context});
}

void release_app_claim(const void* app) {
    auto& c = claims();
    // Removes every entry of `app`; an App with no entry leaves the list unchanged.
    c.erase(std::remove_if(c.begin(), c.end(), [app](const Claim& k) { return k.app == app; }), c.end());
}

void context_destroyed(const void* context) {
    // A null pointer is ignored, so fields already nulled are never matched and rewritten. One
    // pointer equal to both `context` and `plot` of a claim clears both.
    if (!context) return;
    for (Claim& k : claims()) {
        if (k.context == context) k.context = nullptr;
        if (k.plot == context) k.plot = nullptr;
    }
    auto& h = nodes_holds();
    h.erase(std::remove_if(h.begin(), h.end(), [context](const NodesHold& n) { return n.nodes == context; }), h.end());
}

void hold_nodes_context(const void* state, std::string_view key, const void* nodes) {
    // Upsert keyed on (state, key): a known pair only has its context replaced, so each widget
    // keeps one entry however often it is held.
    for (NodesHold& n : nodes_holds()) {
        if (n.state == state && n.key == key) {
            n.nodes = nodes;
            return;
        }
    }
    nodes_holds().push_back(NodesHold{state, std::string(key), nodes});
}

bool app_owns_window(const void* window) {
    // A null window is never owned, even though claims may store null.
    return window && any_claim([window](const Claim& k) { return k.window == window; });
}

bool app_owns_context(const void* imgui_context) {
    // Only `context` is compared, not `plot`; a null context is never owned.
    return imgui_context && any_claim([imgui_context](const Claim& k) { return k.context == imgui_context; });
}

bool any_app_claim() { return !claims().empty(); }

void* app_context_of_window(const void* window) {
    if (!window) return nullptr;
    // Returns the first matching claim's context, which is null once that context was destroyed,
    // the same answer as for an unclaimed window.
    for (const Claim& k : claims())
        if (k.window == window) return k.context;
    return nullptr;
}

namespace {
// Shared by all threads, unlike the per-thread hold stack below; null until set.
WindowCallbackRunner g_window_callback_runner = nullptr;
}  // namespace

void set_window_callback_runner(WindowCallbackRunner run) { g_window_callback_runner = run; }
WindowCallbackRunner window_callback_runner() { return g_window_callback_runner; }

namespace {
// Top of a per-thread stack linked through `outer`.
thread_local ToolkitHold* g_holds = nullptr;  // the innermost
// Nesting depth of live ToolkitHoldsLifted objects; while it is above zero, toolkit_draws_with
// answers false for every context.
thread_local int g_lifted = 0;
}  // namespace

ToolkitHoldsLifted::ToolkitHoldsLifted() { ++g_lifted; }
ToolkitHoldsLifted::~ToolkitHoldsLifted() { --g_lifted; }

void begin_toolkit_hold(ToolkitHold* hold) {
    // Pushes `hold`; holds must end in reverse order of their begin.
    hold->outer = g_holds;
    g_holds = hold;
}

void end_toolkit_hold(ToolkitHold* hold) {
    // Pops only when `hold` is innermost; ending any other hold leaves the stack as it is.
    if (g_holds == hold) g_holds = hold->outer;
}

const ToolkitHold* toolkit_hold_on_nodes(const void* nodes) {
    // Walks innermost to outermost, so the innermost matching hold wins; a null `nodes` returns
    // null without walking.
    for (const ToolkitHold* h = g_holds; h && nodes; h = h->outer)
        if (h->nodes == nodes) return h;
    return nullptr;
}

const ToolkitHold* toolkit_hold_on_plot(const void* plot) {
    for (const ToolkitHold* h = g_holds; h && plot; h = h->outer)
        if (h->plot == plot) return h;
    return nullptr;
}

bool toolkit_draws_with(const void* context) {
    // Checks run in order: this thread's holds (any of their three contexts), then every App's
    // context or plot, then node widgets' contexts. A null context, or any lifted scope, gives
    // false.
    if (g_lifted || !context) return false;
    for (const ToolkitHold* h = g_holds; h; h = h->outer)
        if (h->imgui == context || h->plot == context || h->nodes == context) return true;
    if (any_claim([context](const Claim& k) { return k.context == context || k.plot == context; })) return true;
    const auto& held = nodes_holds();
    return std::any_of(held.begin(), held.end(), [context](const NodesHold& n) { return n.nodes == context; });
}

const char* nodes_scope_end(const void* nodes, int scope) {
    // Names the End call that closes the open imnodes scope, for messages.
    if (scope == ImNodesScope_Editor) return "ImNodes::EndNodeEditor()";
    if (scope == ImNodesScope_Node) return "ImNodes::EndNode()";
    // A static attribute takes no pin: an attribute whose id is not the current pin's is one.
    const auto* gn = static_cast<const ImNodesContext*>(nodes);
    const ImNodesEditorContext* ed = gn ? gn->EditorCtx : nullptr;
    // The bounds check guards the pool read; a stale index or a pin whose id differs from the
    // current attribute's falls through to the static attribute.
    if (ed && gn->CurrentPinIdx >= 0 && gn->CurrentPinIdx < ed->Pins.Pool.Size &&
        ed->Pins.Pool[gn->CurrentPinIdx].Id == gn->CurrentAttributeId)
        return ed->Pins.Pool[gn->CurrentPinIdx].Type == ImNodesAttributeType_Input ? "ImNodes::EndInputAttribute()"
                                                                                   : "ImNodes::EndOutputAttribute()";
    return "ImNodes::EndStaticAttribute()";
}

void refuse_drawn_context(const char* call) {
    // Throws std::runtime_error with `call` as the message prefix.
    throw std::runtime_error(std::string(call) +
                             " refused: the App or a node editor is drawing with this context (it goes on drawing "
                             "with it once this code returns)");
}

void refuse_toolkit_end(const char* call) {
    throw std::runtime_error(std::string("Calling ") + call + " too many times!");
}

void refuse_app_owned(const char* call, const char* what) {
    // E.g. ("FontAtlas.Clear()", "the font atlas") reads "FontAtlas.Clear() refused: the font
    // atlas belongs to a running App ...".
    throw std::runtime_error(std::string(call) + " refused: " + what +
                             " belongs to a running App (it is released at the App's shutdown)");
}

}  // namespace quiltra::binding
