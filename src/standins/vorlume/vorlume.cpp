// vorlume: the 3-D scene library as the toolkit uses it, small but real. A Scene holds a
// camera, a light group and an item group of boxes; it draws with OpenGL 3.3 core into
// whatever framebuffer is bound (an FBO of vorlume.items.FrameBufferObject when embedded in a
// tile). Mouse events orbit, pan and zoom the camera; while handling them the scene asks the
// module named "glfw" for the cursor, buttons and keys, as a GLFW application does, so a tile's
// injected input decides what happens.
//
// GL objects are made lazily in the context that is current at the first draw and deleted
// when their owner goes, if that context is current then (otherwise the context takes them).
//
// Index
//  [SECTION] GL helpers and math
//  [SECTION] Framebuffer object
//  [SECTION] Camera, lights, items
//  [SECTION] Scene
//  [SECTION] Module
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GLFW/glfw3.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/natives.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

//-----------------------------------------------------------------------------
// [SECTION] GL helpers and math
//-----------------------------------------------------------------------------

void need_gl() {
    // Only a context made current through GLFW is seen; one made current by other means counts as
    // none.
    if (!glfwGetCurrentContext()) throw std::runtime_error("vorlume: no current OpenGL context");
}

// Column-major: the element in row r, column c sits at index c*4 + r, so indices 12 to 14 hold the
// translation.
struct Mat4 {
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // column-major
};

// Returns a·b, so mul(vp, model) applies model first when a vertex is multiplied on the right.
Mat4 mul(const Mat4& a, const Mat4& b) {
    Mat4 r;
    for (int c = 0; c < 4; ++c)
        for (int rr = 0; rr < 4; ++rr) {
            float s = 0;
            for (int k = 0; k < 4; ++k) s += a.m[k * 4 + rr] * b.m[c * 4 + k];
            r.m[c * 4 + rr] = s;
        }
    return r;
}

Mat4 perspective(float fovy_deg, float aspect, float zn, float zf) {
    // The cotangent of half the vertical field of view: fovy·π/360 is that half in radians, so 45
    // degrees gives f ≈ 2.414.
    const float f = 1.0f / std::tan(fovy_deg * 3.14159265f / 360.0f);
    Mat4 r;
    // Maps view-space z from -zn to -zf onto depth -1 to 1; the -1 in index 11 copies -z into w
    // for the perspective divide.
    r.m[0] = f / aspect; r.m[5] = f; r.m[10] = (zf + zn) / (zn - zf); r.m[11] = -1;
    r.m[14] = 2 * zf * zn / (zn - zf); r.m[15] = 0;
    return r;
}

// Right-handed view matrix with a fixed +Y up: side s = f × up, true up u = s × f, and the rows of
// the rotation are s, u and -f.
Mat4 look_at(const float eye[3], const float at[3]) {
    float f[3] = {at[0] - eye[0], at[1] - eye[1], at[2] - eye[2]};
    float fl = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
    for (float& v : f) v /= fl;
    const float up[3] = {0, 1, 0};
    float s[3] = {f[1] * up[2] - f[2] * up[1], f[2] * up[0] - f[0] * up[2], f[0] * up[1] - f[1] * up[0]};
    float sl = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    for (float& v : s) v /= sl;
    float u[3] = {s[1] * f[2] - s[2] * f[1], s[2] * f[0] - s[0] * f[2], s[0] * f[1] - s[1] * f[0]};
    Mat4 r;
    r.m[0] = s[0]; r.m[4] = s[1]; r.m[8] = s[2];
    r.m[1] = u[0]; r.m[5] = u[1]; r.m[9] = u[2];
    r.m[2] = -f[0]; r.m[6] = -f[1]; r.m[10] = -f[2];
    // The translation is minus the rotated eye; the third entry has a plus sign because that row
    // holds -f.
    r.m[12] = -(s[0] * eye[0] + s[1] * eye[1] + s[2] * eye[2]);
    r.m[13] = -(u[0] * eye[0] + u[1] * eye[1] + u[2] * eye[2]);
    r.m[14] = f[0] * eye[0] + f[1] * eye[1] + f[2] * eye[2];
    return r;
}

