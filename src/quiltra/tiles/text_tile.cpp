// quiltra.tiles.text_tile: the "text" tile kind, wrapped read-only text or a multi-line editor
// filling the tile.
//
// The editor works on one reused byte buffer that grows with the text (ImGui's resize
// callback), so a paste of any size is kept whole and an idle frame allocates nothing.
#include <cstring>
#include <string>

#include "common/args.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"
#include "imgui.h"
#include "quiltra/core/world.hpp"
#include "quiltra/imgui_ctx.hpp"
#include "quiltra/tiles/support.hpp"
#include "quiltra/widgets/base.hpp"

namespace quiltra::tiles::text_tile {
namespace {

using namespace pybind11::literals;
namespace ix = quiltra::imgui_ctx;

PyObject* g_cmp = nullptr;  // TextTileCmp, leaked on purpose
struct Names {
    PyObject *world, *entity, *available, *state, *dispatcher, *content, *read_only, *on_change, *props, *spec;
};
Names n{};

py::object attr(py::handle o, PyObject* name) { return common::steal_or_throw(PyObject_GetAttr(o.ptr(), name)); }

py::object props_get(py::handle props, const char* key, py::handle fallback) {
    return widgets::state_get(props, py::str(key), fallback);
}

bool props_has(py::handle props, const char* key) { return widgets::state_has(props, py::str(key)); }

py::object build_text_tile(py::object ctx) {
    py::object world = attr(ctx, n.world);
    py::object props = attr(attr(ctx, n.spec), n.props);
    py::object e = core::world::create(world);
    py::object init = props_has(props, "content") ? props_get(props, "content", py::none())
                                                  : props_get(props, "text", py::str(""));
    const bool read_only = common::truth(props_get(props, "read_only", py::bool_(true)));
    py::object on_change = props_get(props, "on_change", py::none());
    py::object cmp = py::reinterpret_borrow<py::object>(g_cmp)("content"_a = common::to_str(init),
                                                              "read_only"_a = py::bool_(read_only),
                                                              "on_change"_a = on_change);
    core::world::add(world, e, cmp);
    return e;
}

void wrapped(const char* s, size_t len) {
    ImGui::PushTextWrapPos(0.0f);
    try {
        ImGui::TextUnformatted(s, s + len);
    } catch (...) {
        try { ImGui::PopTextWrapPos(); } catch (...) {}
        throw;
    }
    ImGui::PopTextWrapPos();
}

struct Buffer {
    std::string text;  // size() = text length; capacity() = what ImGui may fill
};

int resize_callback(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* b = static_cast<Buffer*>(data->UserData);
        b->text.resize(static_cast<size_t>(data->BufTextLen));
        data->Buf = b->text.data();
    }
    return 0;
}

// One buffer for every text tile: frames run on the UI thread only.
Buffer& scratch() {
    static auto* b = new Buffer();
    return *b;
}

void notify(py::handle cmp, py::handle ctx, py::handle new_text, py::handle state) {
    py::object cb = attr(cmp, n.on_change);
    if (cb.is_none()) return;
    try {
        call_fitting(cb, py::make_tuple(new_text), py::make_tuple(ctx, new_text));
        clear_tile_error(state, "on_change");
    } catch (...) {
        py::error_already_set e = as_python_error();
        report_tile_error(e, attr(ctx, n.dispatcher), state, cb, "on_change");
    }
}

void render_text_tile(py::object ctx) {
    py::object world = attr(ctx, n.world);
    py::object entity = attr(ctx, n.entity);
    py::object cmp = core::world::try_get(world, entity, py::reinterpret_borrow<py::object>(g_cmp));
    if (cmp.is_none()) return;
    py::object avail = attr(ctx, n.available);
    const float w = static_cast<float>(widgets::to_float(common::get_item(avail, 0)));
    float h = static_cast<float>(widgets::to_float(common::get_item(avail, 1)));
    py::object state = attr(ctx, n.state);
    const int id = static_cast<int>(widgets::to_int64(entity));

    ix::IdChildScope child(id, "##text_scroll", ImVec2(w, h));
    py::object content = attr(cmp, n.content);
    py::str cur = common::to_str(content);
    const std::string_view text = widgets::utf8(cur);
    if (common::truth(attr(cmp, n.read_only))) {
        wrapped(text.data(), text.size());
        return;
    }
    draw_tile_error(state);
    if (PyDict_Check(state.ptr()) && PyDict_GetItemString(state.ptr(), kErrorKey))
        h = std::max(1.0f, h - ImGui::GetTextLineHeightWithSpacing());
    // ImGui's buffer ends at the first NUL: such a text is shown whole and never edited, so
    // that nothing after the NUL is lost.
    if (std::memchr(text.data(), '\0', text.size())) {
        wrapped(text.data(), text.size());
        return;
    }
    Buffer& buf = scratch();
    buf.text.assign(text.data(), text.size());
    buf.text.reserve(std::max<size_t>(4096, text.size() + 4096));
    const ImGuiInputTextFlags flags = ImGuiInputTextFlags_AllowTabInput | ImGuiInputTextFlags_CallbackResize;
    const bool changed = ImGui::InputTextMultiline("##text", buf.text.data(), buf.text.capacity() + 1, ImVec2(w, h),
                                                   flags, &resize_callback, &buf);
    // The text ImGui left in the buffer: its length is the resize callback's or the NUL's.
    const size_t len = std::strlen(buf.text.c_str());
    const bool same = PyUnicode_CheckExact(content.ptr()) && len == text.size() &&
                      std::memcmp(buf.text.data(), text.data(), len) == 0;
    if (!changed && same) return;
    py::str new_text = common::steal_or_throw<py::str>(PyUnicode_DecodeUTF8(buf.text.data(), Py_ssize_t(len), "replace"));
    if (!changed) {
        const int differs = PyObject_RichCompareBool(new_text.ptr(), content.ptr(), Py_NE);
        if (differs < 0) throw py::error_already_set();
        if (!differs) return;
    }
    if (PyObject_SetAttr(cmp.ptr(), n.content, new_text.ptr()) < 0) throw py::error_already_set();
    notify(cmp, ctx, new_text, state);
}

}  // namespace
}  // namespace quiltra::tiles::text_tile

QUILTRA_MODULE_INIT(tiles_text_tile, m) {
    namespace py = pybind11;
    namespace tt = quiltra::tiles::text_tile;
    namespace cm = quiltra::common;
    using cm::Field;
    m.doc() = "The text tile kind.";
    cm::export_typing_names(m);
    auto* in = &quiltra::tiles::intern;
    tt::n = {in("world"), in("entity"),    in("available"), in("state"), in("dispatcher"),
             in("content"), in("read_only"), in("on_change"), in("props"), in("spec")};
    py::object cmp = cm::make_record(
        m, "TextTileCmp",
        {Field("content", "str").def(py::str("")), Field("read_only", "bool").def(py::bool_(true)),
         Field("on_change", "Optional[Callable[..., Any]]").def(py::none())},
        py::dict(), false, false, "A text tile's live state: its text, whether it is editable, and the change callback.");
    tt::g_cmp = cmp.inc_ref().ptr();
    m.def("build_text_tile", &tt::build_text_tile, py::arg("ctx"), "Create a text tile's entity and component.");
    m.def("render_text_tile", &tt::render_text_tile, py::arg("ctx"), "Draw a text tile for one frame.");
}
