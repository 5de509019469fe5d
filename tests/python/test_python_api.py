"""The package explains itself: every public callable has a Python signature, help() reads like
Python, and the type stubs beside the bundle (the quiltra-stubs package) match the modules and
type-check programs."""
import dataclasses
import importlib
import inspect
import os
import pydoc
import re
import subprocess
import sys
import types
import typing

import pytest

import quiltra

HERE = os.path.dirname(os.path.abspath(__file__))
PYDIR = os.path.dirname(os.path.abspath(quiltra.__file__))


def _modules():
    with open(os.path.join(HERE, "..", "..", "src", "quiltra", "modules.def"), encoding="utf-8") as f:
        names = re.findall(r'^QUILTRA_MODULE\(\w+, "([\w.]+)"\)', f.read(), re.M)
    return [importlib.import_module(n) for n in names]


def _public_callables():
    """(qualified name, object) of every public function, class and method the package defines."""
    seen = set()
    for module in _modules():
        for name, value in vars(module).items():
            if name.startswith("_") or isinstance(value, types.ModuleType) or id(value) in seen:
                continue
            if getattr(value, "__module__", None) != module.__name__ or not callable(value):
                continue
            seen.add(id(value))
            yield f"{module.__name__}.{name}", value
            if isinstance(value, type):
                for attr, member in vars(value).items():
                    if attr.startswith("_") or isinstance(member, (type, property)):
                        continue
                    if isinstance(member, (staticmethod, classmethod)) or callable(member):
                        yield f"{module.__name__}.{name}.{attr}", getattr(value, attr)


CALLABLES = list(_public_callables())


def test_every_public_callable_has_a_named_signature():
    missing, generic = [], []
    for qual, obj in CALLABLES:
        try:
            sig = inspect.signature(obj)
        except (TypeError, ValueError):
            missing.append(qual)
            continue
        kinds = [p.kind for p in sig.parameters.values()]
        # (*args, **kwargs) says nothing; only protocol classes (never instantiated) keep it.
        if inspect.Parameter.VAR_KEYWORD in kinds and not getattr(obj, "_is_protocol", False):
            generic.append(f"{qual}{sig}")
    assert len(CALLABLES) > 300
    assert missing == [] and generic == []


@pytest.mark.parametrize("target,expected", [
    ("quiltra.app.App.set_text_tile", "(tile_id, content, read_only=None)"),
    ("quiltra.app.App", "(*, config=None)"),
    ("quiltra.app.AppConfig", None),
    ("quiltra.core.blueprint.Blueprint", "(*args, tiles=None, layout, theme=None)"),
    ("quiltra.core.blueprint.LayoutH", "(*children, ratios=None)"),
    ("quiltra.core.callbacks.ui", "(fn, *, key=None)"),
    ("quiltra.core.dispatcher.CoalescingDispatcher.drain_ui", "(self, *, max_tasks=1000)"),
    ("quiltra.core.scheduler.Scheduler.every", "(self, interval_s, callback, *, catch_up=False, max_calls_per_tick=1)"),
    ("quiltra.node_editor.graph_io.save_graph_to_file", "(path, st, *, indent=2)"),
    ("quiltra.node_editor.runtime.run_graph",
     "(reg, st, *, plan=None, strict=True, targets=None, _cache=None)"),
    ("quiltra.ui.tiles_ui.TilesUI", "(*, world, registry, theme=None)"),
])
def test_signatures_name_the_parameters_and_defaults(target, expected):
    parts = target.split(".")
    for i in range(len(parts), 0, -1):
        try:
            obj = importlib.import_module(".".join(parts[:i]))
        except ImportError:
            continue
        for p in parts[i:]:
            obj = getattr(obj, p)
        break
    sig = inspect.signature(obj)
    if expected is None:   # a record: its fields, with their defaults
        params = list(sig.parameters.values())[:3]
        assert [(p.name, p.default) for p in params] == [("width", 1280), ("height", 720), ("title", "quiltra")]
    else:
        assert str(sig) == expected


def test_bound_methods_drop_self_and_calls_still_check_their_arguments(tmp_path):
    from quiltra.core.world import World
    w = World()
    assert str(inspect.signature(w.add)) == "(entity, component)"
    with pytest.raises(TypeError, match="Argument 'entity' has incorrect type"):
        w.try_get("1", int)
    from quiltra.node_editor.state import GraphState
    with pytest.raises(TypeError):
        GraphState().to_json(indent="2")


