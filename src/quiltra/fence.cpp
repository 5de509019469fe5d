#include "quiltra/fence.hpp"

#include <GLFW/glfw3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "imgui.h"
#include "imgui_internal.h"
#include "imnodes.h"
#include "imnodes_internal.h"
#include "implot.h"
#include "implot_internal.h"
#include "common/gl_state.hpp"
#include "standins/imgui/app_claims.hpp"

namespace quiltra::fence {
namespace {

//-----------------------------------------------------------------------------
// [SECTION] Storage and names
//-----------------------------------------------------------------------------

// Every fence keeps its copies of stack entries here, in the order the fences were made (they
// end in the reverse order): after the deepest frame so far, nothing is allocated.
std::vector<unsigned char>& arena() {
    static thread_local std::vector<unsigned char> bytes;
    return bytes;
}

using Arena = std::vector<unsigned char>;

std::size_t keep(Arena& a, const void* data, std::size_t bytes) {
    const std::size_t at = a.size();
    if (bytes == 0) return at;  // most stacks are empty where code is called
    const auto* p = static_cast<const unsigned char*>(data);
    a.insert(a.end(), p, p + bytes);
    return at;
}

template <class T>
SavedStack save(Arena& a, const ImVector<T>& v) {
    return SavedStack{v.Size, keep(a, v.Data, std::size_t(v.Size) * sizeof(T))};
}

// The stored entries that are missing now or were changed (the deepest changed one and all
// above it) go back as they were; returns how many.
template <class T>
int put_back_entries(const Arena& a, ImVector<T>& v, const SavedStack& s) {
    if (s.size == 0) return 0;
    const unsigned char* saved = a.data() + s.at;
    const int have = v.Size < s.size ? v.Size : s.size;
    if (have == s.size && std::memcmp(v.Data, saved, std::size_t(have) * sizeof(T)) == 0) return 0;
    int first = 0;
    while (first < have && std::memcmp(&v.Data[first], saved + std::size_t(first) * sizeof(T), sizeof(T)) == 0) ++first;
    if (v.Size < s.size) v.resize(s.size);
    std::memcpy(&v.Data[first], saved + std::size_t(first) * sizeof(T), std::size_t(s.size - first) * sizeof(T));
    return s.size - first;
}

// The first stored entry that is missing now or was changed (`s.size` when none is).
template <class T>
int first_changed(const Arena& a, const ImVector<T>& v, const SavedStack& s) {
    const unsigned char* saved = a.data() + s.at;
    const int have = v.Size < s.size ? v.Size : s.size;
    int first = 0;
    while (first < have && std::memcmp(&v.Data[first], saved + std::size_t(first) * sizeof(T), sizeof(T)) == 0) ++first;
    return first;
}

template <class T>
const T& saved_entry(const Arena& a, const SavedStack& s, int i) {
    return *reinterpret_cast<const T*>(a.data() + s.at + std::size_t(i) * sizeof(T));
}

void note_n(std::vector<std::string>* named, const char* msg, int n) {
    for (int i = 0; named && i < n; ++i) named->emplace_back(msg);
}

struct Field {
    const char* name;
    std::size_t offset, size;
};

#define QUILTRA_STYLE(f) Field{"GetStyle()." #f, offsetof(ImGuiStyle, f), sizeof(ImGuiStyle::f)}
const Field kStyleFields[] = {
    QUILTRA_STYLE(Alpha), QUILTRA_STYLE(DisabledAlpha), QUILTRA_STYLE(WindowPadding), QUILTRA_STYLE(WindowRounding),
    QUILTRA_STYLE(WindowBorderSize), QUILTRA_STYLE(WindowMinSize), QUILTRA_STYLE(WindowTitleAlign),
    QUILTRA_STYLE(WindowMenuButtonPosition), QUILTRA_STYLE(ChildRounding), QUILTRA_STYLE(ChildBorderSize),
    QUILTRA_STYLE(PopupRounding), QUILTRA_STYLE(PopupBorderSize), QUILTRA_STYLE(FramePadding),
    QUILTRA_STYLE(FrameRounding), QUILTRA_STYLE(FrameBorderSize), QUILTRA_STYLE(ItemSpacing),
    QUILTRA_STYLE(ItemInnerSpacing), QUILTRA_STYLE(CellPadding), QUILTRA_STYLE(TouchExtraPadding),
    QUILTRA_STYLE(IndentSpacing), QUILTRA_STYLE(ColumnsMinSpacing), QUILTRA_STYLE(ScrollbarSize),
    QUILTRA_STYLE(ScrollbarRounding), QUILTRA_STYLE(GrabMinSize), QUILTRA_STYLE(GrabRounding),
    QUILTRA_STYLE(LogSliderDeadzone), QUILTRA_STYLE(TabRounding), QUILTRA_STYLE(TabBorderSize),
    QUILTRA_STYLE(TabMinWidthForCloseButton), QUILTRA_STYLE(TabBarBorderSize), QUILTRA_STYLE(TabBarOverlineSize),
    QUILTRA_STYLE(TableAngledHeadersAngle), QUILTRA_STYLE(TableAngledHeadersTextAlign),
    QUILTRA_STYLE(ColorButtonPosition), QUILTRA_STYLE(ButtonTextAlign), QUILTRA_STYLE(SelectableTextAlign),
    QUILTRA_STYLE(SeparatorTextBorderSize), QUILTRA_STYLE(SeparatorTextAlign), QUILTRA_STYLE(SeparatorTextPadding),
    QUILTRA_STYLE(DisplayWindowPadding), QUILTRA_STYLE(DisplaySafeAreaPadding), QUILTRA_STYLE(MouseCursorScale),
    QUILTRA_STYLE(AntiAliasedLines), QUILTRA_STYLE(AntiAliasedLinesUseTex), QUILTRA_STYLE(AntiAliasedFill),
    QUILTRA_STYLE(CurveTessellationTol), QUILTRA_STYLE(CircleTessellationMaxError),
    QUILTRA_STYLE(HoverStationaryDelay), QUILTRA_STYLE(HoverDelayShort), QUILTRA_STYLE(HoverDelayNormal),
    QUILTRA_STYLE(HoverFlagsForTooltipMouse), QUILTRA_STYLE(HoverFlagsForTooltipNav),
};
#undef QUILTRA_STYLE

// The io fields a frame reads that code can set. Not among them: input state, the outputs, the
// back ends' own pointers, what the back ends set anew for every frame (display size and
// scale, delta time) and the window floor, kept by its own scope.
#define QUILTRA_IO(f) Field{"GetIO()." #f, offsetof(ImGuiIO, f), sizeof(ImGuiIO::f)}
constexpr Field kIoFields[] = {
    QUILTRA_IO(ConfigFlags), QUILTRA_IO(BackendFlags), QUILTRA_IO(IniSavingRate), QUILTRA_IO(IniFilename),
    QUILTRA_IO(LogFilename), QUILTRA_IO(FontGlobalScale), QUILTRA_IO(FontAllowUserScaling), QUILTRA_IO(FontDefault),
    QUILTRA_IO(ConfigNavSwapGamepadButtons), QUILTRA_IO(ConfigNavMoveSetMousePos), QUILTRA_IO(ConfigNavCaptureKeyboard),
    QUILTRA_IO(ConfigNavEscapeClearFocusItem), QUILTRA_IO(ConfigNavEscapeClearFocusWindow),
    QUILTRA_IO(ConfigNavCursorVisibleAuto), QUILTRA_IO(ConfigNavCursorVisibleAlways), QUILTRA_IO(MouseDrawCursor),
    QUILTRA_IO(ConfigMacOSXBehaviors), QUILTRA_IO(ConfigInputTrickleEventQueue), QUILTRA_IO(ConfigInputTextCursorBlink),
    QUILTRA_IO(ConfigInputTextEnterKeepActive), QUILTRA_IO(ConfigDragClickToInputText),
    QUILTRA_IO(ConfigWindowsResizeFromEdges), QUILTRA_IO(ConfigWindowsMoveFromTitleBarOnly),
    QUILTRA_IO(ConfigWindowsCopyContentsWithCtrlC), QUILTRA_IO(ConfigScrollbarScrollByPage),
    QUILTRA_IO(ConfigMemoryCompactTimer), QUILTRA_IO(MouseDoubleClickTime), QUILTRA_IO(MouseDoubleClickMaxDist),
    QUILTRA_IO(MouseDragThreshold), QUILTRA_IO(KeyRepeatDelay), QUILTRA_IO(KeyRepeatRate),
    QUILTRA_IO(ConfigErrorRecovery), QUILTRA_IO(ConfigErrorRecoveryEnableAssert),
    QUILTRA_IO(ConfigErrorRecoveryEnableDebugLog), QUILTRA_IO(ConfigErrorRecoveryEnableTooltip),
    QUILTRA_IO(ConfigDebugHighlightIdConflicts), QUILTRA_IO(ConfigDebugBeginReturnValueOnce),
    QUILTRA_IO(ConfigDebugBeginReturnValueLoop), QUILTRA_IO(ConfigDebugIgnoreFocusLoss),
    QUILTRA_IO(ConfigDebugIniSettings),
};
#undef QUILTRA_IO

// The io fields lie in one stretch of ImGuiIO, its configuration: copied and compared whole
// (one call each way), field by field only when it differs.
constexpr std::size_t io_first() {
    std::size_t n = kIoFields[0].offset;
    for (const Field& f : kIoFields) n = f.offset < n ? f.offset : n;
    return n;
}
constexpr std::size_t io_end() {
    std::size_t n = 0;
    for (const Field& f : kIoFields) n = f.offset + f.size > n ? f.offset + f.size : n;
    return n;
}
constexpr std::size_t kIoFirst = io_first(), kIoSpan = io_end() - io_first();
static_assert(kIoSpan <= ImGuiState::kIoBytes, "the io fields do not fit the fence's copy");

// The flags of pending next-window and next-item data, as the calls that set them are named.
struct PendingName {
    int flag;
    const char* name;
};
const PendingName kNextWindow[] = {
    {ImGuiNextWindowDataFlags_HasPos, "SetNextWindowPos()"},
    {ImGuiNextWindowDataFlags_HasSize, "SetNextWindowSize()"},
    {ImGuiNextWindowDataFlags_HasContentSize, "SetNextWindowContentSize()"},
    {ImGuiNextWindowDataFlags_HasCollapsed, "SetNextWindowCollapsed()"},
    {ImGuiNextWindowDataFlags_HasSizeConstraint, "SetNextWindowSizeConstraints()"},
    {ImGuiNextWindowDataFlags_HasFocus, "SetNextWindowFocus()"},
    {ImGuiNextWindowDataFlags_HasBgAlpha, "SetNextWindowBgAlpha()"},
    {ImGuiNextWindowDataFlags_HasScroll, "SetNextWindowScroll()"},
    {ImGuiNextWindowDataFlags_HasChildFlags, "BeginChild() flags"},
    {ImGuiNextWindowDataFlags_HasRefreshPolicy, "SetNextWindowRefreshPolicy()"},
};
const PendingName kNextItem[] = {
    {ImGuiNextItemDataFlags_HasWidth, "SetNextItemWidth()"},
    {ImGuiNextItemDataFlags_HasOpen, "SetNextItemOpen()"},
    {ImGuiNextItemDataFlags_HasShortcut, "SetNextItemShortcut()"},
    {ImGuiNextItemDataFlags_HasRefVal, "SetNextItemRefVal()"},
    {ImGuiNextItemDataFlags_HasStorageID, "SetNextItemStorageID()"},
};

// "left a, b, c changed": the first few names, then how many more.
void note_clause(std::vector<std::string>* named, const std::vector<const char*>& names, const char* what) {
    if (!named || names.empty()) return;
    constexpr std::size_t kShown = 4;
    std::string s = "left ";
    for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
        if (i) s += ", ";
        s += names[i];
    }
    if (names.size() > kShown) s += " and " + std::to_string(names.size() - kShown) + " more";
    s += what;
    named->push_back(std::move(s));
}

void add_pending(std::vector<const char*>& out, int left, const PendingName* table, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (left & table[i].flag) out.push_back(table[i].name);
}

}  // namespace

