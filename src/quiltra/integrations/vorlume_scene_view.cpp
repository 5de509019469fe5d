// quiltra.integrations.vorlume_scene_view: ensure_scene_fbo and render_scene_to_fbo.
//
// Both reach the scene view only through its attributes `scene`, `fbo`, `size` and
// `texture_id`, so any object with them serves.
#include "quiltra/integrations/vorlume_scene_view.hpp"

#include <GL/gl.h>

#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "quiltra/tiles/support.hpp"
#include "quiltra/widgets/base.hpp"

namespace quiltra::integrations::vorlume_scene_view {
namespace {

using namespace pybind11::literals;
using widgets::getattr_or_none;

// A view without `size` reads as (0, 0): ensure_scene_fbo then sees a mismatch, and
// render_scene_to_fbo skips drawing. Any error other than AttributeError propagates.
py::object size_or_zero(py::handle view) {
    PyObject* v = PyObject_GetAttrString(view.ptr(), "size");
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::make_tuple(0, 0);
}

// Tries the standalone package first, then the copy under korvakit. Only ModuleNotFoundError falls
// through; any other import error propagates.
py::object fbo_class() {
    try {
        return py::module_::import("vorlume.items.FrameBufferObject").attr("FBO");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    }
    return py::module_::import("korvakit.vorlume.items.FrameBufferObject").attr("FBO");
}

void set(py::handle o, const char* name, py::handle v) {
    if (PyObject_SetAttrString(o.ptr(), name, v.ptr()) < 0) throw py::error_already_set();
}

// Read again after every create and resize, so `texture_id` always follows the colour texture the
// FBO holds at that moment.
py::int_ color_texture(py::handle fbo) { return common::to_int(fbo.attr("rgb_texture").attr("id")); }

}  // namespace

// Width and height must be exact ints. A zero or negative size does nothing and keeps any existing
// FBO. The first call creates an RGB FBO and records its texture and size. Later calls resize only
// on a change: with size (640, 480), asking for (640, 480) does nothing and (800, 600) resizes.
void ensure_scene_fbo(py::handle view, py::handle width, py::handle height) {
    common::require_exact(width, &PyLong_Type, "width");
    common::require_exact(height, &PyLong_Type, "height");
    py::int_ zero(0);
    if (py::reinterpret_borrow<py::object>(width) <= zero || py::reinterpret_borrow<py::object>(height) <= zero) return;
    py::tuple wanted = py::make_tuple(common::to_int(width), common::to_int(height));
    if (getattr_or_none(view, "fbo").is_none()) {
        py::object FBO = fbo_class();
        set(view, "fbo", FBO("width"_a = width, "height"_a = height, "type"_a = FBO.attr("Type").attr("RGB")));
        set(view, "texture_id", color_texture(view.attr("fbo")));
        set(view, "size", wanted);
        return;
    }
    // The stored size is made a tuple before comparing, so a list [640, 480] counts as equal to
    // (640, 480).
    py::tuple have = common::steal_or_throw<py::tuple>(PySequence_Tuple(size_or_zero(view).ptr()));
    if (!have.equal(wanted)) {
        py::object fbo = view.attr("fbo");
        fbo.attr("resize")(wanted[0], wanted[1]);
        set(view, "texture_id", color_texture(fbo));
        set(view, "size", wanted);
    }
}

// Draws nothing when there is no FBO, no scene, or a non-positive size.
void render_scene_to_fbo(py::handle view) {
    py::object fbo = getattr_or_none(view, "fbo");
    if (fbo.is_none()) return;
    py::object scene = getattr_or_none(view, "scene");
    if (scene.is_none()) return;
    auto wh = widgets::unpack_exact(size_or_zero(view), 2);
    py::object w = wh[0], h = wh[1];
    py::int_ zero(0);
    if (w <= zero || h <= zero) return;
    tiles::require_gl_context();
    set(scene, "_embedded_size", py::make_tuple(common::to_int(w), common::to_int(h)));
    py::object flush = getattr_or_none(scene, "flush_deferred_deletes");
    if (!flush.is_none()) flush();

    // The FBO's context-manager methods are called by hand so that __exit__ can be given the
    // exception details when drawing fails.
    fbo.attr("__enter__")();
    try {
        glEnable(GL_DEPTH_TEST);
        glDepthMask(GL_TRUE);
        py::object bg = getattr_or_none(scene, "bg_color");
        // The dark grey default applies only when the scene has no `bg_color` attribute at all.
        if (bg.is_none() && !py::hasattr(scene, "bg_color")) bg = py::make_tuple(0.1, 0.1, 0.1, 1.0);
        auto c = widgets::unpack_exact(bg, 4);
        glClearColor(float(widgets::to_float(c[0])), float(widgets::to_float(c[1])), float(widgets::to_float(c[2])),
                     float(widgets::to_float(c[3])));
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        py::object cam = getattr_or_none(scene, "_camera");
        if (!cam.is_none()) {
            // True division keeps the fraction: 800 by 600 gives about 1.333, where integer
            // division would give 1.
            py::float_ aspect = common::steal_or_throw<py::float_>(PyNumber_TrueDivide(w.ptr(), h.ptr()));
            cam.attr("set_proj_matrix")("aspect"_a = aspect);
        }
        py::object lights = scene.attr("light_group");
        // Each light renders its shadow first; only after all of them do the lights and then the
        // items render with the scene's camera.
        for (py::handle light : py::reinterpret_borrow<py::iterable>(lights)) light.attr("renderShadow")();
        lights.attr("render")(scene.attr("_camera"));
        scene.attr("item_group").attr("render")(scene.attr("_camera"));
    } catch (py::error_already_set& e) {
        // The scope sees the failure; it is passed on unless the scope absorbs it.
        auto or_none = [](py::handle h) { return h ? py::reinterpret_borrow<py::object>(h) : py::object(py::none()); };
        py::object absorbed = fbo.attr("__exit__")(or_none(e.type()), or_none(e.value()), or_none(e.trace()));
        // If the FBO's __exit__ returns a truthy value, the failure is swallowed and the frame
        // simply ends.
        if (common::truth(absorbed)) return;
        throw;
    }
    // On success the scope is closed with three Nones, as a `with` statement would.
    fbo.attr("__exit__")(py::none(), py::none(), py::none());
}

}  // namespace quiltra::integrations::vorlume_scene_view

QUILTRA_MODULE_INIT(integrations_vorlume_scene_view, m) {
    namespace py = pybind11;
    namespace sv = quiltra::integrations::vorlume_scene_view;
    m.doc() = "Scenes of the 3-D scene library drawn into per-view framebuffers.";
    m.def("ensure_scene_fbo", &sv::ensure_scene_fbo, py::arg("scene_view"), py::arg("width"), py::arg("height"),
          "Create the view's framebuffer, or resize it to (width, height).");
    m.def("render_scene_to_fbo", &sv::render_scene_to_fbo, py::arg("scene_view"),
          "Draw one frame of the view's scene into its framebuffer.");
}
