// Application code called from inside the toolkit's own drawing (a node's compute in an editor
// run, a node type's hooks, a callback a widget runs at once, a plot's data provider, a scene's
// drawing and events, the error hook): each call stands in a `fence::Fence` of its own, so that
// what it leaves behind is put back before the toolkit's next call, inside whatever scopes the
// toolkit has open around it.
#pragma once
#include <optional>
#include <utility>

#include "imgui_internal.h"
#include "quiltra/fence.hpp"
#include "standins/imgui/ui_thread.hpp"

namespace quiltra::fence {

// A frame that code called here could break: the UI thread's, while it is drawn. On another
// thread (the worker) the state is the UI thread's and is not touched; outside a frame (a
// graph run by a script) there is nothing drawn to keep.
inline bool frame_here() noexcept {
    const ImGuiContext* g = ImGui::GetCurrentContext();
    return g && g->WithinFrameScope && binding::on_ui_thread();
}

// Where the toolkit's next item goes after the code. Code whose part is to draw in place (a
// node's body, an inspector) moves it on as a widget does; any other code (a compute, a hook,
// a callback, a handler) has nothing of its own in the toolkit's layout: whatever it drew, the
// toolkit's rows and columns go on where they were, and are not sized by it.
enum class Layout { Kept, Follows };

namespace detail {

template <class Call>
void fenced(Call&& call, Layout layout) {
    ImGuiContext* g = ImGui::GetCurrentContext();
    ImGuiWindow* window = layout == Layout::Kept && g->WithinFrameScope ? g->CurrentWindow : nullptr;
    WindowLayout kept;
    if (window) kept.store(window->DC);
    std::optional<py::error_already_set> err = Fence().run(std::forward<Call>(call));
    if (window && ImGui::GetCurrentContext() == g && g->CurrentWindow == window) kept.put_back(window->DC);
    if (err) throw std::move(*err);
}

}  // namespace detail

// Runs `call` fenced where there is a frame to keep, else as it is. Its error, or what it left
// behind as a RuntimeError that names it, is thrown after all is put back.
template <class Call>
void call_in_frame(Call&& call, Layout layout = Layout::Kept) {
    if (!frame_here()) {
        call();
        return;
    }
    detail::fenced(std::forward<Call>(call), layout);
}

// The same on the UI thread in or out of a frame (the error hook, the drop handler, a window
// callback run by the event poll): outside a frame the code may still push styles, set io
// fields or begin a frame of its own.
template <class Call>
void call_on_ui_thread(Call&& call, Layout layout = Layout::Kept) {
    if (!binding::on_ui_thread() || !ImGui::GetCurrentContext()) {
        call();
        return;
    }
    detail::fenced(std::forward<Call>(call), layout);
}

// What the toolkit holds of a failure once it has told of it (or folded it into an earlier
// report): the error, whose exception, traceback and the frames they keep are freed here, in a
// fence of their own on the UI thread, in or out of a frame. Whatever freeing them runs (an
// exception's __del__ that pushes, an RAII helper kept by a frame that pops) is put back there
// and not left to whatever the toolkit draws next. `e` is empty afterwards. Returns what had to
// be put back, as the error a fence makes of what code leaves behind, for the caller to tell of
// as the failing code's.
inline std::optional<py::error_already_set> let_go(py::error_already_set& e) {
    auto free = [&] { py::error_already_set gone = std::move(e); };
    if (!binding::on_ui_thread() || !ImGui::GetCurrentContext()) {
        free();
        return std::nullopt;
    }
    try {
        detail::fenced(free, Layout::Kept);
    } catch (py::error_already_set& left) {
        return std::move(left);
    }
    return std::nullopt;
}

// Application code the toolkit runs to tell of a failure: an exception's __str__ or __repr__,
// the traceback formatted from it, sys.unraisablehook, the repr of the culprit. It stands in a
// fence as the failing code did, on the UI thread in or out of a frame; what it leaves behind
// goes back without a word (the failure it tells of is the report). Its own errors pass on.
template <class Call>
void quietly(Call&& call) {
    if (!binding::on_ui_thread() || !ImGui::GetCurrentContext()) {
        call();
        return;
    }
    ImGuiContext* g = ImGui::GetCurrentContext();
    ImGuiWindow* window = g->WithinFrameScope ? g->CurrentWindow : nullptr;
    WindowLayout kept;
    if (window) kept.store(window->DC);
    auto back = [&] {
        if (window && ImGui::GetCurrentContext() == g && g->CurrentWindow == window) kept.put_back(window->DC);
    };
    Fence fence;
    try {
        call();
    } catch (...) {
        fence.failed();
        back();
        throw;
    }
    // A C call's failure may be left set for the caller: kept aside while the fence puts back.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    fence.failed();
    back();
    PyErr_Restore(type, value, tb);
}

}  // namespace quiltra::fence
