// quiltra.theme: token records and the dark, light and debug presets; merging a theme with a
// nested override map; and the scope that applies a theme to Dear ImGui for one frame.
//
// [SECTION] Records and presets
// [SECTION] Merging
// [SECTION] Application through a binding object (apply_imgui_theme)
// [SECTION] Application from C++ (ThemeScope, read_theme)
// [SECTION] Module init
#include "quiltra/theme.hpp"

#include <functional>
#include <optional>
#include <utility>

#include "common/errors.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace quiltra::theme {
namespace {

using common::Field;

// ---- [SECTION] Records and presets --------------------------------------------------------

py::tuple rgba(double r, double g, double b, double a) { return py::make_tuple(r, g, b, a); }
// Builds the two-number tuples used by the "Tuple[float, float]" tokens (paddings and spacings);
// rgba above builds the four-number colour tuples.
py::tuple pair(double x, double y) { return py::make_tuple(x, y); }

// check_value compares a field's declared type, as text, against these same three strings, so a
// field declared with other text gets no value check.
constexpr const char* kRGBA = "RGBA";
constexpr const char* kFloat = "float";
constexpr const char* kPair = "Tuple[float, float]";

// The five record classes created at module init; the presets call them to build instances, and
// check_value uses the group classes for isinstance checks.
struct Records {
    py::object Theme, TabTheme, SplitterTheme, WidgetTheme, StatusTheme;
};

// The Records object is never deleted, so its py::object members never run their destructors at
// process exit, when the interpreter may already be gone.
Records& records() {
    static Records* r = new Records();  // lives with the module; never torn down before it
    return *r;
}

const char* kThemeDoc =
    "Token-based theme (small for now).\n\n"
    "Tokens may be added without changing the public contract; the nested keys stay stable.";

// The group records must exist before Theme, because Theme's group fields take an instance of each
// as their default.
void make_records(py::module_& m) {
    Records& r = records();
    r.TabTheme = common::make_record(m, "TabTheme", {
        Field("content_bg", kRGBA).def(rgba(0.183, 0.189, 0.218, 1.0)),
        Field("rounding", kFloat).def(py::float_(2.0)),
        Field("height", kFloat).def(py::float_(26.0)),
        Field("title_framepadding", kPair).def(pair(5.0, 3.0)),
        Field("title_bg", kRGBA).def(rgba(0.12, 0.12, 0.12, 1.0)),
        Field("active_bg", kRGBA).def(rgba(0.341, 0.353, 0.385, 1.0)),
        Field("inactive_bg", kRGBA).def(rgba(0.098, 0.102, 0.11, 1.0)),
        Field("hover_bg", kRGBA).def(rgba(0.264, 0.272, 0.295, 1.0)),
        Field("active_text", kRGBA).def(rgba(1.0, 1.0, 1.0, 1.0)),
        Field("inactive_text", kRGBA).def(rgba(0.692, 0.711, 0.748, 1.0)),
        Field("underline_color", kRGBA).def(rgba(0.23, 0.55, 0.96, 1.0)),
        Field("underline_thickness", kFloat).def(py::float_(3.0)),
    }, py::dict(), /*frozen=*/true, /*slots=*/false,
       "Theme tokens of the tab bars: content background, tab height, rounding and padding, the\n"
       "backgrounds and text colours of active, inactive and hovered tabs, and the active tab's underline.");
    r.SplitterTheme = common::make_record(m, "SplitterTheme", {
        Field("thickness", kFloat).def(py::float_(4.0)),
        Field("line_thickness", kFloat).def(py::float_(3.0)),
        Field("color", kRGBA).def(rgba(0.0991, 0.104, 0.114, 1.0)),
        Field("hover_color", kRGBA).def(rgba(0.23, 0.55, 0.96, 0.35)),
        Field("active_color", kRGBA).def(rgba(0.23, 0.55, 0.96, 0.75)),
    }, py::dict(), true, false,
       "Theme tokens of the splitters between panes: grab thickness, drawn line thickness, and the\n"
       "colours at rest, hovered and dragged.");
    r.WidgetTheme = common::make_record(m, "WidgetTheme", {
        Field("padding", kPair).def(pair(10.0, 6.0)),
        Field("item_spacing", kPair).def(pair(8.0, 6.0)),
    }, py::dict(), true, false, "Theme tokens of widget tiles: the padding around the widgets and the spacing between them.");
    // Each group record is frozen, so the single default instance Theme shares for each group
    // cannot be changed through any one theme.
    r.StatusTheme = common::make_record(m, "StatusTheme", {
        Field("height", kFloat).def(py::float_(30.0)),
        Field("padding", kPair).def(pair(12.0, 4.0)),
        Field("status_bg", kRGBA).def(rgba(0.098, 0.0941, 0.0941, 1.0)),
    }, py::dict(), true, false, "Theme tokens of the status bar: its height, padding and background.");
    // The group defaults are one shared instance each.
    r.Theme = common::make_record(m, "Theme", {
        Field("bg", kRGBA).def(rgba(0.0985, 0.093, 0.0931, 1.0)),
        Field("panel", kRGBA).def(rgba(0.132, 0.134, 0.148, 1.0)),
        Field("menubar_bg", kRGBA).def(rgba(0.0, 0.0, 0.0, 1.0)),
        Field("fg", kRGBA).def(rgba(0.936, 0.949, 0.975, 1.0)),
        Field("fg_dim", kRGBA).def(rgba(0.709, 0.727, 0.763, 1.0)),
        Field("border", kRGBA).def(rgba(0.22, 0.24, 0.28, 1.0)),
        Field("accent", kRGBA).def(rgba(0.23, 0.55, 0.96, 1.0)),
        Field("tab", "TabTheme").def(r.TabTheme()),
        Field("splitter", "SplitterTheme").def(r.SplitterTheme()),
        Field("widget", "WidgetTheme").def(r.WidgetTheme()),
        Field("status", "StatusTheme").def(r.StatusTheme()),
        Field("rounding", kFloat).def(py::float_(3.0)),
        Field("framepadding", kPair).def(pair(10.0, 6.0)),
        Field("windowpadding", kPair).def(pair(2.0, 2.0)),
        Field("itemspacing", kPair).def(pair(2.0, 2.0)),
    }, py::dict(), true, false, kThemeDoc);
}

// Every token takes its field default, so the dark preset is exactly the defaults written in
// make_records.
py::object theme_dark() { return records().Theme(); }

// Spells out every token, including those equal to the defaults, so the light preset does not
// depend on them.
py::object theme_light() {
    const Records& r = records();
    return r.Theme(
        "bg"_a = rgba(0.904, 0.912, 0.938, 1.0), "panel"_a = rgba(0.988, 0.988, 0.988, 1.0),
        "menubar_bg"_a = rgba(0.948, 0.948, 0.948, 1.0), "fg"_a = rgba(0.12, 0.13, 0.15, 1.0),
        "fg_dim"_a = rgba(0.38, 0.4, 0.45, 1.0), "border"_a = rgba(0.78, 0.8, 0.84, 1.0),
        "accent"_a = rgba(0.16, 0.45, 0.92, 1.0),
        "tab"_a = r.TabTheme(
            "content_bg"_a = rgba(0.948, 0.948, 0.948, 1.0), "rounding"_a = 2.0, "height"_a = 26.0,
            "title_framepadding"_a = pair(5.0, 3.0), "title_bg"_a = rgba(0.878, 0.878, 0.878, 1.0),
            "active_bg"_a = rgba(0.735, 0.748, 0.775, 1.0), "inactive_bg"_a = rgba(0.877, 0.877, 0.877, 1.0),
            "hover_bg"_a = rgba(0.81, 0.823, 0.846, 1.0), "active_text"_a = rgba(0.12, 0.13, 0.15, 1.0),
            "inactive_text"_a = rgba(0.35, 0.37, 0.42, 1.0), "underline_color"_a = rgba(0.16, 0.45, 0.92, 1.0),
            "underline_thickness"_a = 2.0),
        "splitter"_a = r.SplitterTheme(
            "thickness"_a = 4.0, "line_thickness"_a = 3.0, "color"_a = rgba(0.803, 0.803, 0.803, 1.0),
            "hover_color"_a = rgba(0.16, 0.45, 0.92, 0.28), "active_color"_a = rgba(0.16, 0.45, 0.92, 0.7)),
        "widget"_a = r.WidgetTheme("padding"_a = pair(10.0, 6.0), "item_spacing"_a = pair(8.0, 6.0)),
        "status"_a = r.StatusTheme("height"_a = 30.0, "padding"_a = pair(12.0, 4.0),
                                   "status_bg"_a = rgba(0.88, 0.88, 0.88, 1.0)),
        "rounding"_a = 3.0, "framepadding"_a = pair(10.0, 6.0), "windowpadding"_a = pair(2.0, 2.0),
        "itemspacing"_a = pair(2.0, 2.0));
}

// Only the listed tokens change; the rest keep their defaults. For example, menubar_bg stays (0,
// 0, 0, 1), tab height stays 26.0, and the whole widget group is the shared default instance.
py::object theme_debug() {
    const Records& r = records();
    return r.Theme(
        "bg"_a = rgba(0.92, 0.92, 0.92, 1.0), "panel"_a = rgba(0.98, 0.98, 0.98, 1.0),
        "fg"_a = rgba(0.05, 0.05, 0.05, 1.0), "fg_dim"_a = rgba(0.15, 0.15, 0.15, 1.0),
        "border"_a = rgba(0.0, 0.0, 0.0, 1.0), "accent"_a = rgba(1.0, 0.0, 1.0, 1.0),
        "tab"_a = r.TabTheme(
            "content_bg"_a = rgba(0.0, 0.85, 1.0, 1.0), "title_bg"_a = rgba(1.0, 0.0, 0.0, 1.0),
            "active_bg"_a = rgba(0.0, 1.0, 0.0, 1.0), "inactive_bg"_a = rgba(0.55, 0.55, 0.55, 1.0),
            "hover_bg"_a = rgba(1.0, 0.55, 0.0, 1.0), "active_text"_a = rgba(0.0, 0.0, 0.0, 1.0),
            "inactive_text"_a = rgba(0.0, 0.0, 0.0, 1.0), "underline_color"_a = rgba(0.0, 0.0, 0.0, 1.0),
            "underline_thickness"_a = 3.0),
        "splitter"_a = r.SplitterTheme(
            "thickness"_a = 10.0, "line_thickness"_a = 6.0, "color"_a = rgba(1.0, 0.0, 1.0, 1.0),
            "hover_color"_a = rgba(0.0, 0.0, 0.0, 0.35), "active_color"_a = rgba(0.0, 0.0, 0.0, 0.75)),
        "status"_a = r.StatusTheme("status_bg"_a = rgba(1.0, 0.93, 0.0, 1.0)),
        "rounding"_a = 0.0);
}

// ---- [SECTION] Merging ---------------------------------------------------------------------

using common::truth;

py::module_ dataclasses() { return py::module_::import("dataclasses"); }

// dataclasses.is_dataclass is also true for the class itself; the PyType_Check excludes classes,
// so only instances count as records to merge into.
bool is_record(py::handle obj) { return truth(dataclasses().attr("is_dataclass")(obj)) && !PyType_Check(obj.ptr()); }

// Any collections.abc.Mapping qualifies, not only dict; an error raised by the isinstance check
// propagates instead of counting as false.
bool is_mapping(py::handle obj) {
    py::object mapping = py::module_::import("collections.abc").attr("Mapping");
    const int r = PyObject_IsInstance(obj.ptr(), mapping.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Keeps error messages bounded: a 500-character repr becomes its first 197 characters plus "...",
// 200 in all.
std::string short_repr(py::handle v) {
    std::string s = py::repr(v);
    if (s.size() > 200) s = s.substr(0, 197) + "...";
    return s;
}

// bool is refused even though it is an int subclass, and str and bytes are refused even though
// float() would parse "1.5". Any other object counts if float() accepts it; the converted value is
// discarded and a refusal's exception is cleared.
bool is_number(py::handle v) {
    if (PyBool_Check(v.ptr()) || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) return false;
    if (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())) return true;
    PyObject* f = PyNumber_Float(v.ptr());
    if (!f) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(f);
    return true;
}

// A value stored for a token must fit the token's kind: a bad override is refused here, with
// its path, instead of failing in every frame that applies the theme.
void check_sequence(const std::string& path, py::handle v, size_t n, const char* what) {
    // Not a list or tuple raises TypeError, a wrong length raises ValueError, and a non-number
    // element raises TypeError; each message shows the whole value with its path.
    const std::string head = "Invalid theme value at " + path + ": expected " + what + ", got ";
    if (!PyTuple_Check(v.ptr()) && !PyList_Check(v.ptr())) throw py::type_error(head + short_repr(v));
    if (py::len(v) != n) throw py::value_error(head + short_repr(v));
    for (py::handle item : v)
        if (!is_number(item)) throw py::type_error(head + short_repr(v));
}

// A group value that is a mapping never reaches this check when the current value is a record,
// because merge_dataclass recurses into it. A group value here must therefore already be an
// instance of the group's record class.
void check_value(const std::string& path, const std::string& annotation, py::handle v) {
    if (annotation == kRGBA) {
        check_sequence(path, v, 4, "a tuple of 4 numbers (red, green, blue, alpha)");
    } else if (annotation == kPair) {
        check_sequence(path, v, 2, "a tuple of 2 numbers (x, y)");
    } else if (annotation == kFloat) {
        if (!is_number(v)) throw py::type_error("Invalid theme value at " + path + ": expected a number, got " + short_repr(v));
    } else {
        const Records& r = records();
        // At most one class name matches the annotation. An annotation matching none of them, and
        // none of the three token kinds, passes without a check.
        for (const py::object* cls : {&r.TabTheme, &r.SplitterTheme, &r.WidgetTheme, &r.StatusTheme}) {
            if (annotation != std::string(py::str(cls->attr("__name__")))) continue;
            if (!py::isinstance(v, *cls))
                throw py::type_error("Invalid theme value at " + path + ": expected a " + annotation +
                                     " or a mapping of its tokens, got " + short_repr(v));
        }
    }
}

// Refuses every unknown key before any value is checked, so a bad override raises without building
// a partial theme. Example: {"tab": {"height": 30}} recurses with path "theme.tab", checks 30 as a
// float, builds a new TabTheme, then a new Theme holding it.
py::object merge_dataclass(py::object obj, py::object ov, const std::string& path) {
    if (!is_record(obj)) throw py::type_error(path + " is not a dataclass");
    py::module_ dc = dataclasses();
    py::tuple fields = dc.attr("fields")(obj);
    py::set names;
    for (py::handle f : fields) names.add(f.attr("name"));
    // Set subtraction keys − names gives the unknown keys; a key that is not a field name string,
    // such as 1, is reported as unknown.
    py::set keys(ov.attr("keys")());
    py::object unknown = py::reinterpret_steal<py::object>(PyNumber_Subtract(keys.ptr(), names.ptr()));
    if (!unknown) throw py::error_already_set();
    if (py::len(unknown) != 0) {
        py::object sorted = py::module_::import("builtins").attr("sorted")(unknown);
        throw py::key_error("Unknown theme keys at " + path + ": " + std::string(py::repr(sorted)));
    }
    py::dict updates;
    for (py::handle f : fields) {
        py::object name = f.attr("name");
        // The `in` test on a mapping tests its keys; fields are visited in declaration order, not
        // in the override's order.
        const int has = PySequence_Contains(ov.ptr(), name.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) continue;
        py::object cur = obj.attr(name);
        py::object val = ov[name];
        const std::string sub = path + "." + std::string(py::str(name));
        if (is_record(cur) && is_mapping(val)) {
            updates[name] = merge_dataclass(cur, val, sub);
        } else {
            check_value(sub, py::str(f.attr("type")), val);
            updates[name] = val;
        }
    }
    // Only an override with no field keys reaches here with nothing to change. Then obj itself is
    // returned, so an empty nested map keeps the existing group instance.
    if (py::len(updates) == 0) return obj;
    return dc.attr("replace")(obj, **updates);
}

// A None or empty override returns base itself, not a copy; paths in error messages start at
// "theme".
py::object merge_theme(py::object base, py::object override) {
    if (!truth(override)) return base;
    return merge_dataclass(base, override, "theme");
}

// ---- [SECTION] Application through a binding object (apply_imgui_theme) ---------------------

struct ColorEntry {
    // The ImGuiCol enumerator name without its prefix: the binding path looks it up on the
    // binding's Col table, while col serves the C++ path.
    const char* member;
    ImGuiCol col;
    const char* group;  // nullptr for a root token
    const char* token;
    // Reads the same token from plain ThemeTokens, so ThemeScope pushes what apply_imgui_theme
    // pushes, in the same order.
    const ImVec4& (*get)(const ThemeTokens&);
};

struct VarEntry {
    const char* member;
    ImGuiStyleVar var;
    const char* group;
    const char* token;
    // Each entry in kVars sets exactly one of get_float and get_vec; both push paths choose by
    // whether get_float is set.
    float (*get_float)(const ThemeTokens&);  // a rounding
    ImVec2 (*get_vec)(const ThemeTokens&);   // a padding or spacing
};

// Stringizing the member and token lets one entry carry the names for the binding path and the
// getter for the C++ path.
#define ROOT(m, tok) {#m, ImGuiCol_##m, nullptr, #tok, [](const ThemeTokens& t) -> const ImVec4& { return t.tok; }}
#define TAB(m, tok) {#m, ImGuiCol_##m, "tab", #tok, [](const ThemeTokens& t) -> const ImVec4& { return t.tab.tok; }}
// Table order is push order, and the number of entries is the number of colours pushed and then
// popped.
const ColorEntry kColors[kThemeColorCount] = {
    ROOT(Text, fg), ROOT(TextDisabled, fg_dim), ROOT(WindowBg, bg), ROOT(ChildBg, bg), ROOT(PopupBg, panel),
    ROOT(Border, border), ROOT(Separator, border), ROOT(SeparatorHovered, accent), ROOT(SeparatorActive, accent),
    ROOT(TitleBg, panel), ROOT(TitleBgActive, panel), ROOT(TitleBgCollapsed, panel), ROOT(MenuBarBg, menubar_bg),
    ROOT(FrameBg, panel), TAB(FrameBgHovered, hover_bg), TAB(FrameBgActive, active_bg), TAB(Button, inactive_bg),
    TAB(ButtonHovered, hover_bg), TAB(ButtonActive, active_bg), TAB(Header, inactive_bg), TAB(HeaderHovered, hover_bg),
    TAB(HeaderActive, active_bg), ROOT(CheckMark, accent), ROOT(SliderGrab, accent), ROOT(SliderGrabActive, accent),
    ROOT(ResizeGrip, accent), ROOT(ResizeGripHovered, accent), ROOT(ResizeGripActive, accent), ROOT(ScrollbarBg, bg),
    ROOT(ScrollbarGrab, border), ROOT(ScrollbarGrabHovered, fg_dim), ROOT(ScrollbarGrabActive, fg),
    TAB(TableHeaderBg, title_bg), ROOT(TableRowBg, bg), ROOT(TableRowBgAlt, panel), ROOT(TableBorderStrong, border),
    ROOT(TableBorderLight, border),
};
#undef ROOT
#undef TAB

#define VF(m, grp, path) {#m, ImGuiStyleVar_##m, grp, #path, [](const ThemeTokens& t) { return t.path; }, nullptr}
#define VV(m, tok) {#m, ImGuiStyleVar_##m, nullptr, #tok, nullptr, [](const ThemeTokens& t) { return t.tok; }}
// TabRounding is written out because VF would stringize tab.rounding into one token name, which
// token_of could not resolve as a single attribute.
const VarEntry kVars[kThemeVarCount] = {
    VF(WindowRounding, nullptr, rounding), VF(ChildRounding, nullptr, rounding), VF(FrameRounding, nullptr, rounding),
    VF(PopupRounding, nullptr, rounding), VF(ScrollbarRounding, nullptr, rounding), VF(GrabRounding, nullptr, rounding),
    {"TabRounding", ImGuiStyleVar_TabRounding, "tab", "rounding", [](const ThemeTokens& t) { return t.tab.rounding; },
     nullptr},
    VV(FramePadding, framepadding), VV(WindowPadding, windowpadding), VV(ItemSpacing, itemspacing),
};
#undef VF
#undef VV

// An attribute read where only a missing attribute counts as absent.
py::object attr_or_none(py::handle obj, const char* name) {
    // A new reference on success. An AttributeError means absent and yields None; any other error
    // from the attribute read propagates.
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return py::none();
    }
    throw py::error_already_set();
}

// Only an exact int or None passes the type check. A bool or IntEnum member raises "Expected int,
// got …", and None then fails in the conversion below.
py::object table_index(py::handle table, const char* member) {
    py::object idx = table.attr(member);
    if (!idx.is_none() && Py_TYPE(idx.ptr()) != &PyLong_Type) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "int", Py_TYPE(idx.ptr())->tp_name);
        throw py::error_already_set();
    }
    return py::int_(idx);  // None fails here with the host's conversion error
}

