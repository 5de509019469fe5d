"""quiltra.theme: token records, presets, merging, and applying a theme in real frames."""
import dataclasses
import types

import pytest

import imgui
from imgui_frames import frames  # noqa: F401  (fixture)
from quiltra.theme import (SplitterTheme, StatusTheme, TabTheme, Theme, WidgetTheme, apply_imgui_theme, merge_theme,
                           theme_dark, theme_debug, theme_light)


# ---- records and presets -------------------------------------------------------------------

def test_records_are_frozen_dataclasses_with_source_annotations():
    for cls in (Theme, TabTheme, SplitterTheme, WidgetTheme, StatusTheme):
        assert dataclasses.is_dataclass(cls)
        assert cls.__dataclass_params__.frozen and not hasattr(cls, "__slots__")
    ann = {f.name: f.type for f in dataclasses.fields(Theme)}
    assert ann["bg"] == "RGBA" and ann["rounding"] == "float"
    assert ann["framepadding"] == "Tuple[float, float]" and ann["tab"] == "TabTheme"
    assert [f.name for f in dataclasses.fields(Theme)][:8] == \
        ["bg", "panel", "menubar_bg", "fg", "fg_dim", "border", "accent", "tab"]


def test_dark_is_the_default_theme_with_shared_groups():
    a, b = theme_dark(), theme_dark()
    assert a == Theme() and a is not b
    assert a.tab is b.tab and a.status is Theme().status
    assert hash(a) == hash(b) and {a: 1}[b] == 1


@pytest.mark.parametrize("preset, path, value", [
    (theme_dark, "bg", (0.0985, 0.093, 0.0931, 1.0)),
    (theme_dark, "splitter.hover_color", (0.23, 0.55, 0.96, 0.35)),
    (theme_light, "bg", (0.904, 0.912, 0.938, 1.0)),
    (theme_light, "tab.underline_thickness", 2.0),
    (theme_light, "tab.height", 26.0),
    (theme_light, "splitter.active_color", (0.16, 0.45, 0.92, 0.7)),
    (theme_light, "status.status_bg", (0.88, 0.88, 0.88, 1.0)),
    (theme_debug, "menubar_bg", (0.0, 0.0, 0.0, 1.0)),
    (theme_debug, "rounding", 0.0),
    (theme_debug, "tab.title_bg", (1.0, 0.0, 0.0, 1.0)),
    (theme_debug, "tab.height", 26.0),
    (theme_debug, "splitter.thickness", 10.0),
    (theme_debug, "status.status_bg", (1.0, 0.93, 0.0, 1.0)),
    (theme_debug, "status.height", 30.0),
])
def test_preset_tokens(preset, path, value):
    obj = preset()
    for part in path.split("."):
        obj = getattr(obj, part)
    assert obj == value


def test_light_sizes_match_dark_except_underline():
    dark, light = theme_dark(), theme_light()
    for path in ("rounding", "framepadding", "windowpadding", "itemspacing"):
        assert getattr(light, path) == getattr(dark, path)
    assert light.tab.rounding == dark.tab.rounding and light.status == dataclasses.replace(
        dark.status, status_bg=light.status.status_bg)
    assert light.widget == dark.widget and light.widget is not dark.widget


def test_debug_keeps_the_shared_widget_group():
    assert theme_debug().widget is Theme().widget


def test_themes_are_immutable():
    t = theme_dark()
    with pytest.raises(dataclasses.FrozenInstanceError):
        t.bg = (1.0, 1.0, 1.0, 1.0)
    with pytest.raises(dataclasses.FrozenInstanceError):
        t.tab.height = 1.0
    assert t == theme_dark()


def test_values_are_not_checked_by_the_constructor():
    t = Theme([1, 2, 3, 4])  # first positional field is bg
    assert t.bg == [1, 2, 3, 4]
    with pytest.raises(TypeError):
        hash(t)


@pytest.mark.parametrize("preset", [theme_dark, theme_light, theme_debug])
def test_presets_take_no_arguments(preset):
    with pytest.raises(TypeError):
        preset(1)


# ---- merging --------------------------------------------------------------------------------

@pytest.mark.parametrize("override", [None, {}])
def test_empty_override_returns_the_base_itself(override):
    base = theme_dark()
    assert merge_theme(base, override) is base


