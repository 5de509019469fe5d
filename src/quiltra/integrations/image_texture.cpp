// quiltra.integrations.image_texture: _normalize_image, ensure_image_texture, upload_image.
//
// The pixels are read straight out of the array's buffer (no copy), so the buffer is checked
// first: 8-bit samples, C-contiguous, at least H*W*C bytes. Anything else is refused before
// any GL call, and nothing is ever read past the buffer's end, whatever pixel-store state or
// pixel buffer application code left in the context (the upload sets its own, and puts theirs
// back, but for the unpack alignment of 1, which stays).
#include "quiltra/integrations/image_texture.hpp"

#include <GL/gl.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "common/errors.hpp"
#include "common/gl_state.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "quiltra/tiles/support.hpp"

#ifndef GL_TEXTURE_SWIZZLE_R
// Defined here only when the included GL header lacks them, so the swizzle calls in upload_image
// compile; a context that does not know them records a GL error, which upload_image drains.
#define GL_TEXTURE_SWIZZLE_R 0x8E42
#define GL_TEXTURE_SWIZZLE_G 0x8E43
#define GL_TEXTURE_SWIZZLE_B 0x8E44
#define GL_TEXTURE_SWIZZLE_A 0x8E45
#endif
#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif

namespace quiltra::integrations::image_texture {
namespace {

// The image as given, with height, width and channel count read from its .shape; c stays 1 for a
// two-dimensional shape. Sign and size are checked later, by check_pixels.
struct Normalized {
    py::object img;
    long long w, h, c;
};

// PyLong_AsLongLong returns -1 both for a real -1 and on overflow, so only a pending Python error
// marks failure.
long long as_ll(py::handle v) {
    py::int_ i = common::to_int(v);
    const long long r = PyLong_AsLongLong(i.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// A missing .shape attribute becomes the same TypeError as a None or empty shape; any other error
// from the lookup propagates. For example, (480, 640) gives h=480, w=640, c=1, while (480, 640, 2)
// passes the dimension count and is refused by the channel check.
Normalized normalize(py::handle img) {
    PyObject* s = PyObject_GetAttrString(img.ptr(), "shape");
    py::object shape;
    if (s) {
        shape = py::reinterpret_steal<py::object>(s);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        shape = py::none();
    }
    // An empty shape such as () is falsy and is refused here too.
    if (shape.is_none() || !common::truth(shape)) throw py::type_error("image must be a numpy-like array with .shape");
    const Py_ssize_t n = PyObject_Size(shape.ptr());
    if (n < 0) throw py::error_already_set();
    long long h, w, c = 1;
    if (n == 2) {
        h = as_ll(common::get_item(shape, 0));
        w = as_ll(common::get_item(shape, 1));
    } else if (n == 3) {
        h = as_ll(common::get_item(shape, 0));
        w = as_ll(common::get_item(shape, 1));
        c = as_ll(common::get_item(shape, 2));
    } else {
        throw py::value_error("unsupported image shape: " + std::string(py::str(shape)));
    }
    if (c != 1 && c != 3 && c != 4) throw py::value_error("unsupported channel count: " + std::to_string(c));
    // Borrowing takes a new reference, so the returned object keeps the image alive while its
    // buffer is held.
    return {py::reinterpret_borrow<py::object>(img), w, h, c};
}

// Note the order: (img, w, h, c), width before height, unlike the shape.
py::tuple normalize_py(py::handle img) {
    Normalized n = normalize(img);
    return py::make_tuple(n.img, py::int_(n.w), py::int_(n.h), py::int_(n.c));
}

// The array's bytes, held for the upload; refuses what cannot be read as H*W*C samples.
struct Pixels {
    Py_buffer view{};
    // Set only after PyObject_GetBuffer succeeds, so the destructor releases the view exactly when
    // it was acquired, also when a later check throws.
    bool held = false;
    ~Pixels() {
        if (held) PyBuffer_Release(&view);
    }
};

// Negative sizes are refused before the buffer is requested, and every later check reads the held
// view.
void check_pixels(Pixels& px, const Normalized& n) {
    if (n.w < 0 || n.h < 0) throw py::value_error("image size must not be negative, got shape with height " +
                                                  std::to_string(n.h) + " and width " + std::to_string(n.w));
    // Strided access is requested so that a non-contiguous array is still exported and reaches the
    // contiguity check with its own message; a TypeError or BufferError from an object without the
    // protocol is replaced by one naming its type.
    if (PyObject_GetBuffer(n.img.ptr(), &px.view, PyBUF_STRIDED_RO | PyBUF_FORMAT) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_BufferError))
            throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "image must expose its pixels through the buffer protocol, not %.200s",
                     Py_TYPE(n.img.ptr())->tp_name);
        throw py::error_already_set();
    }
    px.held = true;
    // A null format means unsigned bytes under the buffer protocol, and a byte-order prefix on a
    // one-byte sample changes nothing, so all five spellings are accepted.
    const char* fmt = px.view.format ? px.view.format : "B";
    const std::string f(fmt);
    if (px.view.itemsize != 1 || !(f == "B" || f == "=B" || f == "<B" || f == ">B" || f == "|B")) {
        PyErr_Format(PyExc_TypeError, "image samples must be uint8 (buffer format '%s', %zd bytes per sample)", fmt,
                     px.view.itemsize);
        throw py::error_already_set();
    }
    if (!PyBuffer_IsContiguous(&px.view, 'C'))
        throw py::value_error("image must be C-contiguous (numpy.ascontiguousarray makes a contiguous copy)");
    // Overflow check by dividing back: h=2, w=3, c=4 gives 24, and 24/2/4 = 3 = w. With h=0 the
    // product is 0 and the check is skipped; c is at least 1 here, so the division is defined.
    const long long need = n.h * n.w * n.c;
    if (n.h != 0 && need / n.h / n.c != n.w) throw py::value_error("image is too large");
    if (px.view.len < need) {
        PyErr_Format(PyExc_ValueError, "image buffer holds %zd bytes, fewer than its shape needs (%lld)",
                     px.view.len, need);
        throw py::error_already_set();
    }
}

// glGetError returns one recorded error per call; this clears stale ones, and the cap of 16 bounds
// the loop should the context keep returning errors.
void drain_gl_errors() {
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {}
}

// PyErr_Format knows no field widths or %X before Python 3.12: the code is formatted here.
[[noreturn]] void gl_failed(const std::string& what, GLenum err) {
    // Prints at least four hex digits, so an error code of 5 reads 0x0005.
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", unsigned(err));
    throw std::runtime_error(what + " failed with OpenGL error " + code);
}

// Reads the error left by the last call, drains any others so they are not blamed on a later call,
// then throws.
void check_gl(const char* what) {
    const GLenum err = glGetError();
    if (err == GL_NO_ERROR) return;
    drain_gl_errors();
    gl_failed(what, err);
}

// GLuint holds 32 bits, so -1 or 2**32 is refused before any GL call.
GLuint gl_name(long long v) {
    if (v < 0 || v > 0xFFFFFFFFLL) throw py::value_error("texture_id out of range: " + std::to_string(v));
    return GLuint(v);
}

}  // namespace

