// quiltra.tiles.text_tile: the "text" tile kind, wrapped read-only text or a multi-line editor
// filling the tile.
//
// The editor works on one reused byte buffer that grows with the text (ImGui's resize
// callback), so a paste of any size is kept whole and an idle frame allocates nothing. A text
// too long for ImGui's editor to draw in bounded memory is shown read-only with a notice.
// Read-only text is drawn a row at a time, only the rows that show: the rows are found once
// per text, width and font and kept in the tile's state, so a frame costs what it shows
// whatever the text's size.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <utf8proc.h>

#include "common/args.hpp"
#include "common/module.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"
#include "imgui.h"
#include "imgui_internal.h"
#include "quiltra/core/world.hpp"
#include "quiltra/fenced_call.hpp"
#include "quiltra/imgui_ctx.hpp"
#include "quiltra/tiles/support.hpp"
#include "quiltra/widgets/base.hpp"

// The editor's undo history lives in stb_textedit's state, which Dear ImGui declares only.
namespace ImStb {
#include "imstb_textedit.h"
}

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

// Where each row of a text wrapped at one width starts, as Dear ImGui's wrapped text breaks it.
struct Rows {
    // The text measured, by its hash and length: no reference is kept, so a text replaced
    // while its tile is not drawn is freed at once.
    bool valid = false;
    Py_hash_t hash = 0;
    size_t bytes = 0;
    float wrap = -1.0f;
    ImFont* font = nullptr;
    float size = 0.0f;
    std::vector<size_t> starts;
};

constexpr const char* kRowsKey = "__text_rows__";
constexpr const char* kRowsCapsule = "quiltra.text_tile.rows";

void free_rows(PyObject* capsule) { delete static_cast<Rows*>(PyCapsule_GetPointer(capsule, kRowsCapsule)); }

// The tile's rows, kept in its state dictionary (and so freed with it); a state that is no
// dictionary gets rows for this frame only.
Rows& rows_of(py::handle state, Rows& scratch) {
    if (!PyDict_Check(state.ptr())) return scratch;
    static PyObject* key = intern(kRowsKey);
    PyObject* got = PyDict_GetItemWithError(state.ptr(), key);
    if (!got && PyErr_Occurred()) throw py::error_already_set();
    if (got && PyCapsule_IsValid(got, kRowsCapsule)) return *static_cast<Rows*>(PyCapsule_GetPointer(got, kRowsCapsule));
    auto* rows = new Rows();
    PyObject* cap = PyCapsule_New(rows, kRowsCapsule, &free_rows);
    if (!cap) {
        delete rows;
        throw py::error_already_set();
    }
    py::object keep = py::reinterpret_steal<py::object>(cap);
    if (PyDict_SetItem(state.ptr(), key, cap) < 0) throw py::error_already_set();
    return *rows;
}

size_t utf8_len(const char* s, const char* end) {
    unsigned int c = 0;
    return static_cast<size_t>(ImTextCharFromUtf8(&c, s, end));
}

// The rows of `t` wrapped at `wrap` pixels: a line that cannot be wider than that (its bytes at
// the widest glyph) is one row without measuring; a longer one is broken as ImGui breaks it.
void find_rows(std::string_view t, ImFont* font, float size, float wrap, std::vector<size_t>& starts) {
    starts.clear();
    const float scale = size / font->FontSize;
    // The widest glyph but the tab (four spaces wide), which is counted on its own.
    float widest = font->FallbackAdvanceX;
    for (int c = 0; c < font->IndexAdvanceX.Size; ++c)
        if (c != '\t') widest = std::max(widest, font->IndexAdvanceX[c]);
    widest *= scale;
    const float tab = std::max(0.0f, font->GetCharAdvance('\t') * scale - widest);
    const char* const begin = t.data();
    const char* const end = begin + t.size();
    const char* line = begin;
    while (true) {
        const char* nl = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* line_end = nl ? nl : end;
        starts.push_back(static_cast<size_t>(line - begin));
        const double most = static_cast<double>(line_end - line) * widest +
                            (tab > 0.0f ? static_cast<double>(std::count(line, line_end, '\t')) * tab : 0.0);
        if (most >= wrap) {
            const char* s = line;
            while (true) {
                const char* eol = font->CalcWordWrapPositionA(scale, s, line_end, wrap);
                if (eol >= line_end) break;
                eol = std::max(eol, s + utf8_len(s, line_end));  // one glyph wider than the row
                while (eol < line_end && (*eol == ' ' || *eol == '\t')) ++eol;
                if (eol >= line_end) break;
                s = eol;
                starts.push_back(static_cast<size_t>(s - begin));
            }
        }
        if (!nl) break;
        line = nl + 1;
        if (line == end) break;  // a final newline starts no row of its own
    }
    if (starts.capacity() > 2 * starts.size() + 1024) starts.shrink_to_fit();  // a long text replaced by a short one
}