// On failure the shader is deleted and the exception carries at most 511 characters of its info
// log.
GLuint compile(GLenum kind, const char* src) {
    GLuint s = glCreateShader(kind);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[512] = {};
        glGetShaderInfoLog(s, sizeof log, nullptr, log);
        glDeleteShader(s);
        throw std::runtime_error(std::string("vorlume: shader failed to compile: ") + log);
    }
    return s;
}

// The normal is turned by mat3(model); with only uniform scale and translation in model, the
// fragment shader's normalize is all that correction needs.
const char* kVertex = R"(#version 330 core
layout(location = 0) in vec3 pos;
layout(location = 1) in vec3 normal;
uniform mat4 mvp;
uniform mat4 model;
out vec3 v_normal;
void main() {
    v_normal = mat3(model) * normal;
    gl_Position = mvp * vec4(pos, 1.0);
}
)";

// Lambert shading with an ambient floor: with ambient 0.35, a face turned straight toward the
// light gets its full color and one turned away gets 35%.
const char* kFragment = R"(#version 330 core
in vec3 v_normal;
uniform vec3 color;
uniform vec3 light_dir;
uniform float ambient;
out vec4 frag;
void main() {
    float d = max(dot(normalize(v_normal), normalize(-light_dir)), 0.0);
    frag = vec4(color * (ambient + (1.0 - ambient) * d), 1.0);
}
)";

