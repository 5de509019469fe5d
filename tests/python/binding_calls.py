"""Every call the `imgui` binding exposes, each as a line of code with plain arguments, and the
scopes a call can be made without, for tests that make each call out of its scope.

    from binding_calls import STATES, calls_for, run_calls
    outcomes = run_calls(tmp_path, {name: (STATES[s], code) for name, code in calls_for(s).items()})
    # {name: ["returned"] | [exception type, message] | ["crashed", signal name]}

The calls run in one child interpreter; each in a process forked from it in the state asked for,
so a call that takes the process down is a "crashed" outcome of its own, not a dead test run.
Names: `imgui`, `implot`, `imnodes`, `glfw`, `V2`, `V4`, `dl` (a draw list of the state's frame,
or of the last frame), `io`, `style`, `fonts`, `font`, `gone` (a window handle of GLFW_STATES);
`monitor` (a monitor of GLFW_STATES); `contexts()`, `frame()` and `window()` make them.
"""
from __future__ import annotations

import json

from child import run_child

# name -> code; a name with a suffix ("Dummy/size") is one of the overloads.
CALLS = {
    # ---- contexts and frames
    "CreateContext": "imgui.CreateContext()",
    "DestroyContext": "imgui.DestroyContext()",
    "GetCurrentContext": "imgui.GetCurrentContext()",
    "SetCurrentContext": "imgui.SetCurrentContext(None)",
    "GetIO": "imgui.GetIO()",
    "GetStyle": "imgui.GetStyle()",
    "StyleColorsDark": "imgui.StyleColorsDark()",
    "StyleColorsLight": "imgui.StyleColorsLight()",
    "GetTime": "imgui.GetTime()",
    "GetFrameCount": "imgui.GetFrameCount()",
    "NewFrame": "imgui.NewFrame()",
    "EndFrame": "imgui.EndFrame()",
    "Render": "imgui.Render()",
    "GetVersion": "imgui.GetVersion()",
    "Shutdown": "imgui.Shutdown()",
    "LoadTexture": "imgui.LoadTexture(bytes(16), 2, 2, 4)",
    "UnloadTexture": "t = imgui.Texture(); t.texID = 5; imgui.UnloadTexture(t)",
    # ---- windows
    "Begin": "imgui.Begin('x')",
    "End": "imgui.End()",
    "BeginChild": "imgui.BeginChild('c')",
    "EndChild": "imgui.EndChild()",
    "SetNextWindowPos": "imgui.SetNextWindowPos(V2(1, 1))",
    "SetNextWindowSize": "imgui.SetNextWindowSize(V2(50, 50))",
    "SetNextWindowFocus": "imgui.SetNextWindowFocus()",
    "SetNextWindowBgAlpha": "imgui.SetNextWindowBgAlpha(0.5)",
    "GetWindowPos": "imgui.GetWindowPos()",
    "GetWindowSize": "imgui.GetWindowSize()",
    "GetWindowWidth": "imgui.GetWindowWidth()",
    "GetWindowHeight": "imgui.GetWindowHeight()",
    "IsWindowFocused": "imgui.IsWindowFocused()",
    "IsWindowHovered": "imgui.IsWindowHovered()",
    "IsWindowAppearing": "imgui.IsWindowAppearing()",
    "GetWindowDrawList": "imgui.GetWindowDrawList()",
    "GetForegroundDrawList": "imgui.GetForegroundDrawList()",
    "GetBackgroundDrawList": "imgui.GetBackgroundDrawList()",
    "GetContentRegionAvail": "imgui.GetContentRegionAvail()",
    "GetScrollX": "imgui.GetScrollX()",
    "GetScrollY": "imgui.GetScrollY()",
    "GetScrollMaxY": "imgui.GetScrollMaxY()",
    "SetScrollY": "imgui.SetScrollY(5.0)",
    "SetScrollHereY": "imgui.SetScrollHereY()",
    # ---- menus, popups, tooltips
    "BeginMenuBar": "imgui.BeginMenuBar()",
    "EndMenuBar": "imgui.EndMenuBar()",
    "BeginMainMenuBar": "imgui.BeginMainMenuBar()",
    "EndMainMenuBar": "imgui.EndMainMenuBar()",
    "BeginMenu": "imgui.BeginMenu('m')",
    "EndMenu": "imgui.EndMenu()",
    "MenuItem": "imgui.MenuItem('i')",
    "OpenPopup": "imgui.OpenPopup('p')",
    "BeginPopup": "imgui.BeginPopup('p')",
    "BeginPopupModal": "imgui.BeginPopupModal('p')",
    "BeginPopupContextItem": "imgui.BeginPopupContextItem('p')",
    "BeginPopupContextWindow": "imgui.BeginPopupContextWindow()",
    "EndPopup": "imgui.EndPopup()",
    "CloseCurrentPopup": "imgui.CloseCurrentPopup()",
    "IsPopupOpen": "imgui.IsPopupOpen('p')",
    "BeginTooltip": "imgui.BeginTooltip()",
    "EndTooltip": "imgui.EndTooltip()",
    "SetTooltip": "imgui.SetTooltip('t')",
    # ---- tables and tab bars
    "BeginTable": "imgui.BeginTable('t', 2)",
    "EndTable": "imgui.EndTable()",
    "TableSetupColumn": "imgui.TableSetupColumn('c')",
    "TableSetupScrollFreeze": "imgui.TableSetupScrollFreeze(0, 1)",
    "TableHeadersRow": "imgui.TableHeadersRow()",
    "TableNextRow": "imgui.TableNextRow()",
    "TableNextColumn": "imgui.TableNextColumn()",
    "TableSetColumnIndex": "imgui.TableSetColumnIndex(0)",
    "BeginTabBar": "imgui.BeginTabBar('b')",
    "EndTabBar": "imgui.EndTabBar()",
    "BeginTabItem": "imgui.BeginTabItem('i')",
    "EndTabItem": "imgui.EndTabItem()",
    # ---- ids and style stacks
    "PushID": "imgui.PushID('i')",
    "PopID": "imgui.PopID()",
    "GetID": "imgui.GetID('i')",
    "PushStyleColor": "imgui.PushStyleColor(imgui.Col.Text, V4(1, 0, 0, 1))",
    "PopStyleColor": "imgui.PopStyleColor()",
    "PushStyleVar": "imgui.PushStyleVar(imgui.StyleVar.Alpha, 0.5)",
    "PopStyleVar": "imgui.PopStyleVar()",
    "GetStyleColorVec4": "imgui.GetStyleColorVec4(imgui.Col.Text)",
    "GetColorU32/index": "imgui.GetColorU32(imgui.Col.Text)",
    "GetColorU32/vec4": "imgui.GetColorU32(V4(1, 0, 0, 1))",
    "ColorConvertFloat4ToU32": "imgui.ColorConvertFloat4ToU32(V4(1, 0, 0, 1))",
    "ColorConvertU32ToFloat4": "imgui.ColorConvertU32ToFloat4(0xff0000ff)",
    "PushItemWidth": "imgui.PushItemWidth(50.0)",
    "PopItemWidth": "imgui.PopItemWidth()",
    "SetNextItemWidth": "imgui.SetNextItemWidth(50.0)",
    "CalcItemWidth": "imgui.CalcItemWidth()",
    "PushTextWrapPos": "imgui.PushTextWrapPos()",
    "PopTextWrapPos": "imgui.PopTextWrapPos()",
    "BeginDisabled": "imgui.BeginDisabled()",
    "EndDisabled": "imgui.EndDisabled()",
    # ---- layout
    "SameLine": "imgui.SameLine()",
    "Separator": "imgui.Separator()",
    "SeparatorText": "imgui.SeparatorText('s')",
    "Spacing": "imgui.Spacing()",
    "NewLine": "imgui.NewLine()",
    "Dummy/size": "imgui.Dummy(V2(5, 5))",
    "Dummy/width-height": "imgui.Dummy(5.0, 5.0)",
    "Indent": "imgui.Indent()",
    "Unindent": "imgui.Unindent()",
    "BeginGroup": "imgui.BeginGroup()",
    "EndGroup": "imgui.EndGroup()",
    "GetCursorPos": "imgui.GetCursorPos()",
    "SetCursorPos": "imgui.SetCursorPos(V2(5, 5))",
    "GetCursorPosX": "imgui.GetCursorPosX()",
    "GetCursorPosY": "imgui.GetCursorPosY()",
    "SetCursorPosX": "imgui.SetCursorPosX(5.0)",
    "SetCursorPosY": "imgui.SetCursorPosY(5.0)",
    "GetCursorScreenPos": "imgui.GetCursorScreenPos()",
    "SetCursorScreenPos": "imgui.SetCursorScreenPos(V2(5, 5))",
    "GetFrameHeight": "imgui.GetFrameHeight()",
    "GetFrameHeightWithSpacing": "imgui.GetFrameHeightWithSpacing()",
    "GetTextLineHeight": "imgui.GetTextLineHeight()",
    "GetTextLineHeightWithSpacing": "imgui.GetTextLineHeightWithSpacing()",
    "GetFontSize": "imgui.GetFontSize()",
    # ---- text
    "Text": "imgui.Text('t')",
    "TextUnformatted": "imgui.TextUnformatted('t')",
    "TextDisabled": "imgui.TextDisabled('t')",
    "TextColored": "imgui.TextColored(V4(1, 0, 0, 1), 't')",
    "TextWrapped": "imgui.TextWrapped('t')",
    "LabelText": "imgui.LabelText('l', 't')",
    "BulletText": "imgui.BulletText('t')",
    "Bullet": "imgui.Bullet()",
    "CalcTextSize": "imgui.CalcTextSize('t')",
    # ---- items and input
    "IsItemHovered": "imgui.IsItemHovered()",
    "IsItemActive": "imgui.IsItemActive()",
    "IsItemFocused": "imgui.IsItemFocused()",
    "IsItemClicked": "imgui.IsItemClicked()",
    "IsItemVisible": "imgui.IsItemVisible()",
    "IsItemEdited": "imgui.IsItemEdited()",
    "IsItemActivated": "imgui.IsItemActivated()",
    "IsItemDeactivated": "imgui.IsItemDeactivated()",
    "IsItemDeactivatedAfterEdit": "imgui.IsItemDeactivatedAfterEdit()",
    "IsAnyItemActive": "imgui.IsAnyItemActive()",
    "IsAnyItemHovered": "imgui.IsAnyItemHovered()",
    "GetItemRectMin": "imgui.GetItemRectMin()",
    "GetItemRectMax": "imgui.GetItemRectMax()",
    "GetItemRectSize": "imgui.GetItemRectSize()",
    "SetItemDefaultFocus": "imgui.SetItemDefaultFocus()",
    "SetKeyboardFocusHere": "imgui.SetKeyboardFocusHere()",
    "SetNextItemOpen": "imgui.SetNextItemOpen(True)",
    "SetNextItemAllowOverlap": "imgui.SetNextItemAllowOverlap()",
    "IsMouseDown": "imgui.IsMouseDown(0)",
    "IsMouseClicked": "imgui.IsMouseClicked(0)",
    "IsMouseReleased": "imgui.IsMouseReleased(0)",
    "IsMouseDoubleClicked": "imgui.IsMouseDoubleClicked(0)",
    "IsMouseDragging": "imgui.IsMouseDragging(0)",
    "GetMouseDragDelta": "imgui.GetMouseDragDelta()",
    "ResetMouseDragDelta": "imgui.ResetMouseDragDelta()",
    "GetMousePos": "imgui.GetMousePos()",
    "IsMouseHoveringRect": "imgui.IsMouseHoveringRect(V2(0, 0), V2(5, 5))",
    "SetMouseCursor": "imgui.SetMouseCursor(imgui.MouseCursor.Hand)",
    "GetMouseCursor": "imgui.GetMouseCursor()",
    "IsKeyDown": "imgui.IsKeyDown(imgui.ImKey.A)",
    "IsKeyPressed": "imgui.IsKeyPressed(imgui.ImKey.A)",
    "IsKeyReleased": "imgui.IsKeyReleased(imgui.ImKey.A)",
    "GetClipboardText": "imgui.GetClipboardText()",
    "SetClipboardText": "imgui.SetClipboardText('c')",
    # ---- widgets
    "Button": "imgui.Button('b')",
    "SmallButton": "imgui.SmallButton('b')",
    "InvisibleButton": "imgui.InvisibleButton('b', V2(5, 5))",
    "ArrowButton": "imgui.ArrowButton('a', imgui.Dir.Left)",
    "Checkbox": "imgui.Checkbox('c', imgui.BoolRef(False))",
    "CheckBox": "imgui.CheckBox('c', imgui.BoolRef(False))",
    "RadioButton/active": "imgui.RadioButton('r', True)",
    "RadioButton/ref": "imgui.RadioButton('r', imgui.IntRef(0), 1)",
    "ProgressBar": "imgui.ProgressBar(0.5)",
    "Selectable": "imgui.Selectable('s')",
    "BeginCombo": "imgui.BeginCombo('c', 'p')",
    "EndCombo": "imgui.EndCombo()",
    "Combo": "imgui.Combo('c', imgui.IntRef(0), ['a', 'b'])",
    "SliderFloat": "imgui.SliderFloat('s', imgui.FloatRef(0.5), 0.0, 1.0)",
    "SliderInt": "imgui.SliderInt('s', imgui.IntRef(1), 0, 5)",
    "DragFloat": "imgui.DragFloat('d', imgui.FloatRef(0.5))",
    "DragInt": "imgui.DragInt('d', imgui.IntRef(1))",
    "DragFloat2": "imgui.DragFloat2('d', imgui.FloatList([1.0, 2.0]))",
    "InputFloat": "imgui.InputFloat('i', imgui.FloatRef(0.5))",
    "InputDouble": "imgui.InputDouble('i', imgui.FloatRef(0.5))",
    "InputInt": "imgui.InputInt('i', imgui.IntRef(1))",
    "InputText": "imgui.InputText('i', imgui.StrRef('t', 16))",
    "InputTextWithHint": "imgui.InputTextWithHint('i', 'h', imgui.StrRef('t', 16))",
    "InputTextMultiline": "imgui.InputTextMultiline('i', imgui.StrRef('t', 16))",
    "ColorEdit3": "imgui.ColorEdit3('c', V4(1, 0, 0, 1))",
    "ColorEdit4": "imgui.ColorEdit4('c', V4(1, 0, 0, 1))",
    "ColorPicker3": "imgui.ColorPicker3('c', V4(1, 0, 0, 1))",
    "ColorPicker4": "imgui.ColorPicker4('c', V4(1, 0, 0, 1))",
    "ColorButton": "imgui.ColorButton('c', V4(1, 0, 0, 1))",
    "TreeNode": "imgui.TreeNode('t')",
    "TreeNodeEx": "imgui.TreeNodeEx('t')",
    "TreePop": "imgui.TreePop()",
    "CollapsingHeader": "imgui.CollapsingHeader('h')",
    "CollapsingHeader/visible": "imgui.CollapsingHeader('h', imgui.BoolRef(True))",
    "Image": "imgui.Image(5, V2(5, 5))",
    "ImageButton": "imgui.ImageButton('i', 5, V2(5, 5))",
    # ---- what a context hands out
    "IO.DisplaySize": "io.DisplaySize = V2(100, 100)",
    "IO.AddKeyEvent": "io.AddKeyEvent(imgui.ImKey.A, True)",
    "IO.AddMousePosEvent": "io.AddMousePosEvent(1.0, 1.0)",
    "IO.AddMouseButtonEvent": "io.AddMouseButtonEvent(0, True)",
    "IO.AddMouseWheelEvent": "io.AddMouseWheelEvent(0.0, 1.0)",
    "IO.AddFocusEvent": "io.AddFocusEvent(True)",
    "IO.AddInputCharacter": "io.AddInputCharacter(65)",
    "IO.AddInputCharactersUTF8": "io.AddInputCharactersUTF8('a')",
    "IO.ClearInputKeys": "io.ClearInputKeys()",
    "Style.SetColor": "style.SetColor(imgui.Col.Text, V4(1, 0, 0, 1))",
    "Style.Colors": "style.Colors",
    "FontAtlas.AddFontDefault": "fonts.AddFontDefault()",
    "FontAtlas.AddFontFromFileTTF": "fonts.AddFontFromFileTTF('/nonexistent.ttf', 13.0)",
    "FontAtlas.IsBuilt": "fonts.IsBuilt()",
    "FontAtlas.Build": "fonts.Build()",
    "FontAtlas.Clear": "fonts.Clear()",
    "Font.IsLoaded": "font.IsLoaded()",
    "DrawList.AddLine": "dl.AddLine(V2(0, 0), V2(5, 5), 0xffffffff)",
    "DrawList.AddText": "dl.AddText(V2(0, 0), 0xffffffff, 't')",
    "DrawList.AddRect": "dl.AddRect(V2(0, 0), V2(5, 5), 0xffffffff)",
    "DrawList.AddRectFilled": "dl.AddRectFilled(V2(0, 0), V2(5, 5), 0xffffffff)",
    "DrawList.AddCircle": "dl.AddCircle(V2(5, 5), 3.0, 0xffffffff)",
    "DrawList.AddCircleFilled": "dl.AddCircleFilled(V2(5, 5), 3.0, 0xffffffff)",
    "DrawList.AddTriangleFilled": "dl.AddTriangleFilled(V2(0, 0), V2(5, 0), V2(0, 5), 0xffffffff)",
    "DrawList.AddImage": "dl.AddImage(5, V2(0, 0), V2(5, 5))",
    "DrawList.PushClipRect": "dl.PushClipRect(V2(0, 0), V2(5, 5))",
    "DrawList.PopClipRect": "dl.PopClipRect()",
    # ---- implot
    "implot.CreateContext": "implot.CreateContext()",
    "implot.DestroyContext": "implot.DestroyContext()",
    "implot.GetCurrentContext": "implot.GetCurrentContext()",
    "implot.SetCurrentContext": "implot.SetCurrentContext(None)",
    "implot.BeginPlot": "implot.BeginPlot('p', V2(100, 100))",
    "implot.EndPlot": "implot.EndPlot()",
    "implot.SetupAxes": "implot.SetupAxes('x', 'y')",
    "implot.SetupAxisLimits": "implot.SetupAxisLimits(implot.Axis.X1, 0.0, 1.0)",
    "implot.SetNextAxesToFit": "implot.SetNextAxesToFit()",
    "implot.IsPlotHovered": "implot.IsPlotHovered()",
    "implot.GetPlotPos": "implot.GetPlotPos()",
    "implot.GetPlotSize": "implot.GetPlotSize()",
    "implot.GetPlotMousePos": "implot.GetPlotMousePos()",
    "implot.GetPlotDrawList": "implot.GetPlotDrawList()",
    "implot.PushPlotClipRect": "implot.PushPlotClipRect()",
    "implot.PopPlotClipRect": "implot.PopPlotClipRect()",
    "implot.PlotToPixels": "implot.PlotToPixels(0.5, 0.5)",
    "implot.PixelsToPlot": "implot.PixelsToPlot(5.0, 5.0)",
    "implot.PlotLine": "implot.PlotLine('l', [1.0, 2.0])",
    "implot.PlotScatter": "implot.PlotScatter('s', [1.0, 2.0])",
    "implot.PlotBars": "implot.PlotBars('b', [1.0, 2.0])",
    "implot.PushStyleColor": "implot.PushStyleColor(implot.Col.Line, V4(1, 0, 0, 1))",
    "implot.PopStyleColor": "implot.PopStyleColor()",
    "implot.PushStyleVar": "implot.PushStyleVar(implot.StyleVar.LineWeight, 2.0)",
    "implot.PopStyleVar": "implot.PopStyleVar()",
    # ---- imnodes
    "imnodes.CreateContext": "imnodes.CreateContext()",
    "imnodes.DestroyContext": "imnodes.DestroyContext()",
    "imnodes.GetCurrentContext": "imnodes.GetCurrentContext()",
    "imnodes.SetCurrentContext": "imnodes.SetCurrentContext(None)",
    "imnodes.EditorContextCreate": "imnodes.EditorContextCreate()",
    "imnodes.EditorContextFree": "imnodes.EditorContextFree(imnodes.EditorContextCreate())",
    "imnodes.EditorContextSet": "imnodes.EditorContextSet(imnodes.EditorContextCreate())",
    "imnodes.EditorContextGetPanning": "imnodes.EditorContextGetPanning()",
    "imnodes.EditorContextResetPanning": "imnodes.EditorContextResetPanning(V2(0, 0))",
    "imnodes.EditorContextMoveToNode": "imnodes.EditorContextMoveToNode(1)",
    "imnodes.BeginNodeEditor": "imnodes.BeginNodeEditor()",
    "imnodes.EndNodeEditor": "imnodes.EndNodeEditor()",
    "imnodes.MiniMap": "imnodes.MiniMap()",
    "imnodes.BeginNode": "imnodes.BeginNode(1)",
    "imnodes.EndNode": "imnodes.EndNode()",
    "imnodes.BeginNodeTitleBar": "imnodes.BeginNodeTitleBar()",
    "imnodes.EndNodeTitleBar": "imnodes.EndNodeTitleBar()",
    "imnodes.BeginInputAttribute": "imnodes.BeginInputAttribute(2)",
    "imnodes.EndInputAttribute": "imnodes.EndInputAttribute()",
    "imnodes.BeginOutputAttribute": "imnodes.BeginOutputAttribute(3)",
    "imnodes.EndOutputAttribute": "imnodes.EndOutputAttribute()",
    "imnodes.BeginStaticAttribute": "imnodes.BeginStaticAttribute(4)",
    "imnodes.EndStaticAttribute": "imnodes.EndStaticAttribute()",
    "imnodes.Link": "imnodes.Link(5, 2, 3)",
    "imnodes.SetNodeGridSpacePos": "imnodes.SetNodeGridSpacePos(1, V2(5, 5))",
    "imnodes.SetNodeScreenSpacePos": "imnodes.SetNodeScreenSpacePos(1, V2(5, 5))",
    "imnodes.GetNodeGridSpacePos": "imnodes.GetNodeGridSpacePos(1)",
    "imnodes.GetNodeScreenSpacePos": "imnodes.GetNodeScreenSpacePos(1)",
    "imnodes.GetNodeDimensions": "imnodes.GetNodeDimensions(1)",
    "imnodes.IsEditorHovered": "imnodes.IsEditorHovered()",
    "imnodes.IsLinkCreated": "imnodes.IsLinkCreated(imgui.IntRef(), imgui.IntRef())",
    "imnodes.IsLinkDestroyed": "imnodes.IsLinkDestroyed(imgui.IntRef())",
    "imnodes.NumSelectedNodes": "imnodes.NumSelectedNodes()",
    "imnodes.GetSelectedNodes": "imnodes.GetSelectedNodes()",
    "imnodes.ClearNodeSelection": "imnodes.ClearNodeSelection()",
    "imnodes.SelectNode": "imnodes.SelectNode(1)",
    "imnodes.IsNodeSelected": "imnodes.IsNodeSelected(1)",
    "imnodes.PushColorStyle": "imnodes.PushColorStyle(imnodes.Col.Link, 0xffffffff)",
    "imnodes.PopColorStyle": "imnodes.PopColorStyle()",
    # ---- glfw and the back end, with the handle of a window that is gone (GLFW_CALLS)
    "InitContextForGLFW": "imgui.InitContextForGLFW(gone, '#version 330 core')",
    "Render/window": "frame(); imgui.Render(gone, V4(0, 0, 0, 1))",
    "glfw.Init": "glfw.Init()",
    "glfw.Terminate": "glfw.Terminate()",
    "glfw.GetLastError": "glfw.GetLastError()",
    "glfw.WindowHint": "glfw.WindowHint(glfw.VISIBLE, False)",
    "glfw.DefaultWindowHints": "glfw.DefaultWindowHints()",
    "glfw.CreateWindow": "glfw.CreateWindow(10, 10, 't')",
    "glfw.DestroyWindow": "glfw.DestroyWindow(gone)",
    "glfw.MakeContextCurrent": "glfw.MakeContextCurrent(gone)",
    "glfw.MakeContextCurrent/None": "glfw.MakeContextCurrent(None)",
    "glfw.GetCurrentContext": "glfw.GetCurrentContext()",
    "glfw.SwapInterval": "glfw.SwapInterval(1)",
    "glfw.SwapBuffers": "glfw.SwapBuffers(gone)",
    "glfw.PollEvents": "glfw.PollEvents()",
    "glfw.WaitEvents": "glfw.PostEmptyEvent(); glfw.WaitEvents()",
    "glfw.WaitEventsTimeout": "glfw.WaitEventsTimeout(0.0)",
    "glfw.PostEmptyEvent": "glfw.PostEmptyEvent()",
    "glfw.WindowShouldClose": "glfw.WindowShouldClose(gone)",
    "glfw.SetWindowShouldClose": "glfw.SetWindowShouldClose(gone, True)",
    "glfw.GetWindowPos": "glfw.GetWindowPos(gone)",
    "glfw.SetWindowPos": "glfw.SetWindowPos(gone, 1, 1)",
    "glfw.GetWindowSize": "glfw.GetWindowSize(gone)",
    "glfw.SetWindowSize": "glfw.SetWindowSize(gone, 10, 10)",
    "glfw.GetMonitors": "glfw.GetMonitors()",
    "glfw.GetPrimaryMonitor": "glfw.GetPrimaryMonitor()",
    "glfw.GetMonitorWorkarea": "glfw.GetMonitorWorkarea(monitor)",
    "glfw.GetFramebufferSize": "glfw.GetFramebufferSize(gone)",
    "glfw.SetWindowTitle": "glfw.SetWindowTitle(gone, 't')",
    "glfw.ShowWindow": "glfw.ShowWindow(gone)",
    "glfw.HideWindow": "glfw.HideWindow(gone)",
    "glfw.GetWindowAttrib": "glfw.GetWindowAttrib(gone, glfw.VISIBLE)",
    "glfw.SetWindowIcon": "glfw.SetWindowIcon(gone, [glfw.Image(1, 1, bytes(4))])",
    "glfw.GetTime": "glfw.GetTime()",
    "glfw.SetTime": "glfw.SetTime(1.0)",
    "glfw.GetCursorPos": "glfw.GetCursorPos(gone)",
    "glfw.GetMouseButton": "glfw.GetMouseButton(gone, 0)",
    "glfw.GetKey": "glfw.GetKey(gone, glfw.KEY_A)",
    "glfw.SetDropCallback": "glfw.SetDropCallback(gone, None)",
    "glfw.SetMouseButtonCallback": "glfw.SetMouseButtonCallback(gone, print)",
    "glfw.SetCursorPosCallback": "glfw.SetCursorPosCallback(gone, print)",
    "glfw.SetScrollCallback": "glfw.SetScrollCallback(gone, print)",
    "glfw.SetKeyCallback": "glfw.SetKeyCallback(gone, print)",
    "glfw.SetCharCallback": "glfw.SetCharCallback(gone, print)",
    "glfw.SetWindowCloseCallback": "glfw.SetWindowCloseCallback(gone, print)",
    "glfw.SetWindowSizeCallback": "glfw.SetWindowSizeCallback(gone, print)",
    "glfw.SetFramebufferSizeCallback": "glfw.SetFramebufferSizeCallback(gone, print)",
    "glfw.ReadPixels": "glfw.ReadPixels(0, 0, 1, 1)",
    "glfw._DeliverDrop": "glfw._DeliverDrop(gone, [b'/x'])",
    # ---- imgui.inspect
    "inspect.StackSizes": "imgui.inspect.StackSizes()",
    "inspect.CurrentWindowName": "imgui.inspect.CurrentWindowName()",
    "inspect.DrawnText": "imgui.inspect.DrawnText()",
    "inspect.DrawSizes": "imgui.inspect.DrawSizes()",
    "inspect.FindWindow": "imgui.inspect.FindWindow('w')",
    "inspect.Windows": "imgui.inspect.Windows()",
    "inspect.Records": "imgui.inspect.Records()",
    "inspect.Allocations": "imgui.inspect.Allocations()",
    "inspect.HoveredId": "imgui.inspect.HoveredId()",
    "inspect.ActiveId": "imgui.inspect.ActiveId()",
    "inspect.NodesEditor": "imgui.inspect.NodesEditor()",
    "inspect.RecoverFrame": "imgui.inspect.RecoverFrame()",
}