// A root token is read from the theme itself; a grouped one goes through the group record first.
py::object token_of(py::handle theme, const char* group, const char* token) {
    py::object holder = group ? py::getattr(theme, group) : py::reinterpret_borrow<py::object>(theme);
    return holder.attr(token);
}

// Any iterable is accepted and turned into a tuple. A three-item list for an RGBA token raises
// "Theme token theme.tab.active_bg must have 4 components, got 3".
py::tuple components(py::handle token, size_t n, const char* group, const char* name) {
    py::tuple t = PyTuple_Check(token.ptr()) ? py::reinterpret_borrow<py::tuple>(token)
                                             : py::reinterpret_steal<py::tuple>(PySequence_Tuple(token.ptr()));
    if (!t) throw py::error_already_set();
    if (t.size() != n) {
        const std::string path = std::string("theme.") + (group ? std::string(group) + "." : "") + name;
        throw py::value_error("Theme token " + path + " must have " + std::to_string(n) + " components, got " +
                              std::to_string(t.size()));
    }
    return t;
}

// state is 0 before entering, 1 while entered, and 2 during entering and after leaving; enter and
// exit are the closures built by apply_imgui_theme.
struct Scope {
    std::function<void()> enter;
    std::function<void()> exit;
    int state = 0;
};

// Pops the variables even when popping colours failed, then re-raises the colour error; if popping
// the variables also fails, that error propagates instead.
void pop_counts(py::handle imgui, long colors, long vars) {
    std::optional<py::error_already_set> first;
    if (colors) {
        try {
            imgui.attr("PopStyleColor")(colors);
        } catch (py::error_already_set& e) {
            first = std::move(e);
        }
    }
    if (vars) imgui.attr("PopStyleVar")(vars);
    if (first) throw std::move(*first);
}