// `t` as ImGui's wrapped text shows it (wrapped at the region's right edge), drawing only the
// rows inside the clip rectangle.
void wrapped(py::handle text_obj, std::string_view t, py::handle state) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const ImVec2 pos(window->DC.CursorPos.x, window->DC.CursorPos.y + window->DC.CurrLineTextBaseOffset);
    const float wrap = ImGui::CalcWrapWidthForPos(window->DC.CursorPos, 0.0f);
    Rows scratch;
    Rows& rows = rows_of(state, scratch);
    const Py_hash_t hash = PyObject_Hash(text_obj.ptr());  // kept in the str after its first use
    if (hash == -1) throw py::error_already_set();
    if (!rows.valid || rows.hash != hash || rows.bytes != t.size() || rows.wrap != wrap || rows.font != font ||
        rows.size != size) {
        rows.valid = false;
        find_rows(t, font, size, wrap, rows.starts);
        rows.valid = true;
        rows.hash = hash;
        rows.bytes = t.size();
        rows.wrap = wrap;
        rows.font = font;
        rows.size = size;
    }
    const size_t n = rows.starts.size();
    const double height = static_cast<double>(n) * size;
    const ImRect bb(pos, ImVec2(pos.x + wrap, static_cast<float>(pos.y + height)));
    ImGui::ItemSize(ImVec2(wrap, static_cast<float>(height)), 0.0f);
    if (!ImGui::ItemAdd(bb, 0)) return;
    ImDrawList* dl = window->DrawList;
    const ImVec2 clip_min = dl->GetClipRectMin(), clip_max = dl->GetClipRectMax();
    // The rows the clip rectangle crosses, as indexes in [0, n].
    auto row_at = [&](double y) -> size_t {
        const double r = (y - pos.y) / size;
        if (!(r > 0.0)) return 0;
        return r >= static_cast<double>(n) ? n : static_cast<size_t>(r);
    };
    const size_t from = row_at(clip_min.y);
    const size_t to = std::min(n, row_at(clip_max.y) + 1);
    const ImU32 col = ImGui::GetColorU32(ImGuiCol_Text);
    const char* base = t.data();
    for (size_t i = from; i < to; ++i) {
        const char* s = base + rows.starts[i];
        const char* e = i + 1 < n ? base + rows.starts[i + 1] : base + t.size();
        if (e > s && e[-1] == '\n') --e;
        dl->AddText(font, size, ImVec2(pos.x, static_cast<float>(pos.y + static_cast<double>(i) * size)), col, s, e);
    }
}

// Dear ImGui's editor draws every line in view whole, however little of it shows (it reserves
// about 100 bytes of vertices for each of the line's bytes), and counts its buffer in int. So a
// text is edited only within these bounds; beyond them the tile shows it read-only, saying why.
constexpr Py_ssize_t kMaxEditChars = 10'000'000;
constexpr size_t kMaxEditLineChars = 10'000;
constexpr const char* kTooLongText = "Shown read-only: too long to edit (over 10,000,000 characters).";
constexpr const char* kTooLongLine = "Shown read-only: a line is too long to edit (over 10,000 characters).";

// Why the editor cannot take `t` (the UTF-8 of `text_obj`), or nullptr when it can.
const char* too_long_to_edit(py::handle text_obj, std::string_view t) {
    if (PyUnicode_GET_LENGTH(text_obj.ptr()) > kMaxEditChars) return kTooLongText;
    const char* s = t.data();
    const char* const end = s + t.size();
    while (s < end) {
        const char* nl = static_cast<const char*>(std::memchr(s, '\n', static_cast<size_t>(end - s)));
        const char* line_end = nl ? nl : end;
        if (static_cast<size_t>(line_end - s) > kMaxEditLineChars) {
            size_t chars = 0;  // code points: the bytes that start one
            for (const char* c = s; c < line_end; ++c)
                if ((static_cast<unsigned char>(*c) & 0xC0) != 0x80 && ++chars > kMaxEditLineChars) return kTooLongLine;
        }
        s = line_end + 1;
    }
    return nullptr;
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

// Characters, as the caret keeps its place across a new text: what a reader takes for one
// letter, so that a caret never lands inside one. These are Unicode's extended grapheme clusters
// (UAX #29), as utf8proc finds them. Positions are UTF-8 byte offsets, as Dear ImGui's editor
// counts them.

// Where the character that starts at byte `p` of `t` ends; `p` is the start of one.
size_t char_end(std::string_view t, size_t p) {
    const char* s = t.data();
    const char* const end = s + t.size();
    auto next = [&](size_t at, unsigned int& c) {
        return at + static_cast<size_t>(std::max(1, ImTextCharFromUtf8(&c, s + at, end)));
    };
    unsigned int c = 0;
    size_t q = next(p, c);
    // What the rules that look further back (flag pairs, emoji joined by ZWJ) have seen; it may
    // start afresh at any break, and `p` is one.
    utf8proc_int32_t state = 0;
    while (q < t.size()) {
        unsigned int d = 0;
        const size_t r = next(q, d);
        if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(c), static_cast<utf8proc_int32_t>(d), &state))
            break;
        c = d;
        q = r;
    }
    return q;
}