// A unit cube centred at the origin: 36 vertices of position and normal.
std::vector<float> cube_vertices() {
    // One entry per face normal; each face adds 6 vertices of 6 floats, 216 floats in all.
    const float n[6][3] = {{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
    std::vector<float> out;
    for (auto& nn : n) {
        float a[3], b[3];  // two axes spanning the face
        if (nn[0] != 0) { a[0] = 0; a[1] = 1; a[2] = 0; b[0] = 0; b[1] = 0; b[2] = 1; }
        else if (nn[1] != 0) { a[0] = 1; a[1] = 0; a[2] = 0; b[0] = 0; b[1] = 0; b[2] = 1; }
        else { a[0] = 1; a[1] = 0; a[2] = 0; b[0] = 0; b[1] = 1; b[2] = 0; }
        // Two triangles covering the square from (-1,-1) to (1,1) in the face's two axes.
        const float corners[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};
        for (auto& c : corners) {
            // Position = 0.5·(normal + c0·a + c1·b): on the +Z face the corner (1, 1) lands at
            // (0.5, 0.5, 0.5).
            for (int k = 0; k < 3; ++k) out.push_back(0.5f * (nn[k] + c[0] * a[k] + c[1] * b[k]));
            for (int k = 0; k < 3; ++k) out.push_back(nn[k]);
        }
    }
    return out;
}

// The window object of the current context, as the "glfw" module hands it out (None when it
// has none to give).
py::object current_window_object() {
    // An import or call failure is cleared and reported as None.
    PyObject* mod = PyImport_ImportModule("glfw");
    PyObject* win = mod ? PyObject_CallMethod(mod, "get_current_context", nullptr) : nullptr;
    Py_XDECREF(mod);
    if (!win) {
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(win);
}

// GL objects of one context, deleted with their owner when that context is current. The
// window object is kept with the context's address: a window made after this one was
// destroyed can get the same address, and its context holds other objects under the same
// names (deleting ours there deletes its own, or fails).
struct GLOwner {
    // Recorded by take_current when this owner makes its GL objects, cleared by forget.
    GLFWwindow* context = nullptr;
    py::object window = py::none();
    void take_current() {
        context = glfwGetCurrentContext();
        window = current_window_object();
    }
    void forget() {
        context = nullptr;
        window = py::none();
    }
    bool current() const {
        // True only when the recorded context is current now and, if a window object was recorded,
        // that object is still truthy; with no window object to check, the address match alone
        // decides.
        if (!context || glfwGetCurrentContext() != context) return false;
        if (window.is_none()) return true;
        const int live = PyObject_IsTrue(window.ptr());  // false once the window is destroyed
        // An error from the truth test is cleared and counts as not current.
        if (live < 0) PyErr_Clear();
        return live == 1;
    }
};

//-----------------------------------------------------------------------------
// [SECTION] Framebuffer object
//-----------------------------------------------------------------------------

enum class FboType { RGB = 0 };

// Held through a shared_ptr so the Python object from rgb_texture shares it; release sets the id
// to 0 there as well.
struct Texture {
    unsigned id = 0;
};

struct FBO : GLOwner {
    int width = 0, height = 0;
    GLuint fbo = 0, depth = 0;
    std::shared_ptr<Texture> rgb = std::make_shared<Texture>();
    // Framebuffer bindings and viewport from before enter, put back by exit.
    GLint saved_draw = 0, saved_read = 0, saved_viewport[4] = {};
    bool inside = false;

    // Needs a current GLFW context, which becomes the owner of the framebuffer, texture and depth
    // renderbuffer named here.
    FBO(int w, int h, FboType) {
        if (w <= 0 || h <= 0) throw py::value_error("FBO size must be positive");
        need_gl();
        take_current();
        glGenFramebuffers(1, &fbo);
        glGenTextures(1, &rgb->id);
        glGenRenderbuffers(1, &depth);
        allocate(w, h);
    }
    ~FBO() { release(); }

    // Reallocates the storage under the existing names and saves and restores the texture,
    // framebuffer and renderbuffer bindings, so the caller's GL state is unchanged. width and
    // height are set first, so they hold the new size even when the completeness check throws.
    void allocate(int w, int h) {
        width = w;
        height = h;
        GLint prev_tex = 0, prev_fb = 0, prev_rb = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &prev_tex);
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &prev_fb);
        glGetIntegerv(GL_RENDERBUFFER_BINDING, &prev_rb);
        glBindTexture(GL_TEXTURE_2D, rgb->id);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, w, h, 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glBindRenderbuffer(GL_RENDERBUFFER, depth);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, w, h);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, rgb->id, 0);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
        const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
        glBindFramebuffer(GL_FRAMEBUFFER, GLuint(prev_fb));
        glBindRenderbuffer(GL_RENDERBUFFER, GLuint(prev_rb));
        glBindTexture(GL_TEXTURE_2D, GLuint(prev_tex));
        if (status != GL_FRAMEBUFFER_COMPLETE) throw std::runtime_error("vorlume: framebuffer is incomplete");
    }

    // A size that is not positive is rejected before anything changes; otherwise the owner context
    // must be current.
    void resize(int w, int h) {
        if (w <= 0 || h <= 0) throw py::value_error("FBO size must be positive");
        if (!current()) throw std::runtime_error("vorlume: the FBO's OpenGL context is not current");
        allocate(w, h);
    }

    void enter() {
        if (!current()) throw std::runtime_error("vorlume: the FBO's OpenGL context is not current");
        if (inside) throw std::runtime_error("vorlume: FBO entered twice");
        // Draw and read bindings are saved separately, then both are bound to this FBO and the
        // viewport covers the whole FBO.
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &saved_draw);
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &saved_read);
        glGetIntegerv(GL_VIEWPORT, saved_viewport);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glViewport(0, 0, width, height);
        inside = true;
    }

    // Never absorbs the body's exception: a failing scene render is a failure.
    bool exit() {
        // Restores only when enter ran and the owner context is current; in either case the flag
        // is cleared so the FBO can be entered again.
        if (inside && current()) {
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(saved_draw));
            glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(saved_read));
            glViewport(saved_viewport[0], saved_viewport[1], saved_viewport[2], saved_viewport[3]);
        }
        inside = false;
        return false;
    }

    // Deletes the names only when the owner context is current; in every case they are zeroed and
    // the owner is forgotten, so a second release, or the destructor after one, deletes nothing.
    void release() {
        if (current()) {
            if (fbo) glDeleteFramebuffers(1, &fbo);
            if (rgb->id) glDeleteTextures(1, &rgb->id);
            if (depth) glDeleteRenderbuffers(1, &depth);
        }
        fbo = depth = 0;
        rgb->id = 0;
        forget();
    }
};