//-----------------------------------------------------------------------------
// [SECTION] ImGuiState
//-----------------------------------------------------------------------------

void WindowLayout::store(const ImGuiWindowTempData& dc) {
    cursor = dc.CursorPos;
    cursor_prev_line = dc.CursorPosPrevLine;
    cursor_max = dc.CursorMaxPos;
    ideal_max = dc.IdealMaxPos;
    curr_line_size = dc.CurrLineSize;
    prev_line_size = dc.PrevLineSize;
    curr_line_base = dc.CurrLineTextBaseOffset;
    prev_line_base = dc.PrevLineTextBaseOffset;
    same_line = dc.IsSameLine;
    set_pos = dc.IsSetPos;
    indent = dc.Indent;
    columns_offset = dc.ColumnsOffset;
    group_offset = dc.GroupOffset;
    nav_layer = dc.NavLayerCurrent;
    menu_bar_appending = dc.MenuBarAppending;
    menu_bar_offset = dc.MenuBarOffset;
    layout = dc.LayoutType;
    parent_layout = dc.ParentLayoutType;
    tree_depth = dc.TreeDepth;
    tree_stack_mask = dc.TreeHasStackDataDepthMask;
}

void WindowLayout::put_back(ImGuiWindowTempData& dc) const {
    dc.CursorPos = cursor;
    dc.CursorPosPrevLine = cursor_prev_line;
    dc.CursorMaxPos = cursor_max;
    dc.IdealMaxPos = ideal_max;
    dc.CurrLineSize = curr_line_size;
    dc.PrevLineSize = prev_line_size;
    dc.CurrLineTextBaseOffset = curr_line_base;
    dc.PrevLineTextBaseOffset = prev_line_base;
    dc.IsSameLine = same_line;
    dc.IsSetPos = set_pos;
    dc.Indent = indent;
    dc.ColumnsOffset = columns_offset;
    dc.GroupOffset = group_offset;
    dc.NavLayerCurrent = nav_layer;
    dc.MenuBarAppending = menu_bar_appending;
    dc.MenuBarOffset = menu_bar_offset;
    dc.LayoutType = layout;
    dc.ParentLayoutType = parent_layout;
    dc.TreeDepth = tree_depth;
    dc.TreeHasStackDataDepthMask = tree_stack_mask;
}