# The calls that hand Dear ImGui a printf format with the value they show: {name: (kind of the
# value, code of the value box `ref`, code of the call with the format `fmt`)}.
FORMAT_CALLS = {
    "SliderInt": ("integer", "imgui.IntRef(11)", "imgui.SliderInt('v', ref, 0, 20, format=fmt)"),
    "DragInt": ("integer", "imgui.IntRef(11)", "imgui.DragInt('v', ref, format=fmt)"),
    "SliderFloat": ("floating", "imgui.FloatRef(0.75)", "imgui.SliderFloat('v', ref, 0.0, 1.0, format=fmt)"),
    "DragFloat": ("floating", "imgui.FloatRef(0.75)", "imgui.DragFloat('v', ref, format=fmt)"),
    "DragFloat2": ("floating", "imgui.FloatList([0.75, -2.5])", "imgui.DragFloat2('v', ref, format=fmt)"),
    "InputFloat": ("floating", "imgui.FloatRef(0.75)", "imgui.InputFloat('v', ref, format=fmt)"),
    "InputDouble": ("floating", "imgui.FloatRef(0.75)", "imgui.InputDouble('v', ref, format=fmt)"),
}

# The calls of GLFW_CALLS take a window and are made in GLFW_STATES; the others in STATES.
GLFW_CALLS = {k: v for k, v in CALLS.items() if k.startswith("glfw.") or "gone" in v}
for _k in GLFW_CALLS:
    del CALLS[_k]