py::object apply_imgui_theme(py::object imgui, py::object theme) {
    // Shared by the enter and exit closures, so exit pops exactly the number of colours and
    // variables enter managed to push.
    auto counts = std::make_shared<std::pair<long, long>>(0, 0);
    auto enter = [imgui, theme, counts]() {
        counts->first = counts->second = 0;
        try {
            py::object col = attr_or_none(imgui, "Col");
            py::object sv = attr_or_none(imgui, "StyleVar");
            // A binding without a Col or StyleVar table gets nothing pushed; both counts stay 0,
            // so leaving pops nothing.
            if (col.is_none() || sv.is_none()) return;
            for (const ColorEntry& e : kColors) {
                py::object idx = table_index(col, e.member);
                // The index and token are read and checked before the push, and the count rises
                // only after it, so the counts always match the stack.
                py::tuple c = components(token_of(theme, e.group, e.token), 4, e.group, e.token);
                imgui.attr("PushStyleColor")(idx, imgui.attr("Vec4")(*c));
                ++counts->first;
            }
            for (const VarEntry& e : kVars) {
                py::object idx = table_index(sv, e.member);
                py::object tok = token_of(theme, e.group, e.token);
                // A rounding goes through float(); a padding or spacing must have exactly two
                // components.
                py::object value = e.get_float ? py::object(py::float_(tok))
                                               : imgui.attr("Vec2")(*components(tok, 2, e.group, e.token));
                imgui.attr("PushStyleVar")(idx, value);
                ++counts->second;
            }
        } catch (...) {
            // Undoes a partial push before the error leaves __enter__; a with statement does not
            // call __exit__ when entering fails.
            pop_counts(imgui, counts->first, counts->second);
            throw;
        }
    };
    auto exit = [imgui, counts]() { pop_counts(imgui, counts->first, counts->second); };
    // The closures own references to the binding and the theme until __enter__ or __exit__ takes
    // them out.
    return py::cast(Scope{enter, exit});
}

