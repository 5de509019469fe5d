import dataclasses

import pytest

from quiltra.core.events import DropEvent, ImageMouseEvent, KeyEvent, MouseEvent


@pytest.mark.parametrize(
    "event, fields",
    [
        (MouseEvent(1.0, 2.0), dict(x=1.0, y=2.0, button=None, kind="move")),
        (KeyEvent(65), dict(key=65, scancode=0, mods=0, kind="down")),
        (ImageMouseEvent("img", 1.0, 2.0, 0.1, 0.2), dict(tile="img", x=1.0, y=2.0, u=0.1, v=0.2, button=0,
                                                          kind="move")),
        (DropEvent("win", ("a",)), dict(window="win", paths=("a",))),
    ],
)
def test_defaults_and_field_order(event, fields):
    assert [f.name for f in dataclasses.fields(event)] == list(fields)
    assert dataclasses.asdict(event) == fields
    assert type(event)(*fields.values()) == event
    assert type(event)(**fields) == event


@pytest.mark.parametrize(
    "cls, annotations",
    [
        (MouseEvent, ["float", "float", "Optional[int]", "str"]),
        (KeyEvent, ["int", "int", "int", "str"]),
        (ImageMouseEvent, ["str", "float", "float", "float", "float", "int", "str"]),
        (DropEvent, ["Any", "Sequence[str]"]),
    ],
)
def test_annotations(cls, annotations):
    assert [f.type for f in dataclasses.fields(cls)] == annotations


@pytest.mark.parametrize(
    "make",
    [lambda: DropEvent("win"), lambda: MouseEvent(1.0), lambda: KeyEvent(1, 2, 3, "up", 5),
     lambda: MouseEvent(1.0, 2.0, bogus=1)],
)
def test_bad_construction(make):
    with pytest.raises(TypeError):
        make()


def test_immutable_and_slotted():
    e = MouseEvent(1.0, 2.0)
    with pytest.raises(dataclasses.FrozenInstanceError):
        e.x = 3.0
    with pytest.raises(dataclasses.FrozenInstanceError):
        del e.kind
    with pytest.raises((AttributeError, TypeError)):
        e.extra = 1
    assert e == MouseEvent(1.0, 2.0) and not hasattr(e, "__dict__")


def test_equality_and_hash():
    assert hash(KeyEvent(1)) == hash(KeyEvent(1, 0, 0, "down"))
    assert MouseEvent(1.0, 2.0, 0, "move") != ImageMouseEvent("t", 1.0, 2.0, 0.0, 0.0)
    assert KeyEvent(1, 2, 3, "x") != MouseEvent(1, 2, 3, "x")
    listed = DropEvent("w", ["a"])
    assert listed == DropEvent("w", ["a"])
    with pytest.raises(TypeError):
        hash(listed)


def test_annotations_are_not_enforced():
    assert MouseEvent("left", None).x == "left"
