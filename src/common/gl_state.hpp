// OpenGL state that application code can leave set in the App's context and that the App's own
// transfers depend on: the pixel-store parameters and the pixel buffer bindings, shared by the
// uploads (image textures, LoadTexture), the read-back and the fence. Entry points past OpenGL
// 1.1 are loaded through GLFW (a system's gl.h may stop at 1.1).
#pragma once
#include <GLFW/glfw3.h>

#include <cstdlib>
#include <cstring>

#ifndef GL_UNPACK_IMAGE_HEIGHT
#define GL_PACK_SKIP_IMAGES 0x806B
#define GL_PACK_IMAGE_HEIGHT 0x806C
#define GL_UNPACK_SKIP_IMAGES 0x806D
#define GL_UNPACK_IMAGE_HEIGHT 0x806E
#endif
#ifndef GL_PIXEL_PACK_BUFFER
#define GL_PIXEL_PACK_BUFFER 0x88EB
#define GL_PIXEL_UNPACK_BUFFER 0x88EC
#define GL_PIXEL_PACK_BUFFER_BINDING 0x88ED
#define GL_PIXEL_UNPACK_BUFFER_BINDING 0x88EF
#endif
#ifndef GL_CONTEXT_PROFILE_MASK
#define GL_CONTEXT_PROFILE_MASK 0x9126
#define GL_CONTEXT_COMPATIBILITY_PROFILE_BIT 0x00000002
#endif

#if defined(_WIN32)
#define QUILTRA_GLAPI __stdcall
#else
#define QUILTRA_GLAPI
#endif

namespace common::gl {

// What the current context is: its version as major * 10 + minor, whether it is OpenGL ES,
// and whether it keeps the compatibility profile's entry points.
struct Info {
    int version = 0;
    bool es = false;
    bool compat = false;
};

inline Info current_info() {
    Info info;
    const char* v = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    if (!v) return info;
    constexpr char kEs[] = "OpenGL ES";
    if (std::strncmp(v, kEs, sizeof kEs - 1) == 0) {
        info.es = true;
        while (*v && (*v < '0' || *v > '9')) ++v;
    }
    char* end = nullptr;
    const long major = std::strtol(v, &end, 10);
    const long minor = end && *end == '.' ? std::strtol(end + 1, nullptr, 10) : 0;
    info.version = int(major * 10 + (minor > 9 ? 9 : minor));
    if (!info.es) {
        GLint mask = 0;
        if (info.version >= 32) glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &mask);
        info.compat = info.version < 32 || (mask & GL_CONTEXT_COMPATIBILITY_PROFILE_BIT) != 0;
    }
    return info;
}

// Pixel buffer objects (desktop 2.1, ES 3.0) and the full set of pixel-store parameters.
inline bool has_pixel_buffers(const Info& i) { return i.version >= (i.es ? 30 : 21); }