ImGuiState::ImGuiState() noexcept {
    Arena& a = arena();  // once: a thread-local is looked up anew at every use
    arena_base_ = a.size();
    if (!g_) return;
    ImGuiContext& g = *g_;
    try {
        in_frame_ = g.WithinFrameScope;
        colors_ = save(a, g.ColorStack);
        vars_ = save(a, g.StyleVarStack);
        fonts_ = save(a, g.FontStack);
        item_flags_ = save(a, g.ItemFlagsStack);
        focus_scopes_ = save(a, g.FocusScopeStack);
        groups_ = save(a, g.GroupStack);
        if (in_frame_ && g.CurrentWindow) {
            window_ = g.CurrentWindow;
            ids_ = save(a, window_->IDStack);
            item_widths_ = save(a, window_->DC.ItemWidthStack);
            text_wraps_ = save(a, window_->DC.TextWrapPosStack);
            item_width_ = window_->DC.ItemWidth;
            text_wrap_pos_ = window_->DC.TextWrapPos;
            if (window_->DrawList) clip_rects_ = save(a, window_->DrawList->_ClipRectStack);
            clip_rect_ = window_->ClipRect;
            layout_.store(window_->DC);
        }
    } catch (...) {  // no memory for the copies: the fence puts back the rest
        g_ = nullptr;
        return;
    }
    current_item_flags_ = g.CurrentItemFlags;
    current_focus_scope_ = g.CurrentFocusScopeId;
    font_ = g.Font;
    disabled_ = g.DisabledStackSize;
    disabled_alpha_ = g.DisabledAlphaBackup;
    combo_depth_ = g.BeginComboDepth;
    std::memcpy(style_, &g.Style, sizeof(ImGuiStyle));
    std::memcpy(next_window_, &g.NextWindowData, sizeof(ImGuiNextWindowData));
    std::memcpy(next_item_, &g.NextItemData, sizeof(ImGuiNextItemData));
    std::memcpy(io_, reinterpret_cast<const unsigned char*>(&g.IO) + kIoFirst, kIoSpan);
}

ImGuiState::~ImGuiState() { arena().resize(arena_base_); }

void ImGuiState::put_back(std::vector<std::string>* named) noexcept {
    if (!g_ || ImGui::GetCurrentContext() != g_) return;
    try {
        // Style bytes that a put-back pop explains (its entry restored them): not named again.
        std::vector<bool> excused;
        {
            imgui_ctx::QuietRecovery quiet;
            put_back_stacks(named, excused);
            if (window_ && in_frame_ && g_->WithinFrameScope && g_->CurrentWindow == window_) put_back_window(named);
        }
        put_back_values(named, excused);  // the io fields QuietRecovery changed are its own again
    } catch (...) {
    }
}

void ImGuiState::put_back_values_first(std::vector<std::string>* named) noexcept {
    if (!g_ || ImGui::GetCurrentContext() != g_) return;
    ImGuiContext& g = *g_;
    if (std::memcmp(&g.Style, style_, sizeof(ImGuiStyle)) == 0 &&
        std::memcmp(reinterpret_cast<const unsigned char*>(&g.IO) + kIoFirst, io_, kIoSpan) == 0)
        return;  // as nearly always
    try {
        const Arena& a = arena();
        // What an entry pushed or popped since holds is the pops' and the put-back's to set and
        // name: the code's own pushes are popped, the toolkit's popped ones put back.
        std::vector<bool> excused(sizeof(ImGuiStyle), false);
        auto excuse = [&](std::size_t offset, std::size_t bytes) {
            for (std::size_t i = 0; i < bytes; ++i) excused[offset + i] = true;
        };
        auto excuse_color = [&](const ImGuiColorMod& m) {
            excuse(offsetof(ImGuiStyle, Colors) + std::size_t(m.Col) * sizeof(ImVec4), sizeof(ImVec4));
        };
        auto excuse_var = [&](const ImGuiStyleMod& m) {
            const ImGuiDataVarInfo* info = ImGui::GetStyleVarInfo(m.VarIdx);
            excuse(info->Offset, info->Count * sizeof(float));
        };
        const int colors = first_changed(a, g.ColorStack, colors_);
        for (int i = colors; i < g.ColorStack.Size; ++i) excuse_color(g.ColorStack[i]);
        for (int i = colors; i < colors_.size; ++i) excuse_color(saved_entry<ImGuiColorMod>(a, colors_, i));
        const int vars = first_changed(a, g.StyleVarStack, vars_);
        for (int i = vars; i < g.StyleVarStack.Size; ++i) excuse_var(g.StyleVarStack[i]);
        for (int i = vars; i < vars_.size; ++i) excuse_var(saved_entry<ImGuiStyleMod>(a, vars_, i));
        if (g.DisabledStackSize != disabled_) excuse(offsetof(ImGuiStyle, Alpha), sizeof(float));
        put_back_style_io(named, excused);
    } catch (...) {
    }
}

void ImGuiState::put_back_stacks(std::vector<std::string>* named, std::vector<bool>& excused) {
    ImGuiContext& g = *g_;
    const Arena& a = arena();
    // Pushed outside a frame (a frame's own were closed by the recovery point): popped.
    using imgui_ctx::recovery::size_of;
    using imgui_ctx::recovery::undo_each;
    undo_each(named, "Missing PopStyleColor()", [&] { return g.ColorStack.Size > colors_.size; }, size_of(g.ColorStack.Size),
              [] { ImGui::PopStyleColor(); });
    undo_each(named, "Missing PopStyleVar()", [&] { return g.StyleVarStack.Size > vars_.size; },
              size_of(g.StyleVarStack.Size), [] { ImGui::PopStyleVar(); });

    auto excuse = [&](std::size_t offset, std::size_t bytes) {
        if (excused.empty()) excused.assign(sizeof(ImGuiStyle), false);
        for (std::size_t i = 0; i < bytes; ++i) excused[offset + i] = true;
    };
    if (const int n = put_back_entries(a, g.ColorStack, colors_)) {
        note_n(named, "Calling PopStyleColor() too many times!", n);
        for (int i = colors_.size - n; i < colors_.size; ++i)
            excuse(offsetof(ImGuiStyle, Colors) +
                       std::size_t(saved_entry<ImGuiColorMod>(a, colors_, i).Col) * sizeof(ImVec4),
                   sizeof(ImVec4));
    }
    if (const int n = put_back_entries(a, g.StyleVarStack, vars_)) {
        note_n(named, "Calling PopStyleVar() too many times!", n);
        for (int i = vars_.size - n; i < vars_.size; ++i) {
            const ImGuiDataVarInfo* info = ImGui::GetStyleVarInfo(saved_entry<ImGuiStyleMod>(a, vars_, i).VarIdx);
            excuse(info->Offset, info->Count * sizeof(float));
        }
    }
    if (const int n = put_back_entries(a, g.FontStack, fonts_)) {
        note_n(named, "Calling PopFont() too many times!", n);
        if (font_ && g.CurrentWindow) ImGui::SetCurrentFont(font_);
    }
    const int disabled = g.DisabledStackSize < disabled_ ? disabled_ - g.DisabledStackSize : 0;
    if (disabled) {
        note_n(named, "Calling EndDisabled() too many times!", disabled);
        g.DisabledStackSize = disabled_;
        g.DisabledAlphaBackup = disabled_alpha_;
        excuse(offsetof(ImGuiStyle, Alpha), sizeof(float));
    }
    if (const int n = put_back_entries(a, g.ItemFlagsStack, item_flags_)) {
        if (!disabled) note_n(named, "Calling PopItemFlag() too many times!", n);
        g.CurrentItemFlags = current_item_flags_;
    }
    if (const int n = put_back_entries(a, g.FocusScopeStack, focus_scopes_)) {
        note_n(named, "Calling PopFocusScope() too many times!", n);
        g.CurrentFocusScopeId = current_focus_scope_;
    }
    if (g.BeginComboDepth < combo_depth_) g.BeginComboDepth = combo_depth_;
}

