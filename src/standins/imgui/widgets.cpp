// [SECTION] Widgets: buttons, value boxes, text input, colours, trees, combos, images.
// A value box is written back only when Dear ImGui reports a change, so an untouched double
// keeps its exact value even though the widget edits a float. The printf format of a numeric
// widget is checked before Dear ImGui sees it (value_format.hpp).
#include <pybind11/stl.h>

#include <cfloat>
#include <cstring>

#include "standins/imgui/binding.hpp"
#include "standins/imgui/guard.hpp"
#include "standins/imgui/value_format.hpp"

namespace quiltra::binding {
using namespace pybind11::literals;

namespace {

// Shared by the Checkbox and CheckBox bindings below. Dear ImGui flips ref.val in place through
// the pointer and returns true only on the frame of the click.
bool checkbox(const std::string& label, BoolRef& ref) {
    need_frame();
    return ImGui::Checkbox(label.c_str(), &ref.val);
}

// The callback bits of an input's flags ask Dear ImGui to call a callback the binding never
// passes: it would call through a null pointer (a typed character with CallbackCharFilter) or
// assert. They are dropped, for the text inputs and the numeric ones alike.
int without_callbacks(int flags) {
    // Only the six callback bits are cleared and every other bit passes as given:
    // CallbackCharFilter | ReadOnly reaches Dear ImGui as ReadOnly alone.
    return flags & ~(ImGuiInputTextFlags_CallbackCompletion | ImGuiInputTextFlags_CallbackHistory |
                     ImGuiInputTextFlags_CallbackAlways | ImGuiInputTextFlags_CallbackCharFilter |
                     ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit);
}

template <class Fn>
bool edit_float(FloatRef& ref, Fn&& fn) {
    float v = static_cast<float>(ref.val);
    const bool changed = fn(&v);
    if (changed) ref.val = v;
    return changed;
}

}  // namespace

// Serves the three text bindings. It copies ref.text into a NUL-padded buffer, lets Dear ImGui
// edit that buffer in place, and copies it back only on a change. need_frame runs here, so the
// bindings that call this do not repeat it.
bool input_text(const char* label, const char* hint, StrRef& ref, ImVec2 size, bool multiline, int flags) {
    need_frame();
    // The buffer holds the whole text even past the capacity; typing stops at the larger of
    // the two, so nothing already there is ever cut.
    std::string buf = ref.text;
    // Capacity 16 with a 20-character text gives cap 21: the text and its NUL fit, and nothing
    // more can be typed. Capacity 16 with a 5-character text gives cap 17, leaving room to type 11
    // more.
    const size_t cap = std::max(ref.capacity, ref.text.size()) + 1;
    // The padding NULs terminate the text at any length up to cap - 1, and Dear ImGui is told the
    // buffer holds exactly cap bytes.
    buf.resize(cap, '\0');
    // Dear ImGui gets no callback pointer from here, so the callback bits must be gone before any
    // of the three calls below.
    flags = without_callbacks(flags);
    bool changed;
    // The multiline branch is tested first, so size is used only there and a hint only on a
    // single-line input.
    if (multiline)
        changed = ImGui::InputTextMultiline(label, buf.data(), cap, size, flags);
    else if (hint)
        changed = ImGui::InputTextWithHint(label, hint, buf.data(), cap, flags);
    else
        changed = ImGui::InputText(label, buf.data(), cap, flags);
    // Only an edit replaces the text: a text with an embedded NUL is kept whole until edited.
    if (changed) ref.text.assign(buf.c_str());
    return changed;
}

// Registers the widgets on m. Every binding calls need_frame before it reaches Dear ImGui,
// directly or through checkbox or input_text. Keyword names and defaults are set per binding.
void bind_widgets(py::module_& m) {
    m.def("Button", [](const std::string& label, const ImVec2& size) {
        need_frame(); return ImGui::Button(label.c_str(), size);
    }, "label"_a, "size"_a = ImVec2(0, 0));
    m.def("SmallButton", [](const std::string& label) { need_frame(); return ImGui::SmallButton(label.c_str()); }, "label"_a);
    m.def("InvisibleButton", [](const std::string& id, const ImVec2& size, int flags) {
        need_frame();
        // Dear ImGui asserts on an empty size; a zero-sized region is simply not clickable.
        if (!(size.x > 0.0f) || !(size.y > 0.0f)) {
            // Dummy still takes up the layout space, with negative extents clamped to zero, so the
            // items after it sit where a button would have been. The test above is written as !(x
            // > 0) so that a NaN extent also lands here.
            ImGui::Dummy(ImVec2(std::max(size.x, 0.0f), std::max(size.y, 0.0f)));
            return false;
        }
        return ImGui::InvisibleButton(id.c_str(), size, flags);
    }, "str_id"_a, "size"_a, "flags"_a = 0);
    m.def("ArrowButton", [](const std::string& id, int dir) {
        need_frame();
        // The arrow is drawn from corners picked by direction, left unset for any other value.
        need_in_range("direction", dir, ImGuiDir_Left, ImGuiDir_Down);
        return ImGui::ArrowButton(id.c_str(), static_cast<ImGuiDir>(dir));
    }, "str_id"_a, "dir"_a);
    // Two Python names for the same function and keywords.
    m.def("Checkbox", &checkbox, "label"_a, "v"_a);
    m.def("CheckBox", &checkbox, "label"_a, "v"_a);
    m.def("RadioButton", [](const std::string& label, bool active) {
        need_frame(); return ImGui::RadioButton(label.c_str(), active);
    }, "label"_a, "active"_a);
    // This form sets v.val to v_button when clicked, and shows the button as active while v.val
    // equals v_button.
    m.def("RadioButton", [](const std::string& label, IntRef& v, int button) {
        need_frame(); return ImGui::RadioButton(label.c_str(), &v.val, button);
    }, "label"_a, "v"_a, "v_button"_a);
    // The default width -FLT_MIN stretches the bar to the right edge of the available region.
    m.def("ProgressBar", [](float frac, const ImVec2& size, py::object overlay) {
        need_frame();
        // s outlives the ProgressBar call, so its c_str stays valid. None passes nullptr, and Dear
        // ImGui then shows its own percentage text.
        std::string s = overlay.is_none() ? std::string() : overlay.cast<std::string>();
        ImGui::ProgressBar(frac, size, overlay.is_none() ? nullptr : s.c_str());
    }, "fraction"_a, "size_arg"_a = ImVec2(-FLT_MIN, 0), "overlay"_a = py::none());
    m.def("Selectable", [](const std::string& label, py::object selected, int flags, const ImVec2& size) {
        need_frame();
        // A BoolRef is toggled in place through its pointer. Any other object is read once by
        // Python truth, so 1 or a non-empty list counts as selected, and nothing is written back.
        if (py::isinstance<BoolRef>(selected))
            return ImGui::Selectable(label.c_str(), &selected.cast<BoolRef&>().val, flags, size);
        return ImGui::Selectable(label.c_str(), static_cast<bool>(py::bool_(selected)), flags, size);
    }, "label"_a, "selected"_a = false, "flags"_a = 0, "size"_a = ImVec2(0, 0));
    // BeginCombo returns true while the popup is open, and only then is EndCombo to be called.
    m.def("BeginCombo", [](const std::string& label, const std::string& preview, int flags) {
        need_frame(); return ImGui::BeginCombo(label.c_str(), preview.c_str(), flags);
    }, "label"_a, "preview_value"_a, "flags"_a = 0);
    m.def("EndCombo", []() { need_frame(); ImGui::EndCombo(); });
    m.def("Combo", [](const std::string& label, IntRef& cur, const std::vector<std::string>& items, int height) {
        need_frame();
        // Combo wants a C array of C strings. ptrs borrows from items, which lives for the whole
        // call, so the pointers stay valid while Combo reads them.
        std::vector<const char*> ptrs;
        for (const auto& s : items) ptrs.push_back(s.c_str());
        return ImGui::Combo(label.c_str(), &cur.val, ptrs.data(), static_cast<int>(ptrs.size()), height);
    }, "label"_a, "current_item"_a, "items"_a, "popup_max_height_in_items"_a = -1);

    // ---- sliders, drags, numeric inputs
    m.def("SliderFloat", [](const std::string& label, FloatRef& v, float lo, float hi, const std::string& fmt, int flags) {
        need_frame();
        // need_value_format raises ValueError before anything is drawn when fmt fails the check. f
        // holds the returned copy, whose c_str is used by the widget call.
        const std::string f = need_value_format("SliderFloat", fmt, kFloatSliderOrDrag);
        return edit_float(v, [&](float* p) { return ImGui::SliderFloat(label.c_str(), p, lo, hi, f.c_str(), flags); });
    }, "label"_a, "v"_a, "v_min"_a, "v_max"_a, "format"_a = "%.3f", "flags"_a = 0);
    m.def("SliderInt", [](const std::string& label, IntRef& v, int lo, int hi, const std::string& fmt, int flags) {
        need_frame();
        const std::string f = need_value_format("SliderInt", fmt, kIntSliderOrDrag);
        // v.val is an int and is edited directly. f may differ from fmt, because an 'i' conversion
        // has been rewritten as 'd' so that typed text is not read as octal.
        return ImGui::SliderInt(label.c_str(), &v.val, lo, hi, f.c_str(), flags);
    }, "label"_a, "v"_a, "v_min"_a, "v_max"_a, "format"_a = "%d", "flags"_a = 0);
    m.def("DragFloat", [](const std::string& label, FloatRef& v, float speed, float lo, float hi, const std::string& fmt,
                          int flags) {
        need_frame();
        const std::string f = need_value_format("DragFloat", fmt, kFloatSliderOrDrag);
        return edit_float(v, [&](float* p) { return ImGui::DragFloat(label.c_str(), p, speed, lo, hi, f.c_str(), flags); });
    }, "label"_a, "v"_a, "v_speed"_a = 1.0f, "v_min"_a = 0.0f, "v_max"_a = 0.0f, "format"_a = "%.3f", "flags"_a = 0);
    m.def("DragInt", [](const std::string& label, IntRef& v, float speed, int lo, int hi, const std::string& fmt, int flags) {
        need_frame();
        const std::string f = need_value_format("DragInt", fmt, kIntSliderOrDrag);
        return ImGui::DragInt(label.c_str(), &v.val, speed, lo, hi, f.c_str(), flags);
    }, "label"_a, "v"_a, "v_speed"_a = 1.0f, "v_min"_a = 0, "v_max"_a = 0, "format"_a = "%d", "flags"_a = 0);
    m.def("DragFloat2", [](const std::string& label, FloatList& v, float speed, float lo, float hi, const std::string& fmt,
                           int flags) {
        need_frame();
        const std::string f = need_value_format("DragFloat2", fmt, kFloatSliderOrDrag);
        // The format is checked before the size, so a bad format is reported first. Only the first
        // two values are edited, and any further values stay untouched.
        if (v.data.size() < 2) throw py::value_error("DragFloat2 needs a FloatList of at least 2 values");
        return ImGui::DragFloat2(label.c_str(), v.data.data(), speed, lo, hi, f.c_str(), flags);
    }, "label"_a, "v"_a, "v_speed"_a = 1.0f, "v_min"_a = 0.0f, "v_max"_a = 0.0f, "format"_a = "%.3f", "flags"_a = 0);
    m.def("InputFloat", [](const std::string& label, FloatRef& v, float step, float fast, const std::string& fmt, int flags) {
        need_frame();
        const std::string f = need_value_format("InputFloat", fmt, kFloatInput);
        return edit_float(v, [&](float* p) {
            // Numeric inputs accept the same input-text flags, so their callback bits are dropped
            // here as well.
            return ImGui::InputFloat(label.c_str(), p, step, fast, f.c_str(), without_callbacks(flags));
        });
    }, "label"_a, "v"_a, "step"_a = 0.0f, "step_fast"_a = 0.0f, "format"_a = "%.3f", "flags"_a = 0);
    m.def("InputDouble", [](const std::string& label, FloatRef& v, double step, double fast, const std::string& fmt, int flags) {
        need_frame();
        const std::string f = need_value_format("InputDouble", fmt, kDoubleInput);
        // InputDouble edits v.val directly through a double pointer. kDoubleInput makes the length
        // check count a double's longer exponents.
        return ImGui::InputDouble(label.c_str(), &v.val, step, fast, f.c_str(), without_callbacks(flags));
    }, "label"_a, "v"_a, "step"_a = 0.0, "step_fast"_a = 0.0, "format"_a = "%.6f", "flags"_a = 0);
    m.def("InputInt", [](const std::string& label, IntRef& v, int step, int fast, int flags) {
        // InputInt takes no format argument here, so there is nothing to check.
        need_frame(); return ImGui::InputInt(label.c_str(), &v.val, step, fast, without_callbacks(flags));
    }, "label"_a, "v"_a, "step"_a = 1, "step_fast"_a = 100, "flags"_a = 0);

    // ---- text input
    m.def("InputText", [](const std::string& label, StrRef& ref, int flags) {
        // A null hint makes input_text choose plain InputText.
        return input_text(label.c_str(), nullptr, ref, ImVec2(0, 0), false, flags);
    }, "label"_a, "buf"_a, "flags"_a = 0);
    m.def("InputTextWithHint", [](const std::string& label, const std::string& hint, StrRef& ref, int flags) {
        return input_text(label.c_str(), hint.c_str(), ref, ImVec2(0, 0), false, flags);
    }, "label"_a, "hint"_a, "buf"_a, "flags"_a = 0);
    m.def("InputTextMultiline", [](const std::string& label, StrRef& ref, const ImVec2& size, int flags) {
        return input_text(label.c_str(), nullptr, ref, size, true, flags);
    }, "label"_a, "buf"_a, "size"_a = ImVec2(0, 0), "flags"_a = 0);

    // ---- colours: the Vec4 is edited in place
    m.def("ColorEdit3", [](const std::string& label, ImVec4& col, int flags) {
        // &col.x exposes the ImVec4 as a float array. ColorEdit3 and ColorPicker3 edit x, y and z
        // and leave w alone, while the 4 forms edit all four.
        need_frame(); return ImGui::ColorEdit3(label.c_str(), &col.x, flags);
    }, "label"_a, "col"_a, "flags"_a = 0);
    m.def("ColorEdit4", [](const std::string& label, ImVec4& col, int flags) {
        need_frame(); return ImGui::ColorEdit4(label.c_str(), &col.x, flags);
    }, "label"_a, "col"_a, "flags"_a = 0);
    m.def("ColorPicker3", [](const std::string& label, ImVec4& col, int flags) {
        need_frame(); return ImGui::ColorPicker3(label.c_str(), &col.x, flags);
    }, "label"_a, "col"_a, "flags"_a = 0);
    m.def("ColorPicker4", [](const std::string& label, ImVec4& col, int flags) {
        need_frame(); return ImGui::ColorPicker4(label.c_str(), &col.x, flags);
    }, "label"_a, "col"_a, "flags"_a = 0);
    m.def("ColorButton", [](const std::string& id, const ImVec4& col, int flags, const ImVec2& size) {
        need_frame(); return ImGui::ColorButton(id.c_str(), col, flags, size);
    }, "desc_id"_a, "col"_a, "flags"_a = 0, "size"_a = ImVec2(0, 0));

    // ---- trees and headers
    m.def("TreeNode", [](const std::string& label) { need_frame(); return ImGui::TreeNode(label.c_str()); }, "label"_a);
    m.def("TreeNodeEx", [](const std::string& label, int flags) {
        need_frame(); return ImGui::TreeNodeEx(label.c_str(), flags);
    }, "label"_a, "flags"_a = 0);
    // Pairs with a TreeNode or TreeNodeEx that returned true.
    m.def("TreePop", []() { need_frame(); ImGui::TreePop(); });
    m.def("CollapsingHeader", [](const std::string& label, int flags) {
        need_frame(); return ImGui::CollapsingHeader(label.c_str(), flags);
    }, "label"_a, "flags"_a = 0);
    // With p_visible, the header shows a close button, and clicking it sets visible.val to false.
    m.def("CollapsingHeader", [](const std::string& label, BoolRef& visible, int flags) {
        need_frame(); return ImGui::CollapsingHeader(label.c_str(), &visible.val, flags);
    }, "label"_a, "p_visible"_a, "flags"_a = 0);

    // ---- images: a Texture or a raw texture id
    auto tex_id = [](py::handle t) -> ImTextureID {
        // A Texture gives its texID. Any other object must cast to an unsigned long long, which
        // then becomes the id.
        if (py::isinstance<Texture>(t)) return static_cast<ImTextureID>(t.cast<Texture&>().texID);
        return static_cast<ImTextureID>(t.cast<unsigned long long>());
    };
    // tex_id is captured by value in both Image and ImageButton, so the bound lambdas keep their
    // own copy after bind_widgets returns.
    m.def("Image", [tex_id](py::object tex, const ImVec2& size, const ImVec2& uv0, const ImVec2& uv1, const ImVec4& tint,
                            const ImVec4& border) {
        need_frame(); ImGui::Image(tex_id(tex), size, uv0, uv1, tint, border);
    }, "texture"_a, "image_size"_a, "uv0"_a = ImVec2(0, 0), "uv1"_a = ImVec2(1, 1), "tint_col"_a = ImVec4(1, 1, 1, 1),
       "border_col"_a = ImVec4(0, 0, 0, 0));
    // ImageButton takes its id from str_id rather than from the texture, so two buttons showing
    // one texture can still be told apart.
    m.def("ImageButton", [tex_id](const std::string& id, py::object tex, const ImVec2& size, const ImVec2& uv0,
                                  const ImVec2& uv1, const ImVec4& bg, const ImVec4& tint) {
        need_frame(); return ImGui::ImageButton(id.c_str(), tex_id(tex), size, uv0, uv1, bg, tint);
    }, "str_id"_a, "texture"_a, "image_size"_a, "uv0"_a = ImVec2(0, 0), "uv1"_a = ImVec2(1, 1),
       "bg_col"_a = ImVec4(0, 0, 0, 0), "tint_col"_a = ImVec4(1, 1, 1, 1));
}

}  // namespace quiltra::binding
