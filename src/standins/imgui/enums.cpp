// [SECTION] Flag groups and index tables of the binding.
// Flag groups are enum.IntFlag classes: members convert to int and combine with `|`.
// `Col` and `StyleVar` hold plain ints, since theme application accepts exact ints only.
#include "standins/imgui/binding.hpp"

namespace quiltra::binding {

namespace {

using Members = std::vector<std::pair<std::string, long long>>;

// Builds a Python enum class through the functional API of the standard enum module, binds it on m
// under name and returns it. base names the enum class to call; the callers here pass IntEnum or
// IntFlag. Members keep the vector's order. The enum module raises TypeError if a name repeats. A
// value that repeats an earlier one makes the later name an alias of the first member, not a new
// member. Either error reaches the caller as a Python exception.
py::object make_enum(py::module_& m, const char* base, const char* name, const Members& members) {
    // Python caches imported modules in sys.modules, so after the first call this is a lookup
    // rather than a fresh import.
    py::module_ enum_mod = py::module_::import("enum");
    py::list items;
    // Each (name, value) pair becomes a two-item tuple and the long long value becomes a Python
    // int. The functional API reads a list of pairs as explicit values instead of numbering the
    // members itself.
    for (const auto& [k, v] : members) items.append(py::make_tuple(k, v));
    // Calls enum.IntEnum or enum.IntFlag as a factory, in the form IntFlag(name, [(k, v), ...],
    // module=...). Passing module= sets the new class's __module__ to this module's name, so repr
    // and pickling point here. A base string the enum module lacks would raise AttributeError as a
    // Python exception.
    py::object cls = enum_mod.attr(base)(name, items, py::arg("module") = m.attr("__name__"));
    // Publishing on m is what makes the class visible to Python as m.<name>. A second call with
    // the same name replaces the earlier class.
    m.attr(name) = cls;
    // Returned for callers that want the class object; add_int_enum and add_int_flag both discard
    // it.
    return cls;
}

// For values that name one choice each. Applying `|` to two IntEnum members yields a plain int,
// not a member. Kept file-local, unlike add_int_flag and add_int_table.
void add_int_enum(py::module_& m, const char* name, const Members& members) {
    make_enum(m, "IntEnum", name, members);
}

}  // namespace

// Besides single bits, members whose value covers several bits are accepted. NoDecoration below is
// one such member. The result of `|` on members is again an instance of the same class, so flags
// combined in Python keep their group type.
void add_int_flag(py::module_& m, const char* name, const Members& members) {
    make_enum(m, "IntFlag", name, members);
}

// Builds a plain class, not an enum: each member becomes a class attribute holding an exact int,
// with no enum subtype. The class has no member list, length or iteration as an enum would. Python
// code can reassign its attributes like those of any ordinary class.
void add_int_table(py::module_& m, const char* name, const Members& members) {
    // This dict becomes the class namespace, so every key put into it ends up as a class
    // attribute.
    py::dict ns;
    // A repeated name is not an error here, unlike in make_enum: the later value silently
    // overwrites the earlier one in the dict.
    for (const auto& [k, v] : members) ns[py::str(k)] = py::int_(v);
    // Sets __module__ in the namespace so the class reports this module as its home, matching what
    // make_enum gets through module=.
    ns["__module__"] = m.attr("__name__");
    // Calls the built-in type with three arguments, the same as type(name, (), ns) in Python; the
    // empty bases tuple gives a class deriving from object. reinterpret_borrow takes a new
    // reference to the static type object, and py::object releases it when the temporary ends.
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(name, py::tuple(), ns);
    m.attr(name) = cls;
}

// Registers every flag group, enum and index table on m. Each call builds fresh class objects, so
// running it twice rebinds every name. Old and new members still compare equal as ints, but not by
// identity.
void bind_enums(py::module_& m) {
    // Every group starts with None_, since None is a reserved word in Python and cannot be used as
    // an attribute name. Combined entries such as NoNav, NoDecoration and NoInputs are registered
    // as members of their own, so Python code can name the combination directly.
    add_int_flag(m, "WindowFlags", {{"None_", ImGuiWindowFlags_None}, {"NoTitleBar", ImGuiWindowFlags_NoTitleBar}, {"NoResize", ImGuiWindowFlags_NoResize}, {"NoMove", ImGuiWindowFlags_NoMove}, {"NoScrollbar", ImGuiWindowFlags_NoScrollbar}, {"NoScrollWithMouse", ImGuiWindowFlags_NoScrollWithMouse}, {"NoCollapse", ImGuiWindowFlags_NoCollapse}, {"AlwaysAutoResize", ImGuiWindowFlags_AlwaysAutoResize}, {"NoBackground", ImGuiWindowFlags_NoBackground}, {"NoSavedSettings", ImGuiWindowFlags_NoSavedSettings}, {"NoMouseInputs", ImGuiWindowFlags_NoMouseInputs}, {"MenuBar", ImGuiWindowFlags_MenuBar}, {"HorizontalScrollbar", ImGuiWindowFlags_HorizontalScrollbar}, {"NoFocusOnAppearing", ImGuiWindowFlags_NoFocusOnAppearing}, {"NoBringToFrontOnFocus", ImGuiWindowFlags_NoBringToFrontOnFocus}, {"AlwaysVerticalScrollbar", ImGuiWindowFlags_AlwaysVerticalScrollbar}, {"AlwaysHorizontalScrollbar", ImGuiWindowFlags_AlwaysHorizontalScrollbar}, {"NoNavInputs", ImGuiWindowFlags_NoNavInputs}, {"NoNavFocus", ImGuiWindowFlags_NoNavFocus}, {"UnsavedDocument", ImGuiWindowFlags_UnsavedDocument}, {"NoNav", ImGuiWindowFlags_NoNav}, {"NoDecoration", ImGuiWindowFlags_NoDecoration}, {"NoInputs", ImGuiWindowFlags_NoInputs}});
    add_int_flag(m, "ChildFlags", {{"None_", ImGuiChildFlags_None}, {"Borders", ImGuiChildFlags_Borders}, {"AlwaysUseWindowPadding", ImGuiChildFlags_AlwaysUseWindowPadding}, {"ResizeX", ImGuiChildFlags_ResizeX}, {"ResizeY", ImGuiChildFlags_ResizeY}, {"AutoResizeX", ImGuiChildFlags_AutoResizeX}, {"AutoResizeY", ImGuiChildFlags_AutoResizeY}, {"AlwaysAutoResize", ImGuiChildFlags_AlwaysAutoResize}, {"FrameStyle", ImGuiChildFlags_FrameStyle}, {"NavFlattened", ImGuiChildFlags_NavFlattened}});
    add_int_flag(m, "InputTextFlags", {{"None_", ImGuiInputTextFlags_None}, {"CharsDecimal", ImGuiInputTextFlags_CharsDecimal}, {"CharsHexadecimal", ImGuiInputTextFlags_CharsHexadecimal}, {"CharsScientific", ImGuiInputTextFlags_CharsScientific}, {"CharsUppercase", ImGuiInputTextFlags_CharsUppercase}, {"CharsNoBlank", ImGuiInputTextFlags_CharsNoBlank}, {"AllowTabInput", ImGuiInputTextFlags_AllowTabInput}, {"EnterReturnsTrue", ImGuiInputTextFlags_EnterReturnsTrue}, {"EscapeClearsAll", ImGuiInputTextFlags_EscapeClearsAll}, {"CtrlEnterForNewLine", ImGuiInputTextFlags_CtrlEnterForNewLine}, {"ReadOnly", ImGuiInputTextFlags_ReadOnly}, {"Password", ImGuiInputTextFlags_Password}, {"AlwaysOverwrite", ImGuiInputTextFlags_AlwaysOverwrite}, {"AutoSelectAll", ImGuiInputTextFlags_AutoSelectAll}, {"ParseEmptyRefVal", ImGuiInputTextFlags_ParseEmptyRefVal}, {"DisplayEmptyRefVal", ImGuiInputTextFlags_DisplayEmptyRefVal}, {"NoHorizontalScroll", ImGuiInputTextFlags_NoHorizontalScroll}, {"NoUndoRedo", ImGuiInputTextFlags_NoUndoRedo}});
    add_int_flag(m, "TreeNodeFlags", {{"None_", ImGuiTreeNodeFlags_None}, {"Selected", ImGuiTreeNodeFlags_Selected}, {"Framed", ImGuiTreeNodeFlags_Framed}, {"AllowOverlap", ImGuiTreeNodeFlags_AllowOverlap}, {"NoTreePushOnOpen", ImGuiTreeNodeFlags_NoTreePushOnOpen}, {"NoAutoOpenOnLog", ImGuiTreeNodeFlags_NoAutoOpenOnLog}, {"DefaultOpen", ImGuiTreeNodeFlags_DefaultOpen}, {"OpenOnDoubleClick", ImGuiTreeNodeFlags_OpenOnDoubleClick}, {"OpenOnArrow", ImGuiTreeNodeFlags_OpenOnArrow}, {"Leaf", ImGuiTreeNodeFlags_Leaf}, {"Bullet", ImGuiTreeNodeFlags_Bullet}, {"FramePadding", ImGuiTreeNodeFlags_FramePadding}, {"SpanAvailWidth", ImGuiTreeNodeFlags_SpanAvailWidth}, {"SpanFullWidth", ImGuiTreeNodeFlags_SpanFullWidth}, {"SpanLabelWidth", ImGuiTreeNodeFlags_SpanLabelWidth}, {"SpanAllColumns", ImGuiTreeNodeFlags_SpanAllColumns}, {"LabelSpanAllColumns", ImGuiTreeNodeFlags_LabelSpanAllColumns}, {"NavLeftJumpsBackHere", ImGuiTreeNodeFlags_NavLeftJumpsBackHere}, {"CollapsingHeader", ImGuiTreeNodeFlags_CollapsingHeader}});
    add_int_flag(m, "PopupFlags", {{"None_", ImGuiPopupFlags_None}, {"MouseButtonLeft", ImGuiPopupFlags_MouseButtonLeft}, {"MouseButtonRight", ImGuiPopupFlags_MouseButtonRight}, {"MouseButtonMiddle", ImGuiPopupFlags_MouseButtonMiddle}, {"NoReopen", ImGuiPopupFlags_NoReopen}, {"NoOpenOverExistingPopup", ImGuiPopupFlags_NoOpenOverExistingPopup}, {"NoOpenOverItems", ImGuiPopupFlags_NoOpenOverItems}, {"AnyPopupId", ImGuiPopupFlags_AnyPopupId}, {"AnyPopupLevel", ImGuiPopupFlags_AnyPopupLevel}, {"AnyPopup", ImGuiPopupFlags_AnyPopup}});
    add_int_flag(m, "SelectableFlags", {{"None_", ImGuiSelectableFlags_None}, {"NoAutoClosePopups", ImGuiSelectableFlags_NoAutoClosePopups}, {"SpanAllColumns", ImGuiSelectableFlags_SpanAllColumns}, {"AllowDoubleClick", ImGuiSelectableFlags_AllowDoubleClick}, {"Disabled", ImGuiSelectableFlags_Disabled}, {"AllowOverlap", ImGuiSelectableFlags_AllowOverlap}, {"Highlight", ImGuiSelectableFlags_Highlight}});
    add_int_flag(m, "ComboFlags", {{"None_", ImGuiComboFlags_None}, {"PopupAlignLeft", ImGuiComboFlags_PopupAlignLeft}, {"HeightSmall", ImGuiComboFlags_HeightSmall}, {"HeightRegular", ImGuiComboFlags_HeightRegular}, {"HeightLarge", ImGuiComboFlags_HeightLarge}, {"HeightLargest", ImGuiComboFlags_HeightLargest}, {"NoArrowButton", ImGuiComboFlags_NoArrowButton}, {"NoPreview", ImGuiComboFlags_NoPreview}, {"WidthFitPreview", ImGuiComboFlags_WidthFitPreview}});
    add_int_flag(m, "TabBarFlags", {{"None_", ImGuiTabBarFlags_None}, {"Reorderable", ImGuiTabBarFlags_Reorderable}, {"AutoSelectNewTabs", ImGuiTabBarFlags_AutoSelectNewTabs}, {"TabListPopupButton", ImGuiTabBarFlags_TabListPopupButton}, {"NoCloseWithMiddleMouseButton", ImGuiTabBarFlags_NoCloseWithMiddleMouseButton}, {"NoTabListScrollingButtons", ImGuiTabBarFlags_NoTabListScrollingButtons}, {"NoTooltip", ImGuiTabBarFlags_NoTooltip}, {"DrawSelectedOverline", ImGuiTabBarFlags_DrawSelectedOverline}, {"FittingPolicyResizeDown", ImGuiTabBarFlags_FittingPolicyResizeDown}, {"FittingPolicyScroll", ImGuiTabBarFlags_FittingPolicyScroll}});
    add_int_flag(m, "TabItemFlags", {{"None_", ImGuiTabItemFlags_None}, {"UnsavedDocument", ImGuiTabItemFlags_UnsavedDocument}, {"SetSelected", ImGuiTabItemFlags_SetSelected}, {"NoCloseWithMiddleMouseButton", ImGuiTabItemFlags_NoCloseWithMiddleMouseButton}, {"NoPushId", ImGuiTabItemFlags_NoPushId}, {"NoTooltip", ImGuiTabItemFlags_NoTooltip}, {"NoReorder", ImGuiTabItemFlags_NoReorder}, {"Leading", ImGuiTabItemFlags_Leading}, {"Trailing", ImGuiTabItemFlags_Trailing}, {"NoAssumedClosure", ImGuiTabItemFlags_NoAssumedClosure}});
    add_int_flag(m, "TableFlags", {{"None_", ImGuiTableFlags_None}, {"Resizable", ImGuiTableFlags_Resizable}, {"Reorderable", ImGuiTableFlags_Reorderable}, {"Hideable", ImGuiTableFlags_Hideable}, {"Sortable", ImGuiTableFlags_Sortable}, {"NoSavedSettings", ImGuiTableFlags_NoSavedSettings}, {"ContextMenuInBody", ImGuiTableFlags_ContextMenuInBody}, {"RowBg", ImGuiTableFlags_RowBg}, {"BordersInnerH", ImGuiTableFlags_BordersInnerH}, {"BordersOuterH", ImGuiTableFlags_BordersOuterH}, {"BordersInnerV", ImGuiTableFlags_BordersInnerV}, {"BordersOuterV", ImGuiTableFlags_BordersOuterV}, {"BordersH", ImGuiTableFlags_BordersH}, {"BordersV", ImGuiTableFlags_BordersV}, {"BordersInner", ImGuiTableFlags_BordersInner}, {"BordersOuter", ImGuiTableFlags_BordersOuter}, {"Borders", ImGuiTableFlags_Borders}, {"NoBordersInBody", ImGuiTableFlags_NoBordersInBody}, {"NoBordersInBodyUntilResize", ImGuiTableFlags_NoBordersInBodyUntilResize}, {"SizingFixedFit", ImGuiTableFlags_SizingFixedFit}, {"SizingFixedSame", ImGuiTableFlags_SizingFixedSame}, {"SizingStretchProp", ImGuiTableFlags_SizingStretchProp}, {"SizingStretchSame", ImGuiTableFlags_SizingStretchSame}, {"NoHostExtendX", ImGuiTableFlags_NoHostExtendX}, {"NoHostExtendY", ImGuiTableFlags_NoHostExtendY}, {"NoKeepColumnsVisible", ImGuiTableFlags_NoKeepColumnsVisible}, {"PreciseWidths", ImGuiTableFlags_PreciseWidths}, {"NoClip", ImGuiTableFlags_NoClip}, {"PadOuterX", ImGuiTableFlags_PadOuterX}, {"NoPadOuterX", ImGuiTableFlags_NoPadOuterX}, {"NoPadInnerX", ImGuiTableFlags_NoPadInnerX}, {"ScrollX", ImGuiTableFlags_ScrollX}, {"ScrollY", ImGuiTableFlags_ScrollY}, {"SortMulti", ImGuiTableFlags_SortMulti}, {"SortTristate", ImGuiTableFlags_SortTristate}, {"HighlightHoveredColumn", ImGuiTableFlags_HighlightHoveredColumn}});
    add_int_flag(m, "TableColumnFlags", {{"None_", ImGuiTableColumnFlags_None}, {"Disabled", ImGuiTableColumnFlags_Disabled}, {"DefaultHide", ImGuiTableColumnFlags_DefaultHide}, {"DefaultSort", ImGuiTableColumnFlags_DefaultSort}, {"WidthStretch", ImGuiTableColumnFlags_WidthStretch}, {"WidthFixed", ImGuiTableColumnFlags_WidthFixed}, {"NoResize", ImGuiTableColumnFlags_NoResize}, {"NoReorder", ImGuiTableColumnFlags_NoReorder}, {"NoHide", ImGuiTableColumnFlags_NoHide}, {"NoClip", ImGuiTableColumnFlags_NoClip}, {"NoSort", ImGuiTableColumnFlags_NoSort}, {"NoSortAscending", ImGuiTableColumnFlags_NoSortAscending}, {"NoSortDescending", ImGuiTableColumnFlags_NoSortDescending}, {"NoHeaderLabel", ImGuiTableColumnFlags_NoHeaderLabel}, {"NoHeaderWidth", ImGuiTableColumnFlags_NoHeaderWidth}, {"PreferSortAscending", ImGuiTableColumnFlags_PreferSortAscending}, {"PreferSortDescending", ImGuiTableColumnFlags_PreferSortDescending}, {"IndentEnable", ImGuiTableColumnFlags_IndentEnable}, {"IndentDisable", ImGuiTableColumnFlags_IndentDisable}, {"AngledHeader", ImGuiTableColumnFlags_AngledHeader}, {"IsEnabled", ImGuiTableColumnFlags_IsEnabled}, {"IsVisible", ImGuiTableColumnFlags_IsVisible}, {"IsSorted", ImGuiTableColumnFlags_IsSorted}, {"IsHovered", ImGuiTableColumnFlags_IsHovered}});
    add_int_flag(m, "TableRowFlags", {{"None_", ImGuiTableRowFlags_None}, {"Headers", ImGuiTableRowFlags_Headers}});
    add_int_flag(m, "FocusedFlags", {{"None_", ImGuiFocusedFlags_None}, {"ChildWindows", ImGuiFocusedFlags_ChildWindows}, {"RootWindow", ImGuiFocusedFlags_RootWindow}, {"AnyWindow", ImGuiFocusedFlags_AnyWindow}, {"NoPopupHierarchy", ImGuiFocusedFlags_NoPopupHierarchy}, {"RootAndChildWindows", ImGuiFocusedFlags_RootAndChildWindows}});
    add_int_flag(m, "HoveredFlags", {{"None_", ImGuiHoveredFlags_None}, {"ChildWindows", ImGuiHoveredFlags_ChildWindows}, {"RootWindow", ImGuiHoveredFlags_RootWindow}, {"AnyWindow", ImGuiHoveredFlags_AnyWindow}, {"NoPopupHierarchy", ImGuiHoveredFlags_NoPopupHierarchy}, {"AllowWhenBlockedByPopup", ImGuiHoveredFlags_AllowWhenBlockedByPopup}, {"AllowWhenBlockedByActiveItem", ImGuiHoveredFlags_AllowWhenBlockedByActiveItem}, {"AllowWhenOverlappedByItem", ImGuiHoveredFlags_AllowWhenOverlappedByItem}, {"AllowWhenOverlappedByWindow", ImGuiHoveredFlags_AllowWhenOverlappedByWindow}, {"AllowWhenDisabled", ImGuiHoveredFlags_AllowWhenDisabled}, {"NoNavOverride", ImGuiHoveredFlags_NoNavOverride}, {"AllowWhenOverlapped", ImGuiHoveredFlags_AllowWhenOverlapped}, {"RectOnly", ImGuiHoveredFlags_RectOnly}, {"RootAndChildWindows", ImGuiHoveredFlags_RootAndChildWindows}, {"ForTooltip", ImGuiHoveredFlags_ForTooltip}, {"Stationary", ImGuiHoveredFlags_Stationary}, {"DelayNone", ImGuiHoveredFlags_DelayNone}, {"DelayShort", ImGuiHoveredFlags_DelayShort}, {"DelayNormal", ImGuiHoveredFlags_DelayNormal}, {"NoSharedDelay", ImGuiHoveredFlags_NoSharedDelay}});
    add_int_flag(m, "ColorEditFlags", {{"None_", ImGuiColorEditFlags_None}, {"NoAlpha", ImGuiColorEditFlags_NoAlpha}, {"NoPicker", ImGuiColorEditFlags_NoPicker}, {"NoOptions", ImGuiColorEditFlags_NoOptions}, {"NoSmallPreview", ImGuiColorEditFlags_NoSmallPreview}, {"NoInputs", ImGuiColorEditFlags_NoInputs}, {"NoTooltip", ImGuiColorEditFlags_NoTooltip}, {"NoLabel", ImGuiColorEditFlags_NoLabel}, {"NoSidePreview", ImGuiColorEditFlags_NoSidePreview}, {"NoDragDrop", ImGuiColorEditFlags_NoDragDrop}, {"NoBorder", ImGuiColorEditFlags_NoBorder}, {"AlphaOpaque", ImGuiColorEditFlags_AlphaOpaque}, {"AlphaNoBg", ImGuiColorEditFlags_AlphaNoBg}, {"AlphaPreviewHalf", ImGuiColorEditFlags_AlphaPreviewHalf}, {"AlphaBar", ImGuiColorEditFlags_AlphaBar}, {"HDR", ImGuiColorEditFlags_HDR}, {"DisplayRGB", ImGuiColorEditFlags_DisplayRGB}, {"DisplayHSV", ImGuiColorEditFlags_DisplayHSV}, {"DisplayHex", ImGuiColorEditFlags_DisplayHex}, {"Uint8", ImGuiColorEditFlags_Uint8}, {"Float", ImGuiColorEditFlags_Float}, {"PickerHueBar", ImGuiColorEditFlags_PickerHueBar}, {"PickerHueWheel", ImGuiColorEditFlags_PickerHueWheel}, {"InputRGB", ImGuiColorEditFlags_InputRGB}, {"InputHSV", ImGuiColorEditFlags_InputHSV}});
    add_int_flag(m, "SliderFlags", {{"None_", ImGuiSliderFlags_None}, {"Logarithmic", ImGuiSliderFlags_Logarithmic}, {"NoRoundToFormat", ImGuiSliderFlags_NoRoundToFormat}, {"NoInput", ImGuiSliderFlags_NoInput}, {"WrapAround", ImGuiSliderFlags_WrapAround}, {"ClampOnInput", ImGuiSliderFlags_ClampOnInput}, {"ClampZeroRange", ImGuiSliderFlags_ClampZeroRange}, {"NoSpeedTweaks", ImGuiSliderFlags_NoSpeedTweaks}, {"AlwaysClamp", ImGuiSliderFlags_AlwaysClamp}});
    add_int_flag(m, "Cond", {{"None_", ImGuiCond_None}, {"Always", ImGuiCond_Always}, {"Once", ImGuiCond_Once}, {"FirstUseEver", ImGuiCond_FirstUseEver}, {"Appearing", ImGuiCond_Appearing}});
    add_int_flag(m, "ConfigFlags", {{"None_", ImGuiConfigFlags_None}, {"NavEnableKeyboard", ImGuiConfigFlags_NavEnableKeyboard}, {"NavEnableGamepad", ImGuiConfigFlags_NavEnableGamepad}, {"NoMouse", ImGuiConfigFlags_NoMouse}, {"NoMouseCursorChange", ImGuiConfigFlags_NoMouseCursorChange}, {"NoKeyboard", ImGuiConfigFlags_NoKeyboard}, {"IsSRGB", ImGuiConfigFlags_IsSRGB}, {"IsTouchScreen", ImGuiConfigFlags_IsTouchScreen}});
    add_int_flag(m, "DrawFlags", {{"None_", ImDrawFlags_None}, {"Closed", ImDrawFlags_Closed}, {"RoundCornersTopLeft", ImDrawFlags_RoundCornersTopLeft}, {"RoundCornersTopRight", ImDrawFlags_RoundCornersTopRight}, {"RoundCornersBottomLeft", ImDrawFlags_RoundCornersBottomLeft}, {"RoundCornersBottomRight", ImDrawFlags_RoundCornersBottomRight}, {"RoundCornersNone", ImDrawFlags_RoundCornersNone}, {"RoundCornersTop", ImDrawFlags_RoundCornersTop}, {"RoundCornersBottom", ImDrawFlags_RoundCornersBottom}, {"RoundCornersLeft", ImDrawFlags_RoundCornersLeft}, {"RoundCornersRight", ImDrawFlags_RoundCornersRight}, {"RoundCornersAll", ImDrawFlags_RoundCornersAll}});
    add_int_flag(m, "ButtonFlags", {{"None_", ImGuiButtonFlags_None}, {"MouseButtonLeft", ImGuiButtonFlags_MouseButtonLeft}, {"MouseButtonRight", ImGuiButtonFlags_MouseButtonRight}, {"MouseButtonMiddle", ImGuiButtonFlags_MouseButtonMiddle}, {"EnableNav", ImGuiButtonFlags_EnableNav}});
    add_int_flag(m, "DragDropFlags", {{"None_", ImGuiDragDropFlags_None}, {"SourceNoPreviewTooltip", ImGuiDragDropFlags_SourceNoPreviewTooltip}, {"SourceNoDisableHover", ImGuiDragDropFlags_SourceNoDisableHover}, {"SourceNoHoldToOpenOthers", ImGuiDragDropFlags_SourceNoHoldToOpenOthers}, {"SourceAllowNullID", ImGuiDragDropFlags_SourceAllowNullID}, {"SourceExtern", ImGuiDragDropFlags_SourceExtern}, {"PayloadAutoExpire", ImGuiDragDropFlags_PayloadAutoExpire}, {"AcceptBeforeDelivery", ImGuiDragDropFlags_AcceptBeforeDelivery}, {"AcceptNoDrawDefaultRect", ImGuiDragDropFlags_AcceptNoDrawDefaultRect}, {"AcceptNoPreviewTooltip", ImGuiDragDropFlags_AcceptNoPreviewTooltip}, {"AcceptPeekOnly", ImGuiDragDropFlags_AcceptPeekOnly}});
    add_int_flag(m, "BackendFlags", {{"None_", ImGuiBackendFlags_None}, {"HasGamepad", ImGuiBackendFlags_HasGamepad}, {"HasMouseCursors", ImGuiBackendFlags_HasMouseCursors}, {"HasSetMousePos", ImGuiBackendFlags_HasSetMousePos}, {"RendererHasVtxOffset", ImGuiBackendFlags_RendererHasVtxOffset}});
    // MouseButton, MouseCursor and Dir are IntEnum, each value naming one choice. A member passes
    // wherever an int is accepted, because IntEnum subclasses int.
    add_int_enum(m, "MouseButton", {{"Left", ImGuiMouseButton_Left}, {"Right", ImGuiMouseButton_Right}, {"Middle", ImGuiMouseButton_Middle}});
    add_int_enum(m, "MouseCursor", {{"None_", ImGuiMouseCursor_None}, {"Arrow", ImGuiMouseCursor_Arrow}, {"TextInput", ImGuiMouseCursor_TextInput}, {"ResizeAll", ImGuiMouseCursor_ResizeAll}, {"ResizeNS", ImGuiMouseCursor_ResizeNS}, {"ResizeEW", ImGuiMouseCursor_ResizeEW}, {"ResizeNESW", ImGuiMouseCursor_ResizeNESW}, {"ResizeNWSE", ImGuiMouseCursor_ResizeNWSE}, {"Hand", ImGuiMouseCursor_Hand}, {"NotAllowed", ImGuiMouseCursor_NotAllowed}});
    add_int_enum(m, "Dir", {{"None_", ImGuiDir_None}, {"Left", ImGuiDir_Left}, {"Right", ImGuiDir_Right}, {"Up", ImGuiDir_Up}, {"Down", ImGuiDir_Down}});

    // Col is filled from Dear ImGui at run time instead of from a written-out list. Index i gets
    // the name Dear ImGui reports for color i. The table therefore has exactly ImGuiCol_COUNT
    // entries valued 0 to ImGuiCol_COUNT - 1, and it follows the linked library's names.
    Members cols;
    // emplace_back turns the const char* name into the pair's std::string and widens the int index
    // to long long. For example, i = 3 adds (name of color 3, 3), so Col.<that name> == 3.
    for (int i = 0; i < ImGuiCol_COUNT; ++i) cols.emplace_back(ImGui::GetStyleColorName(i), i);
    add_int_table(m, "Col", cols);

// Stringizes and pastes the argument: QUILTRA_VAR(Alpha) expands to {"Alpha",
// ImGuiStyleVar_Alpha}, so a name and its constant cannot drift apart. The macro is undefined
// right after the list so it does not leak into later code.
#define QUILTRA_VAR(n) {#n, ImGuiStyleVar_##n}
    // Unlike Col, this list is written by hand. A style variable not named here is absent from
    // StyleVar even if Dear ImGui defines it. Naming one the library lacks fails to compile.
    add_int_table(m, "StyleVar",
                  {QUILTRA_VAR(Alpha), QUILTRA_VAR(DisabledAlpha), QUILTRA_VAR(WindowPadding),
                   QUILTRA_VAR(WindowRounding), QUILTRA_VAR(WindowBorderSize), QUILTRA_VAR(WindowMinSize),
                   QUILTRA_VAR(WindowTitleAlign), QUILTRA_VAR(ChildRounding), QUILTRA_VAR(ChildBorderSize),
                   QUILTRA_VAR(PopupRounding), QUILTRA_VAR(PopupBorderSize), QUILTRA_VAR(FramePadding),
                   QUILTRA_VAR(FrameRounding), QUILTRA_VAR(FrameBorderSize), QUILTRA_VAR(ItemSpacing),
                   QUILTRA_VAR(ItemInnerSpacing), QUILTRA_VAR(IndentSpacing), QUILTRA_VAR(CellPadding),
                   QUILTRA_VAR(ScrollbarSize), QUILTRA_VAR(ScrollbarRounding), QUILTRA_VAR(GrabMinSize),
                   QUILTRA_VAR(GrabRounding), QUILTRA_VAR(TabRounding), QUILTRA_VAR(TabBorderSize),
                   QUILTRA_VAR(TabBarBorderSize), QUILTRA_VAR(TabBarOverlineSize),
                   QUILTRA_VAR(TableAngledHeadersAngle), QUILTRA_VAR(TableAngledHeadersTextAlign),
                   QUILTRA_VAR(ButtonTextAlign), QUILTRA_VAR(SelectableTextAlign),
                   QUILTRA_VAR(SeparatorTextBorderSize), QUILTRA_VAR(SeparatorTextAlign),
                   QUILTRA_VAR(SeparatorTextPadding)});
#undef QUILTRA_VAR

    // Keys by their Dear ImGui names; digits get a leading underscore to be attribute names.
    Members keys{{"None_", ImGuiKey_None}};
    // Walks the named-key range from ImGuiKey_NamedKey_BEGIN up to, but not including,
    // ImGuiKey_ReservedForModCtrl. Everything from that slot on is left out, and the modifier bits
    // are appended separately below.
    for (int k = ImGuiKey_NamedKey_BEGIN; k < ImGuiKey_ReservedForModCtrl; ++k) {
        // Names come from Dear ImGui at run time, so member names follow the linked library. If
        // two keys reported the same name, building ImKey would raise TypeError.
        std::string n = ImGui::GetKeyName(static_cast<ImGuiKey>(k));
        // The emptiness test keeps n[0] from indexing an empty string. Only the first character is
        // checked: a name such as "1" becomes "_1", while a name with digits after a letter stays
        // as it is.
        if (!n.empty() && n[0] >= '0' && n[0] <= '9') n = "_" + n;
        keys.emplace_back(n, k);
    }
    // Modifier entries go after the keys, so the key members keep their order. These values are
    // modifier bits rather than key indices. A value equal to an earlier member's makes the later
    // name an alias in ImKey.
    keys.insert(keys.end(), {{"Mod_None", ImGuiMod_None},
                             {"Mod_Ctrl", ImGuiMod_Ctrl},
                             {"Mod_Shift", ImGuiMod_Shift},
                             {"Mod_Alt", ImGuiMod_Alt},
                             {"Mod_Super", ImGuiMod_Super},
                             {"Mod_Mask_", ImGuiMod_Mask_}});
    // ImKey is an IntEnum, so combining a modifier with a key through `|` gives a plain int rather
    // than a member. That int still passes wherever an int is expected.
    add_int_enum(m, "ImKey", keys);
    // Key is a second name for the same class object, not a copy, so `Key is ImKey` holds. The
    // class's own __name__ stays "ImKey", which is what repr shows.
    m.attr("Key") = m.attr("ImKey");
}

}  // namespace quiltra::binding