// How many characters of `t` start before byte `pos` (a position inside a character counts
// it whole).
size_t chars_before(std::string_view t, size_t pos) {
    size_t count = 0;
    for (size_t p = 0; p < pos && p < t.size(); p = char_end(t, p)) ++count;
    return count;
}

// The byte at which character `count` of `t` starts, or the end of `t`.
int char_pos(std::string_view t, size_t count) {
    size_t p = 0;
    for (; count > 0 && p < t.size(); --count) p = char_end(t, p);
    return static_cast<int>(p);
}

// New text from the application while the user edits the tile (its editor `id` active): Dear
// ImGui's editor edits a copy of its own and, in this frame, would write that copy over the new
// text (and report it as an edit). The new text wins: the editor reloads it, caret and
// selection kept by character where the new text allows, and it starts an edit history of its
// own: the steps made on the old text would undo onto the new one (or bring the old one back),
// and Escape would bring back the text the edit began with.
void give_editor(ImGuiID id, std::string_view text) {
    ImGuiContext& g = *GImGui;
    if (g.ActiveId != id) return;
    ImGuiInputTextState* st = ImGui::GetInputTextState(id);
    if (!st || st->WantReloadUserBuf || !st->TextA.Data || st->TextLen < 0) return;
    const std::string_view old(st->TextA.Data, static_cast<size_t>(st->TextLen));
    if (old == text) return;
    const int caret = st->GetCursorPos();
    const int other = st->HasSelection()
                          ? (st->GetSelectionStart() == caret ? st->GetSelectionEnd() : st->GetSelectionStart())
                          : caret;
    auto moved = [&](int pos) { return char_pos(text, chars_before(old, static_cast<size_t>(std::max(pos, 0)))); };
    const int new_caret = moved(caret);
    const int new_other = other == caret ? new_caret : moved(other);
    ImStb::StbUndoState& undo = st->Stb->undostate;
    undo.undo_point = 0;
    undo.undo_char_point = 0;
    undo.redo_point = IMSTB_TEXTEDIT_UNDOSTATECOUNT;
    undo.redo_char_point = IMSTB_TEXTEDIT_UNDOCHARCOUNT;
    auto hold = [&](ImVector<char>& v, int size) {
        v.resize(size);
        std::memcpy(v.Data, text.data(), text.size());
        v[static_cast<int>(text.size())] = '\0';
    };
    const int len = static_cast<int>(text.size());
    hold(st->TextToRevertTo, len + 1);
    // The editor's copy holds the new text already, so the reload records no step of it.
    hold(st->TextA, std::max(st->TextA.Size, len + 1));
    st->TextLen = len;
    st->WantReloadUserBuf = true;
    st->ReloadSelectionStart = new_other;
    st->ReloadSelectionEnd = new_caret;  // where the reload puts the caret
}

void notify(py::handle cmp, py::handle ctx, py::handle new_text, py::handle state) {
    py::object cb = attr(cmp, n.on_change);
    if (cb.is_none()) return;
    try {
        // Inside the tile's own scroll region: what it leaves is put back there.
        fence::call_in_frame([&] { call_fitting(cb, py::make_tuple(new_text), py::make_tuple(ctx, new_text)); });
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
        wrapped(cur, text, state);
        return;
    }
    draw_tile_error(state);
    if (PyDict_Check(state.ptr()) && PyDict_GetItemString(state.ptr(), kErrorKey))
        h = std::max(1.0f, h - ImGui::GetTextLineHeightWithSpacing());
    // ImGui's buffer ends at the first NUL: such a text is shown whole and never edited, so
    // that nothing after the NUL is lost.
    if (std::memchr(text.data(), '\0', text.size())) {
        wrapped(cur, text, state);
        return;
    }
    if (const char* why = too_long_to_edit(cur, text)) {
        {
            imgui_ctx::StyleColorScope dim(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
            ImGui::PushTextWrapPos(0.0f);
            ImGui::TextUnformatted(why);
            ImGui::PopTextWrapPos();
        }
        wrapped(cur, text, state);
        return;
    }
    Buffer& buf = scratch();
    buf.text.assign(text.data(), text.size());
    buf.text.reserve(std::max<size_t>(4096, text.size() + 4096));
    const ImGuiInputTextFlags flags = ImGuiInputTextFlags_AllowTabInput | ImGuiInputTextFlags_CallbackResize;
    give_editor(ImGui::GetID("##text"), text);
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
