import pytest

from quiltra.node_editor import migrations

MIGRATE = [
    (migrations.migrate_graph_dict, "_GRAPH_MIGRATIONS", "graph"),
    (migrations.migrate_schema_dict, "_SCHEMA_MIGRATIONS", "schema"),
]


@pytest.mark.parametrize("fn, table, line", MIGRATE)
@pytest.mark.parametrize("start, stop", [(0, 1), (1, 1), (5, 1)])
def test_current_steps_return_the_very_dictionary(fn, table, line, start, stop):
    g = {"nodes": [{"id": 1}], "extra": object()}
    snapshot = dict(g)
    assert fn(g, from_version=start, to_version=stop) is g
    assert g == snapshot


@pytest.mark.parametrize("fn, table, line", MIGRATE)
def test_steps_run_in_order_each_on_the_previous_result(fn, table, line, monkeypatch):
    steps = getattr(migrations, table)
    monkeypatch.setitem(steps, 0, lambda g: {"v": 1, "from": g})
    monkeypatch.setitem(steps, 1, lambda g: {"v": 2, "from": g})
    out = fn({"v": 0}, from_version=0, to_version=2)
    assert out == {"v": 2, "from": {"v": 1, "from": {"v": 0}}}


@pytest.mark.parametrize("fn, table, line", MIGRATE)
@pytest.mark.parametrize(
    "start, stop, missing, ran",
    [(0, 2, "1 -> 2", True), (0, 3, "1 -> 2", True), (-1, 1, "-1 -> 0", False)],
)
def test_a_gap_in_the_table_stops_with_the_first_missing_step(fn, table, line, start, stop, missing, ran, monkeypatch):
    calls = []
    monkeypatch.setitem(getattr(migrations, table), 0, lambda g: calls.append(g) or g)
    with pytest.raises(ValueError) as info:
        fn({}, from_version=start, to_version=stop)
    assert str(info.value) == f"Missing {line} migration: {missing}"
    assert bool(calls) == ran


@pytest.mark.parametrize("fn, table, line", MIGRATE)
@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"from_version": True, "to_version": 1}, "Argument 'from_version' has incorrect type (expected int, got bool)"),
        ({"from_version": 0.0, "to_version": 1}, "Argument 'from_version' has incorrect type (expected int, got float)"),
        ({"from_version": None, "to_version": None}, "Argument 'from_version' has incorrect type (expected int, got NoneType)"),
        ({"from_version": 0, "to_version": "1"}, "Argument 'to_version' has incorrect type (expected int, got str)"),
        ({"to_version": 1}, "{name}() needs keyword-only argument from_version"),
        ({"from_version": 0}, "{name}() needs keyword-only argument to_version"),
    ],
)
def test_version_arguments_are_exact_keyword_only_ints(fn, table, line, kwargs, message, monkeypatch):
    calls = []
    monkeypatch.setitem(getattr(migrations, table), 0, lambda g: calls.append(g) or g)
    with pytest.raises(TypeError) as info:
        fn({}, **kwargs)
    assert str(info.value) == message.format(name=fn.__name__)
    assert calls == []


def test_versions_are_keyword_only():
    with pytest.raises(TypeError):
        migrations.migrate_graph_dict({}, 0, 1)