//-----------------------------------------------------------------------------
// [SECTION] Camera, lights, items
//-----------------------------------------------------------------------------

struct Camera {
    // Angles are in degrees and distance is measured from target; the eye orbits target on a
    // sphere.
    float azimuth = 35.0f, elevation = 25.0f, distance = 4.0f, fov = 45.0f, aspect = 1.0f;
    float target[3] = {0, 0, 0};
    // Stores the aspect only; view_proj builds the projection on each call.
    void set_proj_matrix(double a) { aspect = float(a); }
    Mat4 view_proj() const {
        const float az = azimuth * 3.14159265f / 180.0f, el = elevation * 3.14159265f / 180.0f;
        // At azimuth 0 and elevation 0 the eye sits at +Z of target. The defaults (35°, 25°,
        // distance 4) put it near (2.08, 1.69, 2.97).
        const float eye[3] = {target[0] + distance * std::cos(el) * std::sin(az), target[1] + distance * std::sin(el),
                              target[2] + distance * std::cos(el) * std::cos(az)};
        // An aspect that is not positive is read as 1; near and far planes are fixed at 0.1 and
        // 100.
        return mul(perspective(fov, aspect > 0 ? aspect : 1.0f, 0.1f, 100.0f), look_at(eye, target));
    }
};

struct DirectionalLight {
    // The direction light travels; the shader lights faces that point against it.
    std::vector<float> direction{-0.4f, -1.0f, -0.6f};
    int shadow_passes = 0;
    void renderShadow() { ++shadow_passes; }  // no shadow maps here: the pass is only counted
};

struct LightGroup {
    std::vector<std::shared_ptr<DirectionalLight>> lights;
    int renders = 0;
    // The camera argument is accepted and ignored.
    void render(py::object) { ++renders; }  // lights are applied by the items' shader
};

struct Box {
    std::vector<float> color{0.9f, 0.45f, 0.1f};
    std::vector<float> position{0, 0, 0};
    // Uniform scale of the unit cube, so a box's edge length equals size.
    float size = 1.0f;
};

struct Scene;

struct ItemGroup {
    std::vector<std::shared_ptr<Box>> items;
    // Set by the owning Scene's constructor; render only counts while it is null.
    Scene* scene = nullptr;
    int renders = 0;
    void render(py::object camera);
};

//-----------------------------------------------------------------------------
// [SECTION] Scene
//-----------------------------------------------------------------------------

py::object glfw() { return py::module_::import("glfw"); }

struct Scene : GLOwner {
    // The host or own GLFW window that event handling queries. It hides GLOwner::window, which is
    // the one current() checks.
    py::object window = py::none();
    std::string title;
    bool visible = true;
    std::vector<double> bg_color{0.2, 0.3, 0.4, 1.0};
    std::shared_ptr<Camera> camera = std::make_shared<Camera>();
    std::shared_ptr<LightGroup> light_group = std::make_shared<LightGroup>();
    std::shared_ptr<ItemGroup> item_group = std::make_shared<ItemGroup>();
    py::object embedded_size = py::none();
    int deferred_flushes = 0;
    // Tuples of (name, arguments) with the window argument as received; read from Python through
    // the events property.
    py::list events;  // (name, arguments) of every mouse event received
    // Cursor position at the last press or move; move deltas are taken from it.
    double last_x = 0, last_y = 0;
    // Made by ensure_gl in the owner context, deleted by the destructor only if that context is
    // current.
    GLuint program = 0, vao = 0, vbo = 0;
    // True only when this scene created its window and create_window returned an object.
    bool own_window = false;