# The states a call is made in: what is set up before it.
STATES = {
    "no context": "",
    "plot and node contexts only": "implot.CreateContext(); imnodes.CreateContext()",
    "outside a frame": "contexts()",
    "between frames": "contexts(); frame(); imgui.Render()",
    "in a window": "contexts(); frame(); imgui.Begin('w')",
}

# (These need an X display.)
GLFW_STATES = {
    "GLFW terminated with its window": "contexts(); gone = window(); glfw.Terminate()",
    "window destroyed": "contexts(); gone = window(); glfw.DestroyWindow(gone)",
}

# Objects a call uses that a state may not have made.
NEEDS = {"IO.": "io", "Style.": "style", "FontAtlas.": "fonts", "Font.": "font", "DrawList.": "dl"}


def calls_for(state: str) -> dict:
    """The calls that `state` has every object for: {name: code}."""
    calls = GLFW_CALLS if state in GLFW_STATES else CALLS
    setup = {**STATES, **GLFW_STATES}[state]
    made = {"io", "style", "fonts", "font"} if "contexts()" in setup else set()
    if "frame()" in setup:
        made.add("dl")
    return {k: v for k, v in calls.items()
            if all(obj in made for prefix, obj in NEEDS.items() if k.startswith(prefix))}


DRIVER = r"""
import json, os, signal, sys
import imgui
from imgui import implot, imnodes, glfw

V2, V4 = imgui.Vec2, imgui.Vec4
cases = json.load(open(sys.argv[1]))
ns = dict(imgui=imgui, implot=implot, imnodes=imnodes, glfw=glfw, V2=V2, V4=V4)

def contexts():
    imgui.CreateContext()
    implot.CreateContext()
    imnodes.CreateContext()
    io = imgui.GetIO()
    io.DisplaySize = V2(400, 300)
    io.IniFilename = None
    ns.update(io=io, style=imgui.GetStyle(), fonts=io.Fonts, font=io.Fonts.AddFontDefault())
    io.Fonts.Build()

def frame():
    imgui.NewFrame()
    ns["dl"] = imgui.GetForegroundDrawList()

def window():
    assert glfw.Init(), glfw.GetLastError()
    glfw.DefaultWindowHints()
    glfw.WindowHint(glfw.VISIBLE, False)
    glfw.WindowHint(0x00022001, 0)  # GLFW_CLIENT_API: GLFW_NO_API, made many times over without a driver
    win = glfw.CreateWindow(64, 48, "gone", None, None)
    ns["monitor"] = glfw.GetPrimaryMonitor()
    return win

ns.update(contexts=contexts, frame=frame, window=window)

# What work() gives, made in a forked process: a crash or an exit there is an outcome.
def forked(work):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            out = work()
        except BaseException as e:
            out = ["setup failed", repr(e)]
        os.write(w, json.dumps(out).encode())
        os._exit(0)
    os.close(w)
    data = b""
    while chunk := os.read(r, 65536):
        data += chunk
    os.close(r)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return ["crashed", signal.Signals(os.WTERMSIG(status)).name]
    if not data:
        return ["exited", os.WEXITSTATUS(status)]
    return json.loads(data)

def call(code):
    try:
        exec(code, ns)
        return ["returned"]
    except Exception as e:
        return [type(e).__name__, str(e)]

def in_state(setup, items):
    exec(setup, ns)
    return {i: forked(lambda: call(code)) for i, code in items}

# A state without a window is made once and each call forked from it; one with a window is
# made again for each call (forked processes would share its X connection).
groups = {}
for i, (setup, code) in enumerate(cases):
    groups.setdefault(setup, []).append((i, code))
results = [None] * len(cases)
for setup, items in groups.items():
    if "window()" in setup:
        for i, code in items:
            results[i] = forked(lambda: (exec(setup, ns), call(code))[1])
        continue
    got = forked(lambda: in_state(setup, items))
    for i, _ in items:
        results[i] = got.get(str(i)) if isinstance(got, dict) else got
json.dump(results, open(sys.argv[2], "w"))
"""


def run_calls(tmp_path, cases, *, timeout: float = 300.0) -> dict:
    """Outcomes of (setup code, call code) pairs, keyed as given: {key: outcome}."""
    keys = list(cases)
    src, dst = tmp_path / "cases.json", tmp_path / "outcomes.json"
    src.write_text(json.dumps([cases[k] for k in keys]))
    done = run_child(DRIVER, cwd=tmp_path, args=(src, dst), timeout=timeout)
    assert done.returncode == 0, done.stderr[-2000:]
    return dict(zip(keys, json.loads(dst.read_text())))