// ---- [SECTION] Application from C++ (ThemeScope, read_theme) --------------------------------

ImVec4 vec4_of(py::handle theme, const char* group, const char* name) {
    // The same component-count check as the binding path, then each component is cast to float.
    py::tuple t = components(token_of(theme, group, name), 4, group, name);
    return ImVec4(t[0].cast<float>(), t[1].cast<float>(), t[2].cast<float>(), t[3].cast<float>());
}
ImVec2 vec2_of(py::handle theme, const char* group, const char* name) {
    py::tuple t = components(token_of(theme, group, name), 2, group, name);
    return ImVec2(t[0].cast<float>(), t[1].cast<float>());
}
float float_of(py::handle theme, const char* group, const char* name) {
    return py::float_(token_of(theme, group, name)).cast<float>();
}

}  // namespace

// Reads every token once into plain C++ values, so ThemeScope pushes without Python calls. A
// missing or malformed token raises, and the caller receives no tokens.
ThemeTokens read_theme(py::handle th) {
    ThemeTokens t;
#define C(f) t.f = vec4_of(th, nullptr, #f);
    C(bg) C(panel) C(menubar_bg) C(fg) C(fg_dim) C(border) C(accent)
#undef C
    t.rounding = float_of(th, nullptr, "rounding");
    t.framepadding = vec2_of(th, nullptr, "framepadding");
    t.windowpadding = vec2_of(th, nullptr, "windowpadding");
    t.itemspacing = vec2_of(th, nullptr, "itemspacing");
#define C(g, f) t.g.f = vec4_of(th, #g, #f);
#define F(g, f) t.g.f = float_of(th, #g, #f);
#define V(g, f) t.g.f = vec2_of(th, #g, #f);
    C(tab, content_bg) F(tab, rounding) F(tab, height) V(tab, title_framepadding) C(tab, title_bg) C(tab, active_bg)
    C(tab, inactive_bg) C(tab, hover_bg) C(tab, active_text) C(tab, inactive_text) C(tab, underline_color)
    F(tab, underline_thickness)
    F(splitter, thickness) F(splitter, line_thickness) C(splitter, color) C(splitter, hover_color) C(splitter, active_color)
    V(widget, padding) V(widget, item_spacing)
    F(status, height) V(status, padding) C(status, status_bg)
#undef C
#undef F
#undef V
    return t;
}