def test_root_override_keeps_other_fields_as_the_same_objects():
    base = theme_dark()
    t = merge_theme(base, {"accent": (1.0, 0.0, 0.0, 1.0)})
    assert t.accent == (1.0, 0.0, 0.0, 1.0) and base.accent == (0.23, 0.55, 0.96, 1.0)
    for f in dataclasses.fields(Theme):
        if f.name != "accent":
            assert getattr(t, f.name) is getattr(base, f.name)


def test_group_override_merges_into_a_new_group():
    base = theme_dark()
    t = merge_theme(base, {"tab": {"height": 30.0}})
    assert t.tab.height == 30.0 and t.tab is not base.tab
    assert dataclasses.replace(t.tab, height=26.0) == base.tab
    assert t.splitter is base.splitter and t.widget is base.widget and t.status is base.status


def test_empty_group_override_keeps_the_group_object():
    base = theme_dark()
    t = merge_theme(base, {"tab": {}})
    assert t == base and t.tab is base.tab


def test_a_record_replaces_the_group_wholesale():
    tab = TabTheme(height=40.0)
    assert merge_theme(theme_dark(), {"tab": tab}).tab is tab


def test_root_override_needs_only_keys_membership_and_items():
    class Ov:
        def keys(self):
            return ["rounding"]

        def __contains__(self, k):
            return k == "rounding"

        def __getitem__(self, k):
            return 7.0
    assert merge_theme(theme_dark(), Ov()).rounding == 7.0


@pytest.mark.parametrize("override, text", [
    ({"tab": {"color": 1}}, "Unknown theme keys at theme.tab: ['color']"),
    ({"thickness": 1, "color": 2}, "Unknown theme keys at theme: ['color', 'thickness']"),
    ({"accent": (1.0, 0.0, 0.0, 1.0), "splitter": {"width": 2}}, "Unknown theme keys at theme.splitter: ['width']"),
])
def test_unknown_keys_name_their_level(override, text):
    base = theme_dark()
    with pytest.raises(KeyError) as info:
        merge_theme(base, override)
    assert info.value.args == (text,)
    assert base == theme_dark()


@pytest.mark.parametrize("override, error", [
    ({"bg": {"r": 1.0}}, TypeError),                 # a mapping for a colour
    ({"bg": None}, TypeError),
    ({"bg": (1.0, 0.0, 0.0)}, ValueError),           # three components
    ({"bg": ("1", 0, 0, 1)}, TypeError),             # text is not a number
    ({"rounding": "3"}, TypeError),
    ({"framepadding": (1.0, 2.0, 3.0)}, ValueError),
    ({"tab": 5}, TypeError),                         # neither a TabTheme nor a mapping
    ({"tab": StatusTheme()}, TypeError),
    ({"tab": {"hover_bg": [1, 2]}}, ValueError),
])
def test_bad_values_are_refused_when_merged(override, error):
    with pytest.raises(error, match=r"Invalid theme value at theme\."):
        merge_theme(theme_dark(), override)


def test_good_values_of_every_kind_are_stored_as_given():
    t = merge_theme(theme_dark(), {"bg": [1, 0, 0, 1], "rounding": 4, "tab": {"title_framepadding": (1, 2)}})
    assert t.bg == [1, 0, 0, 1] and t.rounding == 4 and t.tab.title_framepadding == (1, 2)


def test_merge_needs_both_arguments_and_a_dataclass_base():
    with pytest.raises(TypeError):
        merge_theme(theme_dark())
    with pytest.raises(TypeError, match="^theme is not a dataclass$"):
        merge_theme(object(), {"bg": (1, 1, 1, 1)})
    assert merge_theme("anything", None) == "anything"


# ---- applying a theme in real frames ---------------------------------------------------------

def binding_copy(**changes):
    ns = types.SimpleNamespace(**{k: getattr(imgui, k) for k in dir(imgui) if not k.startswith("__")})
    for k, v in changes.items():
        if v is None:
            delattr(ns, k)
        else:
            setattr(ns, k, v)
    return ns


def style_snapshot():
    s = imgui.GetStyle()
    return [tuple(c) for c in s.Colors], (s.WindowRounding, s.TabRounding, tuple(s.FramePadding), tuple(s.ItemSpacing))