struct StoreParam {
    GLenum pname;
    const char* name;
    GLint initial;
};
// Every parameter of one direction, in the same order for both; the initial values are
// OpenGL's. ES has the last six only from 3.0 on, and never the first two.
inline constexpr StoreParam kUnpack[] = {
    {GL_UNPACK_SWAP_BYTES, "GL_UNPACK_SWAP_BYTES", 0},     {GL_UNPACK_LSB_FIRST, "GL_UNPACK_LSB_FIRST", 0},
    {GL_UNPACK_ALIGNMENT, "GL_UNPACK_ALIGNMENT", 4},       {GL_UNPACK_ROW_LENGTH, "GL_UNPACK_ROW_LENGTH", 0},
    {GL_UNPACK_SKIP_ROWS, "GL_UNPACK_SKIP_ROWS", 0},       {GL_UNPACK_SKIP_PIXELS, "GL_UNPACK_SKIP_PIXELS", 0},
    {GL_UNPACK_IMAGE_HEIGHT, "GL_UNPACK_IMAGE_HEIGHT", 0}, {GL_UNPACK_SKIP_IMAGES, "GL_UNPACK_SKIP_IMAGES", 0},
};
inline constexpr StoreParam kPack[] = {
    {GL_PACK_SWAP_BYTES, "GL_PACK_SWAP_BYTES", 0},     {GL_PACK_LSB_FIRST, "GL_PACK_LSB_FIRST", 0},
    {GL_PACK_ALIGNMENT, "GL_PACK_ALIGNMENT", 4},       {GL_PACK_ROW_LENGTH, "GL_PACK_ROW_LENGTH", 0},
    {GL_PACK_SKIP_ROWS, "GL_PACK_SKIP_ROWS", 0},       {GL_PACK_SKIP_PIXELS, "GL_PACK_SKIP_PIXELS", 0},
    {GL_PACK_IMAGE_HEIGHT, "GL_PACK_IMAGE_HEIGHT", 0}, {GL_PACK_SKIP_IMAGES, "GL_PACK_SKIP_IMAGES", 0},
};
constexpr int kStoreParams = int(sizeof kUnpack / sizeof kUnpack[0]);
constexpr int kAlignment = 2, kRowLength = 3;  // where GL_(UN)PACK_ALIGNMENT and _ROW_LENGTH are

// Which of the parameters the context has: [first, last).
inline void store_range(const Info& i, int& first, int& last) {
    first = i.es ? 2 : 0;
    last = !i.es ? (i.version >= 12 ? kStoreParams : 6) : (i.version >= 30 ? kStoreParams : 3);
}

using BindBufferFn = void(QUILTRA_GLAPI*)(GLenum, GLuint);
inline BindBufferFn bind_buffer() {
    static BindBufferFn fn = reinterpret_cast<BindBufferFn>(glfwGetProcAddress("glBindBuffer"));
    return fn;
}

// For the life of the scope, a transfer between client memory and a texture or framebuffer
// reads or writes the caller's bytes from the caller's pointer: no pixel buffer bound, no
// skips or swaps, the given alignment and row length (0: rows as wide as the transfer). The
// state found is put back when it ends, so that a transfer made from inside application code
// changes nothing of its. With `keep_alignment` the alignment set stays after the scope.
class PixelStoreScope {
public:
    enum Direction { kUnpacking, kPacking };
    explicit PixelStoreScope(Direction d, GLint alignment = 1, GLint row_length = 0,
                             bool keep_alignment = false) noexcept
        : params_(d == kUnpacking ? kUnpack : kPack),
          target_(d == kUnpacking ? GL_PIXEL_UNPACK_BUFFER : GL_PIXEL_PACK_BUFFER) {
        const Info info = current_info();
        store_range(info, first_, last_);
        for (int i = first_; i < last_; ++i) {
            const GLint want = i == kAlignment ? alignment : i == kRowLength ? row_length : params_[i].initial;
            glGetIntegerv(params_[i].pname, &saved_[i]);
            if (saved_[i] == want) continue;
            glPixelStorei(params_[i].pname, want);
            if (!(keep_alignment && i == kAlignment)) changed_ |= 1u << i;
        }
        if (has_pixel_buffers(info) && bind_buffer()) {
            glGetIntegerv(d == kUnpacking ? GL_PIXEL_UNPACK_BUFFER_BINDING : GL_PIXEL_PACK_BUFFER_BINDING, &buffer_);
            if (buffer_) bind_buffer()(target_, 0);
        }
    }
    ~PixelStoreScope() {
        for (int i = first_; i < last_; ++i)
            if (changed_ & (1u << i)) glPixelStorei(params_[i].pname, saved_[i]);
        if (buffer_) bind_buffer()(target_, GLuint(buffer_));
    }

    PixelStoreScope(const PixelStoreScope&) = delete;
    PixelStoreScope& operator=(const PixelStoreScope&) = delete;

private:
    const StoreParam* params_;
    GLenum target_;
    int first_ = 0, last_ = 0;
    unsigned changed_ = 0;
    GLint saved_[kStoreParams] = {};
    GLint buffer_ = 0;
};

}  // namespace common::gl
