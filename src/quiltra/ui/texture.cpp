// quiltra.ui.texture: TextureRef and texture_from_gl_id.
//
// The binding can only make textures from pixels (LoadTexture), so a 1x1 placeholder is made
// and its texID, width and height are pointed at the existing texture. Once the handle points
// elsewhere the placeholder's own GL texture is deleted, so no texture is orphaned per handle.
// After the first call for a texture a call costs one dict probe and one attribute write.
// Handles of textures that were deleted are dropped when a new handle is made and when the
// layout UI frees a tile, so the cache keeps no more handles than textures that exist.
#include "quiltra/ui/texture.hpp"

#include <GL/gl.h>

#include <vector>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"
#include "quiltra/tiles/support.hpp"

namespace quiltra::ui::texture {
namespace {

PyObject* g_ref = nullptr;  // TextureRef
PyObject* s_key = nullptr;  // "__textures__"
PyObject *s_tex, *s_w, *s_h, *s_texID, *s_width, *s_height;

py::object attr(py::handle o, PyObject* name) { return common::steal_or_throw(PyObject_GetAttr(o.ptr(), name)); }

// One guarded block: the writes stop at the first ordinary error, which is dropped.
bool guarded_writes(py::handle tex, std::initializer_list<std::pair<PyObject*, py::handle>> writes) {
    for (auto& [name, value] : writes) {
        if (PyObject_SetAttr(tex.ptr(), name, value.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

bool differs(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The cache keys that name no OpenGL texture any more.
void drop_dead(PyObject* cache) {
    if (!PyDict_Check(cache) || PyDict_GET_SIZE(cache) == 0 || !tiles::gl_context_current()) return;
    std::vector<py::object> dead;
    PyObject *k = nullptr, *v = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(cache, &pos, &k, &v)) {
        if (!PyLong_CheckExact(k)) continue;
        const unsigned long long id = PyLong_AsUnsignedLongLong(k);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            continue;
        }
        if (id == 0 || id > 0xFFFFFFFFull || !glIsTexture(GLuint(id))) dead.push_back(py::reinterpret_borrow<py::object>(k));
    }
    for (const py::object& key : dead)
        if (PyDict_DelItem(cache, key.ptr()) < 0) PyErr_Clear();
}

py::object texture_from_gl_id_py(py::args args, py::kwargs kwargs) {
    auto a = common::parse_args("texture_from_gl_id", args, kwargs, {{"tex_id", {}}, {"w", {}}, {"h", {}}},
                                {{"state", {}}});
    return texture_from_gl_id(a[0], a[1], a[2], a[3]);
}

}  // namespace

py::object texture_from_gl_id(py::handle tex_id, py::handle w, py::handle h, py::handle state) {
    if (!s_key) py::module_::import("quiltra.ui.texture");  // C++ callers may come first
    common::require_exact(tex_id, &PyLong_Type, "tex_id");
    common::require_exact(w, &PyLong_Type, "w");
    common::require_exact(h, &PyLong_Type, "h");
    common::require_exact(state, &PyDict_Type, "state");
    PyObject* cache = PyDict_GetItemWithError(state.ptr(), s_key);
    if (!cache) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::dict fresh;
        if (PyDict_SetItem(state.ptr(), s_key, fresh.ptr()) < 0) throw py::error_already_set();
        cache = fresh.ptr();  // held by the state dictionary
    } else if (cache == Py_None) {
        PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
        throw py::error_already_set();
    } else if (!PyDict_Check(cache)) {
        PyErr_Format(PyExc_TypeError, "state['__textures__'] must be a dict, not %.200s", Py_TYPE(cache)->tp_name);
        throw py::error_already_set();
    }
    PyObject* found = PyDict_GetItemWithError(cache, tex_id.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    if (!found || found == Py_None) {
        drop_dead(cache);
        static PyObject* load = nullptr;
        if (!load) load = py::object(py::module_::import("imgui").attr("LoadTexture")).release().ptr();
        py::object tex = py::reinterpret_borrow<py::object>(load)(py::bytes("\x00\x00\x00\xff", 4), 1, 1, 4);
        py::object placeholder = tex.attr("texID");
        const bool pointed = guarded_writes(tex, {{s_texID, tex_id}, {s_width, w}, {s_height, h}});
        if (pointed && tiles::gl_context_current()) {
            const GLuint id = GLuint(PyLong_AsUnsignedLongLong(placeholder.ptr()));
            if (PyErr_Occurred()) PyErr_Clear();
            else if (id != 0) glDeleteTextures(1, &id);
        }
        py::object ref = py::reinterpret_borrow<py::object>(g_ref)(tex, tex_id, w, h);
        if (PyDict_SetItem(cache, tex_id.ptr(), ref.ptr()) < 0) throw py::error_already_set();
        return tex;
    }
    py::object ref = py::reinterpret_borrow<py::object>(found);
    py::object tex = attr(ref, s_tex);
    if (differs(attr(ref, s_w), w) || differs(attr(ref, s_h), h)) {
        if (PyObject_SetAttr(ref.ptr(), s_w, w.ptr()) < 0 || PyObject_SetAttr(ref.ptr(), s_h, h.ptr()) < 0)
            throw py::error_already_set();
        guarded_writes(tex, {{s_width, w}, {s_height, h}});
    }
    guarded_writes(tex, {{s_texID, tex_id}});
    return tex;
}

void drop_released(py::handle state) {
    if (!s_key || !PyDict_Check(state.ptr())) return;
    PyObject* cache = PyDict_GetItemWithError(state.ptr(), s_key);
    if (!cache) {
        PyErr_Clear();
        return;
    }
    py::object keep = py::reinterpret_borrow<py::object>(cache);
    drop_dead(cache);
}

ImTextureID texture_id_of(py::handle tex) {
    if (!s_texID) py::module_::import("quiltra.ui.texture");
    py::object id = attr(tex, s_texID);
    const unsigned long long v = PyLong_AsUnsignedLongLong(id.ptr());
    if (v == (unsigned long long)-1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<ImTextureID>(v);
}

}  // namespace quiltra::ui::texture

QUILTRA_MODULE_INIT(ui_texture, m) {
    namespace py = pybind11;
    namespace t = quiltra::ui::texture;
    namespace cm = quiltra::common;
    using cm::Field;
    m.doc() = "ImGui texture handles for existing OpenGL textures, cached per state dictionary.";
    cm::export_typing_names(m);
    auto in = [](const char* s) {
        PyObject* o = PyUnicode_InternFromString(s);
        if (!o) throw py::error_already_set();
        return o;
    };
    t::s_key = in("__textures__");
    t::s_tex = in("tex");
    t::s_w = in("w");
    t::s_h = in("h");
    t::s_texID = in("texID");
    t::s_width = in("width");
    t::s_height = in("height");
    py::object ref = cm::make_record(m, "TextureRef",
                                     {Field("tex", "Any"), Field("tex_id", "int"), Field("w", "int"), Field("h", "int")},
                                     py::dict(), false, true,
                                     "An ImGui texture handle pointed at an existing OpenGL texture, with its size.");
    t::g_ref = ref.inc_ref().ptr();
    m.def("texture_from_gl_id", &t::texture_from_gl_id_py,
          "texture_from_gl_id(tex_id: int, w: int, h: int, *, state: dict[str, typing.Any]) -> typing.Any\n\nThe binding texture for an existing OpenGL texture id at (w, h), cached in state['__textures__'].");
}