    Scene(py::object parent, bool vis, std::string t) : title(std::move(t)), visible(vis) {
        item_group->scene = this;
        light_group->lights.push_back(std::make_shared<DirectionalLight>());
        // A new reference: stolen into window when it is a real window, released otherwise; a
        // missing attribute is cleared and treated like None.
        PyObject* w = parent.is_none() ? nullptr : PyObject_GetAttrString(parent.ptr(), "_window");
        if (!w) PyErr_Clear();
        if (w && w != Py_None) {
            window = py::reinterpret_steal<py::object>(w);
            return;
        }
        Py_XDECREF(w);
        // No host window: a hidden window of our own, made through GLFW.
        py::object g = glfw();
        // The VISIBLE hint stays set in GLFW for later windows until it is changed again.
        g.attr("window_hint")(g.attr("VISIBLE"), py::int_(vis ? 1 : 0));
        window = g.attr("create_window")(64, 64, title.empty() ? std::string("vorlume") : title, py::none(), py::none());
        own_window = !window.is_none();
    }
    ~Scene() {
        if (current()) {
            if (program) glDeleteProgram(program);
            if (vbo) glDeleteBuffers(1, &vbo);
            if (vao) glDeleteVertexArrays(1, &vao);
        }
    }

    // Fast path when the program exists in the owner context. Otherwise the current context
    // becomes the owner and program, VAO and buffer are built anew; names made earlier in another
    // context are left to that context.
    void ensure_gl() {
        need_gl();
        if (program && current()) return;
        take_current();
        GLuint vs = compile(GL_VERTEX_SHADER, kVertex);
        GLuint fs = compile(GL_FRAGMENT_SHADER, kFragment);
        program = glCreateProgram();
        glAttachShader(program, vs);
        glAttachShader(program, fs);
        glLinkProgram(program);
        glDeleteShader(vs);
        glDeleteShader(fs);
        GLint ok = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &ok);
        if (!ok) throw std::runtime_error("vorlume: shader program failed to link");
        const std::vector<float> v = cube_vertices();
        GLint prev_vao = 0, prev_buf = 0;
        glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &prev_vao);
        glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &prev_buf);
        glGenVertexArrays(1, &vao);
        glGenBuffers(1, &vbo);
        glBindVertexArray(vao);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(v.size() * sizeof(float)), v.data(), GL_STATIC_DRAW);
        glEnableVertexAttribArray(0);
        // Interleaved stride of 6 floats: attribute 0 is the position at offset 0 and attribute 1
        // the normal at offset 3, matching cube_vertices and the vertex shader's locations.
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 6 * sizeof(float), nullptr);
        glEnableVertexAttribArray(1);
        glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 6 * sizeof(float), reinterpret_cast<void*>(3 * sizeof(float)));
        // The caller's VAO and array buffer are restored, so making the GL objects leaves bindings
        // unchanged.
        glBindVertexArray(GLuint(prev_vao));
        glBindBuffer(GL_ARRAY_BUFFER, GLuint(prev_buf));
    }

    // Only counts calls; no deletes are queued here.
    void flush_deferred_deletes() { ++deferred_flushes; }

    // The GLFW state the scene reads while it handles an event.
    bool pressed(const char* button) {
        // button names a constant on the glfw module, such as "MOUSE_BUTTON_LEFT"; both values are
        // compared as integers.
        py::object g = glfw();
        return py::int_(g.attr("get_mouse_button")(window, g.attr(button))).cast<long>() ==
               py::int_(g.attr("PRESS")).cast<long>();
    }

    void mousePressEvent(py::object win, py::object button, py::object action, py::object mods) {
        events.append(py::make_tuple("press", py::make_tuple(win, button, action, mods)));
        // The cursor is read from the scene's window, not the window argument, so the first move
        // after a press measures its delta from here.
        py::tuple pos = glfw().attr("get_cursor_pos")(window);
        last_x = pos[0].cast<double>();
        last_y = pos[1].cast<double>();
    }

    void mouseMoveEvent(py::object win, double x, double y) {
        events.append(py::make_tuple("move", py::make_tuple(win, x, y)));
        // The delta is taken before last_x and last_y move on; a move with no button held only
        // updates them.
        const double dx = x - last_x, dy = y - last_y;
        last_x = x;
        last_y = y;
        py::object g = glfw();
        const bool shift = py::int_(g.attr("get_key")(window, g.attr("KEY_LEFT_SHIFT"))).cast<long>() ==
                           py::int_(g.attr("PRESS")).cast<long>();
        // Pan is checked first, so shift with the left button pans instead of orbiting; 20 pixels
        // down raise target[1] by 0.2.
        if (pressed("MOUSE_BUTTON_MIDDLE") || (shift && pressed("MOUSE_BUTTON_LEFT"))) {
            camera->target[0] -= float(dx) * 0.01f;
            camera->target[1] += float(dy) * 0.01f;
        } else if (pressed("MOUSE_BUTTON_LEFT")) {
            // 10 pixels right turn azimuth by -5 degrees. Elevation is clamped to ±89 so the
            // forward vector never lines up with look_at's fixed up axis.
            camera->azimuth -= float(dx) * 0.5f;
            camera->elevation = std::max(-89.0f, std::min(89.0f, camera->elevation + float(dy) * 0.5f));
        }
    }

    void wheelEvent(py::object win, double dx, double dy) {
        events.append(py::make_tuple("wheel", py::make_tuple(win, dx, dy)));
        // Each wheel step scales distance by 0.9 with a floor of 0.5: dy=1 takes 4 to 3.6 and
        // dy=-1 takes 4 to about 4.44; dx is recorded only.
        camera->distance = std::max(0.5f, camera->distance * float(std::pow(0.9, dy)));
    }
};

