import dataclasses

import pytest

from quiltra.core.actions import AppActions


def redraw():
    pass


def reset():
    pass


def set_theme(theme):
    pass


def test_fields_and_calls():
    calls = []
    actions = AppActions(lambda: calls.append("r"), reset_layout=lambda: calls.append("l"),
                         set_theme=calls.append)
    actions.request_redraw()
    actions.reset_layout()
    actions.set_theme("dark")
    assert calls == ["r", "l", "dark"]
    assert [(f.name, f.type) for f in dataclasses.fields(AppActions)] == [
        ("request_redraw", "Callable[[], None]"),
        ("reset_layout", "Callable[[], None]"),
        ("set_theme", "Callable[[Theme], None]"),
    ]


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((redraw, reset), {}), ((redraw, reset, set_theme, redraw), {}),
     ((redraw, reset, set_theme), {"extra": 1})],
)
def test_bad_construction(args, kwargs):
    with pytest.raises(TypeError):
        AppActions(*args, **kwargs)


def test_frozen_without_slots_hashes_by_fields():
    a = AppActions(redraw, reset, set_theme)
    b = AppActions(request_redraw=redraw, reset_layout=reset, set_theme=set_theme)
    assert a == b and hash(a) == hash(b)
    assert a != AppActions(redraw, reset, redraw)
    assert "__slots__" not in AppActions.__dict__
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.set_theme = redraw
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.other = 1
    assert a.set_theme is set_theme


def test_non_callable_fields_are_accepted():
    a = AppActions(1, 2, 3)
    with pytest.raises(TypeError):
        a.request_redraw()


def test_theme_names_the_theme_module_type():
    import typing

    import quiltra.core.actions as actions
    import quiltra.theme as theme

    assert actions.Theme is theme.Theme
    hints = typing.get_type_hints(AppActions)
    assert hints["set_theme"] == typing.Callable[[theme.Theme], None]
