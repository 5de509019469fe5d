// [SECTION] Value types of the binding: vectors, value boxes, lists, IO, style, fonts, draw lists.
#include <pybind11/stl.h>

#include <deque>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "imgui_internal.h"
#include "common/fileio.hpp"
#include "common/fontfile.hpp"
#include "standins/imgui/app_claims.hpp"
#include "standins/imgui/binding.hpp"

namespace quiltra::binding {
using namespace pybind11::literals;

namespace {

// Uses Python's float repr, so a float32 0.1f widened to double prints as 0.10000000149011612, and
// 1.0 prints as "1.0".
std::string fmt_float(double v) { return py::repr(py::float_(v)).cast<std::string>(); }

// Glyph ranges as the atlas reads them (zero-terminated).
std::vector<ImWchar> terminated(const WCharList& ranges) {
    std::vector<ImWchar> copy = ranges.data;
    // The caller's list is untouched. [0x20, 0x7E] becomes [0x20, 0x7E, 0]; a list already ending
    // in 0 is unchanged; an empty list becomes [0], a list with no ranges.
    if (copy.empty() || copy.back() != 0) copy.push_back(0);
    return copy;
}

// Glyph ranges must outlive the atlas build, whatever becomes of the caller's WCharList: kept
// once the font that reads them is added.
const ImWchar* keep_ranges(std::vector<ImWchar>&& ranges) {
    // Entries are never removed, and deque push_back leaves earlier elements in place, so every
    // pointer returned stays valid for the rest of the process.
    static std::deque<std::vector<ImWchar>> kept;
    kept.push_back(std::move(ranges));
    return kept.back().data();
}

// IniFilename must point at storage that lives as long as the context uses it.
std::string& ini_storage() {
    // One string for the whole process; each assignment of IniFilename overwrites its content.
    static std::string s;
    return s;
}

template <class List, class T>
void bind_list(py::module_& m, const char* name) {
    // Registers a Python sequence over `List::data`. Each item of the iterable is cast to T, and
    // an item that does not cast raises.
    py::class_<List>(m, name)
        .def(py::init([](py::iterable items) {
                 List l;
                 for (py::handle h : items) l.data.push_back(h.cast<T>());
                 return l;
             }),
             "values"_a = py::list())
        .def("__len__", [](const List& l) { return l.data.size(); })
        .def("__getitem__",
             [](const List& l, py::ssize_t i) {
                 // Python-style negative index: with n = 3, i = -1 maps to 2, while i = -4 maps to
                 // -1 and raises IndexError.
                 const py::ssize_t n = static_cast<py::ssize_t>(l.data.size());
                 if (i < 0) i += n;
                 if (i < 0 || i >= n) throw py::index_error("index out of range");
                 return l.data[static_cast<size_t>(i)];
             })
        .def("__setitem__",
             [](List& l, py::ssize_t i, T v) {
                 // Same wrap and bounds rule as __getitem__, so assignment never grows the list.
                 const py::ssize_t n = static_cast<py::ssize_t>(l.data.size());
                 if (i < 0) i += n;
                 if (i < 0 || i >= n) throw py::index_error("index out of range");
                 l.data[static_cast<size_t>(i)] = v;
             })
        .def("tolist", [](const List& l) { return l.data; })
        .def("__iter__", [](const List& l) { return py::iter(py::cast(l.data)); })
        .def("__repr__", [name](const List& l) {
            // E.g. FloatList([1.0, 2.0]).
            return std::string(name) + "(" + std::string(py::repr(py::cast(l.data))) + ")";
        });
}

// Members of objects inside a context: each access checks first that the context still lives.
template <class T, class D>
void field(py::class_<InContext<T>>& c, const char* name, D T::*pm) {
    // Both accessors go through `o.get()`. The getter's lambda returns D by value, so
    // io.DisplaySize.x = 5 changes only a copy; assign the whole field instead.
    c.def_property(name, [pm](const InContext<T>& o) { return o.get().*pm; },
                   [pm](const InContext<T>& o, const D& v) { o.get().*pm = v; });
}

template <class T, class D>
void readonly(py::class_<InContext<T>>& c, const char* name, D T::*pm) {
    // No setter, so assigning from Python raises AttributeError.
    c.def_property_readonly(name, [pm](const InContext<T>& o) { return o.get().*pm; });
}

template <class T, class R, class... A>
auto checked(R (T::*f)(A...)) {
    // Wrapping the member pointer lets pybind11 read the argument list from A..., while every call
    // still passes through `o.get()`.
    return [f](const InContext<T>& o, A... a) -> R { return (o.get().*f)(a...); };
}

template <class T, class R, class... A>
auto checked(R (T::*f)(A...) const) {
    // Overload for const members, such as ImFontAtlas::IsBuilt.
    return [f](const InContext<T>& o, A... a) -> R { return (o.get().*f)(a...); };
}

// Draw-list calls: each checks first that the frame of the list is still open.
template <class R, class... A>
auto drawing(R (ImDrawList::*f)(A...)) {
    // Only non-const ImDrawList members fit; every call passes through `d.get()` first.
    return [f](const FrameDrawList& d, A... a) -> R { return (d.get().*f)(a...); };
}

}  // namespace

namespace {

// Clear() of an atlas, counted: a font added after it may reuse a cleared font's address.
std::unordered_map<const ImFontAtlas*, unsigned long long>& atlas_clears() {
    // Keyed by atlas address and never erased; operator[] makes a first read insert and return 0.
    static std::unordered_map<const ImFontAtlas*, unsigned long long> clears;
    return clears;
}

// A font lives in its atlas: FontAtlas.Clear() frees it while the context lives on.
struct FontRef {
    ImFont* ptr = nullptr;
    ContextHandle owner;
    // The atlas's Clear count when this ref was made; any later Clear makes get() throw, even when
    // a new font lands at the same address.
    unsigned long long clears = 0;

