// quiltra.chrome.defaults: the menu bar and the status bar every App starts with.
//
// Both draw with Dear ImGui from C++ inside the App's root window; every text that comes from
// application data is drawn unformatted.
#include <cmath>
#include <string>

#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"
#include "quiltra/imgui_ctx.hpp"
#include "standins/imgui/guard.hpp"

namespace py = pybind11;

namespace quiltra::chrome {
namespace {

using imgui_ctx::ChildScope;
using imgui_ctx::MenuScope;
using imgui_ctx::StylesScope;

// Each theme label ends in its Material Design Icons glyph (private use, above the BMP).
const char* const kDarkLabel = "Dark  \U000F0594";
// Both prefixes are six characters long ("Dark" plus two spaces, "Light" plus one), so the glyphs
// start after the same number of characters in both items.
const char* const kLightLabel = "Light \U000F0599";

// Passing both the start and the end pointer draws exactly s.size() bytes as written, with no
// format parsing, so a '%' in application data is shown as it is.
void text(const std::string& s) { ImGui::TextUnformatted(s.data(), s.data() + s.size()); }

void text_disabled(const char* s) {
    // The style's disabled-text colour is pushed as the text colour for this one call and popped
    // right after, so the colour stack is balanced again before the next item.
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
    ImGui::TextUnformatted(s);
    ImGui::PopStyleColor();
}

// Imports quiltra.theme and calls the named factory with no arguments on every use. The menu calls
// it only after an item was clicked, so each click gets a fresh theme object.
py::object preset(const char* name) { return py::module_::import("quiltra.theme").attr(name)(); }

// ---- DefaultMenuBar ------------------------------------------------------------------------

// Both bars draw natively: without a context or a frame they refuse as the binding does.
using binding::need_frame;

// need_frame runs before any style is pushed. The three style variables are set on s before the
// call, and s lives until render returns, which spans the whole _render_inner call. _render_inner
// is looked up on self rather than called directly, so a subclass that overrides it still runs
// under this padding.
void menu_render(py::object self, py::object imgui, py::object ctx) {
    need_frame();
    StylesScope s;
    s.var(ImGuiStyleVar_FramePadding, ImVec2(10.0f, 6.0f))
        .var(ImGuiStyleVar_ItemSpacing, ImVec2(10.0f, 6.0f))
        .var(ImGuiStyleVar_WindowPadding, ImVec2(14.0f, 10.0f));
    self.attr("_render_inner")(imgui, ctx);
}

// Three menus are drawn in a fixed order: View, Layout, Theme. Their items are drawn only while
// the menu's scope tests true.
void menu_render_inner(py::object self, py::object /*imgui*/, py::object ctx) {
    need_frame();
    {
        // Each MenuScope sits in its own block, so it is destroyed before the next menu is opened.
        MenuScope menu(" View ");
        if (menu) {
            // The current value is read once and shown as the check mark. A click writes its
            // negation back onto self: true becomes False, and false becomes True.
            const bool shown = common::truth(self.attr("show_status_bar"));
            if (ImGui::MenuItem("Status Bar", nullptr, shown, true)) self.attr("show_status_bar") = py::bool_(!shown);
        }
    }
    {
        MenuScope menu("Layout");
        // The && short-circuits, so the item is neither drawn nor tested while the Layout menu is
        // closed.
        if (menu && ImGui::MenuItem("Reset Layout", nullptr, false, true)) ctx.attr("reset_layout")();
    }
    {
        MenuScope menu("Theme");
        if (menu) {
            // Each theme item calls ctx.set_theme with a newly built preset. Both items pass false
            // as their selected state, so neither is ever shown checked.
            if (ImGui::MenuItem(kDarkLabel, nullptr, false, true)) ctx.attr("set_theme")(preset("theme_dark"));
            if (ImGui::MenuItem(kLightLabel, nullptr, false, true)) ctx.attr("set_theme")(preset("theme_light"));
        }
    }
}

// ---- DefaultStatusBar ----------------------------------------------------------------------

double status_height(py::object self, py::object /*imgui*/, py::object ctx) {
    // A positive height_px wins. The default of 0.0, or any value of 0 or below, falls through to
    // the theme.
    const double fixed = common::to_float(self.attr("height_px")).cast<double>();
    if (fixed > 0.0) return fixed;
    try {
        // A theme without a status attribute gives None, and getattr(None, "height", 28.0) then
        // yields 28.0. Any ordinary exception on the way, such as a ctx without a theme, also ends
        // in 28.0 through the handler below.
        py::object status = py::getattr(ctx.attr("theme"), "status", py::none());
        return common::to_float(py::getattr(status, "height", py::float_(28.0))).cast<double>();
    } catch (py::error_already_set& e) {
        // Only Exception subclasses fall back. Anything else, such as KeyboardInterrupt, is
        // rethrown.
        if (!e.matches(PyExc_Exception)) throw;
        return 28.0;
    }
}

ImVec4 rgba(py::handle c) {
    // A colour must have exactly four items, read by index and converted to float. For example,
    // (0.1, 0.1, 0.1, 1.0) becomes ImVec4(0.1, 0.1, 0.1, 1.0).
    if (py::len(c) != 4) throw py::value_error("a colour has four components");
    return ImVec4(common::to_float(common::get_item(c, 0)).cast<float>(), common::to_float(common::get_item(c, 1)).cast<float>(),
                  common::to_float(common::get_item(c, 2)).cast<float>(), common::to_float(common::get_item(c, 3)).cast<float>());
}

void status_render_bar(py::object /*self*/, py::object /*imgui*/, py::object ctx, double w, double h) {
    need_frame();
    // The padding starts as (8, 4). A theme's status.padding replaces it after conversion to a
    // tuple, and any ordinary exception restores (8, 4). Only the first two items of the tuple are
    // read.
    py::object padding = py::make_tuple(8.0, 4.0);
    try {
        py::object status = py::getattr(ctx.attr("theme"), "status", py::none());
        padding = py::tuple(py::getattr(status, "padding", padding));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        padding = py::make_tuple(8.0, 4.0);
    }
    const ImVec2 pad(common::to_float(common::get_item(padding, 0)).cast<float>(),
                     common::to_float(common::get_item(padding, 1)).cast<float>());
    StylesScope s;
    s.var(ImGuiStyleVar_WindowPadding, pad);
    // The background has no fallback: a theme without status.status_bg, or a colour without four
    // items, raises here.
    const ImVec4 bg = rgba(ctx.attr("theme").attr("status").attr("status_bg"));
    // The frame rate is formatted with the spec "5.1f". For example, 60.0 gives " 60.0", so the
    // text reads "FPS:  60.0".
    std::string fps = "FPS: " + common::steal_or_throw<py::str>(
                                    PyObject_Format(ctx.attr("fps").ptr(), py::str("5.1f").ptr())).cast<std::string>();
    py::object active = ctx.attr("active_tile_id");
    // A falsy active tile id, either None or an empty string, is shown as "-".
    std::string act = "Active: " + (common::truth(active) ? common::to_str(active).cast<std::string>() : std::string("-"));
    std::string redraw = std::string("Redraw: ") + (common::truth(ctx.attr("redraw_requested")) ? "Y" : "N");
    // The child region is exactly w x h. AlwaysUseWindowPadding makes pad apply inside it, and
    // both scrolling flags keep the bar fixed. bg lives until the function returns.
    ChildScope child("##quiltra_status", ImVec2(float(w), float(h)), ImGuiChildFlags_AlwaysUseWindowPadding,
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse, &bg);
    text(fps);
    // SameLine between each pair of items keeps all five texts on one row. The two separators are
    // drawn in the disabled colour.
    ImGui::SameLine();
    text_disabled(" | ");
    ImGui::SameLine();
    text(act);
    ImGui::SameLine();
    text_disabled(" | ");
    ImGui::SameLine();
    text(redraw);
}

}  // namespace
}  // namespace quiltra::chrome

