// quiltra.tiles.image_tile: the "image" tile kind. One picture fitted into the tile (aspect
// kept, centred on the content background) from the tile's own OpenGL texture, and mouse
// actions over it reported as ImageMouseEvent records.
//
// A bad image or a failing callback does not end the frame: the failure is reported once and
// shown as one line in the tile; the last good picture stays.
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <set>
#include <utility>

#include "common/args.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"
#include "imgui.h"
#include "quiltra/core/world.hpp"
#include "quiltra/fenced_call.hpp"
#include "quiltra/integrations/image_texture.hpp"
#include "quiltra/tiles/support.hpp"
#include "quiltra/ui/texture.hpp"
#include "quiltra/widgets/base.hpp"

namespace quiltra::tiles::image_tile {
namespace {

using namespace pybind11::literals;
namespace itex = quiltra::integrations::image_texture;

// The ImageTileCmp record type, created at module init and kept with an extra reference;
// build_image_tile calls it to make components and render_image_tile passes it to
// core::world::try_get to find them.
PyObject* g_cmp = nullptr;    // ImageTileCmp
// The ImageMouseEvent type, imported once at init; post() calls it with keyword fields for each
// mouse event it reports.
PyObject* g_event = nullptr;  // ImageMouseEvent
// Interned attribute names, filled once at module init and passed straight to PyObject_GetAttr and
// PyObject_SetAttr, so per-frame reads build no new strings.
struct Names {
    PyObject *world, *entity, *tile_id, *available, *state, *theme, *tab, *content_bg, *dispatcher, *input_blocked,
        *flip_y, *texture_id, *size, *pending_image, *on_click, *on_double_click, *on_press, *on_release, *on_drag,
        *props, *spec;
};
Names n{};

// Textures this tile kind created (per GL context), and so may delete when a tile is released;
// a texture handed over through the "texture_id" property stays the application's.
std::set<std::pair<void*, unsigned>>& owned() {
    // Created on first use and never destroyed, so no static destructor runs on it at exit; keys
    // pair the GLFW context with the GL texture name because the same name can exist in two
    // contexts.
    static auto* s = new std::set<std::pair<void*, unsigned>>();
    return *s;
}

// Reads an attribute by interned name and passes the new reference, or null on failure, to
// common::steal_or_throw.
py::object attr(py::handle o, PyObject* name) { return common::steal_or_throw(PyObject_GetAttr(o.ptr(), name)); }
void set_attr(py::handle o, PyObject* name, py::handle v) {
    // A failed set leaves a Python error pending, which is thrown as error_already_set.
    if (PyObject_SetAttr(o.ptr(), name, v.ptr()) < 0) throw py::error_already_set();
}

// Creates the entity and its component from the spec's props, each read with a default. A falsy
// texture_id such as 0 is stored as None, meaning no texture yet; a nonzero one, e.g. props
// {"texture_id": 7}, is used as given and never recorded in owned(). Missing callbacks are stored
// as None.
py::object build_image_tile(py::object ctx) {
    py::object world = attr(ctx, n.world);
    py::object props = attr(attr(ctx, n.spec), n.props);
    py::object e = core::world::create(world);
    auto get = [&](const char* k, py::handle def) { return widgets::state_get(props, py::str(k), def); };
    const bool flip = common::truth(get("flip_y", py::bool_(false)));
    py::int_ tid = common::to_int(get("texture_id", py::int_(0)));
    py::object texture_id = common::truth(tid) ? py::object(tid) : py::object(py::none());
    py::object cmp = py::reinterpret_borrow<py::object>(g_cmp)(
        "flip_y"_a = py::bool_(flip), "texture_id"_a = texture_id, "pending_image"_a = py::none(),
        "on_click"_a = get("on_click", py::none()), "on_double_click"_a = get("on_double_click", py::none()),
        "on_press"_a = get("on_press", py::none()), "on_release"_a = get("on_release", py::none()),
        "on_drag"_a = get("on_drag", py::none()));
    core::world::add(world, e, cmp);
    return e;
}

// None or any falsy value such as 0 counts as "no texture".
bool is_zero_or_none(py::handle v) { return v.is_none() || !common::truth(v); }

// Turns a pending image into texture contents at the start of each render. ensure_image_texture
// receives the current id and returns the texture to use. On success, size becomes the uploaded
// width and height and the pending image is cleared. On any failure, pending_image stays set, so
// the next frame tries again, and the error is reported under "image".
void upload_pending(py::handle cmp, py::handle ctx, py::handle state) {
    py::object pending = attr(cmp, n.pending_image);
    if (pending.is_none()) return;
    try {
        py::object before = attr(cmp, n.texture_id);
        py::int_ tex = itex::ensure_image_texture(before);
        set_attr(cmp, n.texture_id, tex);
        // Only a texture made while the tile had none is recorded as owned, under the context
        // current now, so release() may delete it later; an id that came from props is never
        // recorded.
        if (is_zero_or_none(before)) owned().insert({glfwGetCurrentContext(), unsigned(PyLong_AsUnsignedLong(tex.ptr()))});
        py::tuple wh = itex::upload_image(tex, pending);
        set_attr(cmp, n.size, py::make_tuple(common::to_int(wh[0]), common::to_int(wh[1])));
        // Cleared last, after texture_id and size are both set.
        set_attr(cmp, n.pending_image, py::none());
        // A good upload removes an earlier "image" error line.
        clear_tile_error(state, "image");
    } catch (...) {
        py::error_already_set e = as_python_error();
        report_tile_error(e, attr(ctx, n.dispatcher), state, cmp, "image");
    }
}

// Closed rectangle in screen coordinates: points on the edges count as inside.
struct Hit {
    ImVec2 min, max;
    bool contains(const ImVec2& p) const { return min.x <= p.x && p.x <= max.x && min.y <= p.y && p.y <= max.y; }
};

// Draw order each frame: pending upload, background fill over the whole available area, the fitted
// picture, an error line if one is stored, then a zero-size Dummy at the bottom-right corner so
// the tile takes exactly w by h. Mouse events come last and only when the picture itself is
// hovered.
void render_image_tile(py::object ctx) {
    py::object world = attr(ctx, n.world);
    py::object entity = attr(ctx, n.entity);
    py::object cmp = core::world::try_get(world, entity, py::reinterpret_borrow<py::object>(g_cmp));
    if (cmp.is_none()) return;
    py::object avail = attr(ctx, n.available);
    double w = widgets::to_float(common::get_item(avail, 0));
    double h = widgets::to_float(common::get_item(avail, 1));
    // The negated test also catches NaN, so a bad size becomes one pixel.
    if (!(w > 1.0)) w = 1.0;
    if (!(h > 1.0)) h = 1.0;
    const ImVec2 base = ImGui::GetCursorPos();
    py::object state = attr(ctx, n.state);

    upload_pending(cmp, ctx, state);

    py::object tid_obj = attr(cmp, n.texture_id);
    const long long tex_id = is_zero_or_none(tid_obj) ? 0 : widgets::to_int64(tid_obj);
    const bool flip = common::truth(attr(cmp, n.flip_y));
    // With flip_y the quad's top samples v=1, which shows bottom-up image rows upright.
    const ImVec2 uv0 = flip ? ImVec2(0.0f, 1.0f) : ImVec2(0.0f, 0.0f);
    const ImVec2 uv1 = flip ? ImVec2(1.0f, 0.0f) : ImVec2(1.0f, 1.0f);

    py::object bg = attr(attr(attr(ctx, n.theme), n.tab), n.content_bg);
    const ImVec4 bgc(float(widgets::to_float(common::get_item(bg, 0))), float(widgets::to_float(common::get_item(bg, 1))),
                     float(widgets::to_float(common::get_item(bg, 2))), float(widgets::to_float(common::get_item(bg, 3))));
    // The background is filled before the picture, so it shows in the letterbox bars around it.
    const ImVec2 c = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddRectFilled(c, ImVec2(c.x + float(w), c.y + float(h)), ImGui::ColorConvertFloat4ToU32(bgc),
                                              0.0f);

    auto wh = widgets::unpack_exact(attr(cmp, n.size), 2);
    const double iw = widgets::to_float(wh[0]), ih = widgets::to_float(wh[1]);
    bool hovered = false;
    Hit hit{c, ImVec2(c.x + float(w), c.y + float(h))};
    // Fit example: available 400x300 and image 800x400 give scale min(0.5, 0.75) = 0.5, a 400x200
    // picture, and a y offset of (300-200)/2 = 50.
    if (iw > 0 && ih > 0 && tex_id != 0) {
        const double scale = std::min(w / iw, h / ih);
        double dw = scale * iw, dh = scale * ih;
        if (!(dw > 1.0)) dw = 1.0;
        if (!(dh > 1.0)) dh = 1.0;
        ImGui::SetCursorPos(ImVec2(base.x + float((w - dw) * 0.5), base.y + float((h - dh) * 0.5)));
        py::object tex = ui::texture::texture_from_gl_id(py::int_(tex_id), py::int_((long long)dw), py::int_((long long)dh),
                                                         state);
        ImGui::Image(ui::texture::texture_id_of(tex), ImVec2(float(dw), float(dh)), uv0, uv1);
        hovered = ImGui::IsItemHovered();
        // From here hit covers only the drawn picture, so u and v are measured on the picture, not
        // on the bars.
        hit = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
    } else {
        // Without a picture the Dummy keeps the tile's size; hovered stays false, so no events are
        // posted.
        ImGui::Dummy(ImVec2(float(w), float(h)));
    }
    // The error line is drawn from the tile's top-left corner, over the picture.
    if (PyDict_Check(state.ptr()) && PyDict_GetItemString(state.ptr(), kErrorKey)) {
        ImGui::SetCursorPos(base);
        draw_tile_error(state);
    }
    ImGui::SetCursorPos(ImVec2(base.x + float(w), base.y + float(h)));
    ImGui::Dummy(ImVec2(0.0f, 0.0f));
    // While a tab or splitter drag holds the mouse the picture starts nothing of its own.
    if (!hovered || common::truth(attr(ctx, n.input_blocked))) return;

    const ImVec2 m = ImGui::GetMousePos();
    // The 1e-6 floor keeps the divisions below finite for a zero-width or zero-height rect.
    const double rw = std::max(1e-6, double(hit.max.x - hit.min.x));
    const double rh = std::max(1e-6, double(hit.max.y - hit.min.y));
    // u and v run 0..1 across the drawn picture, and x and y scale them to image pixels: a mouse
    // 100 px into a 400 px wide picture of an 800 px image gives u = 0.25 and x = 200; flip_y does
    // not change v.
    const double u = (m.x - hit.min.x) / rw, v = (m.y - hit.min.y) / rh;
    py::object tile_id = attr(ctx, n.tile_id);
    py::str name = tile_id.is_none() ? common::to_str(entity) : common::to_str(tile_id);
    py::object dispatcher = attr(ctx, n.dispatcher);
    // Posts one event to one callback and returns early when that callback is None. Each call is
    // fenced on its own, and its error is stored under the callback's attribute name, so a later
    // success clears only that entry.
    auto post = [&](PyObject* cb_name, const char* kind, int button) {
        const char* step = PyUnicode_AsUTF8(cb_name);
        py::object cb = attr(cmp, cb_name);
        if (cb.is_none()) return;
        py::object ev = py::reinterpret_borrow<py::object>(g_event)("tile"_a = name, "x"_a = u * iw, "y"_a = v * ih,
                                                                   "u"_a = u, "v"_a = v, "button"_a = button,
                                                                   "kind"_a = kind);
        try {
            fence::call_in_frame([&] { cb(ev); });
            clear_tile_error(state, step);
        } catch (...) {
            py::error_already_set e = as_python_error();
            report_tile_error(e, dispatcher, state, cb, step);
        }
    };
    const ImGuiIO& io = ImGui::GetIO();
    for (int b = 0; b < 3; ++b) {
        // Order within one frame: double_click, press, release, then click, then drag. ImGui also
        // reports IsMouseClicked on a double click's frame, so a double click also posts a press.
        if (ImGui::IsMouseDoubleClicked(b)) post(n.on_double_click, "double_click", b);
        // repeat=false gives one press per click, not a stream while held.
        if (ImGui::IsMouseClicked(b, false)) post(n.on_press, "press", b);
        if (ImGui::IsMouseReleased(b)) {
            post(n.on_release, "release", b);
            // A click needs its press on the picture too: a drag from elsewhere that ends here is none.
            if (hit.contains(io.MouseClickedPos[b])) post(n.on_click, "click", b);
        }
        // A threshold of -1 uses ImGui's default drag threshold; drag is posted every frame the
        // drag continues over the picture.
        if (ImGui::IsMouseDragging(b, -1.0f)) post(n.on_drag, "drag", b);
    }
}

// Releaser for ImageTileCmp. It deletes only a texture recorded in owned() for the context current
// now, so application textures and those of other contexts are left alone.
void release(py::handle cmp) {
    py::object tid = attr(cmp, n.texture_id);
    if (is_zero_or_none(tid)) return;
    const unsigned name = unsigned(PyLong_AsUnsignedLong(common::to_int(tid).ptr()));
    // A negative or too large id makes the conversion fail; the error is cleared and nothing is
    // deleted.
    if (PyErr_Occurred()) { PyErr_Clear(); return; }
    void* gl = glfwGetCurrentContext();
    auto it = owned().find({gl, name});
    if (it == owned().end()) return;
    owned().erase(it);
    glDeleteTextures(1, &name);
    // Resetting texture_id and size makes a later pending image create a new texture, which is
    // then recorded as owned again.
    set_attr(cmp, n.texture_id, py::none());
    set_attr(cmp, n.size, py::make_tuple(0, 0));
}

}  // namespace
}  // namespace quiltra::tiles::image_tile

