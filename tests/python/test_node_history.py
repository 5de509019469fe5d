import dataclasses

import pytest

from quiltra.node_editor.history import UndoRedo
from quiltra.node_editor.state import GraphState, NodeInstance


def snap(n):
    return {"n": n}


def test_new_history_is_empty():
    h = UndoRedo()
    assert (h.limit, h.current, h.undo, h.redo) == (200, None, [], [])
    assert UndoRedo().undo is not h.undo
    assert not h.can_undo() and not h.can_redo()
    assert h.undo_once() is None and h.redo_once() is None
    assert [f.name for f in dataclasses.fields(UndoRedo)] == ["limit", "current", "undo", "redo"]


def test_first_commit_cannot_be_undone():
    h = UndoRedo()
    h.commit(snap(1))
    assert h.current == snap(1) and not h.can_undo()


def test_undo_and_redo_walk_the_line():
    h = UndoRedo()
    h.reset(snap("A"))
    h.commit(snap("B"))
    h.commit(snap("C"))
    assert [h.undo_once(), h.undo_once(), h.undo_once()] == [snap("B"), snap("A"), None]
    assert [h.redo_once(), h.redo_once(), h.redo_once()] == [snap("B"), snap("C"), None]


def test_equal_commit_is_ignored_and_new_commit_cuts_redo():
    h = UndoRedo()
    h.reset(snap("A"))
    h.commit(snap("B"))
    h.undo_once()
    h.commit({"n": "A"})
    assert h.can_redo()
    h.commit(snap(1.0))
    h.commit(snap(1))  # 1 == 1.0: no new step
    assert h.undo == [snap("A")] and h.redo == [] and h.current == snap(1.0)


@pytest.mark.parametrize("limit,commits,kept", [
    (200, 200, 200), (200, 201, 200), (0, 5, 0), (2, 5, 2), (-3, 5, 0)])
def test_limit_bounds_undo_list(limit, commits, kept):
    h = UndoRedo(limit=limit)
    h.reset(snap(0))
    for i in range(1, commits + 1):
        h.commit(snap(i))
    assert len(h.undo) == kept
    steps = 0
    while h.undo_once() is not None:
        steps += 1
    assert steps == kept and h.current == snap(commits - kept)


def test_lowering_limit_applies_at_next_commit():
    h = UndoRedo()
    h.reset(snap(0))
    for i in range(1, 6):
        h.commit(snap(i))
    h.limit = 2
    assert len(h.undo) == 5
    h.commit(snap(6))
    assert h.undo == [snap(4), snap(5)]


def test_snapshots_do_not_share_mutable_values_with_the_live_graph():
    st = GraphState()
    st.nodes[1] = NodeInstance(1, "t", "t", params={"items": [1, 2]})
    h = UndoRedo()
    h.reset(st.to_dict())
    st.nodes[1].params["items"].append(3)  # an in-place edit, as parameter widgets make
    h.commit(st.to_dict())
    assert h.can_undo()
    restored = GraphState.from_dict(h.undo_once())
    assert restored.nodes[1].params["items"] == [1, 2]
    restored.nodes[1].params["items"].append(99)  # editing the restored graph
    assert GraphState.from_dict(h.redo_once()).nodes[1].params["items"] == [1, 2, 3]
    assert h.undo_once()["nodes"][0]["params"]["items"] == [1, 2]


class Ambiguous:
    """Equality without a truth value, like an array's element-wise comparison."""

    def __eq__(self, other):
        return self

    def __bool__(self):
        raise ValueError("truth value is ambiguous")


def test_equality_that_raises_counts_as_changed_unless_identical():
    h = UndoRedo()
    same = Ambiguous()
    h.reset({"p": same})
    h.commit({"p": same})
    assert not h.can_undo()
    h.commit({"p": Ambiguous()})
    assert h.can_undo()