    static FontRef of(ImFont* f, const ContextHandle& owner) {
        // The atlas is found through the owner's IO.Fonts, not through the font.
        const ImFontAtlas* atlas = static_cast<ImGuiContext*>(owner.ptr)->IO.Fonts;
        return FontRef{f, owner, atlas_clears()[atlas]};
    }
    ImFont& get() const {
        if (!is_alive(owner)) throw std::runtime_error("the Dear ImGui context of this object was destroyed");
        const ImFontAtlas* atlas = static_cast<ImGuiContext*>(owner.ptr)->IO.Fonts;
        // Example: a ref made at count 0; Clear raises the count to 1; AddFontDefault returns a
        // font at the old address. Fonts.contains would pass, but 1 != 0 still throws.
        if (atlas_clears()[atlas] != clears || !atlas->Fonts.contains(ptr))
            throw std::runtime_error("this font was removed from its atlas (FontAtlas.Clear)");
        return *ptr;
    }
};

// The atlas of `a`, for a change by `call`. Refused while an App owns it (its font texture is
// made from it once; a changed atlas leaves every later frame without text, or failing), and
// while a frame has it locked: Dear ImGui asserts only once it has allocated what it adds, and
// keeps that for good.
ImFontAtlas& atlas_to_change(const InContext<ImFontAtlas>& a, const char* call) {
    // a.get() runs first, so a destroyed context raises before the ownership and lock checks.
    ImFontAtlas& fonts = a.get();
    if (app_owns_context(a.owner.ptr)) refuse_app_owned(call, "the font atlas");
    // Raised here with Dear ImGui's own assertion text, before the call reaches the atlas.
    if (fonts.Locked)
        throw quiltra::ImAssertError("ImGui assertion failed: !Locked && \"Cannot modify a locked ImFontAtlas between "
                                     "NewFrame() and EndFrame/Render()!\"");
    return fonts;
}

}  // namespace

// Registers each value type of the binding on module `m`.
void bind_types(py::module_& m) {
    // Mutable vectors compare by value and are not hashable.
    py::class_<ImVec2> vec2(m, "Vec2");
    vec2
        .def(py::init<float, float>(), "x"_a = 0.0f, "y"_a = 0.0f)
        .def_readwrite("x", &ImVec2::x)
        .def_readwrite("y", &ImVec2::y)
        .def("__eq__", [](const ImVec2& a, py::object o) -> py::object {
            // Returning NotImplemented lets Python try the reflected comparison and then fall back
            // to identity, so Vec2(1, 2) == (1, 2) is False rather than an error.
            if (!py::isinstance<ImVec2>(o)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            const ImVec2& b = o.cast<const ImVec2&>();
            return py::bool_(a.x == b.x && a.y == b.y);
        })

        .def("__iter__", [](const ImVec2& v) { return py::iter(py::make_tuple(v.x, v.y)); })
        .def("__repr__", [](const ImVec2& v) { return "Vec2(" + fmt_float(v.x) + ", " + fmt_float(v.y) + ")"; });
    // Unhashable because x and y stay writable and equality is by value.
    vec2.attr("__hash__") = py::none();
    // All four components or none: a colour given as RGB would otherwise draw with alpha 0.
    py::class_<ImVec4> vec4(m, "Vec4");
    // The no-argument form gives all zeros.
    vec4
        .def(py::init<>())
        .def(py::init<float, float, float, float>(), "x"_a, "y"_a, "z"_a, "w"_a)
        .def_readwrite("x", &ImVec4::x)
        .def_readwrite("y", &ImVec4::y)
        .def_readwrite("z", &ImVec4::z)
        .def_readwrite("w", &ImVec4::w)
        .def("__eq__", [](const ImVec4& a, py::object o) -> py::object {
            if (!py::isinstance<ImVec4>(o)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            const ImVec4& b = o.cast<const ImVec4&>();
            return py::bool_(a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w);
        })

        .def("__iter__", [](const ImVec4& v) { return py::iter(py::make_tuple(v.x, v.y, v.z, v.w)); })
        .def("__repr__", [](const ImVec4& v) {
            return "Vec4(" + fmt_float(v.x) + ", " + fmt_float(v.y) + ", " + fmt_float(v.z) + ", " + fmt_float(v.w) + ")";
        });

    vec4.attr("__hash__") = py::none();

    py::class_<BoolRef>(m, "BoolRef")
        .def(py::init([](py::object v) { return BoolRef{py::bool_(v)}; }), "val"_a = false)
        .def_readwrite("val", &BoolRef::val)
        .def("__bool__", [](const BoolRef& r) { return r.val; })
        .def("__repr__", [](const BoolRef& r) { return std::string("BoolRef(") + (r.val ? "True" : "False") + ")"; });
    py::class_<IntRef>(m, "IntRef")
        .def(py::init<int>(), "val"_a = 0)
        .def_readwrite("val", &IntRef::val)
        .def("__repr__", [](const IntRef& r) { return "IntRef(" + std::to_string(r.val) + ")"; });
    py::class_<FloatRef>(m, "FloatRef")
        .def(py::init<double>(), "val"_a = 0.0)
        .def_readwrite("val", &FloatRef::val)
        .def("__repr__", [](const FloatRef& r) { return "FloatRef(" + fmt_float(r.val) + ")"; });
    py::class_<StrRef>(m, "StrRef")
        .def(py::init([](std::string text, py::ssize_t capacity) {
                 // Capacity 0 is accepted; only a negative capacity raises ValueError, before any
                 // cast to size_t.
                 if (capacity < 0) throw py::value_error("StrRef capacity must not be negative");
                 return StrRef{std::move(text), static_cast<size_t>(capacity)};
             }),
             "text"_a = "", "capacity"_a = 256)
        .def_property(
            "val", [](const StrRef& r) { return r.text; }, [](StrRef& r, std::string t) { r.text = std::move(t); })
        .def_readonly("capacity", &StrRef::capacity)
        .def("__str__", [](const StrRef& r) { return r.text; })
        .def("__repr__", [](const StrRef& r) {
            // Python's repr picks the quotes: text a'b gives StrRef("a'b", 256).
            return "StrRef(" + py::repr(py::str(r.text)).cast<std::string>() + ", " + std::to_string(r.capacity) + ")";
        });

    bind_list<DoubleList, double>(m, "DoubleList");
    bind_list<FloatList, float>(m, "FloatList");
    bind_list<IntList, int>(m, "IntList");
    // Unlike bind_list, `values` has no default, and items are checked as code points.
    py::class_<WCharList>(m, "WCharList")
        .def(py::init([](py::iterable items) {
                 WCharList l;
                 for (py::handle h : items) {
                     const long long v = h.cast<long long>();
                     // A non-integer item raises a cast error; 0x110000 or -1 raises ValueError.
                     if (v < 0 || v > 0x10FFFF) throw py::value_error("glyph range value out of range");
                     l.data.push_back(static_cast<ImWchar>(v));
                 }
                 return l;
             }),
             "values"_a)
        .def("__len__", [](const WCharList& l) { return l.data.size(); })
        .def("tolist", [](const WCharList& l) { return std::vector<unsigned>(l.data.begin(), l.data.end()); });

    py::class_<ContextHandle>(m, "Context")
        .def("__eq__", [](const ContextHandle& a, py::object b) {
            // Any non-Context operand compares False instead of returning NotImplemented.
            return py::isinstance<ContextHandle>(b) && a == b.cast<const ContextHandle&>();
        })
        .def("__hash__", [](const ContextHandle& c) { return std::hash<void*>()(c.ptr); })
        .def("__repr__", [](const ContextHandle& c) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "<Context %p>", c.ptr);
            return std::string(buf);
        });

    py::class_<Texture>(m, "Texture")
        .def(py::init<>())
        .def_readwrite("texID", &Texture::texID)
        .def_readwrite("width", &Texture::width)
        .def_readwrite("height", &Texture::height);

    py::class_<ImFontConfig>(m, "ImFontConfig")
        .def(py::init<>())
        .def_readwrite("MergeMode", &ImFontConfig::MergeMode)
        .def_readwrite("PixelSnapH", &ImFontConfig::PixelSnapH)
        .def_readwrite("OversampleH", &ImFontConfig::OversampleH)
        .def_readwrite("OversampleV", &ImFontConfig::OversampleV)
        .def_readwrite("GlyphMinAdvanceX", &ImFontConfig::GlyphMinAdvanceX)
        .def_readwrite("GlyphOffset", &ImFontConfig::GlyphOffset)
        .def_readwrite("SizePixels", &ImFontConfig::SizePixels);

    using Atlas = InContext<ImFontAtlas>;
    // Fonts reach Python only as FontRef, so every member access runs get()'s checks.
    py::class_<FontRef> font(m, "Font");
    font.def_property_readonly("FontSize", [](const FontRef& f) { return f.get().FontSize; });
    font.def("IsLoaded", [](const FontRef& f) { return f.get().IsLoaded(); });

    py::class_<Atlas> atlas(m, "FontAtlas");
    atlas
        .def("AddFontDefault",
             [](const Atlas& a, py::object cfg) {
                 ImFontAtlas& fonts = atlas_to_change(a, "FontAtlas.AddFontDefault()");
                 // A None config passes nullptr to the atlas.
                 return FontRef::of(fonts.AddFontDefault(cfg.is_none() ? nullptr : &cfg.cast<ImFontConfig&>()), a.owner);
             },
             "font_cfg"_a = py::none())
        .def("AddFontFromFileTTF",
             [](const Atlas& a, const std::string& filename, float size, py::object cfg, py::object ranges) {
                 ImFontAtlas& fonts = atlas_to_change(a, "FontAtlas.AddFontFromFileTTF()");
                 // Written as !(size > 0) so NaN is refused along with zero and negative sizes.
                 if (!(size > 0.0f)) throw py::value_error("font size must be positive");
                 // Only a regular file of a sane size is read (OSError otherwise): never a FIFO,
                 // a device or a sparse giant.
                 const std::string data = common::read_bytes_bounded(py::str(filename), common::kMaxFontFileBytes);
                 std::vector<ImWchar> given;
                 // A given empty WCharList becomes [0] here, which is non-empty and counts as
                 // given.
                 if (!ranges.is_none()) given = terminated(ranges.cast<const WCharList&>());
                 ImFontConfig* c = cfg.is_none() ? nullptr : &cfg.cast<ImFontConfig&>();
                 // A file FreeType cannot open would fail the whole atlas build later: refused here.
                 const ImWchar* want = !given.empty() ? given.data()
                                       : (c && c->GlyphRanges ? c->GlyphRanges : fonts.GetGlyphRangesDefault());
                 // An empty reason means the data passed; without a config the font index checked
                 // is 0.
                 const std::string why = common::font_data_problem(data.data(), data.size(), want, c ? c->FontNo : 0);
                 if (!why.empty()) throw py::value_error("Could not load font file: " + filename + " (" + why + ")");
                 // Kept only after the check passes, since the atlas stores this pointer and reads
                 // it again at build time.
                 const ImWchar* r = given.empty() ? nullptr : keep_ranges(std::move(given));
                 // The atlas takes the copy over (and frees it) once the font is added.
                 std::unique_ptr<void, void (*)(void*)> owned(IM_ALLOC(data.size()), [](void* p) { IM_FREE(p); });
                 std::memcpy(owned.get(), data.data(), data.size());
                 ImFont* f = fonts.AddFontFromMemoryTTF(owned.get(), int(data.size()), size, c, r);
                 if (!f) throw py::value_error("Could not load font file: " + filename);
                 // Ownership passes to the atlas only after a successful add.
                 owned.release();
                 return FontRef::of(f, a.owner);
             },
             "filename"_a, "size_pixels"_a, "font_cfg"_a = py::none(), "glyph_ranges"_a = py::none())
        .def("Build", [](const Atlas& a) { return atlas_to_change(a, "FontAtlas.Build()").Build(); })
        .def("IsBuilt", checked(&ImFontAtlas::IsBuilt))
        .def("Clear",
             [](const Atlas& a) {
                 atlas_to_change(a, "FontAtlas.Clear()").Clear();
                 // Counted only after Clear returns; a refused Clear throws first and leaves the
                 // count unchanged. FontRef looks the atlas up through IO.Fonts, the same pointer
                 // as `a.ptr` when the atlas came from IO.Fonts.
                 ++atlas_clears()[a.ptr];
             })
        .def_property_readonly("Fonts", [](const Atlas& a) {
            py::list out;
            // Each ref snapshots the current Clear count, so the list must be read again after a
            // Clear.
            for (ImFont* f : a.get().Fonts) out.append(FontRef::of(f, a.owner));
            return out;
        });
    readonly(atlas, "TexWidth", &ImFontAtlas::TexWidth);
    readonly(atlas, "TexHeight", &ImFontAtlas::TexHeight);

    using IO = InContext<ImGuiIO>;
    py::class_<IO> io(m, "IO");
    field(io, "DisplaySize", &ImGuiIO::DisplaySize);
    // A second name for the same field; the two always read and write the same value.
    field(io, "display_size", &ImGuiIO::DisplaySize);
    field(io, "DeltaTime", &ImGuiIO::DeltaTime);
    field(io, "FontGlobalScale", &ImGuiIO::FontGlobalScale);
    field(io, "font_global_scale", &ImGuiIO::FontGlobalScale);
    field(io, "ConfigFlags", &ImGuiIO::ConfigFlags);
    field(io, "BackendFlags", &ImGuiIO::BackendFlags);
    field(io, "MouseWheel", &ImGuiIO::MouseWheel);
    field(io, "MouseWheelH", &ImGuiIO::MouseWheelH);
    field(io, "MouseDoubleClickTime", &ImGuiIO::MouseDoubleClickTime);
    field(io, "MouseDragThreshold", &ImGuiIO::MouseDragThreshold);
    field(io, "KeyRepeatDelay", &ImGuiIO::KeyRepeatDelay);
    field(io, "ConfigInputTextCursorBlink", &ImGuiIO::ConfigInputTextCursorBlink);
    readonly(io, "MousePos", &ImGuiIO::MousePos);
    readonly(io, "MouseDelta", &ImGuiIO::MouseDelta);
    readonly(io, "KeyMods", &ImGuiIO::KeyMods);
    readonly(io, "KeyCtrl", &ImGuiIO::KeyCtrl);
    readonly(io, "KeyShift", &ImGuiIO::KeyShift);
    readonly(io, "KeyAlt", &ImGuiIO::KeyAlt);
    readonly(io, "KeySuper", &ImGuiIO::KeySuper);
    readonly(io, "key_ctrl", &ImGuiIO::KeyCtrl);
    readonly(io, "key_shift", &ImGuiIO::KeyShift);
    readonly(io, "key_alt", &ImGuiIO::KeyAlt);
    readonly(io, "key_super", &ImGuiIO::KeySuper);
    readonly(io, "WantTextInput", &ImGuiIO::WantTextInput);
    readonly(io, "WantCaptureMouse", &ImGuiIO::WantCaptureMouse);
    readonly(io, "WantCaptureKeyboard", &ImGuiIO::WantCaptureKeyboard);
    readonly(io, "Framerate", &ImGuiIO::Framerate);
    io.def_property_readonly("Fonts", [](const IO& i) { return Atlas{i.get().Fonts, i.owner}; })
        .def_property(
            "IniFilename", [](const IO& i) -> py::object {
                const char* name = i.get().IniFilename;
                if (!name) return py::none();
                return py::str(name);
            },
            [](const IO& i, py::object v) {
                ImGuiIO& io = i.get();
                if (v.is_none()) {
                    io.IniFilename = nullptr;
                } else {
                    // Kept in process-wide storage so the pointer stays valid after the Python
                    // string is gone.
                    ini_storage() = v.cast<std::string>();
                    io.IniFilename = ini_storage().c_str();
                }
            })
        .def("AddKeyEvent", [](const IO& i, int key, bool down) { i.get().AddKeyEvent(static_cast<ImGuiKey>(key), down); },
             "key"_a, "down"_a)
        .def("AddMousePosEvent", checked(&ImGuiIO::AddMousePosEvent), "x"_a, "y"_a)
        .def("AddMouseButtonEvent", checked(&ImGuiIO::AddMouseButtonEvent), "button"_a, "down"_a)
        .def("AddMouseWheelEvent", checked(&ImGuiIO::AddMouseWheelEvent), "wheel_x"_a, "wheel_y"_a)
        .def("AddFocusEvent", checked(&ImGuiIO::AddFocusEvent), "focused"_a)
        .def("AddInputCharacter", checked(&ImGuiIO::AddInputCharacter), "c"_a)
        .def("AddInputCharactersUTF8",
             [](const IO& i, const std::string& s) { i.get().AddInputCharactersUTF8(s.c_str()); }, "text"_a)
        .def("ClearInputKeys", checked(&ImGuiIO::ClearInputKeys));

    using Style = InContext<ImGuiStyle>;
    py::class_<Style> style(m, "Style");
// The stringised token makes each Python name match its ImGuiStyle member.
#define QUILTRA_STYLE_FIELD(f) field(style, #f, &ImGuiStyle::f);
    QUILTRA_STYLE_FIELD(Alpha)
    QUILTRA_STYLE_FIELD(DisabledAlpha)
    QUILTRA_STYLE_FIELD(WindowPadding)
    QUILTRA_STYLE_FIELD(WindowRounding)
    QUILTRA_STYLE_FIELD(WindowBorderSize)
    QUILTRA_STYLE_FIELD(WindowMinSize)
    QUILTRA_STYLE_FIELD(ChildRounding)
    QUILTRA_STYLE_FIELD(ChildBorderSize)
    QUILTRA_STYLE_FIELD(PopupRounding)
    QUILTRA_STYLE_FIELD(PopupBorderSize)
    QUILTRA_STYLE_FIELD(FramePadding)
    QUILTRA_STYLE_FIELD(FrameRounding)
    QUILTRA_STYLE_FIELD(FrameBorderSize)
    QUILTRA_STYLE_FIELD(ItemSpacing)
    QUILTRA_STYLE_FIELD(ItemInnerSpacing)
    QUILTRA_STYLE_FIELD(CellPadding)
    QUILTRA_STYLE_FIELD(IndentSpacing)
    QUILTRA_STYLE_FIELD(ScrollbarSize)
    QUILTRA_STYLE_FIELD(ScrollbarRounding)
    QUILTRA_STYLE_FIELD(GrabMinSize)
    QUILTRA_STYLE_FIELD(GrabRounding)
    QUILTRA_STYLE_FIELD(TabRounding)
    QUILTRA_STYLE_FIELD(TabBorderSize)
    QUILTRA_STYLE_FIELD(ButtonTextAlign)
    QUILTRA_STYLE_FIELD(SelectableTextAlign)
#undef QUILTRA_STYLE_FIELD
    style.def_property_readonly("Colors", [](const Style& s) {
        py::list out;
        for (const ImVec4& c : s.get().Colors) out.append(py::cast(c));
        return out;
    });
    style.def("SetColor", [](const Style& s, int idx, const ImVec4& c) {
        ImGuiStyle& st = s.get();
        // Valid indices run from 0 to ImGuiCol_COUNT - 1.
        if (idx < 0 || idx >= ImGuiCol_COUNT) throw py::index_error("colour index out of range");
        st.Colors[idx] = c;
    });

    // Every method first checks through FrameDrawList::get that the list's frame is still open.
    py::class_<FrameDrawList>(m, "DrawList")
        .def("AddLine", drawing(&ImDrawList::AddLine), "p1"_a, "p2"_a, "col"_a, "thickness"_a = 1.0f)
        .def("AddRect", drawing(&ImDrawList::AddRect), "p_min"_a, "p_max"_a, "col"_a, "rounding"_a = 0.0f,
             "flags"_a = 0, "thickness"_a = 1.0f)
        .def("AddRectFilled", drawing(&ImDrawList::AddRectFilled), "p_min"_a, "p_max"_a, "col"_a,
             "rounding"_a = 0.0f, "flags"_a = 0)
        .def("AddCircle", drawing(&ImDrawList::AddCircle), "center"_a, "radius"_a, "col"_a, "num_segments"_a = 0,
             "thickness"_a = 1.0f)
        .def("AddCircleFilled", drawing(&ImDrawList::AddCircleFilled), "center"_a, "radius"_a, "col"_a,
             "num_segments"_a = 0)
        .def("AddTriangleFilled", drawing(&ImDrawList::AddTriangleFilled), "p1"_a, "p2"_a, "p3"_a, "col"_a)
        .def("AddText",
             [](const FrameDrawList& d, const ImVec2& pos, ImU32 col, const std::string& text) {
                 // Passing an end pointer takes the length from the std::string, so the whole text
                 // is drawn.
                 d.get().AddText(pos, col, text.data(), text.data() + text.size());
             },
             "pos"_a, "col"_a, "text"_a)
        .def("AddImage",
             [](const FrameDrawList& d, unsigned long long tex, const ImVec2& a, const ImVec2& b, const ImVec2& uv0,
                const ImVec2& uv1, ImU32 col) { d.get().AddImage(static_cast<ImTextureID>(tex), a, b, uv0, uv1, col); },
             "texture_id"_a, "p_min"_a, "p_max"_a, "uv_min"_a = ImVec2(0, 0), "uv_max"_a = ImVec2(1, 1),
             "col"_a = IM_COL32_WHITE)
        .def("PushClipRect", drawing(&ImDrawList::PushClipRect), "clip_rect_min"_a, "clip_rect_max"_a,
             "intersect_with_current_clip_rect"_a = false)
        .def("PopClipRect", drawing(&ImDrawList::PopClipRect));
}

}  // namespace quiltra::binding
