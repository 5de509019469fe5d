// Shared declarations of the `imgui` extension module: value boxes and the bind functions of
// each part of the module (one .cpp per part).
#pragma once
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "imgui.h"
#include "standins/imgui/ui_thread.hpp"

struct ImGuiErrorRecoveryState;

namespace quiltra::binding {
namespace py = pybind11;

// By-reference values that widget calls edit in place; the caller reads `val` afterwards.
struct BoolRef { bool val = false; };
struct IntRef { int val = 0; };
struct FloatRef { double val = 0.0; };  // edited through a float, written back only on change

// A text buffer for InputText. `capacity` is in UTF-8 bytes; the buffer always holds at least
// the whole current text, so nothing is cut when the text is longer than the capacity.
struct StrRef {
    std::string text;
    size_t capacity = 256;
};

struct DoubleList { std::vector<double> data; };
struct FloatList { std::vector<float> data; };
struct IntList { std::vector<int> data; };

// Glyph ranges for the font atlas: zero-terminated pairs, owned here.
struct WCharList { std::vector<ImWchar> data; };

// A non-owning handle to a context of Dear ImGui, ImPlot or imnodes. A Dear ImGui context also
// carries the serial it was made with, so that a new context at a freed address is not taken
// for the old one.
struct ContextHandle {
    void* ptr = nullptr;
    unsigned long long serial = 0;
    bool operator==(const ContextHandle& o) const { return ptr == o.ptr && serial == o.serial; }
};

// The kinds of context handed out; each kind has its own table of live contexts.
enum class ContextKind { ImGui, ImPlot, ImNodes, NodesEditor, Count };

// A handle for a context just made, entered in the table of its kind.
ContextHandle register_context(ContextKind kind, void* ptr);
// Takes a context out of the table of its kind (before it is freed).
void forget_context(ContextKind kind, void* ptr);
// True while the context of `h` has been made and not destroyed.
bool is_live(ContextKind kind, const ContextHandle& h);
// The handle of a live context of `kind` at `ptr` (serial 0 when there is none).
ContextHandle handle_of(ContextKind kind, void* ptr);
// The addresses of the live contexts of `kind`.
std::vector<void*> live_pointers(ContextKind kind);

// True while the Dear ImGui context of `h` has been made by CreateContext and not destroyed.
inline bool is_alive(const ContextHandle& h) { return is_live(ContextKind::ImGui, h); }
// The current Dear ImGui context (a null ptr when there is none).
ContextHandle current_context();

// An object that lives inside a Dear ImGui context (IO, style, font atlas, font). It remembers
// that context and refuses use once it is destroyed, instead of reading freed memory.
template <class T>
struct InContext {
    T* ptr = nullptr;
    ContextHandle owner;
    T& get() const {
        need_ui_thread();
        if (!is_alive(owner)) throw std::runtime_error("the Dear ImGui context of this object was destroyed");
        return *ptr;
    }
};

// A draw list of the frame it was taken in. The window, foreground and background lists are
// owned by the context and are reset or freed once the frame ends, so use after that refuses.
struct FrameDrawList {
    ImDrawList* ptr = nullptr;
    ContextHandle owner;
    int frame = 0;
    ImDrawList& get() const;
};
// The draw list `dl` of the current frame of the current context.
FrameDrawList frame_draw_list(ImDrawList* dl);

struct Texture {
    unsigned long long texID = 0;
    int width = 0;
    int height = 0;
};

// An InputText over a StrRef; shared by InputText, InputTextMultiline and InputTextWithHint.
bool input_text(const char* label, const char* hint, StrRef& ref, ImVec2 size, bool multiline, int flags);

void bind_types(py::module_& m);
void bind_enums(py::module_& m);
void bind_core(py::module_& m);
void bind_widgets(py::module_& m);
void bind_backend(py::module_& m, py::module_& glfw);
void bind_glfw(py::module_& glfw);
void bind_implot(py::module_& implot);
void bind_imnodes(py::module_& imnodes);
void bind_inspect(py::module_& inspect);

// Builds an enum.IntFlag named `name` with the given members and sets it on `m`.
void add_int_flag(py::module_& m, const char* name, const std::vector<std::pair<std::string, long long>>& members);
// A class whose members are plain ints (indices that must pass exact-int checks).
void add_int_table(py::module_& m, const char* name, const std::vector<std::pair<std::string, long long>>& members);

// True when the GLFW + OpenGL3 back ends were started by InitContextForGLFW.
bool backend_active();
// Stops the back ends when they run on `ctx` (an ImGui context about to be destroyed).
void release_backend_for(void* ctx);

// The largest clipboard text, in UTF-8 bytes, that the window system takes from GLFW (0 when
// there is no such limit, or GLFW has no display).
size_t max_clipboard_bytes();

// Stack sizes right after the last NewFrame, for RecoverFrame.
ImGuiErrorRecoveryState& frame_start_state();

}  // namespace quiltra::binding
