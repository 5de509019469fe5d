import array as array_module
import copy
import dataclasses
import gc
import random
import struct
import weakref
from collections import OrderedDict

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
    (200, 200, 200), (200, 201, 200), (0, 5, 0), (2, 5, 2), (-3, 5, 0), (10**30, 5, 5), (2**63, 5, 5),
    (-2**70, 5, 0)])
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
    a = np.array([[1.0, 2.0], [3.0, 4.0]])
    h = UndoRedo()
    h.reset({"p": [a]})
    h.commit({"p": [a.copy()]})
    h.commit({"p": [np.asfortranarray(a)]})             # same values, other memory order
    h.commit({"p": bytearray(b"x")})
    assert len(h.undo) == 1
    for changed in (a[:, :1].copy(), a.T.copy(), np.where(a == 4.0, 5.0, a)):
        h.commit({"p": bytearray(b"x")})
        h.commit({"p": [changed]})
    assert len(h.undo) == 6                              # each change counts


def test_an_array_with_nan_equals_itself_but_not_its_copy():
    np = pytest.importorskip("numpy")
    a = np.array([1.0, np.nan])
    h = UndoRedo()
    h.reset({"p": a})
    h.commit({"p": a})                                   # the same object: equal, as in Python
    assert not h.can_undo()
    h.commit({"p": a.copy()})                            # nan != nan, as numpy and Python say
    assert len(h.undo) == 1 and h.undo[0]["p"] is a


def _np():
    return pytest.importorskip("numpy")


def _float_array(values):
    return array_module.array("d", values)


# (first value, second value, the second is a new state): the host's equality, numbers by value.
EQUALITY = {
    "array.array 0.0 and -0.0": (lambda: _float_array([0.0]), lambda: _float_array([-0.0]), False),
    "array.array signed and unsigned": (lambda: array_module.array("b", [1]), lambda: array_module.array("B", [1]),
                                        False),
    "array.array other value": (lambda: array_module.array("b", [1]), lambda: array_module.array("B", [2]), True),
    "array.array longer": (lambda: _float_array([0.0]), lambda: _float_array([0.0, 0.0]), True),
    "equal memoryviews": (lambda: memoryview(bytearray(b"ab")), lambda: memoryview(b"ab"), False),
    "memoryviews of floats 0.0 and -0.0": (lambda: memoryview(_float_array([0.0])),
                                           lambda: memoryview(_float_array([-0.0])), False),
    "other memoryview": (lambda: memoryview(b"ab"), lambda: memoryview(b"ac"), True),
    "bytearray and equal bytes": (lambda: bytearray(b"ab"), lambda: b"ab", False),
    "numpy 0.0 and -0.0": (lambda: _np().array([0.0]), lambda: _np().array([-0.0]), False),
    "numpy int64 and float64": (lambda: _np().array([1], dtype="int64"), lambda: _np().array([1.0]), False),
    "numpy int8 and int64": (lambda: _np().array([3, -1], dtype="int8"), lambda: _np().array([3, -1]), False),
    "numpy big-endian ints": (lambda: _np().array([7, 8], dtype=">i4"), lambda: _np().array([7, 8], dtype="<i4"),
                              False),
    "numpy datetime64 copy": (lambda: _np().array(["2024-01-02", "2024-03-04"], dtype="datetime64[D]"),
                              lambda: _np().array(["2024-01-02", "2024-03-04"], dtype="datetime64[D]"), False),
    "numpy datetime64 other day": (lambda: _np().array(["2024-01-02"], dtype="datetime64[D]"),
                                   lambda: _np().array(["2024-01-03"], dtype="datetime64[D]"), True),
    "numpy other int": (lambda: _np().array([1, 2]), lambda: _np().array([1, 3]), True),
    "numpy other float": (lambda: _np().array([1.0, 2.0]), lambda: _np().array([1.0, 2.5]), True),
    "numpy other shape": (lambda: _np().zeros((2, 2)), lambda: _np().zeros(4), True),
    "numpy row and column": (lambda: _np().zeros((1, 2)), lambda: _np().zeros((2, 1)), True),
    "numpy strings": (lambda: _np().array(["a", "b"]), lambda: _np().array(["a", "b"]), False),
    "numpy strings and numbers": (lambda: _np().array(["1"]), lambda: _np().array([1]), True),
    "numpy empty": (lambda: _np().zeros(0), lambda: _np().zeros(0, dtype="int32"), False),
    "numpy nan copy": (lambda: _np().array([_np().nan]), lambda: _np().array([_np().nan]), True),
}