void ImGuiState::put_back_window(std::vector<std::string>* named) {
    ImGuiContext& g = *g_;
    const Arena& a = arena();
    ImGuiWindowTempData& dc = window_->DC;
    // An EndMenuBar too many ends the toolkit's menu bar: its group, id and clip rectangle go
    // with it, and are named as the one call; so is a TreePop's id.
    const bool menu_bar = layout_.menu_bar_appending && !dc.MenuBarAppending;
    const int trees = dc.TreeDepth < layout_.tree_depth ? layout_.tree_depth - dc.TreeDepth : 0;
    std::vector<std::string>* parts = menu_bar ? nullptr : named;
    if (menu_bar) note_n(named, "Calling EndMenuBar() too many times!", 1);
    note_n(parts, "Calling TreePop() too many times!", trees);
    const int groups = put_back_entries(a, g.GroupStack, groups_);
    note_n(parts, "Calling EndGroup() too many times!", groups);
    note_n(trees ? nullptr : parts, "Calling PopID() too many times!", put_back_entries(a, window_->IDStack, ids_));
    // The item width and wrap position a toolkit scope pushed around the code (a row of widgets).
    if (const int n = put_back_entries(a, dc.ItemWidthStack, item_widths_)) {
        note_n(parts, "Calling PopItemWidth() too many times!", n);
        dc.ItemWidth = item_width_;
    }
    if (const int n = put_back_entries(a, dc.TextWrapPosStack, text_wraps_)) {
        note_n(parts, "Calling PopTextWrapPos() too many times!", n);
        dc.TextWrapPos = text_wrap_pos_;
    }
    if (ImDrawList* dl = window_->DrawList) {
        if (const int n = put_back_entries(a, dl->_ClipRectStack, clip_rects_)) {
            note_n(parts, "Calling PopClipRect() too many times!", n);
            dl->_CmdHeader.ClipRect = dl->_ClipRectStack.back();
            dl->_OnChangedClipRect();
            window_->ClipRect = clip_rect_;
        }
    }
    if (menu_bar || groups || trees) layout_.put_back(dc);
}

void ImGuiState::put_back_values(std::vector<std::string>* named, const std::vector<bool>& excused) {
    put_back_style_io(named, excused);
    put_back_pending(named);
}

void ImGuiState::put_back_style_io(std::vector<std::string>* named, const std::vector<bool>& excused) {
    ImGuiContext& g = *g_;
    std::vector<const char*> changed;
    const auto* was = reinterpret_cast<const unsigned char*>(style_);
    auto* now = reinterpret_cast<unsigned char*>(&g.Style);
    if (std::memcmp(now, was, sizeof(ImGuiStyle)) != 0) {
        auto differs = [&](std::size_t offset, std::size_t bytes) {
            for (std::size_t i = offset; i < offset + bytes; ++i)
                if (now[i] != was[i] && (excused.empty() || !excused[i])) return true;
            return false;
        };
        if (named) {
            for (const Field& f : kStyleFields)
                if (differs(f.offset, f.size)) changed.push_back(f.name);
            static std::string* color_names = [] {
                auto* names = new std::string[ImGuiCol_COUNT];  // lives as long as the process
                for (int c = 0; c < ImGuiCol_COUNT; ++c)
                    names[c] = std::string("GetStyle().Colors[") + ImGui::GetStyleColorName(c) + "]";
                return names;
            }();
            for (int c = 0; c < ImGuiCol_COUNT; ++c)
                if (differs(offsetof(ImGuiStyle, Colors) + std::size_t(c) * sizeof(ImVec4), sizeof(ImVec4)))
                    changed.push_back(color_names[c].c_str());
        }
        std::memcpy(now, was, sizeof(ImGuiStyle));
    }
    // What else the stretch holds (the back ends' per-frame display size and time) is not put back.
    if (std::memcmp(reinterpret_cast<const unsigned char*>(&g.IO) + kIoFirst, io_, kIoSpan) != 0) {
        for (const Field& f : kIoFields) {
            unsigned char* field = reinterpret_cast<unsigned char*>(&g.IO) + f.offset;
            const unsigned char* was = io_ + (f.offset - kIoFirst);
            if (std::memcmp(field, was, f.size) != 0) {
                changed.push_back(f.name);
                std::memcpy(field, was, f.size);
            }
        }
    }
    note_clause(named, changed, " changed");
}

void ImGuiState::put_back_pending(std::vector<std::string>* named) {
    ImGuiContext& g = *g_;
    std::vector<const char*> pending;
    const auto& next_window = *reinterpret_cast<const ImGuiNextWindowData*>(next_window_);
    if (g.NextWindowData.Flags != next_window.Flags) {
        add_pending(pending, g.NextWindowData.Flags & ~next_window.Flags, kNextWindow, std::size(kNextWindow));
        std::memcpy(&g.NextWindowData, next_window_, sizeof(ImGuiNextWindowData));
    }
    const auto& next_item = *reinterpret_cast<const ImGuiNextItemData*>(next_item_);
    if (g.NextItemData.HasFlags != next_item.HasFlags || g.NextItemData.ItemFlags != next_item.ItemFlags) {
        add_pending(pending, g.NextItemData.HasFlags & ~next_item.HasFlags, kNextItem, std::size(kNextItem));
        if (g.NextItemData.ItemFlags & ~next_item.ItemFlags & ImGuiItemFlags_AllowOverlap)
            pending.push_back("SetNextItemAllowOverlap()");
        std::memcpy(&g.NextItemData, next_item_, sizeof(ImGuiNextItemData));
    }
    note_clause(named, pending, " pending");
}

//-----------------------------------------------------------------------------
// [SECTION] PlotNodesFence
//-----------------------------------------------------------------------------

