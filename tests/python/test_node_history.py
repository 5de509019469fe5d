import copy
import dataclasses
import gc
import weakref

import pytest

from child import run_child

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


def nested(depth):
    top = inner = []
    for _ in range(depth):
        inner.append([])
        inner = inner[0]
    return top


def fields(h):
    """What a failing call must leave as it was: the objects and what they hold."""
    return (h.current, h.undo, h.redo), (dict(h.current), list(h.undo), list(h.redo))


def same_fields(h, before):
    objs, contents = fields(h)
    return all(a is b for a, b in zip(objs, before[0])) and contents == before[1]


@pytest.mark.parametrize("case", ["too deep to copy", "limit not a number", "reset too deep to copy"])
def test_a_failing_commit_changes_nothing(case):
    h = UndoRedo()
    h.reset(snap(0))
    h.commit(snap(1))
    h.commit(snap(2))
    h.undo_once()
    before = fields(h)
    op = h.reset if case.startswith("reset") else h.commit
    if case.endswith("too deep to copy"):
        bad, error = {"p": nested(20000)}, RecursionError
    else:
        h.limit, bad, error = "many", snap(3), (TypeError, ValueError)
    with pytest.raises(error):
        op(bad)
    assert same_fields(h, before)
    h.limit = 200
    assert [h.undo_once(), h.redo_once(), h.redo_once(), h.redo_once()] == [snap(0), snap(1), snap(2), None]


@pytest.mark.parametrize("op, src", [("undo_once", "undo"), ("redo_once", "redo")])
def test_a_step_whose_snapshot_cannot_be_copied_moves_nothing(op, src):
    h = UndoRedo(current=snap(1), **{src: [snap(0), {"p": nested(20000)}]})
    before = fields(h)
    with pytest.raises(RecursionError):
        getattr(h, op)()
    assert same_fields(h, before)


def graph(n):
    return {"nodes": [{"id": i, "type": "t", "pos": [float(i), 0.0], "params": {"k": 1.0, "v": [i]}}
                      for i in range(1, n + 1)],
            "links": [{"id": 1000 + i, "start_attr": i, "end_attr": i + 1} for i in range(1, n)],
            "counters": {"next_node_id": n + 1}}


# In-place edits of one live graph dictionary, each committed; the last column says whether it is
# a new state by value.
EDITS = [
    ("move one node", lambda g: g["nodes"][3]["pos"].__setitem__(0, 99.0), True),
    ("edit a list parameter in place", lambda g: g["nodes"][5]["params"]["v"].append(7), True),
    ("insert a node in the middle", lambda g: g["nodes"].insert(4, {"id": 50, "type": "t", "params": {}}), True),
    ("delete a node and a link", lambda g: (g["nodes"].pop(2), g["links"].pop(2)), True),
    ("add a parameter", lambda g: g["nodes"][1]["params"].__setitem__("extra", {"a": [1]}), True),
    ("same entry, keys in another order", lambda g: g["nodes"].__setitem__(1, dict(reversed(g["nodes"][1].items()))),
     False),
    ("an int for an equal float", lambda g: g["nodes"][0]["params"].__setitem__("k", 1), False),
    ("-0.0 for 0.0", lambda g: g["nodes"][0]["pos"].__setitem__(1, -0.0), False),
    ("one list in two places", lambda g: g["nodes"][7]["params"].__setitem__("w", g["nodes"][7]["params"]["v"]), True),
    ("an equal list in place of the shared one", lambda g: g["nodes"][7]["params"].__setitem__("w", [8]), False),
    ("that, and a node moved", lambda g: g["nodes"][0]["pos"].__setitem__(0, 3.0), True),
    ("one of the two lists edited in place", lambda g: g["nodes"][7]["params"]["v"].append(0), True),
    ("an array edited in place", lambda g: g["nodes"][8]["params"].__setitem__("a", bytearray(b"ab")), True),
    ("an equal array copy", lambda g: g["nodes"][8]["params"].__setitem__("a", bytearray(b"ab")), False),
    ("move the last node", lambda g: g["nodes"][-1]["pos"].__setitem__(1, 5.0), True),
]