@pytest.mark.parametrize("name", EQUALITY)
def test_values_equal_under_the_hosts_equality_add_no_step(name):
    make_old, make_new, changed = EQUALITY[name]
    h = UndoRedo()
    h.reset({"p": [make_old()], "n": 0})
    new = make_new()
    h.commit({"p": [new], "n": 0})
    assert h.can_undo() is changed
    if changed:
        assert h.current["p"][0] is new                 # kept as committed, not copied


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


def _given(how, current, undo=(), redo=()):
    undo, redo = list(undo), list(redo)
    if how == "by position":
        return UndoRedo(200, current, undo, redo)
    if how == "by name":
        return UndoRedo(redo=redo, current=current, undo=undo)
    h = UndoRedo()
    h.current, h.undo, h.redo = current, undo, redo
    return h


GIVEN = ["by position", "by name", "set by hand"]


@pytest.mark.parametrize("how", GIVEN)
def test_a_current_snapshot_given_by_hand_is_copied_as_it_comes_in(how):
    m = [5, 6]
    given = {"m": m, "n": 0}
    h = _given(how, given)
    assert h.current == given and h.current is not given and h.current["m"] is not m
    h.commit({"m": [5, 6], "n": 1})
    h.commit({"n": 2})
    m.clear()
    given["n"] = 9
    assert [h.undo_once(), h.undo_once(), h.undo_once()] == [{"m": [5, 6], "n": 1}, {"m": [5, 6], "n": 0}, None]


@pytest.mark.parametrize("how", GIVEN)
def test_stored_snapshots_given_by_hand_are_copied_as_they_come_in(how):
    m, r = [1], {"k": [2]}
    undo, redo = [{"m": m}, {"m": m, "x": 1}], [{"r": r}]
    h = _given(how, {"n": 0}, undo, redo)
    m.append(99)
    r["k"].clear()
    undo.clear()
    assert h.undo_once() == {"m": [1], "x": 1} and h.undo_once() == {"m": [1]} and h.undo_once() is None
    assert [h.redo_once(), h.redo_once(), h.redo_once(), h.redo_once()] == [{"m": [1], "x": 1}, {"n": 0},
                                                                             {"r": {"k": [2]}}, None]


@pytest.mark.parametrize("how", GIVEN)
def test_a_commit_after_a_snapshot_given_by_hand_has_its_own_shape(how):
    shared = [1]
    h = _given(how, {"a": shared, "b": shared})
    h.commit({"a": [1], "b": [1], "n": 1})                # two equal lists, not the one given
    cur = h.current
    assert cur["a"] is not cur["b"]
    assert cur["a"] is not shared and cur["b"] is not shared
    back = h.undo_once()
    assert back["a"] is back["b"] and back["a"] is not shared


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


# --- What comes back has the shape that was committed ---------------------------------------

class Opaque:
    """A value without value equality: the history keeps it as it is."""


class Unequal(dict):
    """A dict subclass whose equality says no to anything but itself."""

    def __eq__(self, other):
        return self is other

    __hash__ = None


class UnequalList(list):
    def __eq__(self, other):
        return self is other

    __hash__ = None


def shared_leaves(v, out=None):
    """The values in v that the history keeps rather than copies, by id."""
    out = {} if out is None else out
    if type(v) in (dict, list, tuple, set):
        if id(v) in out:
            return out
        out[id(v)] = None  # visited; not kept
        for x in (v.values() if type(v) is dict else v):
            shared_leaves(x, out)
    elif not isinstance(v, (int, float, str, type(None))):
        out[id(v)] = v
    return out


def reference_copy(v):
    """What the history should store: copy.deepcopy of the containers, the rest shared."""
    return copy.deepcopy(v, {k: o for k, o in shared_leaves(v).items() if o is not None})


def is_array(v):
    return type(v).__name__ == "ndarray"