namespace {

// The binding module, through which contexts are made current (it knows which still live);
// imported once, when first needed.
PyObject* binding() {
    static PyObject* mod = [] {
        PyObject* m = PyImport_ImportModule("imgui");
        if (!m) PyErr_Clear();
        return m;  // kept for the life of the process
    }();
    return mod;
}

// The binding's handle of the context current at `ptr`, asked once a frame and again when the
// current context changes: fences are many, context switches rare.
struct HandleCache {
    void* imgui = nullptr;
    int frame = -1;
    void* ptr = nullptr;
    py::object handle;
};

HandleCache& plot_cache() {
    static auto* c = new HandleCache();  // outlives the interpreter's teardown
    return *c;
}

HandleCache& nodes_cache() {
    static auto* c = new HandleCache();
    return *c;
}

HandleCache& gl_cache() {
    static auto* c = new HandleCache();
    return *c;
}

// `module` of the binding ("implot", "glfw"), or null with no error.
PyObject* binding_part(const char* module) {
    PyObject* b = binding();
    PyObject* mod = b ? PyObject_GetAttrString(b, module) : nullptr;
    if (!mod) PyErr_Clear();
    return mod;
}

// Refreshes `c` for the context current at `ptr`, asking the binding's `module` through `ask`.
void cache_handle(const char* module, const char* ask, void* ptr, HandleCache& c) noexcept {
    ImGuiContext* g = ImGui::GetCurrentContext();
    const int frame = g ? g->FrameCount : -1;
    if (c.ptr == ptr && c.frame == frame && c.imgui == g && c.handle) return;
    c = HandleCache{};
    PyObject* mod = binding_part(module);
    PyObject* h = mod ? PyObject_CallMethod(mod, ask, nullptr) : nullptr;
    Py_XDECREF(mod);
    if (!h) {
        PyErr_Clear();
        return;
    }
    c = HandleCache{g, frame, ptr, py::reinterpret_steal<py::object>(h)};
}

py::object handle_of(const char* module, void* ptr, HandleCache& c) noexcept {
    if (!ptr) return py::none();
    cache_handle(module, "GetCurrentContext", ptr, c);
    return c.handle;
}

// Makes the stored context current again through the binding; one destroyed meanwhile (or
// whose handle is unknown) leaves none current. True when it was destroyed.
template <class Set>
bool make_current(const char* module, void* ptr, const py::object& handle, Set set_raw) noexcept {
    if (!ptr || !handle) {
        set_raw();
        return false;
    }
    PyObject* mod = binding_part(module);
    PyObject* r = mod ? PyObject_CallMethod(mod, "SetCurrentContext", "O", handle.ptr()) : nullptr;
    Py_XDECREF(mod);
    if (r) {
        Py_DECREF(r);
        return false;
    }
    const bool destroyed = PyErr_ExceptionMatches(PyExc_ValueError);
    PyErr_Clear();
    set_raw();
    return destroyed;
}

// In place of a context the code destroyed: the one it left current, else a new one made
// through the binding, so that the plots or node editors after it still draw (the App takes it
// for its own). The handle cache forgets the old one: a new context may sit at its address.
template <class Set>
void stand_in(const char* module, void* left_current, HandleCache& cache, Set set_raw) noexcept {
    cache = HandleCache{};
    if (left_current) {
        set_raw(left_current);
        return;
    }
    PyObject* mod = binding_part(module);
    PyObject* h = mod ? PyObject_CallMethod(mod, "CreateContext", nullptr) : nullptr;
    PyObject* r = h ? PyObject_CallMethod(mod, "SetCurrentContext", "O", h) : nullptr;
    Py_XDECREF(r);
    Py_XDECREF(h);
    Py_XDECREF(mod);
    PyErr_Clear();
}

// A plot, subplots or aligned group the code began is dropped; ImPlot's next BeginPlot starts
// afresh (it keeps nothing of an unfinished one that matters).
void end_plot_state(ImPlotContext& gp, ImPlotPlot* plot, ImPlotSubplot* subplot, ImPlotItemGroup* items,
                    ImPlotAlignmentData* h, ImPlotAlignmentData* v) {
    if (gp.CurrentPlot != plot) {
        ImPlot::ResetCtxForNextPlot(&gp);
        gp.CurrentPlot = plot;
    }
    if (gp.CurrentSubplot != subplot) gp.CurrentSubplot = subplot;
    gp.CurrentItems = items;
    gp.CurrentAlignmentH = h;
    gp.CurrentAlignmentV = v;
}

// What of the next-plot data is pending (set and not yet taken by a BeginPlot), named by the
// call that sets it.
bool next_plot_pending(const ImPlotNextPlotData& now, const ImPlotNextPlotData& was, std::vector<const char*>& out) {
    bool fit = false, range = false, links = false, changed = false;
    for (int i = 0; i < ImAxis_COUNT; ++i) {
        fit |= now.Fit[i] && !was.Fit[i];
        range |= now.HasRange[i] && !was.HasRange[i];
        links |= now.LinkedMin[i] != was.LinkedMin[i] || now.LinkedMax[i] != was.LinkedMax[i];
        changed |= now.Fit[i] != was.Fit[i] || now.HasRange[i] != was.HasRange[i];
    }
    if (fit) out.push_back("ImPlot::SetNextAxesToFit()");
    if (range) out.push_back("ImPlot::SetNextAxesLimits()");
    if (links) out.push_back("ImPlot::SetNextAxisLinks()");
    return changed || links;
}

// What the code left begun in imnodes above the scope `floor`, innermost first, each named by
// the end it lacks.
void missing_nodes_ends(const ImNodesContext& gn, int floor, std::vector<std::string>& out) {
    for (int s = gn.CurrentScope; s > floor && s > ImNodesScope_None; s >>= 1)
        out.push_back(std::string("Missing ") + binding::nodes_scope_end(&gn, s));
}

// What of ImPlot a hold keeps from the code: the plot begun there, the depths of the colour and
// style stacks, and the clip rectangles of the window the plot is drawn in.
void hold_plot(binding::ToolkitHold& h, ImPlotContext* gp) noexcept {
    h.plot = gp;
    if (!gp) return;
    h.plot_begun = gp->CurrentPlot;
    h.plot_colors = gp->ColorModifiers.Size;
    h.plot_styles = gp->StyleModifiers.Size;
    ImGuiWindow* w = gp->CurrentPlot && ImGui::GetCurrentContext() ? ImGui::GetCurrentWindowRead() : nullptr;
    if (w && w->DrawList) {
        h.plot_window = w;
        h.plot_clips = w->DrawList->_ClipRectStack.Size;
    }
}

}  // namespace

PlotHold::PlotHold() noexcept {
    hold_plot(hold_, ImPlot::GetCurrentContext());
    binding::begin_toolkit_hold(&hold_);
}

PlotHold::~PlotHold() { binding::end_toolkit_hold(&hold_); }

PlotNodesFence::PlotNodesFence() noexcept {
    Arena& a = arena();
    arena_base_ = a.size();
    plot_ = ImPlot::GetCurrentContext();
    if (plot_) {
        plot_handle_ = handle_of("implot", plot_, plot_cache());
        plot_current_ = plot_->CurrentPlot;
        plot_subplot_ = plot_->CurrentSubplot;
        plot_items_ = plot_->CurrentItems;
        plot_align_h_ = plot_->CurrentAlignmentH;
        plot_align_v_ = plot_->CurrentAlignmentV;
        plot_colors_ = plot_->ColorModifiers.Size;
        plot_styles_ = plot_->StyleModifiers.Size;
        plot_colormaps_ = plot_->ColormapModifiers.Size;
        try {
            next_plot_at_ = keep(a, &plot_->NextPlotData, sizeof(ImPlotNextPlotData));
        } catch (...) {
            plot_ = nullptr;
        }
    }
    nodes_ = ImNodes::GetCurrentContext();
    if (nodes_) {
        nodes_handle_ = handle_of("imnodes", nodes_, nodes_cache());
        nodes_scope_ = nodes_->CurrentScope;
        nodes_colors_ = nodes_->ColorModifierStack.Size;
        nodes_styles_ = nodes_->StyleModifierStack.Size;
        nodes_flags_ = nodes_->AttributeFlagStack.Size;
    }
    hold_.imgui = ImGui::GetCurrentContext();
    hold_plot(hold_, plot_);
    hold_.nodes = nodes_;
    hold_.nodes_scope = nodes_scope_;
    hold_.nodes_colors = nodes_colors_;
    binding::begin_toolkit_hold(&hold_);
}

PlotNodesFence::~PlotNodesFence() {
    binding::end_toolkit_hold(&hold_);
    arena().resize(arena_base_);
}

void PlotNodesFence::leftovers(std::vector<std::string>& out) const noexcept {
    try {
        ImPlotContext* gp = ImPlot::GetCurrentContext();
        if (gp && gp == plot_) {
            if (gp->CurrentSubplot != plot_subplot_) out.emplace_back("Missing ImPlot::EndSubplots()");
            else if (gp->CurrentPlot != plot_current_) out.emplace_back("Missing ImPlot::EndPlot()");
            if (gp->CurrentAlignmentH != plot_align_h_ || gp->CurrentAlignmentV != plot_align_v_)
                out.emplace_back("Missing ImPlot::EndAlignedPlots()");
            if (gp->ColorModifiers.Size > plot_colors_) out.emplace_back("Missing ImPlot::PopStyleColor()");
            if (gp->StyleModifiers.Size > plot_styles_) out.emplace_back("Missing ImPlot::PopStyleVar()");
            if (gp->ColormapModifiers.Size > plot_colormaps_) out.emplace_back("Missing ImPlot::PopColormap()");
        }
        ImNodesContext* gn = ImNodes::GetCurrentContext();
        if (gn && gn == nodes_) {
            if (gn->CurrentScope != nodes_scope_) missing_nodes_ends(*gn, nodes_scope_, out);
            if (gn->ColorModifierStack.Size > nodes_colors_) out.emplace_back("Missing ImNodes::PopColorStyle()");
            if (gn->StyleModifierStack.Size > nodes_styles_) out.emplace_back("Missing ImNodes::PopStyleVar()");
            if (gn->AttributeFlagStack.Size > nodes_flags_) out.emplace_back("Missing ImNodes::PopAttributeFlag()");
        } else if (gn && !nodes_ && gn->CurrentScope != ImNodesScope_None) {
            missing_nodes_ends(*gn, ImNodesScope_None, out);
        }
    } catch (...) {
    }
}

