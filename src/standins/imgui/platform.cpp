// [SECTION] imgui.glfw (windows, hints, events, callbacks, icons), the GLFW + OpenGL3 back
// ends, frame start and render, textures and framebuffer read-back.
//
// Window handles are stable: one Python object per GLFW window, handed out every time that
// window is reported, and marked dead when it is destroyed so that a stale handle raises
// instead of reaching GLFW. Callbacks run Python code during event processing; an exception
// raised there is kept and raised again when PollEvents/WaitEvents* returns.
#include <pybind11/stl.h>

#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <chrono>
#include <thread>
#include <unordered_map>

#include "imgui_impl_glfw.h"
#include "imgui_impl_opengl3.h"
#include "imgui_internal.h"
#include "common/fileio.hpp"
#include "common/gl_state.hpp"
#include "standins/imgui/app_claims.hpp"
#include "standins/imgui/binding.hpp"
#include "standins/imgui/guard.hpp"

#ifndef GL_TEXTURE_SWIZZLE_RGBA
#define GL_TEXTURE_SWIZZLE_RGBA 0x8E46
#endif
#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif
#ifndef GL_READ_FRAMEBUFFER_BINDING
#define GL_READ_FRAMEBUFFER_BINDING 0x8CAA
#endif

namespace quiltra::binding {
using namespace pybind11::literals;

namespace {

// ---- window registry ---------------------------------------------------------------------

enum CallbackKind { CB_DROP, CB_MOUSE_BUTTON, CB_CURSOR_POS, CB_SCROLL, CB_KEY, CB_CHAR, CB_CLOSE, CB_SIZE,
                    CB_FB_SIZE, CB_COUNT };

struct Window {
    GLFWwindow* ptr = nullptr;
    py::object callbacks[CB_COUNT];
    bool chain_backend[CB_COUNT] = {};  // ours replaced the ImGui back end's: call it first
    int max_viewport[2] = {0, 0};       // the driver's largest framebuffer to draw (0: no context)
    bool viewport_known = false;
};

std::unordered_map<GLFWwindow*, py::object>& registry() {
    static auto* r = new std::unordered_map<GLFWwindow*, py::object>();  // outlives interpreter teardown
    return *r;
}

GLFWwindow* live(const Window& w) {
    if (!w.ptr) throw std::runtime_error("the GLFW window has been destroyed");
    return w.ptr;
}

py::object handle_of(GLFWwindow* w) {
    if (!w) return py::none();
    auto it = registry().find(w);
    if (it == registry().end()) return py::none();
    return it->second;
}

Window* window_of(GLFWwindow* w) {
    auto it = registry().find(w);
    if (it == registry().end()) return nullptr;
    return it->second.cast<Window*>();
}

GLFWwindow* g_backend_window = nullptr;
ImGuiContext* g_backend_ctx = nullptr;
bool g_glfw_ready = false;
std::string g_last_error;
py::object* g_pending_error = nullptr;  // first exception raised by a callback during event processing

void keep_error(py::error_already_set& e) {
    if (!g_pending_error) g_pending_error = new py::object(py::reinterpret_borrow<py::object>(e.value()));
}

// Runs the back end's input callback (when ours replaced it) and then the Python callback.
template <class Backend, class... A>
void dispatch_with(GLFWwindow* w, CallbackKind kind, Backend backend, A... args) {
    // The back end chains back into ours when ours was also set before it started: run once.
    static thread_local int depth[CB_COUNT] = {};
    if (depth[kind] > 0) return;
    struct Depth { int& d; Depth(int& x) : d(x) { ++d; } ~Depth() { --d; } } guard(depth[kind]);
    py::gil_scoped_acquire gil;
    Window* win = window_of(w);
    if (!win) return;
    if (backend && win->chain_backend[kind] && w == g_backend_window) {
        try {
            backend(w, args...);
        } catch (const std::exception& e) {
            if (!g_pending_error) g_pending_error = new py::object(py::str(std::string("ImGui input: ") + e.what()));
        }
    }
    if (!win->callbacks[kind] || win->callbacks[kind].is_none()) return;
    py::object cb = win->callbacks[kind];
    // On an App's window the App runs it: its errors are the App's to report, and the loop goes on.
    if (WindowCallbackRunner run = window_callback_runner(); run && app_owns_window(w)) {
        py::tuple call_args = py::make_tuple(handle_of(w), args...);
        if (run(cb.ptr(), call_args.ptr()) < 0) {
            py::error_already_set e;
            keep_error(e);
        }
        return;
    }
    try {
        cb(handle_of(w), args...);
    } catch (py::error_already_set& e) {
        keep_error(e);
    }
}

template <class... A>
void dispatch(GLFWwindow* w, CallbackKind kind, A... args) {
    dispatch_with(w, kind, static_cast<void (*)(GLFWwindow*, A...)>(nullptr), args...);
}

void raise_pending() {
    if (!g_pending_error) return;
    py::object err = *g_pending_error;
    delete g_pending_error;
    g_pending_error = nullptr;
    if (py::isinstance<py::str>(err)) throw std::runtime_error(err.cast<std::string>());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
}

// ---- back ends ---------------------------------------------------------------------------


bool backend_owns(GLFWwindow* w) { return g_backend_window && w == g_backend_window; }

void on_drop(GLFWwindow* w, int n, const char** paths) {
    py::gil_scoped_acquire gil;
    py::list l;
    // File names are bytes: decoded as os.fsdecode does, so os.fsencode gives them back.
    for (int i = 0; i < n; ++i) {
        if (!paths[i]) {
            l.append(py::none());
            continue;
        }
        PyObject* s = PyUnicode_DecodeFSDefault(paths[i]);
        if (!s) {
            py::error_already_set e;
            keep_error(e);
            return;
        }
        l.append(py::reinterpret_steal<py::object>(s));
    }
    dispatch(w, CB_DROP, py::object(l));
}
void on_mouse_button(GLFWwindow* w, int b, int a, int mods) {
    dispatch_with(w, CB_MOUSE_BUTTON, ImGui_ImplGlfw_MouseButtonCallback, b, a, mods);
}
void on_cursor_pos(GLFWwindow* w, double x, double y) {
    dispatch_with(w, CB_CURSOR_POS, ImGui_ImplGlfw_CursorPosCallback, x, y);
}
void on_scroll(GLFWwindow* w, double x, double y) { dispatch_with(w, CB_SCROLL, ImGui_ImplGlfw_ScrollCallback, x, y); }
void on_key(GLFWwindow* w, int k, int sc, int a, int mods) {
    dispatch_with(w, CB_KEY, ImGui_ImplGlfw_KeyCallback, k, sc, a, mods);
}
void on_char(GLFWwindow* w, unsigned c) { dispatch_with(w, CB_CHAR, ImGui_ImplGlfw_CharCallback, c); }
void on_close(GLFWwindow* w) { dispatch(w, CB_CLOSE); }
void on_size(GLFWwindow* w, int a, int b) { dispatch(w, CB_SIZE, a, b); }
void on_fb_size(GLFWwindow* w, int a, int b) { dispatch(w, CB_FB_SIZE, a, b); }

// Input callbacks set while the back end runs replace its own, so ours call it first; set
// before the start, the back end chains to ours instead.
void install(GLFWwindow* w, CallbackKind kind, bool on) {
    Window* win = window_of(w);
    const bool replace = backend_owns(w);
    const bool keep = on || replace;
    if (win && kind >= CB_MOUSE_BUTTON && kind <= CB_CHAR) win->chain_backend[kind] = replace;
    switch (kind) {
        case CB_DROP: glfwSetDropCallback(w, on ? on_drop : nullptr); break;
        case CB_CLOSE: glfwSetWindowCloseCallback(w, on ? on_close : nullptr); break;
        case CB_SIZE: glfwSetWindowSizeCallback(w, on ? on_size : nullptr); break;
        case CB_FB_SIZE: glfwSetFramebufferSizeCallback(w, on ? on_fb_size : nullptr); break;
        case CB_MOUSE_BUTTON: glfwSetMouseButtonCallback(w, keep ? on_mouse_button : nullptr); break;
        case CB_CURSOR_POS: glfwSetCursorPosCallback(w, keep ? on_cursor_pos : nullptr); break;
        case CB_SCROLL: glfwSetScrollCallback(w, keep ? on_scroll : nullptr); break;
        case CB_KEY: glfwSetKeyCallback(w, keep ? on_key : nullptr); break;
        case CB_CHAR: glfwSetCharCallback(w, keep ? on_char : nullptr); break;
        default: break;
    }
}

void set_callback(Window& win, CallbackKind kind, py::object cb) {
    GLFWwindow* w = live(win);
    if (!cb.is_none() && !PyCallable_Check(cb.ptr())) throw py::type_error("callback must be callable or None");
    win.callbacks[kind] = cb.is_none() ? py::object() : cb;
    install(w, kind, !cb.is_none());
}

void shutdown_backends() {
    if (!g_backend_window) return;
    ImGuiContext* prev = ImGui::GetCurrentContext();
    GLFWwindow* prev_gl = glfwGetCurrentContext();
    ImGui::SetCurrentContext(g_backend_ctx);
    glfwMakeContextCurrent(g_backend_window);
    GLFWwindow* w = g_backend_window;
    g_backend_window = nullptr;
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    g_backend_ctx = nullptr;
    if (prev_gl != w) glfwMakeContextCurrent(prev_gl);
    // Our own input callbacks come back for the window's Python callbacks, if it has any.
    if (Window* win = window_of(w))
        for (int k = CB_MOUSE_BUTTON; k <= CB_CHAR; ++k)
            install(w, static_cast<CallbackKind>(k), win->callbacks[k] && !win->callbacks[k].is_none());
    ImGui::SetCurrentContext(prev);
}

void forget_window(GLFWwindow* w) {
    auto it = registry().find(w);
    if (it == registry().end()) return;
    Window* win = it->second.cast<Window*>();
    win->ptr = nullptr;
    for (auto& cb : win->callbacks) cb = py::object();
    registry().erase(it);
}

// ---- window sizes the window system and the driver can take ------------------------------
//
// X11 keeps a window's size in 16 bits (Xlib wraps a larger one, or the X server's error ends
// the process), and the software presenter sends the whole back buffer in one request, which
// xcb cannot carry near 2^32 bytes (it aborts the process). Beyond the driver's largest
// viewport a frame cannot be drawn whole.
constexpr long long kMaxWindowSide = 32767;
constexpr long long kMaxWindowBytes = 1LL << 31;

// OpenGL promises a viewport at least as large as the display: a window that fits a monitor's
// mode needs no question to the driver.
bool fits_a_monitor(long long w, long long h) {
    int n = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&n);
    for (int i = 0; i < n; ++i) {
        const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
        if (mode && w <= mode->width && h <= mode->height) return true;
    }
    return false;
}

// The driver's largest viewport for the window's OpenGL context, asked once with that context
// current for a moment (0 x 0 when the window has no context).
const int* max_viewport(Window& win) {
    if (win.viewport_known) return win.max_viewport;
    win.viewport_known = true;
    if (glfwGetWindowAttrib(win.ptr, GLFW_CLIENT_API) == GLFW_NO_API) return win.max_viewport;
    GLFWwindow* prev = glfwGetCurrentContext();
    glfwMakeContextCurrent(win.ptr);
    GLint dims[2] = {0, 0};
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, dims);
    glfwMakeContextCurrent(prev);
    win.max_viewport[0] = dims[0];
    win.max_viewport[1] = dims[1];
    return win.max_viewport;
}