void ItemGroup::render(py::object camera_obj) {
    ++renders;
    if (!scene) return;
    // None selects the scene's camera; if that has been set to None, a default camera is made for
    // this draw.
    std::shared_ptr<Camera> cam = camera_obj.is_none() ? scene->camera : camera_obj.cast<std::shared_ptr<Camera>>();
    if (!cam) cam = std::make_shared<Camera>();
    // Throws when no GLFW context is current; the program and VAO bindings are saved after this
    // and restored at the end.
    scene->ensure_gl();
    GLint prev_program = 0, prev_vao = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &prev_program);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &prev_vao);
    glUseProgram(scene->program);
    glBindVertexArray(scene->vao);
    const Mat4 vp = cam->view_proj();
    // Only the first light is used; an empty group falls back to the default direction.
    const std::vector<float>& ld = scene->light_group->lights.empty() ? std::vector<float>{-0.4f, -1.0f, -0.6f}
                                                                     : scene->light_group->lights[0]->direction;
    glUniform3f(glGetUniformLocation(scene->program, "light_dir"), ld[0], ld[1], ld[2]);
    glUniform1f(glGetUniformLocation(scene->program, "ambient"), 0.35f);
    for (const auto& box : items) {
        Mat4 model;
        // Model = translate · uniform scale: size 2 at position (1, 0, 0) maps the corner (0.5,
        // 0.5, 0.5) to (2, 1, 1).
        model.m[0] = model.m[5] = model.m[10] = box->size;
        model.m[12] = box->position[0];
        model.m[13] = box->position[1];
        model.m[14] = box->position[2];
        const Mat4 mvp = mul(vp, model);
        glUniformMatrix4fv(glGetUniformLocation(scene->program, "mvp"), 1, GL_FALSE, mvp.m);
        glUniformMatrix4fv(glGetUniformLocation(scene->program, "model"), 1, GL_FALSE, model.m);
        glUniform3f(glGetUniformLocation(scene->program, "color"), box->color[0], box->color[1], box->color[2]);
        // 36 vertices: 6 faces of 2 triangles each.
        glDrawArrays(GL_TRIANGLES, 0, 36);
    }
    glBindVertexArray(GLuint(prev_vao));
    glUseProgram(GLuint(prev_program));
}

