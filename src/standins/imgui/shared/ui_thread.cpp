// Built into the shared Dear ImGui library (cmake/imgui.cmake), not into the binding module.
#include "../ui_thread.hpp"

namespace quiltra::binding {

std::atomic<std::thread::id> g_ui_thread{std::thread::id()};

const char* const kNotOnUiThread =
    "called from a thread other than the App's UI thread: while an App runs, Dear ImGui, its tiles and its "
    "calls by tile id belong to the UI thread (hand the work to it with a ui() callback, or with submit_ui "
    "of the App's dispatcher: ctx.dispatcher in a callback, app._dispatcher on a thread of your own)";

}  // namespace quiltra::binding