// Why a window of `w` x `h` (both positive) cannot be had, "" when it can; the driver is asked
// about `win`'s context when one is given.
std::string window_size_problem(long long w, long long h, Window* win) {
    char buf[160];
    if (w > kMaxWindowSide || h > kMaxWindowSide) {
        std::snprintf(buf, sizeof buf, "a window of %lldx%lld is larger than the window system takes (at most %lld a side)",
                      w, h, kMaxWindowSide);
        return buf;
    }
    if (w * h * 4 >= kMaxWindowBytes) {
        std::snprintf(buf, sizeof buf, "a window of %lldx%lld has more pixels than the window system takes (under %lld)", w,
                      h, kMaxWindowBytes / 4);
        return buf;
    }
    if (!win || fits_a_monitor(w, h)) return "";
    const int* most = max_viewport(*win);
    if (most[0] <= 0 || (w <= most[0] && h <= most[1])) return "";
    std::snprintf(buf, sizeof buf, "a window of %lldx%lld is larger than the OpenGL driver draws (at most %dx%d)", w, h,
                  most[0], most[1]);
    return buf;
}

void need_gl() {
    if (!glfwGetCurrentContext()) throw std::runtime_error("no current OpenGL context");
}

void check_gl(const char* what) {
    const GLenum err = glGetError();
    if (err != GL_NO_ERROR) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s failed with OpenGL error 0x%04X", what, err);
        throw std::runtime_error(buf);
    }
}

