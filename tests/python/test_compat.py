import dataclasses
import typing

import pytest

from quiltra.compat import T, dataclass_compat, safe_getattr

ARG_TYPE = "Argument '{}' has incorrect type (expected {}, got {})"


def _point():
    class Point:
        __annotations__ = {"x": "int", "y": "int"}
        y = 0

    return Point


@pytest.mark.parametrize(
    "options, frozen, slotted",
    [
        ({}, False, False),
        ({"frozen": True, "slots": True}, True, True),
        ({"frozen": True}, True, False),
        ({"slots": True}, False, True),
        # only truth values reach the record facility
        ({"frozen": 1, "slots": ""}, True, False),
        ({"frozen": [], "slots": "yes"}, False, True),
    ],
)
def test_wrap_options(options, frozen, slotted):
    P = dataclass_compat(**options)(_point())
    p = P(1)
    assert dataclasses.is_dataclass(P)
    assert (p.x, p.y) == (1, 0)
    assert P(1, 2) == P(x=1, y=2) != P(2, 2)
    assert "x=1" in repr(p)
    assert hasattr(p, "__dict__") is not slotted
    if frozen:
        with pytest.raises(dataclasses.FrozenInstanceError):
            p.x = 5
        assert hash(P(1, 2)) == hash(P(1, 2))
    else:
        p.x = 5
        assert p.x == 5
        with pytest.raises(TypeError):
            hash(p)
    with pytest.raises(TypeError):
        P(1) < P(2)


def test_options_are_read_when_wrap_is_applied():
    class Flag:
        def __init__(self):
            self.value = False

        def __bool__(self):
            return self.value

    flag = Flag()
    wrap = dataclass_compat(frozen=flag)
    flag.value = True
    P = wrap(_point())
    with pytest.raises(dataclasses.FrozenInstanceError):
        P(1).x = 2


def test_wrap_takes_cls_by_keyword_and_is_named_wrap():
    wrap = dataclass_compat(frozen=True)
    assert wrap.__name__ == "wrap"
    assert dataclasses.is_dataclass(wrap(cls=_point()))


@pytest.mark.parametrize("call", [lambda: dataclass_compat(True), lambda: dataclass_compat(frozen=True, order=True)])
def test_dataclass_compat_refuses_positional_and_unknown_options(call):
    with pytest.raises(TypeError):
        call()


def test_second_type_error_reaches_caller_with_first_as_context():
    class Bad:
        __annotations__ = {"a": "int", "b": "int"}
        a = 1  # a field without default after one with default

    with pytest.raises(TypeError) as info:
        dataclass_compat(frozen=True, slots=True)(Bad)
    assert "non-default argument" in str(info.value)
    assert isinstance(info.value.__context__, TypeError)
    assert info.value.__context__ is not info.value


def test_type_error_of_slotted_form_falls_back_to_plain_record():
    # __slots__ already naming a field makes the slotted form raise TypeError
    class Clash:
        __annotations__ = {"a": "int"}
        __slots__ = ("a",)

    R = dataclass_compat(slots=True)(Clash)
    assert R is Clash and dataclasses.is_dataclass(R)
    assert R(3) == R(3) and R(3).a == 3


def test_value_error_is_not_retried():
    class MutableDefault:
        __annotations__ = {"a": "list"}
        a = []

    with pytest.raises(ValueError) as info:
        dataclass_compat(frozen=True, slots=True)(MutableDefault)
    assert info.value.__context__ is None


def test_doc_names_supported_versions():
    doc = dataclass_compat.__doc__
    assert "3.9" in doc and "3.10" in doc


def test_type_variable():
    assert isinstance(T, typing.TypeVar) and T.__name__ == "T"


class _Probe:
    present = None
    value = 7

    @property
    def broken(self):
        raise RuntimeError("boom")

    @property
    def interrupted(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("value", (), 7),
        ("present", (5,), None),  # an existing None is returned, not the default
        ("missing", (), None),
        ("missing", (5,), 5),
        ("broken", ("d",), "d"),
    ],
)
def test_safe_getattr(name, args, expected):
    assert safe_getattr(_Probe(), name, *args) == expected


def test_safe_getattr_returns_default_object_itself_and_takes_keywords():
    marker = []
    assert safe_getattr(obj=_Probe(), name="nope", default=marker) is marker


def test_safe_getattr_lets_keyboard_interrupt_through():
    with pytest.raises(KeyboardInterrupt):
        safe_getattr(_Probe(), "interrupted", 1)


class _Text(str):
    pass


@pytest.mark.parametrize("bad, type_name", [(3, "int"), (_Text("value"), "_Text"), (None, "NoneType")])
def test_safe_getattr_name_must_be_exact_str(bad, type_name):
    class Watch:
        reads = 0

        def __getattr__(self, item):
            Watch.reads += 1
            return 1

    with pytest.raises(TypeError) as info:
        safe_getattr(Watch(), bad)
    assert str(info.value) == ARG_TYPE.format("name", "str", type_name)
    assert Watch.reads == 0