// colors_ and vars_ count completed pushes so pop() undoes exactly those. If a push throws, the
// destructor never runs for an unfinished constructor, so the catch pops here.
ThemeScope::ThemeScope(const ThemeTokens& t) {
    try {
        for (const ColorEntry& e : kColors) {
            ImGui::PushStyleColor(e.col, e.get(t));
            ++colors_;
        }
        for (const VarEntry& e : kVars) {
            if (e.get_float) ImGui::PushStyleVar(e.var, e.get_float(t));
            else ImGui::PushStyleVar(e.var, e.get_vec(t));
            ++vars_;
        }
    } catch (...) {
        // A failure while popping is swallowed so the push error is the one that propagates.
        try { pop(); } catch (...) {}
        throw;
    }
}

void ThemeScope::pop() const {
    if (colors_) ImGui::PopStyleColor(colors_);
    if (vars_) ImGui::PopStyleVar(vars_);
}

// noexcept(false) lets a pop failure propagate when the scope is left normally. While unwinding,
// with more uncaught exceptions than the uncaught_ count, pop errors are swallowed, since a second
// exception would end the program.
ThemeScope::~ThemeScope() noexcept(false) {
    if (std::uncaught_exceptions() > uncaught_) {
        try { pop(); } catch (...) {}
    } else {
        pop();
    }
}

}  // namespace quiltra::theme