// ---- PNG decoding for window icons (8-bit, non-interlaced) -------------------------------

struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels;  // RGBA
};

uint32_t be32(const unsigned char* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

constexpr std::size_t kMaxIconFileBytes = std::size_t(16) << 20;
// An icon image is decoded whole; beyond this many pixels a side it is refused before any
// inflating, so a small file cannot claim gigabytes.
constexpr int kMaxIconSide = 4096;
// What GLFW is handed: window managers show icons of at most this size, and a larger image can
// exceed the X server's request limit (the process is ended by Xlib with BadLength).
constexpr int kMaxIconSentSide = 256;

// ValueError "<what>: <path>", the path shown as given (undecodable bytes kept escaped).
[[noreturn]] void png_error(const char* what, py::handle path) {
    py::str msg = py::str("{}: {}").format(what, path);
    PyErr_SetObject(PyExc_ValueError, msg.ptr());
    throw py::error_already_set();
}

Image load_png(py::object path) {
    // Only a regular file of icon size is read (OSError otherwise): a FIFO would block, a
    // device or a sparse giant would be read until memory runs out.
    const std::string bytes = common::read_bytes_bounded(path, kMaxIconFileBytes);
    const auto* d = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    static const unsigned char sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (n < 8 || std::memcmp(d, sig, 8) != 0) png_error("not a PNG file", path);
    size_t pos = 8;
    int w = 0, h = 0, depth = 0, ctype = 0, interlace = 0;
    bool header = false;
    std::string idat;
    std::vector<unsigned char> palette, trns;
    while (pos + 12 <= n) {
        const uint32_t len = be32(d + pos);
        if (size_t(len) > n - pos - 12) png_error("truncated PNG file", path);
        const std::string type(reinterpret_cast<const char*>(d + pos + 4), 4);
        const unsigned char* body = d + pos + 8;
        if (type == "IHDR" && len >= 13) {
            const uint32_t uw = be32(body), uh = be32(body + 4);
            if (uw == 0 || uh == 0) png_error("bad PNG size", path);
            if (uw > uint32_t(kMaxIconSide) || uh > uint32_t(kMaxIconSide)) {
                py::str msg = py::str("PNG image of {}x{} pixels is too large for an icon (at most {} pixels a side): {}")
                                  .format(uw, uh, kMaxIconSide, path);
                PyErr_SetObject(PyExc_ValueError, msg.ptr());
                throw py::error_already_set();
            }
            w = int(uw); h = int(uh); depth = body[8]; ctype = body[9]; interlace = body[12];
            header = true;
        } else if (type == "PLTE") {
            palette.assign(body, body + len);
        } else if (type == "tRNS") {
            trns.assign(body, body + len);
        } else if (type == "IDAT") {
            idat.append(reinterpret_cast<const char*>(body), len);
        } else if (type == "IEND") {
            break;
        }
        pos += 12 + len;
    }
    if (!header) png_error("bad PNG size", path);
    if (depth != 8 || interlace != 0) png_error("only 8-bit non-interlaced PNG files are supported", path);
    int ch;
    switch (ctype) {
        case 0: ch = 1; break;
        case 2: ch = 3; break;
        case 3: ch = 1; break;
        case 4: ch = 2; break;
        case 6: ch = 4; break;
        default: png_error("unsupported PNG colour type", path);
    }
    const size_t stride = size_t(w) * ch;
    // Inflated in bounded steps, never beyond the last row: memory is the file, the image and a
    // step of output, whatever the compressed data would inflate to.
    py::object inflater = py::module_::import("zlib").attr("decompressobj")();
    py::object decompress = inflater.attr("decompress");
    const size_t total = (stride + 1) * size_t(h);
    constexpr size_t kInStep = size_t(64) << 10, kOutStep = size_t(1) << 20;
    size_t fed = 0, produced = 0;
    std::string out;        // inflated bytes not yet used, from `used` on
    size_t used = 0;
    auto next_row = [&]() -> const unsigned char* {
        while (out.size() - used < stride + 1) {
            out.erase(0, used);
            used = 0;
            py::bytes tail = inflater.attr("unconsumed_tail");
            py::bytes input = tail;
            if (PyBytes_GET_SIZE(tail.ptr()) == 0) {
                if (fed >= idat.size()) png_error("truncated PNG image data", path);
                const size_t take = std::min(kInStep, idat.size() - fed);
                input = py::bytes(idat.data() + fed, take);
                fed += take;
            }
            py::bytes part = decompress(input, std::min(kOutStep, total - produced));
            const Py_ssize_t got = PyBytes_GET_SIZE(part.ptr());
            out.append(PyBytes_AS_STRING(part.ptr()), size_t(got));
            produced += size_t(got);
        }
        const auto* r = reinterpret_cast<const unsigned char*>(out.data()) + used;
        used += stride + 1;
        return r;
    };
    Image img{w, h, std::vector<unsigned char>(size_t(w) * h * 4)};
    std::vector<unsigned char> row(stride), prev(stride, 0);
    for (int y = 0; y < h; ++y) {
        const unsigned char* line = next_row();
        const unsigned char filter = line[0];
        const unsigned char* src = line + 1;
        for (size_t i = 0; i < stride; ++i) {
            const int a = i >= size_t(ch) ? row[i - ch] : 0;
            const int b = prev[i];
            const int c = i >= size_t(ch) ? prev[i - ch] : 0;
            int v = src[i];
            switch (filter) {
                case 0: break;
                case 1: v += a; break;
                case 2: v += b; break;
                case 3: v += (a + b) / 2; break;
                case 4: {
                    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    v += (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                    break;
                }
                default: png_error("bad PNG filter", path);
            }
            row[i] = static_cast<unsigned char>(v);
        }
        for (int x = 0; x < w; ++x) {
            unsigned char* o = &img.pixels[(size_t(y) * w + x) * 4];
            const unsigned char* s = &row[size_t(x) * ch];
            switch (ctype) {
                case 0: o[0] = o[1] = o[2] = s[0]; o[3] = 255; break;
                case 2: o[0] = s[0]; o[1] = s[1]; o[2] = s[2]; o[3] = 255; break;
                case 3: {
                    const size_t k = s[0];
                    if (k * 3 + 2 >= palette.size()) png_error("bad PNG palette index", path);
                    o[0] = palette[k * 3]; o[1] = palette[k * 3 + 1]; o[2] = palette[k * 3 + 2];
                    o[3] = k < trns.size() ? trns[k] : 255;
                    break;
                }
                case 4: o[0] = o[1] = o[2] = s[0]; o[3] = s[1]; break;
                default: std::memcpy(o, s, 4); break;
            }
        }
        std::swap(row, prev);
    }
    return img;
}

// `img` as GLFW is given it: unchanged when it is small enough, else averaged down (alpha-
// weighted, so transparent pixels lend no colour) to kMaxIconSentSide on its longer side.
Image icon_for_glfw(const Image& img) {
    const int side = std::max(img.width, img.height);
    if (side <= kMaxIconSentSide) return img;
    const int dw = std::max(1, int((int64_t(img.width) * kMaxIconSentSide + side / 2) / side));
    const int dh = std::max(1, int((int64_t(img.height) * kMaxIconSentSide + side / 2) / side));
    Image out{dw, dh, std::vector<unsigned char>(size_t(dw) * dh * 4)};
    for (int y = 0; y < dh; ++y) {
        const int y0 = int(int64_t(y) * img.height / dh), y1 = std::max(y0 + 1, int(int64_t(y + 1) * img.height / dh));
        for (int x = 0; x < dw; ++x) {
            const int x0 = int(int64_t(x) * img.width / dw), x1 = std::max(x0 + 1, int(int64_t(x + 1) * img.width / dw));
            uint64_t r = 0, g = 0, b = 0, a = 0;
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx) {
                    const unsigned char* p = &img.pixels[(size_t(sy) * img.width + sx) * 4];
                    r += uint64_t(p[0]) * p[3]; g += uint64_t(p[1]) * p[3]; b += uint64_t(p[2]) * p[3]; a += p[3];
                }
            const uint64_t count = uint64_t(y1 - y0) * (x1 - x0);
            unsigned char* o = &out.pixels[(size_t(y) * dw + x) * 4];
            o[0] = a ? (unsigned char)((r + a / 2) / a) : 0;
            o[1] = a ? (unsigned char)((g + a / 2) / a) : 0;
            o[2] = a ? (unsigned char)((b + a / 2) / a) : 0;
            o[3] = (unsigned char)((a + count / 2) / count);
        }
    }
    return out;
}

// Why the current OpenGL context's driver refuses `line` as the GLSL version line of the
// renderer's shaders ("" when it takes it). The renderer finds out only at its first frame,
// says so on stderr and then draws nothing for good: two small shaders under that line are
// compiled here first.
std::string glsl_refusal(const std::string& line) {
    constexpr size_t kMaxLine = 29;  // what the renderer keeps of it, with a newline and the NUL
    if (line.size() > kMaxLine) return "longer than " + std::to_string(kMaxLine) + " characters";
    if (line.find('\0') != std::string::npos) return "it holds a NUL character";
    using CreateShader = GLuint(GLAPIENTRY*)(GLenum);
    using ShaderSource = void(GLAPIENTRY*)(GLuint, GLsizei, const char* const*, const GLint*);
    using CompileShader = void(GLAPIENTRY*)(GLuint);
    using GetShaderiv = void(GLAPIENTRY*)(GLuint, GLenum, GLint*);
    using GetShaderInfoLog = void(GLAPIENTRY*)(GLuint, GLsizei, GLsizei*, char*);
    using DeleteShader = void(GLAPIENTRY*)(GLuint);
    auto create = reinterpret_cast<CreateShader>(glfwGetProcAddress("glCreateShader"));
    auto source = reinterpret_cast<ShaderSource>(glfwGetProcAddress("glShaderSource"));
    auto compile = reinterpret_cast<CompileShader>(glfwGetProcAddress("glCompileShader"));
    auto param = reinterpret_cast<GetShaderiv>(glfwGetProcAddress("glGetShaderiv"));
    auto info = reinterpret_cast<GetShaderInfoLog>(glfwGetProcAddress("glGetShaderInfoLog"));
    auto remove = reinterpret_cast<DeleteShader>(glfwGetProcAddress("glDeleteShader"));
    if (!create || !source || !compile || !param || !info || !remove) return "the OpenGL context has no shaders";
    constexpr GLenum kVertex = 0x8B31, kFragment = 0x8B30, kCompileStatus = 0x8B81;
    const std::string head = line + "\n";
    const struct { GLenum kind; const char* body; } probes[] = {
        {kVertex, "void main() { gl_Position = vec4(0.0); }\n"},
        {kFragment, "void main() {}\n"},
    };
    for (const auto& probe : probes) {
        const GLuint shader = create(probe.kind);
        if (!shader) return "the OpenGL context made no shader";
        const char* parts[2] = {head.c_str(), probe.body};
        source(shader, 2, parts, nullptr);
        compile(shader);
        GLint ok = 0;
        param(shader, kCompileStatus, &ok);
        char log[512] = {};
        if (!ok) info(shader, GLsizei(sizeof log), nullptr, log);
        remove(shader);
        if (!ok) {
            std::string why(log);
            why = why.substr(0, why.find('\n'));
            return why.empty() ? std::string("the shader compiler gave no reason") : why;
        }
    }
    return "";
}

// The font texture of the App whose window's OpenGL context is current (texture names are
// per context: the same number in a host's own context is another texture).
bool is_app_font_texture(unsigned long long id) {
    void* ctx = app_context_of_window(glfwGetCurrentContext());
    if (!ctx || !is_alive(handle_of(ContextKind::ImGui, ctx))) return false;
    return static_cast<ImGuiContext*>(ctx)->IO.Fonts->TexID == static_cast<ImTextureID>(id);
}

// ---- fast key chords ------------------------------------------------------------------------
//
// Dear ImGui trickles its input queue: a frame stops at a second change of one key, so a key
// that goes down and up between two frames is still seen pressed. It does not stop at a modifier
// that changes after a key went down: a chord typed fast (Ctrl down, K down, Ctrl up, K up, as
// keyboard macros, remote desktops and xdotool send it) would reach one frame as K pressed with
// Ctrl already up, and no Ctrl+K shortcut would see it. Such a modifier change, and everything
// queued after it, waits for the next frame, in order.

bool is_modifier(ImGuiKey k) {
    return k == ImGuiMod_Ctrl || k == ImGuiMod_Shift || k == ImGuiMod_Alt || k == ImGuiMod_Super || ImGui::IsLRModKey(k);
}

// Where this frame's share of the queue ends: at the first modifier event after a key press.
int chord_end(const ImVector<ImGuiInputEvent>& q) {
    bool pressed = false;
    for (int i = 0; i < q.Size; ++i) {
        if (q[i].Type != ImGuiInputEventType_Key) continue;
        const bool mod = is_modifier(q[i].Key.Key);
        if (mod && pressed) return i;
        if (!mod && q[i].Key.Down) pressed = true;
    }
    return q.Size;
}

// Holds the events after this frame's share out of the queue while NewFrame reads it, and puts
// them back behind what it left.
class ChordFrame {
public:
    explicit ChordFrame(ImGuiContext& g) : queue_(g.InputEventsQueue) {
        if (!g.IO.ConfigInputTrickleEventQueue) return;
        const int end = chord_end(queue_);
        if (end == queue_.Size) return;
        held_.reserve(queue_.Size - end);
        for (int i = end; i < queue_.Size; ++i) held_.push_back(queue_[i]);
        queue_.resize(end);
    }
    ~ChordFrame() {
        for (const ImGuiInputEvent& e : held_) queue_.push_back(e);
    }
    ChordFrame(const ChordFrame&) = delete;
    ChordFrame& operator=(const ChordFrame&) = delete;

private:
    ImVector<ImGuiInputEvent>& queue_;
    ImVector<ImGuiInputEvent> held_;
};

// ---- clipboard through GLFW --------------------------------------------------------------

// Dear ImGui's clipboard setter while the GLFW back end runs: every copy goes through it (the
// binding's SetClipboardText, Ctrl+C or Ctrl+X in a text field). A text the window system
// cannot hand over is refused with ValueError, raised where the copy was asked for (a cut
// then leaves its text in place), instead of the X server's error ending the process later,
// when another program reads the clipboard.
void set_clipboard_through_glfw(ImGuiContext*, const char* text) {
    const size_t bytes = std::strlen(text);
    const size_t most = max_clipboard_bytes();
    if (most && bytes > most)
        throw py::value_error("clipboard text of " + std::to_string(bytes) +
                              " bytes is larger than the window system takes (at most " + std::to_string(most) +
                              " bytes)");
    glfwSetClipboardString(nullptr, text);
}

}  // namespace