def test_help_reads_like_python():
    from quiltra.app import App
    text = pydoc.render_doc(App, renderer=pydoc.plaintext)
    assert "pybind11_detail_function_record" not in text
    assert "set_text_tile(tile_id, content, read_only=None)" in text
    assert "App(*, config=None)" in text
    mod = pydoc.render_doc(importlib.import_module("quiltra.core.blueprint"), renderer=pydoc.plaintext)
    assert "pybind11_detail_function_record" not in mod and "LayoutH(*children, ratios=None)" in mod


def _description(qual, obj):
    """The lines of obj's doc that are not a signature of it (pybind11 opens with the typed one)."""
    name = qual.rsplit(".", 1)[1]
    sig = re.compile(r"^%s\(.*\)( -> .*)?$" % re.escape(name))
    return [line for line in (inspect.getdoc(obj) or "").splitlines() if line.strip() and not sig.match(line.strip())]


def test_every_public_callable_says_what_it_does():
    assert [qual for qual, obj in CALLABLES if not _description(qual, obj)] == []


@pytest.mark.parametrize("qual,words", [
    ("quiltra.widgets.basic.Combo", "index"),
    ("quiltra.widgets.basic.Button", "render context"),
    ("quiltra.widgets.plot.PlotLine", '"linear"'),
    ("quiltra.widgets.plot.PlotLine", "function of the render context"),
    ("quiltra.widgets.plot.PlotScatter", "y_key"),
    ("quiltra.node_editor.state.GraphState", "next_attr_id"),
])
def test_the_docs_say_what_users_need(qual, words):
    module, name = qual.rsplit(".", 1)
    assert words in pydoc.render_doc(getattr(importlib.import_module(module), name), renderer=pydoc.plaintext)


def test_every_package_has_a_docstring_and_says_what_it_offers():
    packages = {m.__name__.rsplit(".", i)[0] for m in _modules() for i in range(1, m.__name__.count("."))}
    for name in packages | {m.__name__ for m in _modules() if not m.__name__.split(".")[-1].startswith("_")}:
        assert (importlib.import_module(name).__doc__ or "").strip(), name
    import quiltra.widgets as widgets
    line = next(line for line in quiltra.__doc__.splitlines() if line.strip().startswith("quiltra.widgets:"))
    offered = re.findall(r"\b([A-Z]\w+|render_widget)\b", line)
    assert offered and all(hasattr(widgets, n) for n in offered)


def test_help_and_reprs_do_not_show_the_binding_machinery():
    for module in _modules():
        text = pydoc.render_doc(module, renderer=pydoc.plaintext)
        assert "function_record" not in text, module.__name__
    from quiltra.core.scheduler import Scheduler
    handle = Scheduler().once(1.0, lambda: None)
    assert "pybind11" not in repr(handle) and "_cancel_by_id" in repr(handle)


def test_record_fields_name_no_private_type():
    # help() shows a field's annotation text; a private alias there tells the reader nothing.
    private = []
    for module in _modules():
        for name, value in vars(module).items():
            if isinstance(value, type) and dataclasses.is_dataclass(value) and value.__module__ == module.__name__:
                private += [f"{module.__name__}.{name}.{f.name}: {f.type}" for f in dataclasses.fields(value)
                            if not f.name.startswith("_") and isinstance(f.type, str)
                            and re.search(r"(?<![\w.])_[A-Za-z]\w*", f.type)]
    assert private == []


def test_a_numpy_array_is_a_plot_series():
    np = pytest.importorskip("numpy")
    from quiltra.widgets.plot import PlotLine
    hints = typing.get_type_hints(PlotLine)
    kinds = {typing.get_origin(a) or a for a in typing.get_args(hints["ys"])}
    assert np.ndarray in kinds and type(None) in kinds
    text = pydoc.render_doc(PlotLine, renderer=pydoc.plaintext)
    assert "ys: 'Optional[SeriesValues]' = None" in text


def _mypy(args, cwd):
    env = dict(os.environ, MYPYPATH=PYDIR, PYTHONPATH=PYDIR)
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, env=env, cwd=cwd,
                          timeout=600)