// ---- [SECTION] Module init --------------------------------------------------------------------

QUILTRA_MODULE_INIT(theme, m) {
    using namespace quiltra::theme;
    py::module_ typing = py::module_::import("typing");
    py::object f = py::module_::import("builtins").attr("float");
    // Exports RGBA as the typing alias Tuple[float, float, float, float] for the four-number
    // colour tuples.
    m.attr("RGBA") = typing.attr("Tuple")[py::make_tuple(f, f, f, f)];
    // Adds the five record classes to the module and fills records() for the presets and merging.
    make_records(m);
    m.def("theme_dark", &theme_dark, "theme_dark() -> Theme\n\nThe dark preset (every token at its default); the App's base theme unless the settings say light.");
    m.def("theme_light", &theme_light, "theme_light() -> Theme\n\nThe light preset.");
    m.def("theme_debug", &theme_debug, "theme_debug() -> Theme\n\nA preset in loud colours that shows which token colours which part of the screen.");
    m.def("merge_theme", &merge_theme, "base"_a, "override"_a, "merge_theme(base: Theme, override: dict[str, typing.Any] | None) -> Theme\n\nA copy of `base` with the token values of `override` (nested maps for the token groups).");
    py::class_<Scope>(m, "_ThemeScope")
        // Taken out before they run: a used scope keeps neither the binding nor the theme alive.
        .def("__enter__", [](Scope& s) -> py::object {
            // A second __enter__ on a scope that is entered, leaving, or finished is refused.
            if (s.state != 0) throw py::value_error("a scope object can be entered only once");
            // The closures are taken out before enter runs. A failing enter leaves state 2 and no
            // closures, so a later __exit__ pops nothing; on success exit is put back and state
            // becomes 1.
            s.state = 2;
            auto enter = std::exchange(s.enter, nullptr);
            auto exit = std::exchange(s.exit, nullptr);
            enter();
            s.exit = std::move(exit);
            s.state = 1;
            return py::none();
        })
        .def("__exit__", [](Scope& s, py::handle, py::handle, py::handle) {
            // __exit__ on a scope that was never entered, or has already been left, does nothing.
            // Returning false means an exception from the body still propagates.
            if (s.state != 1) return false;
            s.state = 2;
            // The closure is removed before it runs, so a failing pop is never retried and the
            // scope releases the binding and theme either way.
            auto exit = std::exchange(s.exit, nullptr);
            exit();
            return false;
        });
    m.def("apply_imgui_theme", &apply_imgui_theme, "imgui"_a, "theme"_a,
          "with apply_imgui_theme(imgui, theme): the body draws with the theme's colours and style variables\n"
          "pushed onto ImGui's style stacks; leaving pops exactly what was pushed.");
}
