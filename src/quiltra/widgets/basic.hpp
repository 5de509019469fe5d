// quiltra.widgets.basic: change delivery shared by every widget that reports to application
// callbacks (value widgets here, the list editor, and widgets of other modules).
#pragma once
#include <imgui.h>

#include <string_view>
#include <pybind11/pybind11.h>

namespace quiltra::widgets {
namespace py = pybind11;

// Delivers a widget's new value to `cb` (a plain callable or a Callback; None does nothing):
// inline when ctx.dispatcher is None, else to the lane of the callback's policy under its own
// key or "widget:<entity>:<id of source, else fn>:change". The callable receives (value) or,
// when its signature asks for two, (ctx, value).
void call_on_change(py::handle cb, py::handle ctx, py::handle value, py::handle source);

// Delivers a click: `cb` receives `args` or, when its signature takes none, nothing. The key is
// `key`, else the Callback's own key, else "" (inline). The dispatcher is args[0].dispatcher.
void call_maybe(py::handle cb, py::tuple args, py::handle key, const char* what = "callback");

// Whole text in a colour (or the style's disabled colour), as Text draws it: ImGui's "%s"
// forms stop at an embedded NUL.
void text_in_colour(const ImVec4& col, std::string_view v);
void text_disabled(std::string_view v);

}  // namespace quiltra::widgets