bool backend_active() { return g_backend_window != nullptr; }

void release_backend_for(void* ctx) {
    if (g_backend_ctx && ctx == g_backend_ctx) shutdown_backends();
}

void bind_backend(py::module_& m, py::module_& glfw) {
    m.def("InitContextForGLFW", [](Window& win, const std::string& glsl) {
        need_context();
        GLFWwindow* w = live(win);
        if (g_backend_window) throw std::runtime_error("the GLFW/OpenGL3 back ends are already started");
        need_gl();
        const std::string why = glsl_refusal(glsl);
        if (!why.empty())
            throw std::runtime_error("ImGui OpenGL3 back end failed to start: the GLSL version line '" + glsl +
                                     "' is refused (" + why + ")");
        if (!ImGui_ImplGlfw_InitForOpenGL(w, true)) throw std::runtime_error("ImGui GLFW back end failed to start");
        if (!ImGui_ImplOpenGL3_Init(glsl.c_str())) {
            ImGui_ImplGlfw_Shutdown();
            throw std::runtime_error("ImGui OpenGL3 back end failed to start");
        }
        ImGui::GetPlatformIO().Platform_SetClipboardTextFn = set_clipboard_through_glfw;
        g_backend_window = w;
        g_backend_ctx = ImGui::GetCurrentContext();
        // Python callbacks set before the start keep running: the back end chains to them.
    }, "window"_a, "glsl_version"_a);
    // Safe without a start and when called twice.
    m.def("Shutdown", []() {
        need_ui_thread();
        if (g_backend_window && (app_owns_window(g_backend_window) || app_owns_context(g_backend_ctx)))
            refuse_app_owned("imgui.Shutdown()", "the Dear ImGui back end");
        shutdown_backends();
    });

    m.def("NewFrame", []() {
        need_context();
        if (g_backend_window && ImGui::GetCurrentContext() == g_backend_ctx) {
            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplGlfw_NewFrame();
        } else {
            // Headless: the atlas is built here, and DisplaySize is what the caller set.
            ImGuiIO& io = ImGui::GetIO();
            if (!io.Fonts->IsBuilt()) {
                unsigned char* px = nullptr;
                int w = 0, h = 0;
                io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
            }
        }
        {
            ChordFrame chords(*ImGui::GetCurrentContext());
            ImGui::NewFrame();
        }
        ImGui::ErrorRecoveryStoreState(&frame_start_state());
    });
    m.def("Render", [](py::object window, py::object clear) {
        need_context();
        ImGui::Render();
        if (window.is_none()) return;
        GLFWwindow* w = live(window.cast<Window&>());
        int fw = 0, fh = 0;
        glfwGetFramebufferSize(w, &fw, &fh);
        glViewport(0, 0, fw, fh);
        if (!clear.is_none()) {
            const ImVec4 c = clear.cast<ImVec4>();
            glClearColor(c.x * c.w, c.y * c.w, c.z * c.w, c.w);
            glClear(GL_COLOR_BUFFER_BIT);
        }
        if (g_backend_window && ImGui::GetCurrentContext() == g_backend_ctx)
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    }, "window"_a = py::none(), "clear_color"_a = py::none());

    m.def("LoadTexture", [](py::buffer data, int width, int height, int channels) {
        need_gl();
        if (width <= 0 || height <= 0) throw py::value_error("texture size must be positive");
        if (channels != 1 && channels != 3 && channels != 4) throw py::value_error("channels must be 1, 3 or 4");
        py::buffer_info info = data.request();
        if (info.itemsize != 1) throw py::value_error("texture data must be 8-bit samples");
        bool contiguous = true;
        py::ssize_t expect = info.itemsize;
        for (py::ssize_t i = info.ndim - 1; i >= 0; --i) {
            if (info.strides[i] != expect) contiguous = false;
            expect *= info.shape[i];
        }
        if (!contiguous) throw py::value_error("texture data must be C-contiguous");
        const size_t need = size_t(width) * height * channels;
        if (size_t(info.size) < need) throw py::value_error("texture data is shorter than width*height*channels");
        GLint prev = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &prev);
        GLuint id = 0;
        glGenTextures(1, &id);
        glBindTexture(GL_TEXTURE_2D, id);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        const GLenum fmt = channels == 1 ? GL_RED : channels == 3 ? GL_RGB : GL_RGBA;
        {
            const ::common::gl::PixelStoreScope rows(::common::gl::PixelStoreScope::kUnpacking, 1);
            glTexImage2D(GL_TEXTURE_2D, 0, GLint(fmt), width, height, 0, fmt, GL_UNSIGNED_BYTE, info.ptr);
        }
        if (channels == 1) {
            const GLint sw[4] = {GL_RED, GL_RED, GL_RED, GL_ONE};
            glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, sw);
        }
        glBindTexture(GL_TEXTURE_2D, GLuint(prev));
        const GLenum err = glGetError();
        if (err != GL_NO_ERROR) {
            glDeleteTextures(1, &id);
            char buf[80];
            std::snprintf(buf, sizeof buf, "texture upload failed with OpenGL error 0x%04X", err);
            throw std::runtime_error(buf);
        }
        return Texture{id, width, height};
    }, "data"_a, "width"_a, "height"_a, "channels"_a = 4);
    m.def("UnloadTexture", [](Texture& t) {
        if (t.texID == 0) return;
        need_gl();
        if (is_app_font_texture(t.texID)) refuse_app_owned("imgui.UnloadTexture()", "the font texture");
        const GLuint id = GLuint(t.texID);
        glDeleteTextures(1, &id);
        t.texID = 0;
    }, "texture"_a);

    // Read-back of the current framebuffer (the back buffer before SwapBuffers): RGBA bytes,
    // bottom row first, as OpenGL stores them; pixels outside the framebuffer read as zeros.
    // Read from the window itself, the rectangle is cut to the size the window system gives it
    // now: resized since the last drawing (inside a frame, say), the driver still clips to the
    // old size and reads past its new buffer.
    glfw.def("ReadPixels", [](int x, int y, int w, int h) {
        need_gl();
        if (w <= 0 || h <= 0 || x < 0 || y < 0) throw py::value_error("bad read-back rectangle");
        std::string out(size_t(w) * h * 4, '\0');
        int rw = w, rh = h;
        GLint fbo = 0;
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &fbo);
        if (fbo == 0) {
            int fw = 0, fh = 0;
            glfwGetFramebufferSize(glfwGetCurrentContext(), &fw, &fh);
            rw = std::min(w, fw - x);
            rh = std::min(h, fh - y);
            if (rw <= 0 || rh <= 0) return py::bytes(out);
        }
        while (glGetError() != GL_NO_ERROR) {}
        {
            // a cut rectangle keeps the caller's rows
            const ::common::gl::PixelStoreScope rows(::common::gl::PixelStoreScope::kPacking, 1, w);
            glReadPixels(x, y, rw, rh, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        }
        check_gl("glReadPixels");
        return py::bytes(out);
    }, "x"_a, "y"_a, "width"_a, "height"_a);
}