QUILTRA_MODULE_INIT(chrome_defaults, m) {
    using namespace quiltra;
    using common::Field;
    namespace ch = quiltra::chrome;
    // Names from the providers, context and theme modules are re-exported as attributes of this
    // module.
    py::module_ providers = py::module_::import("quiltra.chrome.providers");
    m.attr("ChromeContext") = py::module_::import("quiltra.chrome.context").attr("ChromeContext");
    m.attr("MenuProvider") = providers.attr("MenuProvider");
    m.attr("StatusBarProvider") = providers.attr("StatusBarProvider");
    m.attr("ix") = py::module_::import("quiltra.imgui_ctx");
    m.attr("theme_dark") = py::module_::import("quiltra.theme").attr("theme_dark");
    m.attr("theme_light") = py::module_::import("quiltra.theme").attr("theme_light");

    py::dict menu;
    menu["render"] = common::method(
        py::cpp_function(&ch::menu_render, py::arg("self"), py::arg("imgui"), py::arg("ctx"),
                         "render(self, imgui: types.ModuleType, ctx: quiltra.chrome.context.ChromeContext) -> None\n\nDraw the View, Layout and Theme menus into the menu bar."));
    menu["_render_inner"] = common::method(
        py::cpp_function(&ch::menu_render_inner, py::arg("self"), py::arg("imgui"), py::arg("ctx")));
    // DefaultMenuBar is built with frozen=false, which lets the View menu write show_status_bar
    // back onto the instance. show_status_bar defaults to True. MenuProvider is passed in the
    // trailing tuple.
    common::make_record(m, "DefaultMenuBar", {Field("show_status_bar", "bool").def(py::bool_(true))}, menu,
                        false, false, "View, Layout and Theme menus.", py::make_tuple(providers.attr("MenuProvider")));

    py::dict status;
    status["height"] = common::method(
        py::cpp_function(&ch::status_height, py::arg("self"), py::arg("imgui"), py::arg("ctx"),
                         "height(self, imgui: types.ModuleType, ctx: quiltra.chrome.context.ChromeContext) -> float\n\nheight_px when above 0, else the theme's status-bar height."));
    // w and h are keyword-only, matching the render_bar stub declared in quiltra.chrome.providers.
    status["render_bar"] = common::method(py::cpp_function(&ch::status_render_bar, py::arg("self"), py::arg("imgui"),
                                                           py::arg("ctx"), py::kw_only(), py::arg("w"), py::arg("h"),
                                                           "render_bar(self, imgui: types.ModuleType, ctx: quiltra.chrome.context.ChromeContext, *, w: float, h: float) -> None\n\nDraw the frame rate, the active tile and the redraw flag into a w x h region."));
    // The default height_px of 0.0 means that status_height falls back to the theme's height.
    common::make_record(m, "DefaultStatusBar", {Field("height_px", "float").def(py::float_(0.0))}, status, false,
                        false, "Frame rate, active tile and redraw flag on one line.",
                        py::make_tuple(providers.attr("StatusBarProvider")));
    m.attr("__all__") = py::make_tuple("DefaultMenuBar", "DefaultStatusBar");
}