def reference_equal(a, b, pairs=None):
    """The history's equality: the host's ==, containers of exactly dict, list or tuple walked
    (a pair met again counts as equal), numpy arrays equal when of one shape with all elements
    equal, a comparison that fails counts as unequal, an object is equal to itself."""
    pairs = set() if pairs is None else pairs
    if a is b:
        return True
    if type(a) is type(b) and type(a) in (dict, list, tuple):
        if (id(a), id(b)) in pairs:
            return True
        pairs.add((id(a), id(b)))
        if type(a) is dict:
            return len(a) == len(b) and all(k in b and reference_equal(v, b[k], pairs) for k, v in a.items())
        return len(a) == len(b) and all(reference_equal(x, y, pairs) for x, y in zip(a, b))
    try:
        if is_array(a) and is_array(b):
            return a.shape == b.shape and bool((a == b).all())
        return bool(a == b)
    except Exception:
        return False


def assert_same_shape(got, want, where=""):
    """Equal values, and one object in got exactly where want has one: containers are paired
    one to one, other kept values (arrays too) must be the very same objects."""
    fwd, back = {}, {}

    def walk(g, w, path):
        assert type(g) is type(w), (where, path, g, w)
        if type(g) in (dict, list, tuple, set):
            if id(g) in fwd or id(w) in back:
                assert fwd.get(id(g)) is w and back.get(id(w)) is g, (where, path, "sharing differs")
                return
            fwd[id(g)], back[id(w)] = w, g
        if type(g) is dict:
            assert list(g) == list(w), (where, path)
            for k in g:
                walk(g[k], w[k], path + (k,))
        elif type(g) in (list, tuple):
            assert len(g) == len(w), (where, path)
            for i, (x, y) in enumerate(zip(g, w)):
                walk(x, y, path + (i,))
        elif type(g) is float:
            assert struct.pack("<d", g) == struct.pack("<d", w), (where, path, g, w)
        elif type(g) in (set, int, str, bool, type(None)):
            assert g == w, (where, path, g, w)
        else:
            assert g is w, (where, path, g, w)
    walk(got, want, ())


def self_list():
    lst = [1]
    lst.append(lst)
    return lst


def tuple_cycle():
    lst = [0]
    t = (lst,)
    lst.append(t)
    return t


def self_dict():
    d = {"a": 1}
    d["self"] = d
    return d


def list_dict_list():
    lst = []
    lst.append({"l": lst})
    return lst


CYCLES = {"list holding itself": self_list, "tuple through a list": tuple_cycle, "dict holding itself": self_dict,
          "list in a dict in the list": list_dict_list}


@pytest.mark.parametrize("op", ["reset", "commit", "commit after another"])
@pytest.mark.parametrize("shape", CYCLES)
def test_values_that_hold_themselves_are_copied_as_deepcopy_copies_them(tmp_path, shape, op):
    # These took the interpreter down once: run apart.
    code = f"""
        from test_node_history import CYCLES, assert_same_shape, reference_copy
        from quiltra.node_editor.history import UndoRedo
        snap = {{"v": CYCLES[{shape!r}](), "n": 1}}
        h = UndoRedo()
        if {op!r} == "commit after another":
            h.reset({{"n": 0}})
        getattr(h, {op!r}.split()[0])(snap)
        assert_same_shape(h.current, reference_copy(snap))
        assert h.current["v"] is not snap["v"]
        h.commit(dict(snap))                              # equal: compared by shape, no new step
        h.commit({{"v": CYCLES[{shape!r}](), "n": 1}})      # equal too
        steps = len(h.undo)
        h.commit({{"v": snap["v"], "n": 2}})
        assert len(h.undo) == steps + 1
        assert_same_shape(h.current, reference_copy({{"v": snap["v"], "n": 2}}))
        assert_same_shape(h.undo_once(), reference_copy(snap))
        print("ok")
    """
    done = run_child(code, cwd=tmp_path, timeout=60)
    assert done.returncode == 0 and done.stdout.split() == ["ok"], done.stderr


def array(layout="c", plus=0.0):
    """A 2x2 array with the numbers 0-3 (plus `plus`), laid out as asked."""
    np = pytest.importorskip("numpy")
    a = np.arange(4.0).reshape(2, 2) + plus
    if layout == "f":
        return np.asfortranarray(a)
    if layout == "view":
        return a[:]
    if layout == "float32":
        return a.astype(np.float32)
    if layout == "read-only":
        a.flags.writeable = False
    return a