def test_applied_theme_is_in_force_and_popping_restores_the_style(frames):
    t = theme_debug()
    with frames.open():
        before, stacks = style_snapshot(), frames.stacks()
        with apply_imgui_theme(imgui, t) as v:
            assert v is None
            s = imgui.GetStyle()
            assert tuple(s.Colors[imgui.Col.TitleBg]) == pytest.approx(t.panel)
            assert tuple(s.Colors[imgui.Col.TableHeaderBg]) == pytest.approx(t.tab.title_bg)
            assert tuple(s.Colors[imgui.Col.ButtonHovered]) == pytest.approx(t.tab.hover_bg)
            assert s.WindowRounding == 0.0 and s.TabRounding == t.tab.rounding
            assert tuple(s.FramePadding) == t.framepadding
            assert frames.stacks()["colors"] - stacks["colors"] == 37
            assert frames.stacks()["vars"] - stacks["vars"] == 10
        assert style_snapshot() == before and frames.stacks() == stacks


def test_a_failing_body_pops_everything_and_propagates(frames):
    boom = RuntimeError("body")
    with frames.open():
        before, stacks = style_snapshot(), frames.stacks()
        with pytest.raises(RuntimeError) as info:
            with apply_imgui_theme(imgui, theme_light()):
                raise boom
        assert info.value is boom
        assert style_snapshot() == before and frames.stacks() == stacks


@pytest.mark.parametrize("missing", ["Col", "StyleVar"])
def test_a_binding_without_a_table_pushes_nothing(frames, missing):
    ran = []
    with frames.open():
        stacks = frames.stacks()
        with apply_imgui_theme(binding_copy(**{missing: None}), theme_dark()):
            ran.append(frames.stacks())
        assert ran == [stacks]


def test_a_missing_member_fails_entry_after_popping(frames):
    col = types.SimpleNamespace(**{k: v for k, v in vars(imgui.Col).items() if k != "TableBorderLight"
                                   and not k.startswith("__")})
    with frames.open():
        before, stacks = style_snapshot(), frames.stacks()
        with pytest.raises(AttributeError, match="TableBorderLight"):
            with apply_imgui_theme(binding_copy(Col=col), theme_dark()):
                pytest.fail("the body must not run")
        assert style_snapshot() == before and frames.stacks() == stacks


@pytest.mark.parametrize("index", [imgui.WindowFlags.NoMove, True, 3.0])
def test_an_index_that_is_not_an_exact_int_is_refused(frames, index):
    col = types.SimpleNamespace(**{k: v for k, v in vars(imgui.Col).items() if not k.startswith("__")})
    col.Border = index
    with frames.open():
        stacks = frames.stacks()
        with pytest.raises(TypeError, match=rf"^Expected int, got {type(index).__name__}$"):
            with apply_imgui_theme(binding_copy(Col=col), theme_dark()):
                pass
        assert frames.stacks() == stacks


def test_style_variables_are_popped_even_when_the_colour_pop_fails(frames):
    def failing_pop(n):
        imgui.PopStyleColor(n)
        raise RuntimeError("colour pop failed")
    with frames.open():
        stacks = frames.stacks()
        with pytest.raises(RuntimeError, match="colour pop failed"):
            with apply_imgui_theme(binding_copy(PopStyleColor=failing_pop), theme_dark()):
                pass
        assert frames.stacks() == stacks


def test_int_and_list_tokens_are_converted_for_the_binding(frames):
    t = merge_theme(theme_dark(), {"rounding": 4, "framepadding": [4, 2]})
    with frames.open():
        with apply_imgui_theme(imgui, t):
            assert imgui.GetStyle().FrameRounding == 4.0
            assert tuple(imgui.GetStyle().FramePadding) == (4.0, 2.0)


def test_a_token_of_the_wrong_length_fails_after_popping(frames):
    bad = dataclasses.replace(theme_dark(), accent=(1.0, 0.0, 0.0))  # built directly, not merged
    with frames.open():
        stacks = frames.stacks()
        with pytest.raises(ValueError, match="theme.accent"):
            with apply_imgui_theme(imgui, bad):
                pass
        assert frames.stacks() == stacks