QUILTRA_MODULE_INIT(tiles_image_tile, m) {
    namespace py = pybind11;
    namespace it = quiltra::tiles::image_tile;
    namespace cm = quiltra::common;
    using cm::Field;
    m.doc() = "The image tile kind.";
    cm::export_typing_names(m);
    auto* in = &quiltra::tiles::intern;
    it::n = {in("world"),     in("entity"),          in("tile_id"),    in("available"),  in("state"),
             in("theme"),     in("tab"),             in("content_bg"), in("dispatcher"), in("input_blocked"),
             in("flip_y"),    in("texture_id"),      in("size"),       in("pending_image"), in("on_click"),
             in("on_double_click"), in("on_press"),  in("on_release"), in("on_drag"),    in("props"),
             in("spec")};
    // This reference is never released, so g_event stays valid for every later post().
    it::g_event = py::object(py::module_::import("quiltra.core.events").attr("ImageMouseEvent")).release().ptr();
    // Record defaults used when ImageTileCmp is made directly; build_image_tile passes every
    // field.
    std::vector<Field> fields{Field("flip_y", "bool").def(py::bool_(true)),
                              Field("texture_id", "Optional[int]").def(py::none()),
                              Field("size", "Tuple[int, int]").def(py::make_tuple(0, 0)),
                              Field("pending_image", "Optional[Any]").def(py::none())};
    for (const char* cb : {"on_click", "on_double_click", "on_press", "on_release", "on_drag"})
        fields.push_back(Field(cb, "Optional[Callable[[ImageMouseEvent], None]]").def(py::none()));
    py::object cmp = cm::make_record(m, "ImageTileCmp", fields, py::dict(), false, false,
                                     "An image tile's texture, picture size, pending image and mouse callbacks.");
    // inc_ref keeps the type alive through g_cmp after the local object goes.
    it::g_cmp = cmp.inc_ref().ptr();
    // Registers release with tiles::add_releaser for this record type.
    quiltra::tiles::add_releaser(cmp, &it::release);
    m.def("build_image_tile", &it::build_image_tile, py::arg("ctx"), "Create an image tile's entity and component.");
    m.def("render_image_tile", &it::render_image_tile, py::arg("ctx"), "Draw an image tile for one frame.");
}