# (first state, the commit after it): the commit must come back with its own shape, though
# the first state has equal parts that the history could stand in with.
SHAPES = {
    "two equal items under one id": (
        lambda: {"items": [{"id": 1, "v": [0]}]},
        lambda first: {"items": [{"id": 1, "v": [0]}, {"id": 1, "v": [0]}]}),
    "an item without id before the item of that id": (
        lambda: {"items": [{"v": [0], "id": 1}]},
        lambda first: {"items": [{"v": [0]}, {"v": [0], "id": 1}]}),
    "one item twice": (
        lambda: {"items": [{"id": 1, "v": [0]}, {"id": 2, "v": [0]}]},
        lambda first: (lambda e: {"items": [e, e]})({"id": 2, "v": [0]})),
    "one set in two places": (
        lambda: {"a": {1}, "b": {1}},
        lambda first: (lambda s: {"a": s, "b": s})({1})),
    "two equal sets where one was": (
        lambda: (lambda s: {"a": s, "b": s})({1}),
        lambda first: {"a": {1}, "b": {1}}),
    "a Fortran-ordered array": (lambda: {"a": array()}, lambda first: {"a": array("f")}),
    "a read-only array": (lambda: {"a": array()}, lambda first: {"a": array("read-only")}),
    "a view": (lambda: {"a": array()}, lambda first: {"a": array("view")}),
    "two equal arrays where one was": (lambda: {"a": [array()]}, lambda first: {"a": [array(), array()]}),
    "the stored array, an equal one in its place": (
        lambda: {"a": [array()]},
        lambda first: {"a": [array(), first["a"][0]]}),
}


@pytest.mark.parametrize("name", SHAPES)
def test_a_commit_comes_back_with_the_shape_it_had(name):
    make_first, make_second = SHAPES[name]
    first = make_first()
    h = UndoRedo()
    h.reset(first)
    snap = make_second(first)
    snap["n"] = 1
    h.commit(snap)
    h.commit({"n": 2})
    assert_same_shape(h.undo_once(), reference_copy(snap))
    assert_same_shape(h.current, reference_copy(snap))
    assert_same_shape(h.undo_once(), reference_copy(first))


@pytest.mark.parametrize("old,new,changed", [
    (OrderedDict(a=1, b=2), OrderedDict(b=2, a=1), True),      # OrderedDicts compare in order
    (OrderedDict(a=1, b=2), OrderedDict(a=1.0, b=2), False),
    ({"a": 1, "b": 2}, OrderedDict(b=2, a=1), False),          # with a plain dict, as dicts do
    (Unequal(a=1), Unequal(a=1), True),
    (UnequalList([1]), UnequalList([1]), True),
    ([{"a": 1}], [Unequal(a=1)], True),                        # plain dict == subclass: the subclass decides
])
def test_subclasses_compare_by_their_own_equality(old, new, changed):
    h = UndoRedo()
    h.reset({"p": old})
    h.commit({"p": new})
    assert h.can_undo() is changed
    if not changed:
        assert h.current["p"] is old or h.current["p"] == old


def test_a_subclass_value_is_equal_to_itself():
    same = Unequal(a=1)
    h = UndoRedo()
    h.reset({"p": same})
    h.commit({"p": same})
    assert not h.can_undo() and h.current["p"] is same


def test_limit_is_read_as_an_integer_of_any_size():
    h = UndoRedo(limit=10**30)
    h.reset(snap(0))
    h.limit = 2.9                                               # int(2.9) == 2
    for i in range(1, 5):
        h.commit(snap(i))
    assert h.undo == [snap(2), snap(3)]


# --- The history against a reference kept with copy.deepcopy ---------------------------------

class Reference:
    """The history as its rules read, with deep copies of the containers."""

    def __init__(self):
        self.limit, self.current, self.undo, self.redo = 200, None, [], []

    def reset(self, s):
        self.current, self.undo, self.redo = reference_copy(s), [], []

    def commit(self, s):
        if self.current is not None and reference_equal(self.current, s):
            return
        if self.current is not None:
            self.undo.append(self.current)
        self.undo = self.undo[max(0, len(self.undo) - max(0, int(self.limit))):]
        self.current = reference_copy(s)
        self.redo = []

    def take(self, limit, current, undo, redo):
        """A history given its fields by hand: each value copied as it was then."""
        self.limit, self.current = limit, reference_copy(current)
        self.undo, self.redo = [reference_copy(x) for x in undo], [reference_copy(x) for x in redo]

    def step(self, src, dst):
        if not src or self.current is None:
            return None
        dst.append(self.current)
        self.current = src.pop()
        return self.current


