// Small helpers shared by the node editor's area sources (editing, canvas, side panels, run
// tabs): imnodes scope guards (every begin has its end, every push its pop, also while an
// exception unwinds), the names they read, and Python value tests. Its out-of-line parts live in
// widget_support.cpp; it sits with widget_support.hpp right above the state core.
#pragma once
#include <imgui.h>
#include <imnodes.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "common/args.hpp"
#include "common/signature.hpp"
#include "common/pyops.hpp"
#include "quiltra/imgui_ctx.hpp"
#include "quiltra/widgets/base.hpp"

namespace quiltra::node_editor::editor {
namespace py = pybind11;
using imgui_ctx::detail::exit_step;

// Names that only the canvas and editing code read; interned when the class is assembled.
struct CanvasNames {
    py::object render_body, can_link, multiple, status, panel, color, size, text, x, y, Context;
    py::object CreateContext, GetCurrentContext, SetCurrentContext, get;
};
const CanvasNames& cnames();
void init_cnames();

// obj.<name> through an interned name.
inline py::object ga(py::handle obj, py::handle name) {
    PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
inline void sa(py::handle obj, py::handle name, py::handle v) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

// An integer, not a bool: a request or id stored as True is no node id.
inline bool is_int(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

inline long long as_ll(py::handle v) {
    long long r = PyLong_AsLongLong(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// An int as 64 bits; false for one past them (no id imnodes draws).
inline bool ll_of(py::handle v, long long& out) {
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return !overflow;
}

// int(v) as 64 bits (raises the host's errors).
inline long long int_of(py::handle v) {
    if (PyLong_CheckExact(v.ptr())) return as_ll(v);
    return as_ll(common::to_int(v));
}

// An id imnodes can take (its ids are C ints); anything else is no id it knows.
inline bool fits_int(long long v) { return v >= INT32_MIN && v <= INT32_MAX; }

inline double float_of(py::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    return PyFloat_AS_DOUBLE(common::to_float(v).ptr());
}

// UTF-8 of a str; a lone surrogate (a file name os.fsdecode made) reads as U+FFFD, as
// everywhere text is drawn.
inline std::string_view sv(py::handle s) { return quiltra::widgets::utf8(s); }

// str(v) as UTF-8 (kept alive by the returned object).
struct Text {
    py::str s;
    std::string_view v;
    explicit Text(py::handle obj) : s(common::to_str(obj)), v(sv(s)) {}
};

inline void text(std::string_view v) { ImGui::TextUnformatted(v.data(), v.data() + v.size()); }
inline void text_disabled(std::string_view v) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
    ImGui::TextUnformatted(v.data(), v.data() + v.size());
    ImGui::PopStyleColor();
}

inline py::str make_str(std::string_view v) {
    PyObject* s = PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// Packs a colour for imnodes; NaN components count as 0 (ImGui's saturation leaves NaN undefined).
inline ImU32 pack(double r, double g, double b, double a) {
    auto c = [](double v) { return static_cast<float>(std::isnan(v) ? 0.0 : v); };
    return ImGui::ColorConvertFloat4ToU32(ImVec4(c(r), c(g), c(b), c(a)));
}

//-----------------------------------------------------------------------------
// imnodes scopes
//-----------------------------------------------------------------------------

template <void (*End)()>
class Scoped {
public:
    Scoped() = default;
    ~Scoped() noexcept(false) { exit_step(uncaught_, [] { End(); }); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

private:
    int uncaught_ = std::uncaught_exceptions();
};

inline void end_node_editor() { ImNodes::EndNodeEditor(); }
inline void end_node() { ImNodes::EndNode(); }
inline void end_title_bar() { ImNodes::EndNodeTitleBar(); }
inline void end_input() { ImNodes::EndInputAttribute(); }
inline void end_output() { ImNodes::EndOutputAttribute(); }
inline void end_tooltip() { ImGui::EndTooltip(); }
inline void end_popup() { ImGui::EndPopup(); }
inline void pop_id() { ImGui::PopID(); }
inline void end_disabled() { ImGui::EndDisabled(); }

struct NodeEditorScope : Scoped<&end_node_editor> {
    NodeEditorScope() { ImNodes::BeginNodeEditor(); }
};
struct TooltipScope : Scoped<&end_tooltip> {
    TooltipScope() { ImGui::BeginTooltip(); }
};
struct PopupBody : Scoped<&end_popup> {};  // made after a Begin*Popup* that answered true
struct DisabledScope : Scoped<&end_disabled> {
    DisabledScope() { ImGui::BeginDisabled(true); }
};
struct IdPush : Scoped<&pop_id> {
    explicit IdPush(int id) { ImGui::PushID(id); }
    explicit IdPush(const char* id) { ImGui::PushID(id); }
};

// imnodes colours pushed for one thing; `n` pops when the scope ends.
class ColorPops {
public:
    ColorPops() = default;
    void push(int col, ImU32 c) {
        ImNodes::PushColorStyle(col, c);
        ++n_;
    }
    void add(int n) { n_ += n; }
    ~ColorPops() noexcept(false) {
        const int n = n_;
        exit_step(uncaught_, [n] { for (int i = 0; i < n; ++i) ImNodes::PopColorStyle(); });
    }
    ColorPops(const ColorPops&) = delete;
    ColorPops& operator=(const ColorPops&) = delete;

private:
    int uncaught_ = std::uncaught_exceptions();
    int n_ = 0;
};

// What a method needs before it may touch Dear ImGui or imnodes: called from Python outside
// a frame, or with no imnodes context current, it raises instead of dereferencing nothing.
enum Need : int { kNone = 0, kContext = 1, kFrame = 2, kNodes = 4 };
void require(int need);

// Method definitions through the shared argument parser: `fn(self, parsed values)`.
using Params = std::vector<common::Param>;
template <class F>
py::cpp_function method_fn(const char* name, Params pos, Params kwonly, F fn, int need = kNone,
                           const char* doc = nullptr) {
    std::string sig = common::parsed_signature(name, pos, kwonly);
    if (doc) sig = sig + "\n\n" + doc;
    return py::cpp_function([name, pos = std::move(pos), kwonly = std::move(kwonly), fn, need](py::args a, py::kwargs k) {
        if (a.size() < 1) throw py::type_error(std::string(name) + "() missing 'self'");
        std::vector<py::object> v = common::parse_args(name, a, k, pos, kwonly, 1);
        require(need);
        return py::object(fn(a[0], v));
    }, sig.c_str());
}
inline common::Param req(const char* n) { return common::Param{n, py::object()}; }

// TypeError "<fn>() argument '<name>' must be <what>, not <type>".
[[noreturn]] void raise_kind(const char* fn, const char* arg, const char* what, py::handle got);

}  // namespace quiltra::node_editor::editor