// None, or anything comparing equal to 0, means a new texture; any other value is range-checked as
// an existing name before a GL context is even required.
py::int_ ensure_image_texture(py::handle texture_id) {
    bool create = texture_id.is_none();
    if (!create) {
        const int zero = PyObject_RichCompareBool(texture_id.ptr(), py::int_(0).ptr(), Py_EQ);
        if (zero < 0) throw py::error_already_set();
        create = zero != 0;
    }
    GLuint tex = 0;
    if (!create) tex = gl_name(as_ll(texture_id));
    tiles::require_gl_context();
    // Drained first so the checks below report only this function's own calls.
    drain_gl_errors();
    if (create) {
        glGenTextures(1, &tex);
        check_gl("glGenTextures");
    }
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // One read covers all four parameter calls; texture 0 is bound again before any throw, so the
    // binding is the same whether or not setup failed.
    const GLenum err = glGetError();
    glBindTexture(GL_TEXTURE_2D, 0);
    if (err != GL_NO_ERROR) {
        drain_gl_errors();
        gl_failed("setting up texture " + std::to_string(tex), err);
    }
    return py::int_(tex);
}

py::tuple upload_image(py::handle texture_id, py::handle img) {
    // All input checks (type of texture_id, shape, buffer, id range) run before the GL context is
    // required.
    common::require_exact(texture_id, &PyLong_Type, "texture_id");
    Normalized n = normalize(img);
    Pixels px;
    check_pixels(px, n);
    const GLuint tex = gl_name(as_ll(texture_id));
    tiles::require_gl_context();
    const GLenum fmt = n.c == 1 ? GL_RED : n.c == 3 ? GL_RGB : GL_RGBA;
    drain_gl_errors();
    // Lives to the end of the function, so its pixel-store settings cover glTexImage2D on every
    // path out, including throws.
    const ::common::gl::PixelStoreScope rows(::common::gl::PixelStoreScope::kUnpacking, 1, 0, true);
    glBindTexture(GL_TEXTURE_2D, tex);
    check_gl("glBindTexture");
    // One row per channel count: gray is spread to red, green and blue with alpha 1, RGB gets
    // alpha 1, RGBA passes through.
    const GLint sw[3][4] = {{GL_RED, GL_RED, GL_RED, GL_ONE},
                            {GL_RED, GL_GREEN, GL_BLUE, GL_ONE},
                            {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA}};
    const GLint* row = sw[n.c == 1 ? 0 : n.c == 3 ? 1 : 2];
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, row[0]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_G, row[1]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, row[2]);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_A, row[3]);
    drain_gl_errors();  // a context without swizzle keeps the upload going
    {
        // px still holds the view while other Python threads run during the copy.
        py::gil_scoped_release nogil;
        glTexImage2D(GL_TEXTURE_2D, 0, GLint(fmt), GLsizei(n.w), GLsizei(n.h), 0, fmt, GL_UNSIGNED_BYTE,
                     px.view.buf);
    }
    // The binding goes back to 0 before any error is raised, so a failed upload leaves no texture
    // bound.
    const GLenum err = glGetError();
    glBindTexture(GL_TEXTURE_2D, 0);
    if (err != GL_NO_ERROR) {
        drain_gl_errors();
        gl_failed("glTexImage2D of a " + std::to_string(n.w) + "x" + std::to_string(n.h) + " image", err);
    }
    return py::make_tuple(py::int_(n.w), py::int_(n.h));
}

}  // namespace quiltra::integrations::image_texture

// Only the two public functions carry signatures in their docstrings; _normalize_image has none.
QUILTRA_MODULE_INIT(integrations_image_texture, m) {
    namespace py = pybind11;
    namespace it = quiltra::integrations::image_texture;
    m.doc() = "Images (H x W, H x W x 1/3/4 arrays of uint8) uploaded into OpenGL textures.";
    m.def("_normalize_image", &it::normalize_py, py::arg("img"));
    m.def("ensure_image_texture", &it::ensure_image_texture, py::arg("texture_id"),
          "ensure_image_texture(texture_id: int | None) -> int\n\nThe texture to upload into (a new one for None or 0), with linear filtering and edge clamping.");
    m.def("upload_image", &it::upload_image, py::arg("texture_id"), py::arg("img"),
          "upload_image(texture_id: int | None, img: typing.Any) -> tuple[int, int]\n\nReplace the texture's image with the array's pixels; returns (width, height).");
}