void bind_glfw(py::module_& g) {
    py::class_<Window, std::shared_ptr<Window>>(g, "Window")
        .def("__bool__", [](const Window& w) { return w.ptr != nullptr; })
        .def("__repr__", [](const Window& w) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "<glfw.Window %p>", static_cast<void*>(w.ptr));
            return std::string(buf);
        });
    py::class_<Image>(g, "Image")
        .def(py::init([](py::object path) { return load_png(path); }), "path"_a)
        .def(py::init([](int w, int h, py::bytes px) {
                 std::string s = px;
                 if (w <= 0 || h <= 0 || s.size() != size_t(w) * h * 4)
                     throw py::value_error("Image pixels must be width*height*4 RGBA bytes");
                 return Image{w, h, std::vector<unsigned char>(s.begin(), s.end())};
             }),
             "width"_a, "height"_a, "pixels"_a)
        .def_readonly("width", &Image::width)
        .def_readonly("height", &Image::height)
        .def_property_readonly("pixels", [](const Image& i) {
            return py::bytes(reinterpret_cast<const char*>(i.pixels.data()), i.pixels.size());
        });
    g.attr("ListWrapperStr") = py::module_::import("builtins").attr("list");

    glfwSetErrorCallback([](int, const char* desc) { g_last_error = desc ? desc : ""; });

    g.def("Init", []() {
        // A busy X server now and then drops a new connection during its handshake; a few
        // short retries make that transient refusal invisible.
        for (int attempt = 0; attempt < 20; ++attempt) {
            g_glfw_ready = glfwInit() == GLFW_TRUE;
            if (g_glfw_ready) break;
            py::gil_scoped_release nogil;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return g_glfw_ready;
    });
    g.def("Terminate", []() {
        if (any_app_claim()) refuse_app_owned("glfw.Terminate()", "GLFW");
        shutdown_backends();
        while (!registry().empty()) forget_window(registry().begin()->first);
        if (g_glfw_ready) glfwTerminate();
        g_glfw_ready = false;
    });
    g.def("GetLastError", []() { return g_last_error; });
    g.def("WindowHint", [](int hint, py::object value) { glfwWindowHint(hint, py::int_(value).cast<int>()); },
          "hint"_a, "value"_a);
    g.def("DefaultWindowHints", []() { glfwDefaultWindowHints(); });
    g.def("CreateWindow", [](int width, int height, const std::string& title, py::object, py::object share) -> py::object {
        if (!g_glfw_ready) throw std::runtime_error("GLFW is not initialised: call Init() first");
        if (width <= 0 || height <= 0) throw py::value_error("window size must be positive");
        GLFWwindow* sh = share.is_none() ? nullptr : live(share.cast<Window&>());
        // A size the window system cannot take fails as a refused creation does (None, with
        // the reason for GetLastError), instead of ending the process.
        std::string why = window_size_problem(width, height, nullptr);
        if (!why.empty()) {
            g_last_error = why;
            return py::none();
        }
        GLFWwindow* w = glfwCreateWindow(width, height, title.c_str(), nullptr, sh);
        if (!w) return py::none();
        auto win = std::make_shared<Window>();
        win->ptr = w;
        int fw = 0, fh = 0;
        glfwGetFramebufferSize(w, &fw, &fh);
        why = window_size_problem(fw, fh, win.get());
        if (!why.empty()) {
            glfwDestroyWindow(w);
            g_last_error = why;
            return py::none();
        }
        py::object h = py::cast(win);
        registry()[w] = h;
        return h;
    }, "width"_a, "height"_a, "title"_a, "monitor"_a = py::none(), "share"_a = py::none());
    g.def("DestroyWindow", [](Window& win) {
        if (!win.ptr) return;
        GLFWwindow* w = win.ptr;
        if (app_owns_window(w)) refuse_app_owned("glfw.DestroyWindow()", "this window");
        if (w == g_backend_window) shutdown_backends();
        forget_window(w);
        glfwDestroyWindow(w);
    }, "window"_a);
    g.def("MakeContextCurrent", [](py::object win) {
        glfwMakeContextCurrent(win.is_none() ? nullptr : live(win.cast<Window&>()));
    }, "window"_a);
    g.def("GetCurrentContext", []() { return handle_of(glfwGetCurrentContext()); });
    g.def("SwapInterval", [](int i) { need_gl(); glfwSwapInterval(i); }, "interval"_a);
    g.def("SwapBuffers", [](Window& w) {
        GLFWwindow* p = live(w);
        py::gil_scoped_release nogil;
        glfwSwapBuffers(p);
    }, "window"_a);
    g.def("PollEvents", []() {
        if (!g_glfw_ready) return;
        {
            py::gil_scoped_release nogil;
            glfwPollEvents();
        }
        raise_pending();
    });
    g.def("WaitEvents", []() {
        if (!g_glfw_ready) return;
        {
            py::gil_scoped_release nogil;
            glfwWaitEvents();
        }
        raise_pending();
    });
    g.def("WaitEventsTimeout", [](double t) {
        if (!g_glfw_ready) return;
        if (!(t >= 0.0)) throw py::value_error("timeout must be a non-negative number");
        {
            py::gil_scoped_release nogil;
            glfwWaitEventsTimeout(t);
        }
        raise_pending();
    }, "timeout"_a);
    g.def("PostEmptyEvent", []() { if (g_glfw_ready) glfwPostEmptyEvent(); });
    g.def("WindowShouldClose", [](Window& w) { return glfwWindowShouldClose(live(w)) == GLFW_TRUE; }, "window"_a);
    g.def("SetWindowShouldClose", [](Window& w, bool v) { glfwSetWindowShouldClose(live(w), v); }, "window"_a, "value"_a);
    g.def("GetWindowPos", [](Window& w) { int x = 0, y = 0; glfwGetWindowPos(live(w), &x, &y); return py::make_tuple(x, y); },
          "window"_a);
    g.def("SetWindowPos", [](Window& w, int x, int y) { glfwSetWindowPos(live(w), x, y); }, "window"_a, "x"_a, "y"_a);
    g.def("GetWindowSize", [](Window& w) { int x = 0, y = 0; glfwGetWindowSize(live(w), &x, &y); return py::make_tuple(x, y); },
          "window"_a);
    g.def("SetWindowSize", [](Window& w, int x, int y) {
        GLFWwindow* p = live(w);  // before the driver is asked about the window's context
        if (x <= 0 || y <= 0) throw py::value_error("window size must be positive");
        const std::string why = window_size_problem(x, y, &w);
        if (!why.empty()) throw py::value_error(why);
        glfwSetWindowSize(p, x, y);
    }, "window"_a, "width"_a, "height"_a);
    // Monitors: handles are compared against GLFW's current list, so one that was unplugged
    // is refused rather than dereferenced.
    g.def("GetMonitors", []() {
        py::list out;
        if (!g_glfw_ready) return out;
        int n = 0;
        GLFWmonitor** ms = glfwGetMonitors(&n);
        for (int i = 0; i < n; ++i) out.append(py::capsule(ms[i], "GLFWmonitor"));
        return out;
    });
    g.def("GetPrimaryMonitor", []() -> py::object {
        GLFWmonitor* m = g_glfw_ready ? glfwGetPrimaryMonitor() : nullptr;
        if (!m) return py::none();
        return py::capsule(m, "GLFWmonitor");
    });
    g.def("GetMonitorWorkarea", [](py::capsule monitor) {
        GLFWmonitor* m = monitor.get_pointer<GLFWmonitor>();
        int n = 0;
        GLFWmonitor** ms = g_glfw_ready ? glfwGetMonitors(&n) : nullptr;
        if (!ms || std::find(ms, ms + n, m) == ms + n) throw std::runtime_error("the monitor is no longer connected");
        int x = 0, y = 0, w = 0, h = 0;
        glfwGetMonitorWorkarea(m, &x, &y, &w, &h);
        return py::make_tuple(x, y, w, h);
    }, "monitor"_a);
    g.def("GetFramebufferSize", [](Window& w) {
        int x = 0, y = 0; glfwGetFramebufferSize(live(w), &x, &y); return py::make_tuple(x, y);
    }, "window"_a);
    g.def("SetWindowTitle", [](Window& w, const std::string& t) { glfwSetWindowTitle(live(w), t.c_str()); }, "window"_a, "title"_a);
    g.def("ShowWindow", [](Window& w) { glfwShowWindow(live(w)); }, "window"_a);
    g.def("HideWindow", [](Window& w) { glfwHideWindow(live(w)); }, "window"_a);
    g.def("GetWindowAttrib", [](Window& w, int a) { return glfwGetWindowAttrib(live(w), a); }, "window"_a, "attrib"_a);
    g.def("SetWindowIcon", [](Window& w, py::object images) {
        GLFWwindow* p = live(w);
        std::vector<Image*> imgs;
        if (!images.is_none())
            for (py::handle h : images) {
                // (A cast to a pointer would let None through as a null image.)
                if (!py::isinstance<Image>(h))
                    throw py::type_error(std::string("SetWindowIcon() takes glfw.Image items, not ") + Py_TYPE(h.ptr())->tp_name);
                imgs.push_back(&h.cast<Image&>());
            }
        std::vector<Image> sent;
        sent.reserve(imgs.size());
        for (Image* i : imgs) sent.push_back(icon_for_glfw(*i));
        std::vector<GLFWimage> gi;
        for (Image& i : sent) gi.push_back(GLFWimage{i.width, i.height, i.pixels.data()});
        glfwSetWindowIcon(p, int(gi.size()), gi.empty() ? nullptr : gi.data());
    }, "window"_a, "images"_a);
    g.def("GetTime", []() { return glfwGetTime(); });
    g.def("SetTime", [](double t) { glfwSetTime(t); }, "time"_a);
    g.def("GetCursorPos", [](Window& w) {
        double x = 0, y = 0; glfwGetCursorPos(live(w), &x, &y); return py::make_tuple(x, y);
    }, "window"_a);
    g.def("GetMouseButton", [](Window& w, int b) { return glfwGetMouseButton(live(w), b); }, "window"_a, "button"_a);
    g.def("GetKey", [](Window& w, int k) { return glfwGetKey(live(w), k); }, "window"_a, "key"_a);

    // Tests: delivers a drop of raw file names through the same entry GLFW calls (Xvfb has no
    // drag source), then raises what the callback raised, as event processing does.
    g.def("_DeliverDrop", [](Window& w, const std::vector<py::bytes>& names) {
        std::vector<std::string> keep;
        for (const py::bytes& b : names) keep.push_back(std::string(b));
        std::vector<const char*> ptrs;
        for (const std::string& k : keep) ptrs.push_back(k.c_str());
        on_drop(live(w), int(ptrs.size()), ptrs.data());
        raise_pending();
    }, "window"_a, "names"_a);

#define QUILTRA_CB(name, kind) \
    g.def(name, [](Window& w, py::object cb) { set_callback(w, kind, cb); }, "window"_a, "callback"_a);
    QUILTRA_CB("SetDropCallback", CB_DROP)
    QUILTRA_CB("SetMouseButtonCallback", CB_MOUSE_BUTTON)
    QUILTRA_CB("SetCursorPosCallback", CB_CURSOR_POS)
    QUILTRA_CB("SetScrollCallback", CB_SCROLL)
    QUILTRA_CB("SetKeyCallback", CB_KEY)
    QUILTRA_CB("SetCharCallback", CB_CHAR)
    QUILTRA_CB("SetWindowCloseCallback", CB_CLOSE)
    QUILTRA_CB("SetWindowSizeCallback", CB_SIZE)
    QUILTRA_CB("SetFramebufferSizeCallback", CB_FB_SIZE)
#undef QUILTRA_CB

#define QUILTRA_C(n) g.attr(#n) = py::int_(GLFW_##n);
    QUILTRA_C(TRUE) QUILTRA_C(FALSE) QUILTRA_C(DONT_CARE)
    QUILTRA_C(RELEASE) QUILTRA_C(PRESS) QUILTRA_C(REPEAT)
    QUILTRA_C(MOUSE_BUTTON_LEFT) QUILTRA_C(MOUSE_BUTTON_RIGHT) QUILTRA_C(MOUSE_BUTTON_MIDDLE)
    QUILTRA_C(MOUSE_BUTTON_4) QUILTRA_C(MOUSE_BUTTON_5)
    QUILTRA_C(MOD_SHIFT) QUILTRA_C(MOD_CONTROL) QUILTRA_C(MOD_ALT) QUILTRA_C(MOD_SUPER)
    QUILTRA_C(CONTEXT_VERSION_MAJOR) QUILTRA_C(CONTEXT_VERSION_MINOR) QUILTRA_C(OPENGL_PROFILE)
    QUILTRA_C(OPENGL_CORE_PROFILE) QUILTRA_C(OPENGL_COMPAT_PROFILE) QUILTRA_C(OPENGL_ANY_PROFILE)
    QUILTRA_C(OPENGL_FORWARD_COMPAT) QUILTRA_C(VISIBLE) QUILTRA_C(RESIZABLE) QUILTRA_C(FOCUSED)
    QUILTRA_C(DECORATED) QUILTRA_C(FLOATING) QUILTRA_C(MAXIMIZED) QUILTRA_C(ICONIFIED) QUILTRA_C(SAMPLES) QUILTRA_C(DOUBLEBUFFER)
    QUILTRA_C(SCALE_TO_MONITOR)
    QUILTRA_C(KEY_SPACE) QUILTRA_C(KEY_ESCAPE) QUILTRA_C(KEY_ENTER) QUILTRA_C(KEY_TAB) QUILTRA_C(KEY_BACKSPACE)
    QUILTRA_C(KEY_DELETE) QUILTRA_C(KEY_RIGHT) QUILTRA_C(KEY_LEFT) QUILTRA_C(KEY_DOWN) QUILTRA_C(KEY_UP)
    QUILTRA_C(KEY_PAGE_UP) QUILTRA_C(KEY_PAGE_DOWN) QUILTRA_C(KEY_HOME) QUILTRA_C(KEY_END)
    QUILTRA_C(KEY_LEFT_SHIFT) QUILTRA_C(KEY_LEFT_CONTROL) QUILTRA_C(KEY_LEFT_ALT) QUILTRA_C(KEY_LEFT_SUPER)
    QUILTRA_C(KEY_RIGHT_SHIFT) QUILTRA_C(KEY_RIGHT_CONTROL) QUILTRA_C(KEY_RIGHT_ALT) QUILTRA_C(KEY_RIGHT_SUPER)
#undef QUILTRA_C
    for (char c = 'A'; c <= 'Z'; ++c) g.attr((std::string("KEY_") + c).c_str()) = py::int_(GLFW_KEY_A + (c - 'A'));
    for (char c = '0'; c <= '9'; ++c) g.attr((std::string("KEY_") + c).c_str()) = py::int_(GLFW_KEY_0 + (c - '0'));
    for (int i = 1; i <= 12; ++i) g.attr(("KEY_F" + std::to_string(i)).c_str()) = py::int_(GLFW_KEY_F1 + i - 1);
}

}  // namespace quiltra::binding