def test_stubs_ship_beside_the_bundle_and_match_the_modules(tmp_path):
    for module in _modules():
        rel = module.__name__.split(".")[1:]
        stub = os.path.join(PYDIR, "quiltra-stubs", *rel) + ".pyi"
        package_stub = os.path.join(PYDIR, "quiltra-stubs", *rel, "__init__.pyi")
        assert os.path.isfile(stub) or os.path.isfile(package_stub), module.__name__
    r = _mypy(["mypy.stubtest", "quiltra", "imgui", "--allowlist", os.path.join(HERE, "stubtest_allowlist.txt")],
              cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


def _readme_program():
    with open(os.path.join(HERE, "..", "..", "README.md"), encoding="utf-8") as f:
        section = f.read().split("## Writing an application\n", 1)[1].split("\n## ", 1)[0]
    return "\n".join(re.findall(r"```python\n(.*?)```", section, re.S))


def test_mypy_checks_a_program_and_flags_a_wrong_argument_type(tmp_path):
    good = tmp_path / "good.py"   # the README's application code
    good.write_text(_readme_program())
    bad = tmp_path / "bad.py"
    bad.write_text("from quiltra.app import AppConfig\nAppConfig(width=\"wide\")\n")
    # The README's key-binding example imports imgui: its stubs (imgui-stubs) ship with the package.
    flags = ["--cache-dir", str(tmp_path / "cache"), "--no-error-summary"]
    r = _mypy(["mypy", *flags, str(good)], cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    r = _mypy(["mypy", *flags, str(bad)], cwd=tmp_path)
    assert r.returncode == 1
    assert 'Argument "width" to "AppConfig" has incompatible type "str"; expected "int"' in r.stdout


# ---- typed lines and docs checked against what a run gives

def _typed_line(obj):
    return obj.__doc__.splitlines()[0]


@pytest.fixture
def app(tmp_path):
    from quiltra.app import App, AppConfig
    a = App(config=AppConfig(settings_path=str(tmp_path / "settings.json")))
    yield a
    a.shutdown()


@pytest.mark.parametrize("name", ["text_tile", "image_tile", "scene", "get_tile_entity"])
def test_tile_look_ups_are_typed_optional_and_give_none_for_an_unknown_id(app, name):
    from quiltra.app import App
    method = getattr(App, name)
    assert _typed_line(method).endswith(" | None")
    assert method("no-such-tile") is None


def test_registry_items_are_typed_and_yield_definitions():
    from quiltra.node_editor.schema import NodeDefinition, NodeRegistry, NodeSchema
    assert _typed_line(NodeRegistry.items) == "items(self) -> typing.Iterator[NodeDefinition]"
    reg = NodeRegistry()
    for name in ("b", "a"):
        reg.register(NodeSchema(name, name.upper()))
    got = list(reg.items())
    assert all(isinstance(d, NodeDefinition) for d in got) and [d.schema.type for d in got] == ["a", "b"]


def test_widget_tile_add_replaces_the_widgets_as_its_help_says():
    from quiltra.core.blueprint import WidgetTile
    assert "replace" in WidgetTile.add.__doc__ and "append" not in WidgetTile.add.__doc__
    a, b, c = object(), object(), object()
    tile = WidgetTile("t", widgets=[a, b])
    assert tile.add(c).widgets == [c] and tile.widgets == [a, b]


@pytest.mark.parametrize("lane", ["submit_ui", "submit_bg"])
def test_submit_keys_are_typed_str_and_none_is_refused(lane):
    from quiltra.core.dispatcher import CoalescingDispatcher
    d = CoalescingDispatcher()
    assert _typed_line(getattr(CoalescingDispatcher, lane)).startswith(f"{lane}(self, key: str, fn:")
    with pytest.raises(TypeError, match="Argument 'key' has incorrect type"):
        getattr(d, lane)(None, lambda: None)


def test_stop_runs_the_pending_background_tasks_as_its_help_says():
    from quiltra.core.dispatcher import CoalescingDispatcher
    assert "final batch" in CoalescingDispatcher.stop.__doc__
    d = CoalescingDispatcher(bg_thread_interval_s=30.0)  # after one batch the worker paces for 30 s
    ran = []
    d.start()
    for i in range(50):
        d.submit_bg(f"k{i}", lambda i=i: ran.append(i))
    d.stop()
    assert sorted(ran) == list(range(50))


def test_merge_conflict_names_every_kind_a_merge_records():
    from quiltra.node_editor.graph_diff import MergeConflict, merge_graph_dict

    def graph(label, meta, linked, second=True):
        nodes = [dict(id=1, type="op", label=label, pos=[0.0, 0.0], in_attr={}, out_attr={"out": 100}, params={}),
                 dict(id=2, type="op", label="x", pos=[0.0, 0.0], in_attr={"in": 101}, out_attr={}, params={})]
        links = [dict(id=1000, start_attr=100, end_attr=101)] if linked else []
        return dict(nodes=nodes[:2 if second else 1], links=links,
                    counters=dict(next_node_id=3, next_attr_id=102, next_link_id=1001), meta=meta)

    # Both sides relabel node 1 and change "meta"; ours keeps the link from 1 to 2, theirs deleted
    # node 2 with it.
    r = merge_graph_dict(graph("a", 1, True), graph("b", 2, True), graph("c", 3, False, second=False))
    kinds = {c.kind for c in r.conflicts}
    assert kinds == {"node", "link"}
    assert [k for k in kinds if f'"{k}"' not in MergeConflict.__doc__] == []


def test_button_width_and_function_widgets_draw_as_typed():
    from imgui_frames import headless_frames
    from widget_frames import WidgetTile
    from quiltra.widgets.basic import Button, SameLine
    stub = open(os.path.join(PYDIR, "quiltra-stubs", "widgets", "basic.pyi"), encoding="utf-8").read()
    assert "width: float = 0" in stub.split("class Button", 1)[1].split("class ", 1)[0]
    seen = []
    with headless_frames() as fr:
        def status(ctx):
            seen.append(ctx.entity)
            ctx.imgui.Text("status")

        def draw():
            tile.draw()
            return fr.imgui.GetItemRectSize().x
        tile = WidgetTile(fr, SameLine(widgets=[status]), Button(label="Wide", width=150.5))
        assert fr.frame(draw) == 150.5
    assert seen == [tile.entity]


@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (scripts/test.sh starts Xvfb)")
def test_widgets_in_an_app_get_the_dispatcher_their_context_is_typed_with(app):
    from quiltra.core.blueprint import Blueprint, Tabs, WidgetTile
    from quiltra.widgets.basic import CollapsingHeader, SameLine
    stub = open(os.path.join(PYDIR, "quiltra-stubs", "widgets", "base.pyi"), encoding="utf-8").read()
    assert "    dispatcher: quiltra.core.dispatcher.CoalescingDispatcher = ...\n" in stub
    seen = []

    def widget(ctx):
        seen.append(ctx.dispatcher)
    app.set_blueprint(Blueprint(WidgetTile(id="w", widgets=[
        widget, SameLine(widgets=[widget]), CollapsingHeader(label="More", children=[widget])]), layout=Tabs("w")))
    app.update()
    assert len(seen) == 3 and all(d is not None for d in seen)


@pytest.mark.parametrize("module, cls, field, text, stub", [
    ("quiltra.core.blueprint", "TextTile", "on_change", "Optional[Any]", "typing.Callable[..., typing.Any] | None"),
    ("quiltra.core.blueprint", "ImageTile", "on_drag", "Optional[Any]",
     "typing.Callable[[quiltra.core.events.ImageMouseEvent], typing.Any] | None"),
    ("quiltra.node_editor.schema", "NodeDefinition", "render_body", "Optional[Callable[[Any, Any], None]]",
     "typing.Callable[[quiltra.widgets.base.WidgetRenderContext, quiltra.node_editor.state.NodeInstance], None] | None"),
    ("quiltra.node_editor.schema", "NodeDefinition", "compute",
     "Optional[Callable[[Any, Dict[str, Any]], Dict[str, Any]]]",
     "typing.Callable[[quiltra.node_editor.state.NodeInstance, dict[str, typing.Any]], dict[str, typing.Any]] | None"),
])
def test_callback_fields_report_plain_texts_that_resolve_and_stubs_keep_the_precise_type(module, cls, field, text, stub):
    record = getattr(importlib.import_module(module), cls)
    assert {f.name: f.type for f in dataclasses.fields(record)}[field] == text
    assert typing.get_type_hints(record)[field] is not None
    path = os.path.join(PYDIR, "quiltra-stubs", *module.split(".")[1:]) + ".pyi"
    body = open(path, encoding="utf-8").read().split(f"class {cls}", 1)[1].split("\nclass ", 1)[0]
    assert f"    {field}: {stub} = None\n" in body