def aliasing(d):
    """Which places of a snapshot hold one container together, by path."""
    seen, out = {}, set()

    def walk(v, path):
        if isinstance(v, (dict, list)):
            if id(v) in seen:
                out.add((seen[id(v)], path))
                return
            seen[id(v)] = path
            for k, x in (v.items() if isinstance(v, dict) else enumerate(v)):
                walk(x, path + (k,))
    walk(d, ())
    return out


def test_snapshots_share_unchanged_entries_and_stay_what_was_committed():
    live = graph(12)
    h = UndoRedo()
    h.reset(live)
    states = [(copy.deepcopy(live), aliasing(live))]
    unseen = 0  # entries changed only by value-equal edits, which the next step stores anew
    for name, edit, changed in EDITS:
        edit(live)
        depth = len(h.undo)
        h.commit(live)
        assert len(h.undo) == depth + changed, name
        if not changed:
            unseen += 1
            continue
        states.append((copy.deepcopy(live), aliasing(live)))
        prev, cur = h.undo[-1]["nodes"], h.current["nodes"]
        kept = {id(e) for e in prev}
        assert sum(id(e) not in kept for e in cur) <= 1 + unseen, name      # the edited entry is new
        unseen = 0
    for want, alias in reversed(states[:-1]):                      # back to the start, then forward
        got = h.undo_once()
        assert got == want and aliasing(got) == alias
        got["nodes"][0]["params"]["v"].append("edited by the caller")
    assert h.undo_once() is None
    for want, alias in states[1:]:
        got = h.redo_once()
        assert got == want and aliasing(got) == alias
        got["nodes"].clear()
    assert h.redo_once() is None and h.current == live


def test_memory_per_undo_step_follows_the_edit_not_the_graph(tmp_path):
    # A 20,000-node graph held 200 times over would take gigabytes: the cap shows it is not.
    code = """
        import resource
        from quiltra.node_editor.state import GraphState
        from quiltra.node_editor.widget import NodeGraphEditor
        from quiltra.widgets.base import WidgetRenderContext

        N, EDITS = 20000, 30
        st = GraphState.from_dict({"nodes": [
            {"id": i, "type": "src", "label": f"n{i}", "pos": [float(i), 0.0], "in_attr": {"x": 98 + 2 * i},
             "out_attr": {"value": 99 + 2 * i}, "params": {"k": 1.0, "v": [1.0, 2.0], "d": {"a": [1]}}}
            for i in range(1, N + 1)],
            "links": [{"id": 1000 + i, "start_attr": 99 + 2 * i, "end_attr": 100 + 2 * i} for i in range(1, N)]})
        ed = NodeGraphEditor()
        ctx = WidgetRenderContext(imgui=None, theme=None, tile_id="t", entity=1, available=(1.0, 1.0), state={},
                                  actions=None)
        ctx.state[ed._graph_key(ctx)] = st

        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * resource.getpagesize()

        h = ed._history(ctx, st)
        ed._commit(ctx, st)
        start = rss()
        moved = [(k * 7919) % N + 1 for k in range(EDITS)]
        for nid in moved:
            node = st.nodes[nid]
            node.pos = (node.pos[0] + 1.0, node.pos[1])
            ed._commit(ctx, st)
        per_edit = (rss() - start) / EDITS
        assert len(h.undo) == EDITS
        for nid in reversed(moved):
            ed._restore_snapshot(ctx, h.undo_once())
            assert ed._get_state(ctx).nodes[nid].pos == (float(nid), 0.0)
        print(per_edit)
    """
    done = run_child(code, cwd=tmp_path, address_space=700 << 20, timeout=300)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout.split()[-1]) < 2 << 20     # a copy of the graph is about 20 MB


def test_a_dropped_history_lets_go_of_values_it_held_in_two_places():
    class Value:
        pass

    v = Value()
    gone = weakref.ref(v)
    h = UndoRedo()
    shared = [v]
    h.reset({"a": shared, "b": shared})
    h.commit({"a": [v], "b": [v], "c": 1})
    del h, shared, v
    other = UndoRedo()
    other.reset({})
    for i in range(300):
        x = [i]
        other.commit({"a": x, "b": x})
    gc.collect()
    assert gone() is None
    assert other.undo_once() == {"a": [298], "b": [298]}
