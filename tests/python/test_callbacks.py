import dataclasses

import pytest

from quiltra.core import callbacks
from quiltra.core.callbacks import Callback, bg, ui, unwrap


def f():
    pass


class StrSub(str):
    pass


class CallbackSub(Callback):
    pass


@pytest.mark.parametrize(
    "cb, expected",
    [
        (ui(f), (f, "ui", None)),
        (bg(f, key="k"), (f, "bg", "k")),
        (ui(f, key=""), (f, "ui", "")),
        (f, (f, "bg", None)),
        (None, (None, "bg", None)),
        (42, (42, "bg", None)),
        (Callback(f, "elsewhere"), (f, "elsewhere", None)),
        (CallbackSub(f, "ui", "s"), (f, "ui", "s")),
    ],
    ids=["ui", "bg-key", "empty-key", "plain", "none", "number", "odd-lane", "subclass"],
)
def test_unwrap(cb, expected):
    got = unwrap(cb)
    assert type(got) is tuple
    assert len(got) == 3
    assert got[0] is expected[0]
    assert got[1:] == expected[1:]


def test_records_compare_and_hash_by_fields():
    assert Callback(f) == bg(f)
    assert hash(Callback(f)) == hash(bg(f))
    assert ui(f) != bg(f)
    assert ui(f, key="k") == ui(f, key="k")
    assert ui(f, key="k") != ui(f, key="j")
    assert repr(ui(f, key="k")) == f"Callback(fn={f!r}, thread='ui', key='k')"


def test_callback_is_a_frozen_dataclass():
    cb = Callback(fn=f, thread="ui", key="k")
    assert dataclasses.is_dataclass(cb)
    assert [x.name for x in dataclasses.fields(Callback)] == ["fn", "thread", "key"]
    assert not hasattr(Callback, "__slots__")
    with pytest.raises(dataclasses.FrozenInstanceError):
        cb.thread = "bg"
    with pytest.raises(dataclasses.FrozenInstanceError):
        del cb.key
    assert (cb.fn, cb.thread, cb.key) == (f, "ui", "k")
    assert Callback.__doc__.startswith("Wrap a callable with execution policy.")


def test_helpers_store_fn_unchecked():
    assert ui(3).fn == 3
    assert Callback(None, None, 5).key == 5  # the record itself validates nothing


@pytest.mark.parametrize("helper", [ui, bg])
@pytest.mark.parametrize("key, got", [(1, "int"), (StrSub("k"), "StrSub"), (b"k", "bytes")])
def test_key_must_be_exact_str(helper, key, got):
    with pytest.raises(TypeError) as err:
        helper(f, key=key)
    assert str(err.value) == f"Argument 'key' has incorrect type (expected str, got {got})"


@pytest.mark.parametrize("helper", [ui, bg])
def test_key_is_keyword_only(helper):
    with pytest.raises(TypeError):
        helper(f, "k")
    with pytest.raises(TypeError):
        helper()
    with pytest.raises(TypeError):
        unwrap(f, f)


def test_public_names():
    assert set(callbacks.__all__) == {"Thread", "Callback", "CallbackLike", "ui", "bg", "unwrap"}
    assert callbacks.Thread.__args__ == ("bg", "ui")
    assert Callback in callbacks.CallbackLike.__args__