class Edits:
    """Random edits of one live snapshot, in the shapes that once went wrong."""

    KEYS = ("a", "b", "c", "d", "items")

    def __init__(self, rng):
        self.rng = rng
        self.opaque = [Opaque(), Opaque()]
        self.nan = float("nan")
        self.live = {"items": []}

    def array(self):
        return array(self.rng.choice(["c", "c", "f", "read-only", "view", "float32"]), self.rng.choice([0.0, 0.0, 1.0]))

    def buffer(self):
        """Arrays and other buffers equal by value in more ways than by bytes."""
        np, rng = pytest.importorskip("numpy"), self.rng
        kind = rng.randrange(8)
        if kind == 0:
            return np.array([rng.choice([0.0, -0.0, 1.0])])
        if kind == 1:
            return np.array([rng.choice([1, 2])], dtype=rng.choice(["int64", "float64", "int8", ">i4"]))
        if kind == 2:
            return np.array([rng.choice(["2024-01-02", "2024-01-03"])] * 2, dtype="datetime64[D]")
        if kind == 3:
            return array_module.array(rng.choice("dbB"), [rng.choice([0, 1])])
        if kind == 4:
            return array_module.array("d", [rng.choice([0.0, -0.0])])
        if kind == 5:
            return memoryview(rng.choice([b"ab", bytearray(b"ab"), b"ac"]))
        if kind == 6:                                          # a view beside its base
            base = np.arange(rng.choice([3.0, 4.0]))
            return [base, base[1:]]
        return bytearray(rng.choice([b"ab", b"b"]))

    def value(self, depth=0):
        rng = self.rng
        kind = rng.choice(["scalar"] * 4 + ["list", "dict", "tuple", "set", "array", "buffer", "buffer", "bytes",
                                            "opaque", "ordered", "unequal", "unequal list", "cycle"])
        if kind == "scalar" or depth > 2:
            return rng.choice([0, 1, 1.0, True, 0.0, -0.0, "a", None, self.nan])
        if kind == "list":
            return [self.value(depth + 1) for _ in range(rng.randrange(3))]
        if kind == "dict":
            return {k: self.value(depth + 1) for k in rng.sample("xyz", rng.randrange(3))}
        if kind == "tuple":
            return (rng.randrange(2), [self.value(depth + 1)])
        if kind == "set":
            return {rng.randrange(3) for _ in range(2)}
        if kind == "array":
            return self.array()
        if kind == "buffer":
            return self.buffer()
        if kind == "bytes":
            return bytearray(rng.choice([b"ab", b"ab", b"b"]))
        if kind == "opaque":
            return rng.choice(self.opaque)
        if kind == "ordered":
            return OrderedDict(rng.sample([("p", 1), ("q", 2)], 2))
        if kind == "unequal":
            return Unequal(p=1)
        if kind == "unequal list":
            return UnequalList([1])
        return rng.choice(list(CYCLES.values()))()

    def item(self):
        rng = self.rng
        e = {"id": rng.choice([1, 2, 3])} if rng.random() < 0.8 else {}
        e["v"] = [rng.randrange(2)]
        if rng.random() < 0.3:
            e["a"] = self.array()
        return e

    def containers(self):
        """The lists, dicts and sets of the live snapshot."""
        out, seen = [], set()

        def walk(v):
            if type(v) in (dict, list, tuple, set) and id(v) not in seen:
                seen.add(id(v))
                if type(v) is not tuple:
                    out.append(v)
                for x in (v.values() if type(v) is dict else v if type(v) is not set else ()):
                    walk(x)
        walk(self.live)
        return out

    def edit(self):
        rng, live = self.rng, self.live
        items = live["items"]                                  # never deleted or replaced by another kind
        kind = rng.randrange(10)
        if kind == 0:
            live[rng.choice(self.KEYS[:4])] = self.value()
        elif kind == 1 and len(live) > 1:                      # one value in two places
            live[rng.choice(self.KEYS[:4])] = live[rng.choice(list(live))]
        elif kind == 2 and len(live) > 1:                      # an equal value that is not the same
            k = rng.choice(list(live))
            views = {i: memoryview(v.tobytes()) for i, v in shared_leaves(live[k]).items() if type(v) is memoryview}
            live[k] = copy.deepcopy(live[k], views)
        elif kind == 3:                                        # an edit in place
            c = rng.choice(self.containers())
            if type(c) is list:
                c.append(rng.randrange(3))
            elif type(c) is set:
                c.add(rng.randrange(5))
            else:
                c[rng.choice("xyzv")] = rng.randrange(3)
        elif kind == 4 and len(live) > 1:
            del live[rng.choice([k for k in live if k != "items"])]
        elif kind in (5, 6) and len(items) < 12:
            items.insert(rng.randrange(len(items) + 1), self.item())
        elif kind == 7 and items:
            items.pop(rng.randrange(len(items)))
        elif kind == 8 and 0 < len(items) < 12:                # an item twice, or an equal copy of it
            e = rng.choice(items)
            items.insert(rng.randrange(len(items) + 1), e if rng.random() < 0.5 else copy.deepcopy(e, {
                i: memoryview(v.tobytes()) for i, v in shared_leaves(e).items() if type(v) is memoryview}))
        else:
            lists = [e["v"] for e in items if type(e) is dict and type(e.get("v")) is list]
            if lists:
                rng.choice(lists).append(rng.randrange(2))


