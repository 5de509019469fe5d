// While an App is alive, Dear ImGui, ImPlot and imnodes belong to its UI thread: their current
// contexts are process globals that a frame relies on from NewFrame to Render, so a call from
// another thread (a background task, a plain timer) is refused instead of racing the frame.
// The owner lives in the one library that holds Dear ImGui, so the binding and the toolkit see
// the same one; the App sets it.
#pragma once
#include <atomic>
#include <stdexcept>
#include <thread>

namespace quiltra::binding {

// The App's UI thread; a default id (no App alive) lets every thread through.
extern std::atomic<std::thread::id> g_ui_thread;

// What a call from another thread is refused with, by the binding and by the App alike.
extern const char* const kNotOnUiThread;

inline bool on_ui_thread() {
    const std::thread::id owner = g_ui_thread.load(std::memory_order_relaxed);
    return owner == std::thread::id() || owner == std::this_thread::get_id();
}

inline void need_ui_thread() {
    if (!on_ui_thread()) throw std::runtime_error(kNotOnUiThread);
}

}  // namespace quiltra::binding
