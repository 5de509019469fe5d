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

namespace quiltra::binding {

// `app` keys the claim (the App object); a second claim by the same App replaces its first.
void claim_for_app(const void* app, void* window, void* imgui_context);
void release_app_claim(const void* app);
// A claimed context destroyed all the same (outside a frame, by a host): its address may be
// taken by a new context, which no App owns.
void forget_app_context(const void* imgui_context);

bool app_owns_window(const void* window);
bool app_owns_context(const void* imgui_context);
bool any_app_claim();
// The Dear ImGui context claimed with `window` (null when no App claimed that window).
void* app_context_of_window(const void* window);

// RuntimeError "<call> refused: <what> belongs to a running App (...)".
[[noreturn]] void refuse_app_owned(const char* call, const char* what);

// Runs a callback the application set on a window an App owns (`callable` with the tuple
// `args`, both PyObject*), as the event poll calls it: the App fences it and reports its
// ordinary errors. Returns -1, with the Python error set, for an error the poll's caller is to
// get (an interrupt or exit request), else 0. Set by the App's module; while none is set the
// binding calls the callback itself.
using WindowCallbackRunner = int (*)(void* callable, void* args);
void set_window_callback_runner(WindowCallbackRunner run);
WindowCallbackRunner window_callback_runner();

}  // namespace quiltra::binding