void PlotNodesFence::close_nodes() const noexcept {
    ImNodesContext* cur = ImNodes::GetCurrentContext();
    if (!cur) return;
    const int scope = cur == nodes_ ? nodes_scope_ : ImNodesScope_None;
    if (cur->CurrentScope == scope) return;
    // What was drawn so far stays; the nodes' frames and links of this frame are not drawn.
    if (scope == ImNodesScope_None && cur->CanvasDrawList && cur->CanvasDrawList->_Splitter._Count > 1) {
        try {
            cur->CanvasDrawList->ChannelsMerge();
        } catch (...) {
        }
    }
    cur->CurrentScope = static_cast<ImNodesScope>(scope);
}

void PlotNodesFence::restore(std::vector<std::string>* left) const noexcept {
    try {
        ImPlotContext* cur = ImPlot::GetCurrentContext();
        if (cur && cur != plot_) end_plot_state(*cur, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (cur != plot_ && make_current("implot", plot_, plot_handle_, [] { ImPlot::SetCurrentContext(nullptr); })) {
            stand_in("implot", cur, plot_cache(),
                     [](void* c) { ImPlot::SetCurrentContext(static_cast<ImPlotContext*>(c)); });
            if (left) left->emplace_back("left the ImPlot context destroyed");
        }
        if (plot_ && ImPlot::GetCurrentContext() == plot_) {
            end_plot_state(*plot_, plot_current_, plot_subplot_, plot_items_, plot_align_h_, plot_align_v_);
            if (plot_->ColorModifiers.Size > plot_colors_) ImPlot::PopStyleColor(plot_->ColorModifiers.Size - plot_colors_);
            if (plot_->StyleModifiers.Size > plot_styles_) ImPlot::PopStyleVar(plot_->StyleModifiers.Size - plot_styles_);
            if (plot_->ColormapModifiers.Size > plot_colormaps_)
                ImPlot::PopColormap(plot_->ColormapModifiers.Size - plot_colormaps_);
            const auto& was = *reinterpret_cast<const ImPlotNextPlotData*>(arena().data() + next_plot_at_);
            std::vector<const char*> pending;
            if (next_plot_pending(plot_->NextPlotData, was, pending)) {
                std::memcpy(static_cast<void*>(&plot_->NextPlotData), &was, sizeof(ImPlotNextPlotData));
                note_clause(left, pending, " pending");
            }
        }
    } catch (...) {
    }
    try {
        ImNodesContext* cur = ImNodes::GetCurrentContext();
        if (cur != nodes_ && make_current("imnodes", nodes_, nodes_handle_, [] { ImNodes::SetCurrentContext(nullptr); })) {
            stand_in("imnodes", cur, nodes_cache(),
                     [](void* c) { ImNodes::SetCurrentContext(static_cast<ImNodesContext*>(c)); });
            if (left) left->emplace_back("left the imnodes context destroyed");
        }
        if (nodes_ && ImNodes::GetCurrentContext() == nodes_) {
            if (nodes_->ColorModifierStack.Size > nodes_colors_)
                for (int i = nodes_->ColorModifierStack.Size; i > nodes_colors_; --i) ImNodes::PopColorStyle();
            if (nodes_->StyleModifierStack.Size > nodes_styles_)
                ImNodes::PopStyleVar(nodes_->StyleModifierStack.Size - nodes_styles_);
            while (nodes_->AttributeFlagStack.Size > nodes_flags_ && nodes_->AttributeFlagStack.Size > 1)
                ImNodes::PopAttributeFlag();
        }
    } catch (...) {
    }
}

//-----------------------------------------------------------------------------
// [SECTION] GlContextFence
//-----------------------------------------------------------------------------

GlContextFence::GlContextFence() noexcept {
    gl_ = glfwGetCurrentContext();
    if (gl_) cache_handle("glfw", "GetCurrentContext", gl_, gl_cache());
}

bool GlContextFence::restore() const noexcept {
    if (glfwGetCurrentContext() == gl_) return false;
    const HandleCache& c = gl_cache();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* glfw = binding_part("glfw");
    PyObject* target = !gl_ ? Py_None : (c.ptr == gl_ && c.handle) ? c.handle.ptr() : nullptr;
    if (glfw && target) {
        PyObject* r = PyObject_CallMethod(glfw, "MakeContextCurrent", "O", target);
        Py_XDECREF(r);
    }
    Py_XDECREF(glfw);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return true;
}

//-----------------------------------------------------------------------------
// [SECTION] GlStateFence
//-----------------------------------------------------------------------------

namespace {

// OpenGL 3.x names, as numbers: a system's gl.h may stop at 1.1.
constexpr GLenum kDrawFramebuffer = 0x8CA9, kReadFramebuffer = 0x8CA8;
constexpr GLenum kDrawFramebufferBinding = 0x8CA6, kReadFramebufferBinding = 0x8CAA;
constexpr GLenum kStencilBackWritemask = 0x8CA5, kFramebufferSrgb = 0x8DB9, kRasterizerDiscard = 0x8C89;
constexpr GLenum kPrimitiveRestart = 0x8F9D, kBlendEquationRgb = 0x8009, kBlendEquationAlpha = 0x883D;
constexpr GLenum kBlendSrcRgb = 0x80C9, kBlendDstRgb = 0x80C8, kBlendSrcAlpha = 0x80CB, kBlendDstAlpha = 0x80CA;

// How a kept value is read and set.
enum class GlHow : unsigned char {
    kFramebuffer,  // the draw and read framebuffer bindings
    kBuffer,       // a buffer binding (pname) of the target `arg`
    kCap,          // glIsEnabled / glEnable / glDisable
    kDrawBuffer,
    kReadBuffer,
    kColorMask,    // four booleans
    kStencilMask,  // of the face `arg`
    kScissor,      // four integers
    kViewport,     // four integers
    kBlendEquation,
    kBlendFunc,
    kDepthFunc,
    kPolygonMode,  // front and back
    kStore,        // glPixelStorei
};

struct GlItem {
    GlHow how;
    GLenum pname;
    const char* name;  // "left <name> bound" for the bindings, else "left <name> changed"
    unsigned char count = 1;
    unsigned char since = 30;  // the OpenGL version that has it
    GLenum arg = 0;
    // Also checked by the fences of a carry (one a compute, one a node body). The rest, which
    // only other GL code draws with, is left to the fence around them, where it goes back too.
    bool core = false;
};

constexpr GlItem gl_store(const ::common::gl::StoreParam& p, bool core = false) {
    return {GlHow::kStore, p.pname, p.name, 1, 30, 0, core};
}

// In this order: a framebuffer goes back before its draw and read buffers are compared.
constexpr GlItem kGlItems[] = {
    {GlHow::kFramebuffer, 0, "a framebuffer", 2, 30, 0, true},
    {GlHow::kBuffer, GL_PIXEL_UNPACK_BUFFER_BINDING, "a pixel unpack buffer", 1, 30, GL_PIXEL_UNPACK_BUFFER, true},
    {GlHow::kDrawBuffer, GL_DRAW_BUFFER, "GL_DRAW_BUFFER", 1, 30, 0, true},
    {GlHow::kReadBuffer, GL_READ_BUFFER, "GL_READ_BUFFER"},
    {GlHow::kColorMask, GL_COLOR_WRITEMASK, "GL_COLOR_WRITEMASK", 4, 30, 0, true},
    {GlHow::kStencilMask, GL_STENCIL_WRITEMASK, "GL_STENCIL_WRITEMASK", 1, 30, GL_FRONT},
    {GlHow::kStencilMask, kStencilBackWritemask, "GL_STENCIL_BACK_WRITEMASK", 1, 30, GL_BACK},
    {GlHow::kCap, kFramebufferSrgb, "GL_FRAMEBUFFER_SRGB", 1, 30, 0, true},
    {GlHow::kCap, kRasterizerDiscard, "GL_RASTERIZER_DISCARD"},
    {GlHow::kCap, GL_SCISSOR_TEST, "GL_SCISSOR_TEST", 1, 30, 0, true},
    {GlHow::kScissor, GL_SCISSOR_BOX, "GL_SCISSOR_BOX", 4, 30, 0, true},
    {GlHow::kViewport, GL_VIEWPORT, "GL_VIEWPORT", 4, 30, 0, true},
    {GlHow::kCap, GL_COLOR_LOGIC_OP, "GL_COLOR_LOGIC_OP"},
    {GlHow::kCap, GL_BLEND, "GL_BLEND", 1, 30, 0, true},
    {GlHow::kBlendEquation, kBlendEquationRgb, "GL_BLEND_EQUATION_RGB"},
    {GlHow::kBlendEquation, kBlendEquationAlpha, "GL_BLEND_EQUATION_ALPHA"},
    {GlHow::kBlendFunc, kBlendSrcRgb, "GL_BLEND_SRC_RGB"},
    {GlHow::kBlendFunc, kBlendDstRgb, "GL_BLEND_DST_RGB"},
    {GlHow::kBlendFunc, kBlendSrcAlpha, "GL_BLEND_SRC_ALPHA"},
    {GlHow::kBlendFunc, kBlendDstAlpha, "GL_BLEND_DST_ALPHA"},
    {GlHow::kDepthFunc, GL_DEPTH_FUNC, "GL_DEPTH_FUNC"},
    {GlHow::kCap, GL_STENCIL_TEST, "GL_STENCIL_TEST"},
    {GlHow::kCap, GL_CULL_FACE, "GL_CULL_FACE"},
    {GlHow::kPolygonMode, GL_POLYGON_MODE, "GL_POLYGON_MODE", 2},
    {GlHow::kCap, kPrimitiveRestart, "GL_PRIMITIVE_RESTART", 1, 31},
    gl_store(::common::gl::kUnpack[0]), gl_store(::common::gl::kUnpack[1]), gl_store(::common::gl::kUnpack[3], true),
    gl_store(::common::gl::kUnpack[4], true), gl_store(::common::gl::kUnpack[5], true),
    gl_store(::common::gl::kUnpack[6]), gl_store(::common::gl::kUnpack[7]),
};

constexpr int gl_values() {
    int n = 0;
    for (const GlItem& i : kGlItems) n += i.count;
    return n;
}
static_assert(gl_values() <= GlStateFence::kValues, "the GL values do not fit the fence's copy");
constexpr int kGlItemCount = int(std::size(kGlItems));
static_assert(kGlItemCount <= 64, "one bit per item");

// Where the blend state starts in the values (it goes back in one call for each half).
constexpr int gl_offset_of(GlHow how) {
    int n = 0;
    for (const GlItem& i : kGlItems) {
        if (i.how == how) return n;
        n += i.count;
    }
    return -1;
}
constexpr int kBlendEquationAt = gl_offset_of(GlHow::kBlendEquation);
constexpr int kBlendFuncAt = gl_offset_of(GlHow::kBlendFunc);

// Entry points past OpenGL 1.1, loaded once (GLFW's loader answers the same for every context
// of one driver).
struct GlProcs {
    void(QUILTRA_GLAPI* bind_framebuffer)(GLenum, GLuint) = nullptr;
    GLboolean(QUILTRA_GLAPI* is_framebuffer)(GLuint) = nullptr;
    void(QUILTRA_GLAPI* bind_buffer)(GLenum, GLuint) = nullptr;
    GLboolean(QUILTRA_GLAPI* is_buffer)(GLuint) = nullptr;
    void(QUILTRA_GLAPI* blend_equation_separate)(GLenum, GLenum) = nullptr;
    void(QUILTRA_GLAPI* blend_func_separate)(GLenum, GLenum, GLenum, GLenum) = nullptr;
    void(QUILTRA_GLAPI* stencil_mask_separate)(GLenum, GLuint) = nullptr;
    bool complete = false;
};

const GlProcs& gl_procs() {
    static const GlProcs procs = [] {
        GlProcs p;
        auto load = [](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(glfwGetProcAddress(name));
            return fn != nullptr;
        };
        p.complete = load(p.bind_framebuffer, "glBindFramebuffer") & load(p.is_framebuffer, "glIsFramebuffer") &
                     load(p.bind_buffer, "glBindBuffer") & load(p.is_buffer, "glIsBuffer") &
                     load(p.blend_equation_separate, "glBlendEquationSeparate") &
                     load(p.blend_func_separate, "glBlendFuncSeparate") &
                     load(p.stencil_mask_separate, "glStencilMaskSeparate");
        return p;
    }();
    return procs;
}

// The version and profile of the App's context, asked once a frame: fences are many.
struct GlInfoCache {
    void* window = nullptr;
    ImGuiContext* imgui = nullptr;
    int frame = -1;
    ::common::gl::Info info;
};

const ::common::gl::Info& gl_info(void* window) {
    static GlInfoCache cache;
    ImGuiContext* g = ImGui::GetCurrentContext();
    const int frame = g ? g->FrameCount : -1;
    if (cache.window != window || cache.imgui != g || cache.frame != frame)
        cache = GlInfoCache{window, g, frame, ::common::gl::current_info()};
    return cache.info;
}

void gl_read(const GlItem& item, GLint* out) {
    switch (item.how) {
    case GlHow::kFramebuffer:
        glGetIntegerv(kDrawFramebufferBinding, &out[0]);
        glGetIntegerv(kReadFramebufferBinding, &out[1]);
        return;
    case GlHow::kCap:
        out[0] = glIsEnabled(item.pname);
        return;
    case GlHow::kColorMask: {
        GLboolean b[4] = {};
        glGetBooleanv(item.pname, b);
        for (int i = 0; i < 4; ++i) out[i] = b[i];
        return;
    }
    case GlHow::kPolygonMode:
        out[1] = out[0] = 0;  // a core profile may answer with one value
        glGetIntegerv(item.pname, out);
        return;
    default:
        glGetIntegerv(item.pname, out);
        return;
    }
}

// Sets the item's kept values back; the blend state goes back after the loop, whole.
void gl_write(const GlItem& item, const GLint* v, const GlProcs& p, bool compat, int version) {
    switch (item.how) {
    case GlHow::kFramebuffer:
        // One the code deleted is no longer there to bind: the window's takes its place.
        p.bind_framebuffer(kDrawFramebuffer, v[0] && !p.is_framebuffer(GLuint(v[0])) ? 0 : GLuint(v[0]));
        p.bind_framebuffer(kReadFramebuffer, v[1] && !p.is_framebuffer(GLuint(v[1])) ? 0 : GLuint(v[1]));
        return;
    case GlHow::kBuffer:
        p.bind_buffer(item.arg, v[0] && !p.is_buffer(GLuint(v[0])) ? 0 : GLuint(v[0]));
        return;
    case GlHow::kCap:
        if (v[0]) glEnable(item.pname);
        else glDisable(item.pname);
        return;
    case GlHow::kDrawBuffer:
        glDrawBuffer(GLenum(v[0]));
        return;
    case GlHow::kReadBuffer:
        glReadBuffer(GLenum(v[0]));
        return;
    case GlHow::kColorMask:
        glColorMask(GLboolean(v[0]), GLboolean(v[1]), GLboolean(v[2]), GLboolean(v[3]));
        return;
    case GlHow::kStencilMask:
        p.stencil_mask_separate(item.arg, GLuint(v[0]));
        return;
    case GlHow::kScissor:
        glScissor(v[0], v[1], v[2], v[3]);
        return;
    case GlHow::kViewport:
        glViewport(v[0], v[1], v[2], v[3]);
        return;
    case GlHow::kDepthFunc:
        glDepthFunc(GLenum(v[0]));
        return;
    case GlHow::kPolygonMode:
        // As the renderer does: a core profile past 3.1 takes both faces at once only.
        if (compat || version <= 31) {
            glPolygonMode(GL_FRONT, GLenum(v[0]));
            glPolygonMode(GL_BACK, GLenum(v[1]));
        } else {
            glPolygonMode(GL_FRONT_AND_BACK, GLenum(v[0]));
        }
        return;
    case GlHow::kStore:
        glPixelStorei(item.pname, v[0]);
        return;
    case GlHow::kBlendEquation:
    case GlHow::kBlendFunc:
        return;
    }
}

}  // namespace

namespace {
thread_local int g_gl_fences = 0;             // GlStateFences alive on this thread
thread_local GlCarry* g_gl_carry = nullptr;   // the innermost carry
}  // namespace

GlCarry::GlCarry() noexcept : outer_(g_gl_carry), depth_(g_gl_fences) { g_gl_carry = this; }
GlCarry::~GlCarry() { g_gl_carry = outer_; }

GlStateFence::GlStateFence(void* w) noexcept {
    ++g_gl_fences;
    if (!w || !binding::app_owns_window(w)) return;
    const ::common::gl::Info& info = gl_info(w);
    if (info.es || info.version < 30 || !gl_procs().complete) return;
    window_ = w;
    version_ = info.version;
    compat_ = info.compat;
    GlCarry* c = g_gl_carry;
    if (c && !c->busy_ && c->depth_ == g_gl_fences - 1) {
        carry_ = c;
        c->busy_ = true;
        if (c->window_ == w) {
            std::memcpy(values_, c->values_, sizeof values_);
            return;
        }
    }
    int at = 0;
    for (const GlItem& item : kGlItems) {
        if (version_ >= item.since) gl_read(item, &values_[at]);
        at += item.count;
    }
    if (carry_) {
        std::memcpy(carry_->values_, values_, sizeof values_);
        carry_->window_ = w;
    }
}

GlStateFence::~GlStateFence() {
    --g_gl_fences;
    if (carry_) carry_->busy_ = false;
}

void GlStateFence::put_back(std::vector<std::string>* named) noexcept {
    if (!window_) return;
    if (glfwGetCurrentContext() != window_) {
        if (carry_) carry_->window_ = nullptr;  // what the next call starts from is not known
        return;
    }
    const GlProcs& p = gl_procs();
    std::uint64_t changed = 0;
    int at = 0;
    for (int i = 0; i < kGlItemCount; ++i) {
        const GlItem& item = kGlItems[i];
        const GLint* was = &values_[at];
        at += item.count;
        if (version_ < item.since || (carry_ && !item.core)) continue;
        GLint now[4];
        gl_read(item, now);
        if (std::memcmp(now, was, sizeof(GLint) * item.count) == 0) continue;
        changed |= std::uint64_t(1) << i;
        gl_write(item, was, p, compat_, version_);
    }
    if (!changed) return;
    auto any = [&](GlHow how) {
        for (int i = 0; i < kGlItemCount; ++i)
            if ((changed >> i & 1) && kGlItems[i].how == how) return true;
        return false;
    };
    const GLint* v = values_;
    if (any(GlHow::kBlendEquation))
        p.blend_equation_separate(GLenum(v[kBlendEquationAt]), GLenum(v[kBlendEquationAt + 1]));
    if (any(GlHow::kBlendFunc))
        p.blend_func_separate(GLenum(v[kBlendFuncAt]), GLenum(v[kBlendFuncAt + 1]), GLenum(v[kBlendFuncAt + 2]),
                              GLenum(v[kBlendFuncAt + 3]));
    if (!named) return;
    try {
        std::vector<const char*> values;
        for (int i = 0; i < kGlItemCount; ++i) {
            const GlItem& item = kGlItems[i];
            if (!(changed >> i & 1)) continue;
            if (item.how == GlHow::kFramebuffer || item.how == GlHow::kBuffer)
                named->push_back(std::string("left ") + item.name + " bound");
            else
                values.push_back(item.name);
        }
        note_clause(named, values, " changed");
    } catch (...) {
    }
}

//-----------------------------------------------------------------------------
// [SECTION] Fence
//-----------------------------------------------------------------------------

bool Fence::own_context_back(std::vector<std::string>* named) noexcept {
    if (!g_) return false;
    if (ImGui::GetCurrentContext() == g_) return true;
    if (named) named->emplace_back("left another Dear ImGui context current");
    // In a frame, drawing goes on in the context it began in (that one cannot have been
    // destroyed: that is refused mid-frame). Between frames it may be gone.
    if (!in_frame_) return false;
    ImGui::SetCurrentContext(g_);
    return true;
}

void Fence::failed() noexcept {
    if (own_context_back(nullptr)) {
        state_.put_back_values_first(nullptr);
        if (!in_frame_ && g_->WithinFrameScope) imgui_ctx::end_frame_anyway(g_);
        plots_nodes_.close_nodes();
        if (in_frame_ && g_->WithinFrameScope) start_.recover();
        state_.put_back(nullptr);
    }
    plots_nodes_.restore();
    gl_.restore();
    gl_state_.put_back(nullptr);
    inner_.found.clear();
}

std::vector<std::string> Fence::returned() noexcept {
    std::vector<std::string> left = std::move(inner_.found);
    inner_.found.clear();
    try {
        if (own_context_back(&left)) {
            state_.put_back_values_first(&left);
            if (!in_frame_ && g_->WithinFrameScope) {
                left.emplace_back("Missing EndFrame()");
                imgui_ctx::end_frame_anyway(g_);
            }
            plots_nodes_.leftovers(left);
            plots_nodes_.close_nodes();
            if (in_frame_ && g_->WithinFrameScope)
                for (std::string& m : start_.recover_named()) left.push_back(std::move(m));
            state_.put_back(&left);
        } else {
            plots_nodes_.leftovers(left);
        }
        plots_nodes_.restore(&left);
        if (gl_.restore()) left.emplace_back("left another OpenGL context current");
        gl_state_.put_back(&left);
    } catch (...) {  // no memory to name it all: what is named so far is the report
        gl_state_.put_back(nullptr);
    }
    return left;
}

}  // namespace quiltra::fence