def check(h, ref, where, full):
    assert (len(h.undo), len(h.redo), h.can_undo(), h.can_redo()) == \
           (len(ref.undo), len(ref.redo), bool(ref.undo), bool(ref.redo)), where
    if ref.current is not None:
        assert_same_shape(h.current, ref.current, where)
    for mine, theirs in ((h.undo, ref.undo), (h.redo, ref.redo)):
        for got, want in list(zip(mine, theirs))[None if full else -1:]:
            assert_same_shape(got, want, where)


def given_states(ref, rng):
    """Snapshots for a history made or set by hand: fresh containers, arrays and other values
    shared with the reference's states."""
    pick = [x for x in ref.undo + ref.redo + [ref.current] if x is not None]
    return [reference_copy(rng.choice(pick)) for _ in range(rng.randrange(3))] if pick else []


def spoil(values):
    """What a caller may do to the containers it gave: empty them."""
    for v in values:
        if type(v) is dict:
            for x in v.values():
                if type(x) in (list, dict):
                    x.clear()
            v.clear()


def run_model(seed, steps):
    rng = random.Random(seed)
    edits, h, ref = Edits(rng), UndoRedo(), Reference()
    for step in range(steps):
        op = rng.choices(["edit", "again", "undo", "redo", "reset", "limit", "make", "set"],
                         [60, 8, 16, 12, 1, 3, 2, 2])[0]
        where = (seed, step, op)
        if op in ("edit", "again"):
            if op == "edit":
                edits.edit()
            h.commit(edits.live)
            ref.commit(edits.live)
        elif op in ("undo", "redo"):
            got = h.undo_once() if op == "undo" else h.redo_once()
            want = ref.step(ref.undo, ref.redo) if op == "undo" else ref.step(ref.redo, ref.undo)
            assert (got is None) == (want is None), where
            if got is not None:
                assert_same_shape(got, want, where)
                edits.live = got                               # edited from here on, as the editor does
        elif op == "reset":
            h.reset(edits.live)
            ref.reset(edits.live)
        elif op == "make":                                     # a new history given its fields
            undo, redo = given_states(ref, rng), given_states(ref, rng)
            fields = (ref.limit, edits.live, undo, redo)
            ref.take(*fields)
            if rng.random() < 0.5:
                h = UndoRedo(*fields)
            else:
                h = UndoRedo(**dict(zip(("limit", "current", "undo", "redo"), fields)))
            spoil(undo + redo)
        else:                                                  # fields set by hand
            name = rng.choice(["current", "undo", "redo"])
            value = dict(edits.live) if name == "current" else given_states(ref, rng)
            setattr(h, name, value)
            setattr(ref, name, reference_copy(value) if name == "current" else [reference_copy(x) for x in value])
            spoil([value] if name == "current" else value)
        check(h, ref, where, full=step % 50 == 0)


def test_history_follows_a_deepcopy_reference(tmp_path):
    pytest.importorskip("numpy")
    code = """
        from test_node_history import run_model
        for seed in range(12):
            run_model(seed, 500)
        print("ok")
    """
    done = run_child(code, cwd=tmp_path, timeout=300)
    assert done.returncode == 0 and done.stdout.split() == ["ok"], done.stderr[-5000:]