std::vector<float> three(py::handle seq) {
    // Any sequence castable to floats is accepted, but only with exactly three items.
    std::vector<float> v = py::cast<std::vector<float>>(seq);
    if (v.size() != 3) throw py::value_error("expected three numbers");
    return v;
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] Module
//-----------------------------------------------------------------------------

PYBIND11_MODULE(vorlume, m) {
    m.doc() = "3-D scenes: camera, lights, boxes, drawn with OpenGL 3.3 core";
    py::module_ items = m.def_submodule("items", "Scene items and framebuffer objects");
    py::module_ fbo_mod = items.def_submodule("FrameBufferObject", "Offscreen framebuffers");
    // Putting the submodules in sys.modules lets Python import them by dotted name, which
    // def_submodule alone does not arrange.
    py::dict modules = py::module_::import("sys").attr("modules");
    modules["vorlume.items"] = items;
    modules["vorlume.items.FrameBufferObject"] = fbo_mod;

    // Reads 0 once the FBO has been released.
    py::class_<Texture, std::shared_ptr<Texture>>(fbo_mod, "Texture").def_property_readonly("id", [](const Texture& t) {
        return t.id;
    });
    py::class_<FBO> fbo(fbo_mod, "FBO");
    py::enum_<FboType>(fbo, "Type").value("RGB", FboType::RGB);
    // __enter__ returns the same FBO by reference, so `with fbo as f` binds the object itself;
    // __exit__ passes exit's false through, so exceptions in the body propagate.
    fbo.def(py::init<int, int, FboType>(), "width"_a, "height"_a, "type"_a = FboType::RGB)
        .def_readonly("width", &FBO::width)
        .def_readonly("height", &FBO::height)
        .def_property_readonly("rgb_texture", [](const FBO& f) { return f.rgb; })
        .def("resize", &FBO::resize, "width"_a, "height"_a)
        .def("release", &FBO::release)
        .def("__enter__", [](FBO& f) -> FBO& { f.enter(); return f; }, py::return_value_policy::reference)
        .def("__exit__", [](FBO& f, py::object, py::object, py::object) { return f.exit(); });

    // Color and position go through three(), both in the constructor and in the setters, so each
    // always holds three floats.
    py::class_<Box, std::shared_ptr<Box>>(items, "Box")
        .def(py::init([](py::object color, double size, py::object position) {
                 auto b = std::make_shared<Box>();
                 b->color = three(color);
                 b->position = three(position);
                 b->size = float(size);
                 return b;
             }),
             "color"_a = py::make_tuple(0.9, 0.45, 0.1), "size"_a = 1.0, "position"_a = py::make_tuple(0, 0, 0))
        .def_property("color", [](const Box& b) { return b.color; }, [](Box& b, py::object c) { b.color = three(c); })
        .def_property("position", [](const Box& b) { return b.position; },
                      [](Box& b, py::object p) { b.position = three(p); })
        .def_readwrite("size", &Box::size);

    // aspect changes only through set_proj_matrix, whose aspect is keyword-only; target is a
    // read-only tuple that only panning moves.
    py::class_<Camera, std::shared_ptr<Camera>>(m, "Camera")
        .def(py::init<>())
        .def_readwrite("azimuth", &Camera::azimuth)
        .def_readwrite("elevation", &Camera::elevation)
        .def_readwrite("distance", &Camera::distance)
        .def_readwrite("fov", &Camera::fov)
        .def_readonly("aspect", &Camera::aspect)
        .def_property_readonly("target", [](const Camera& c) { return py::make_tuple(c.target[0], c.target[1], c.target[2]); })
        .def("set_proj_matrix", &Camera::set_proj_matrix, py::kw_only(), "aspect"_a);
    py::class_<DirectionalLight, std::shared_ptr<DirectionalLight>>(m, "DirectionalLight")
        .def(py::init<>())
        .def_property("direction", [](const DirectionalLight& l) { return l.direction; },
                      [](DirectionalLight& l, py::object d) { l.direction = three(d); })
        .def_readonly("shadow_passes", &DirectionalLight::shadow_passes)
        .def("renderShadow", &DirectionalLight::renderShadow);
    // Iteration yields the group's own light objects, so editing a yielded light changes what the
    // scene uses.
    py::class_<LightGroup, std::shared_ptr<LightGroup>>(m, "LightGroup")
        // Over a copy: a group changed while it is walked, or an iterator made with __new__,
        // would leave a live iterator pointing at freed elements.
        .def("__iter__", [](const LightGroup& g) { return py::iter(py::cast(g.lights)); })
        .def("__len__", [](const LightGroup& g) { return g.lights.size(); })
        .def("add", [](LightGroup& g, std::shared_ptr<DirectionalLight> l) { g.lights.push_back(l); }, "light"_a)
        .def("clear", [](LightGroup& g) { g.lights.clear(); })
        .def_readonly("renders", &LightGroup::renders)
        .def("render", &LightGroup::render, "camera"_a);
    // No constructor is bound: groups come only from a Scene, and Scene.add appends to the same
    // list as ItemGroup.add.
    py::class_<ItemGroup, std::shared_ptr<ItemGroup>>(m, "ItemGroup")
        .def("__iter__", [](const ItemGroup& g) { return py::iter(py::cast(g.items)); })
        .def("__len__", [](const ItemGroup& g) { return g.items.size(); })
        .def("add", [](ItemGroup& g, std::shared_ptr<Box> b) { g.items.push_back(b); }, "item"_a)
        .def_readonly("renders", &ItemGroup::renders)
        .def("render", &ItemGroup::render, "camera"_a);

    // dynamic_attr lets Python code attach attributes of its own to a scene.
    py::class_<Scene>(m, "Scene", py::dynamic_attr())
        .def(py::init<py::object, bool, std::string>(), "parent"_a = py::none(), "visible"_a = true, "title"_a = "")
        .def_readonly("title", &Scene::title)
        .def_readonly("visible", &Scene::visible)
        .def_property("_window", [](const Scene& s) { return s.window; }, [](Scene& s, py::object w) { s.window = w; })
        .def_property("bg_color", [](const Scene& s) { return py::tuple(py::cast(s.bg_color)); },
                      [](Scene& s, py::object c) {
                          auto v = py::cast<std::vector<double>>(c);
                          // Anything other than exactly four numbers is rejected and the old color
                          // is kept.
                          if (v.size() != 4) throw py::value_error("bg_color needs four numbers");
                          s.bg_color = v;
                      })
        .def_property("_camera", [](const Scene& s) -> py::object { return s.camera ? py::cast(s.camera) : py::none(); },
                      [](Scene& s, py::object c) {
                          // None is stored as an empty pointer: camera then reads as None and
                          // render draws with a default camera.
                          s.camera = c.is_none() ? nullptr : c.cast<std::shared_ptr<Camera>>();
                      })
        .def_property_readonly("camera", [](const Scene& s) { return s.camera; })
        .def_property_readonly("light_group", [](const Scene& s) { return s.light_group; })
        .def_property_readonly("item_group", [](const Scene& s) { return s.item_group; })
        .def_property("_embedded_size", [](const Scene& s) { return s.embedded_size; },
                      [](Scene& s, py::object v) { s.embedded_size = v; })
        .def_readonly("deferred_flushes", &Scene::deferred_flushes)
        .def_readonly("events", &Scene::events)
        .def("add", [](Scene& s, std::shared_ptr<Box> b) { s.item_group->items.push_back(b); }, "item"_a)
        .def("flush_deferred_deletes", &Scene::flush_deferred_deletes)
        .def("mousePressEvent", &Scene::mousePressEvent, "window"_a, "button"_a, "action"_a, "mods"_a)
        .def("mouseMoveEvent", &Scene::mouseMoveEvent, "window"_a, "x"_a, "y"_a)
        .def("wheelEvent", &Scene::wheelEvent, "window"_a, "dx"_a, "dy"_a);
    quiltra::common::seal_native_classes(m);
}