def test_objects_without_value_equality_are_kept_not_copied():
    h = UndoRedo()
    obj = object()
    h.reset({"p": [obj]})
    h.commit({"p": [obj]})
    assert not h.can_undo() and h.current["p"][0] is obj


def test_arrays_compare_by_content():
    np = pytest.importorskip("numpy")
    a = np.array([[1.0, np.nan], [3.0, 4.0]])
    h = UndoRedo()
    h.reset({"p": [a]})
    h.commit({"p": [a.copy()]})
    h.commit({"p": [np.asfortranarray(a)]})             # same values, other memory order
    h.commit({"p": bytearray(b"x")})
    assert len(h.undo) == 1
    for changed in (a[:, :1].copy(), a.astype(np.float32), np.where(np.isnan(a), 0.0, a)):
        h.commit({"p": bytearray(b"x")})
        h.commit({"p": [changed]})
    assert len(h.undo) == 6                              # each change counts


@pytest.mark.parametrize("bad", [None, [], type("D", (dict,), {})()])
@pytest.mark.parametrize("op", ["reset", "commit"])
def test_snapshot_must_be_exactly_a_dict(op, bad):
    h = UndoRedo()
    h.reset(snap(0))
    with pytest.raises(TypeError) as e:
        getattr(h, op)(bad)
    assert str(e.value) == (f"Argument 'snapshot' has incorrect type "
                            f"(expected dict, got {type(bad).__name__})")
    assert h.current == snap(0)


def test_hand_set_fields():
    h = UndoRedo(undo=[snap(1)])
    assert h.can_undo() and h.undo_once() is None and h.undo == [snap(1)]
    h = UndoRedo(current=snap(0), undo=["not a dict"])
    with pytest.raises(TypeError, match="^Expected dict, got str$"):
        h.undo_once()
    assert h.current == "not a dict" and h.redo == [snap(0)]


def _self_containing():
    d = {"nodes": []}
    d["nodes"].append(d)
    return d


@pytest.mark.parametrize("op", ["reset", "commit_twice"])
def test_self_containing_snapshot_is_copied_and_compared_by_shape(op):
    snap = _self_containing()
    u = UndoRedo()
    if op == "reset":
        u.reset(snap)
    else:
        u.commit(snap)
        u.commit(snap)
    assert not u.can_undo() and not u.can_redo()
    cur = u.current
    assert cur is not snap and cur["nodes"][0] is cur


@pytest.mark.parametrize("old,new,changed", [
    ([1, 2.0, "a", None, True], [1.0, 2, "a", None, 1], False),   # the host's equality of numbers
    ([1, 2], [1, 3], True),
    ([1, 2], [1, 2, 3], True),
    ([1, 2], (1, 2), True),                                       # a list is not a tuple
    ((1, {"k": [1]}), (1.0, {"k": [1.0]}), False),
    ((1, {"k": [1]}), (1, {"k": [2]}), True),
    ([{"k": 1}, [2]], [{"k": 1}, [2]], False),
])
def test_commit_compares_nested_values_by_equality(old, new, changed):
    h = UndoRedo()
    h.reset({"p": old})
    h.commit({"p": new})
    assert h.can_undo() is changed


class EmptiesOnCompare:
    """Equal to anything; comparing it empties the list given."""

    def __init__(self, victim):
        self.victim = victim

    def __eq__(self, other):
        self.victim.clear()
        return True


def test_a_list_changed_while_it_is_compared_is_compared_as_it_was():
    victim = [0, 5]
    h = UndoRedo()
    h.reset({"p": [EmptiesOnCompare(victim), 5]})
    h.commit({"p": victim})
    assert victim == [] and not h.can_undo()


def test_a_value_shared_within_a_snapshot_is_copied_once():
    shared = [1, {"k": 2}]
    h = UndoRedo()
    h.reset({"a": shared, "b": {"c": shared}})
    cur = h.current
    assert cur["a"] is cur["b"]["c"] and cur["a"] is not shared and cur["a"] == shared
