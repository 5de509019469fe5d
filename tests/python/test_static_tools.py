"""What static tools make of the installed package: jedi's completions and signatures (what
editors show), pyright's view and its type-completeness score, and mypy --strict and basedpyright's
strict mode on small applications (typed_apps/) written as a user would, on wrong calls, and on
writes to every record of the package (refused for a frozen one) beside the README's programs."""
import dataclasses
import importlib
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

import quiltra

HERE = os.path.dirname(os.path.abspath(__file__))
APPS = os.path.join(HERE, "typed_apps")
# The folder that holds the bundle, the data folder and the stub packages (site-packages, or a
# build tree's python/).
PYDIR = os.path.dirname(os.path.abspath(quiltra.__file__))


def _env(**extra):
    env = dict(os.environ, PYTHONPATH=PYDIR, **extra)
    env.pop("MYPYPATH", None)
    return env


def _mypy(tmp_path, *args):
    cmd = [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
           "--cache-dir", str(tmp_path / "mypy-cache"), *args]
    return subprocess.run(cmd, capture_output=True, text=True, env=_env(), cwd=tmp_path, timeout=600)


# ---- layout

def test_stub_packages_sit_beside_the_bundle_and_the_data_folder_holds_only_data():
    stubs = os.path.join(PYDIR, "quiltra-stubs")
    assert os.path.isfile(os.path.join(stubs, "__init__.pyi"))
    assert os.path.isfile(os.path.join(stubs, "widgets", "basic.pyi"))
    for sub in ("__init__", "glfw", "implot", "imnodes"):
        assert os.path.isfile(os.path.join(PYDIR, "imgui-stubs", sub + ".pyi")), sub
    data = os.path.join(PYDIR, "quiltra")
    leftovers = [os.path.join(d, f) for d, _, files in os.walk(data) for f in files
                 if f.endswith(".pyi") or f == "py.typed"]
    assert leftovers == []   # a second, stale stub tree would shadow the package's


def test_stubs_name_no_build_path_and_give_the_data_folders_as_str():
    text = open(os.path.join(PYDIR, "quiltra-stubs", "__init__.pyi"), encoding="utf-8").read()
    assert "FONTS_DIR: str\n" in text and "ASSETS_DIR: str\n" in text
    assert PYDIR not in text


# ---- mypy

def test_the_three_applications_pass_mypy_strict(tmp_path):
    r = _mypy(tmp_path, *sorted(os.path.join(APPS, f) for f in os.listdir(APPS) if f.endswith(".py")))
    assert r.returncode == 0, r.stdout + r.stderr


BAD_LINES = {
    "run_graph(NodeRegistry(), GraphState(), targets=['1'])": "list-item",
    "x: dict[str, dict[str, object]] = run_graph(NodeRegistry(), GraphState())": "assignment",
    "PlotLine(label='s', ys='abc')": "arg-type",
    "SameLine(widgets=[object()])": "list-item",
    "KeyChord(key='L')": "arg-type",
    "imgui.SliderFloat('g', 0.5, 0.0, 1.0)": "arg-type",
    # A colour takes all four components (or none).
    "imgui.Vec4(1.0, 0.0, 0.0)": "call-overload",
    "AppConfig(width='wide')": "arg-type",
    # A registry yields definitions, not (name, definition) pairs.
    "names = [name for name, d in NodeRegistry().items()]": "misc",
    # Tile look-ups give None for an unknown id.
    "App.text_tile('log').content": "union-attr",
    "App.image_tile('img').flip_y": "union-attr",
    "App.get_tile_entity('log') + 1": "operator",
    "CoalescingDispatcher().submit_ui(None, lambda: None)": "arg-type",
    "CoalescingDispatcher().submit_bg(None, lambda: None)": "arg-type",
    # A function drawn as a widget takes the render context.
    "SameLine(widgets=[lambda: None])": "list-item",
    # The runtime layout is None before the first blueprint.
    "App.active().ui.get_runtime_layout().node": "union-attr",
}

BAD_HEAD = ("import imgui\nfrom quiltra.app import App, AppConfig\nfrom quiltra.core.callbacks import ui\n"
            "from quiltra.core.dispatcher import CoalescingDispatcher\nfrom quiltra.core.keymap import KeyChord\n"
            "from quiltra.node_editor.runtime import run_graph\nfrom quiltra.node_editor.schema import NodeRegistry\n"
            "from quiltra.node_editor.state import GraphState\nfrom quiltra.widgets.basic import SameLine\n"
            "from quiltra.widgets.plot import PlotLine\n")


def test_mypy_flags_each_wrong_call_on_its_own_line(tmp_path):
    head = BAD_HEAD
    lines = list(BAD_LINES)
    bad = tmp_path / "bad.py"
    bad.write_text(head + "\n".join(lines) + "\n")
    r = _mypy(tmp_path, str(bad))
    first = head.count("\n") + 1
    for i, line in enumerate(lines):
        codes = [out for out in r.stdout.splitlines() if out.startswith(f"bad.py:{first + i}:")]
        assert any(f"[{BAD_LINES[line]}]" in c for c in codes), (line, r.stdout)
    assert all(f"bad.py:{n}:" not in r.stdout for n in range(1, first))


# basedpyright in strict mode, on the same wrong calls (and one mypy lets pass: a lambda whose
# parameter the callback wrappers type as the render context).
PYRIGHT_BAD_LINES = [*BAD_LINES, "ui(lambda ctx: ctx.no_such_field)"]
PYRIGHT_STRICT = {"typeCheckingMode": "strict", "reportUnusedImport": False, "reportUnusedExpression": False,
                  "reportUnusedVariable": False}


def _basedpyright_errors(tmp_path, *files, config=PYRIGHT_STRICT):
    (tmp_path / "pyrightconfig.json").write_text(json.dumps(config))
    r = subprocess.run([*_basedpyright(), "--outputjson", *files], capture_output=True, text=True, env=_env(),
                       cwd=tmp_path, timeout=600)
    out = json.loads(r.stdout)
    return [(os.path.basename(d["file"]), d["range"]["start"]["line"] + 1, d.get("rule", ""), d["message"])
            for d in out["generalDiagnostics"] if d["severity"] == "error"]


def test_the_applications_pass_basedpyright_strict(tmp_path):
    apps = sorted(os.path.join(APPS, f) for f in os.listdir(APPS) if f.endswith(".py"))
    assert _basedpyright_errors(tmp_path, *apps) == []


def test_basedpyright_flags_each_wrong_call_on_its_own_line(tmp_path):
    lines = PYRIGHT_BAD_LINES
    bad = tmp_path / "bad.py"
    bad.write_text(BAD_HEAD + "\n".join(lines) + "\n")
    errors = _basedpyright_errors(tmp_path, str(bad))
    first = BAD_HEAD.count("\n") + 1
    flagged = {n for _, n, _, _ in errors}
    assert [line for i, line in enumerate(lines) if first + i not in flagged] == [], errors
    assert [e for e in errors if e[1] < first] == []


def test_the_stubs_themselves_pass_mypy_strict(tmp_path):
    r = _mypy(tmp_path, "-p", "quiltra", "-p", "imgui")
    assert r.returncode == 0, r.stdout + r.stderr


# ---- records: a frozen one refuses every write, any one is changed with dataclasses.replace

def _records():
    """(module, class, field names, frozen) of every record class the package's modules define."""
    with open(os.path.join(HERE, "..", "..", "src", "quiltra", "modules.def"), encoding="utf-8") as f:
        names = re.findall(r'^QUILTRA_MODULE\(\w+, "([\w.]+)"\)', f.read(), re.M)
    found = set()
    for name in names:
        for attr, value in vars(importlib.import_module(name)).items():
            if (isinstance(value, type) and dataclasses.is_dataclass(value) and value.__module__ == name
                    and not attr.startswith("_")):
                found.add((name, attr, tuple(f.name for f in dataclasses.fields(value)),
                           value.__dataclass_params__.frozen))
    return sorted(found)


RECORDS = _records()
# The README's programs are untyped: both checkers run on them as on an untyped program.
README_HEAD = "# mypy: allow-untyped-defs, allow-untyped-calls\n# pyright: standard\n"
# Private fields are written too (a record without a public one still gets its writes).
PYRIGHT_RECORDS = dict(PYRIGHT_STRICT, reportPrivateUsage=False)


def test_the_record_table_holds_the_frozen_and_the_mutable_records():
    frozen = {cls for _, cls, _, f in RECORDS if f}
    mutable = {cls for _, cls, _, f in RECORDS if not f}
    assert {"Plot", "PlotLine", "SliderFloat", "KeyChord", "Link", "TileSpec", "NodeSchema", "Theme",
            "MouseEvent", "TimerHandle", "GraphCycleError"} <= frozen
    assert {"TabsNode", "SplitNode", "TextTileCmp", "Button", "ListEditor", "AppConfig", "GraphState"} <= mutable


def _write_record_programs(folder):
    """One program per record writing each of its fields (from line 5 on), one program changing
    every record with dataclasses.replace, and the README's programs. Gives the file names."""
    files = []
    for i, (module, cls, fields, _) in enumerate(RECORDS):
        lines = [f"import {module} as m", "", "", f"def write(r: m.{cls}, v: m.{cls}) -> None:",
                 *[f"    r.{name} = v.{name}" for name in fields], *(["    ..."] if not fields else [])]
        (folder / f"write_{i}.py").write_text("\n".join(lines) + "\n")
        files.append(f"write_{i}.py")
    change = ["import dataclasses", *[f"import {m} as m{i}" for i, (m, *_) in enumerate(RECORDS)]]
    for i, (module, cls, fields, _) in enumerate(RECORDS):
        record = importlib.import_module(module).__dict__[cls]
        arg = next((f.name for f in dataclasses.fields(record) if f.init), None)
        change += ["", "", f"def change_{i}(r: m{i}.{cls}) -> m{i}.{cls}:",
                   f"    return dataclasses.replace(r, {arg}=r.{arg})" if arg else "    return dataclasses.replace(r)"]
    (folder / "replace_all.py").write_text("\n".join(change) + "\n")
    with open(os.path.join(HERE, "..", "..", "README.md"), encoding="utf-8") as f:
        readme = f.read()
    (folder / "readme_app.py").write_text(README_HEAD + "\n".join(re.findall(r"```python\n(.*?)```", readme, re.S)))
    return [*files, "replace_all.py", "readme_app.py"]


@pytest.fixture(scope="module", params=["mypy", "basedpyright"])
def record_errors(request, tmp_path_factory):
    """(checker, {file: [(line, code, message)]}) of one run of each strict checker over all the
    programs."""
    folder = tmp_path_factory.mktemp("records")
    files = _write_record_programs(folder)
    errors = {}
    if request.param == "mypy":
        r = _mypy(folder, *files)
        assert r.returncode in (0, 1) and r.stderr == "", r.stdout + r.stderr
        for out in r.stdout.splitlines():
            m = re.match(r"([\w.]+):(\d+): error: (.*)  \[([\w-]+)\]$", out)
            assert m or ": error:" not in out, out
            if m:
                errors.setdefault(m.group(1), []).append((int(m.group(2)), m.group(4), m.group(3)))
    else:
        for file, line, rule, message in _basedpyright_errors(folder, *files, config=PYRIGHT_RECORDS):
            errors.setdefault(file, []).append((line, rule, message))
    return request.param, errors


@pytest.mark.parametrize("index", range(len(RECORDS)), ids=[f"{m}.{c}" for m, c, *_ in RECORDS])
def test_each_write_to_a_frozen_record_is_flagged_and_a_mutable_record_takes_it(record_errors, index):
    checker, errors = record_errors
    _, _, fields, frozen = RECORDS[index]
    got = errors.get(f"write_{index}.py", [])
    if not frozen:
        assert got == []
        return
    code = "misc" if checker == "mypy" else "reportAttributeAccessIssue"
    flagged = {line for line, c, message in got if c == code and "read-only" in message}
    assert [name for i, name in enumerate(fields) if 5 + i not in flagged] == [], got
    assert {line for line, *_ in got} <= flagged, got


@pytest.mark.parametrize("program", ["replace_all.py", "readme_app.py"])
def test_dataclasses_replace_and_the_readme_programs_pass(record_errors, program):
    assert record_errors[1].get(program, []) == []


def test_the_graph_application_runs_as_typed(tmp_path):
    sys.path.insert(0, APPS)
    try:
        import graph_app
    finally:
        sys.path.remove(APPS)
    assert graph_app.run_and_store(str(tmp_path / "graph.json")) == 5.0


@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (scripts/test.sh starts Xvfb)")
@pytest.mark.parametrize("app", ["form_app", "plot_app", "graph_app", "worker_app"])
def test_the_applications_draw_frames(tmp_path, app):
    save = ["graph_app.run_and_store(sys.argv[2])", "app = graph_app.build_app(sys.argv[1], sys.argv[2])"]
    build = save if app == "graph_app" else [f"app = {app}.build(sys.argv[1])"]
    check = ["assert form_app.pane_titles(app) == [['Form'], ['Log']], form_app.pane_titles(app)"] if app == "form_app" else []
    code = "\n".join(["import sys", f"sys.path.insert(0, {APPS!r})", f"import {app}", "import graph_app", *build,
                      "for _ in range(3):", "    app.update()", *check, "app.shutdown()"])
    r = subprocess.run([sys.executable, "-c", code, str(tmp_path / "settings.json"), str(tmp_path / "g.json")],
                       capture_output=True, text=True, env=_env(), cwd=tmp_path, timeout=120)
    assert r.returncode == 0, r.stderr


# ---- jedi (what editors built on it complete)

SOURCE = '''import quiltra.widgets.basic
from quiltra.app import App, AppConfig
from quiltra.core.blueprint import Blueprint
from quiltra.widgets.base import WidgetRenderContext
from quiltra.widgets.basic import SliderFloat
app = App()
def on_click(ctx: WidgetRenderContext) -> None:
    ctx.
App.
app.
quiltra.widgets.basic.
Blueprint(
SliderFloat(
AppConfig(
'''


@pytest.fixture(scope="module")
def jedi_script():
    jedi = pytest.importorskip("jedi")
    sys_path = [PYDIR, *[p for p in sys.path if p and os.path.abspath(p) != PYDIR]]
    project = jedi.Project(path=HERE, sys_path=sys_path, smart_sys_path=False)
    env = jedi.create_environment(sys.executable, safe=False)
    script = jedi.Script(SOURCE, path=os.path.join(HERE, "editor_buffer.py"), project=project, environment=env)
    lines = SOURCE.splitlines()
    return lambda text: (script, lines.index(text) + 1, len(text))


@pytest.mark.parametrize("at,expected", [
    ("    ctx.", {"state", "imgui", "dispatcher", "entity", "available"}),
    ("App.", {"set_blueprint", "run", "get_state", "set_text_tile", "active"}),
    ("app.", {"set_theme", "keymap", "scheduler", "request_redraw"}),
    ("quiltra.widgets.basic.", {"SliderFloat", "Button", "SameLine", "CollapsingHeader", "Combo"}),
])
def test_jedi_completes_members(jedi_script, at, expected):
    script, line, col = jedi_script(at)
    names = {c.name for c in script.complete(line, col)}
    assert expected <= names, sorted(names)


def test_jedi_completion_carries_the_signature_and_doc(jedi_script):
    script, line, col = jedi_script("App.")
    done = {c.name: c for c in script.complete(line, col)}
    doc = done["set_text_tile"].docstring()
    assert doc.startswith("set_text_tile(tile_id: str, content: str") and "\n\n" in doc


@pytest.mark.parametrize("at,params", [
    ("Blueprint(", ["args", "tiles", "layout", "theme"]),
    ("SliderFloat(", ["label", "key", "default", "min_value", "max_value", "on_change"]),
    ("AppConfig(", ["width", "height", "title", "vsync"]),
])
def test_jedi_shows_signatures(jedi_script, at, params):
    script, line, col = jedi_script(at)
    sigs = script.get_signatures(line, col)
    assert sigs, at
    assert [p.name for p in sigs[0].params][:len(params)] == params


# ---- pyright

def _basedpyright(entry="basedpyright.__main__"):
    """The command line of basedpyright (or its language server) installed with this interpreter."""
    if importlib.util.find_spec("basedpyright") is None:
        pytest.skip("basedpyright is not installed (scripts/setup.sh installs it)")
    return [sys.executable, "-c", f"from {entry} import main; main()"]


class _LanguageServer:
    """basedpyright's language server over stdio, as an editor drives it (JSON-RPC)."""

    def __init__(self, command, root, env):
        self.proc = subprocess.Popen([*command, "--stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, cwd=root)
        self.last_id = 0

    def send(self, method, params, id=None):
        msg = {"jsonrpc": "2.0", "method": method, "params": params}
        if id is not None:
            msg["id"] = id
        self._write(msg)

    def _write(self, msg):
        body = json.dumps(msg).encode()
        self.proc.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.proc.stdin.flush()

    def _read(self):
        length = None
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise EOFError("the language server stopped")
            if line in (b"\r\n", b"\n"):
                break
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        return json.loads(self.proc.stdout.read(length))

    def request(self, method, params):
        self.last_id += 1
        self.send(method, params, self.last_id)
        while True:
            msg = self._read()
            if "method" in msg and "id" in msg:   # the server asks (configuration, progress): no answer
                self._write({"jsonrpc": "2.0", "id": msg["id"], "result": None})
            elif msg.get("id") == self.last_id:
                return msg.get("result")

    def close(self):
        try:
            self.request("shutdown", None)
            self.send("exit", None)
            self.proc.wait(timeout=10)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()


@pytest.fixture(scope="module")
def pyright_buffer(tmp_path_factory):
    command = _basedpyright("basedpyright.langserver")
    root = tmp_path_factory.mktemp("pyright")
    (root / "buffer.py").write_text(SOURCE)
    server = _LanguageServer(command, str(root), _env())
    server.request("initialize", {"processId": os.getpid(), "rootUri": root.as_uri(), "capabilities": {},
                                  "workspaceFolders": [{"uri": root.as_uri(), "name": "buffer"}]})
    server.send("initialized", {})
    uri = (root / "buffer.py").as_uri()
    server.send("textDocument/didOpen", {"textDocument": {"uri": uri, "languageId": "python", "version": 1,
                                                          "text": SOURCE}})
    lines = SOURCE.splitlines()

    def at(method, text):
        pos = {"line": lines.index(text), "character": len(text)}
        return server.request(method, {"textDocument": {"uri": uri}, "position": pos})
    yield at
    server.close()


@pytest.mark.parametrize("at,expected", [
    ("    ctx.", {"state", "imgui", "dispatcher", "entity", "available"}),
    ("App.", {"set_blueprint", "run", "get_state", "set_text_tile", "active"}),
    ("app.", {"set_theme", "keymap", "scheduler", "request_redraw"}),
    ("quiltra.widgets.basic.", {"SliderFloat", "Button", "SameLine", "CollapsingHeader", "Combo"}),
])
def test_pyright_completes_members(pyright_buffer, at, expected):
    result = pyright_buffer("textDocument/completion", at)
    items = result["items"] if isinstance(result, dict) else result
    assert expected <= {item["label"] for item in items}


@pytest.mark.parametrize("at,start", [
    ("Blueprint(", "(*args: TileLike, tiles: Sequence[TileLike] | None = None, layout: LayoutNodeSpec,"),
    ("SliderFloat(", "(label: str, key: str, default: float = 0"),
    ("AppConfig(", "(width: int = 1280, height: int = 720, title: str = 'quiltra'"),
])
def test_pyright_shows_signatures(pyright_buffer, at, start):
    result = pyright_buffer("textDocument/signatureHelp", at)
    labels = [sig["label"] for sig in (result or {}).get("signatures", [])]
    assert labels and labels[0].startswith(start), labels


def test_pyright_resolves_the_stubs(tmp_path):
    cmd = _basedpyright()
    prog = tmp_path / "prog.py"
    prog.write_text(
        "import quiltra\nimport quiltra.widgets.basic\nfrom quiltra.app import App\n"
        "from quiltra.core.blueprint import Blueprint\nfrom quiltra.widgets.base import WidgetRenderContext\n"
        "def f(app: App, ctx: WidgetRenderContext) -> None:\n"
        "    reveal_type(App.set_text_tile)\n    reveal_type(app.set_theme)\n"
        "    reveal_type(quiltra.widgets.basic.SliderFloat)\n    reveal_type(ctx.state)\n"
        "    reveal_type(Blueprint)\n    reveal_type(quiltra.FONTS_DIR)\n")
    (tmp_path / "pyrightconfig.json").write_text(json.dumps({"typeCheckingMode": "standard"}))
    r = subprocess.run([*cmd, "--outputjson", str(prog)], capture_output=True, text=True, env=_env(), cwd=tmp_path,
                       timeout=300)
    out = json.loads(r.stdout)
    errors = [d["message"] for d in out["generalDiagnostics"] if d["severity"] == "error"]
    revealed = [d["message"] for d in out["generalDiagnostics"] if d["severity"] == "information"]
    assert errors == []
    assert len(revealed) == 6 and not any("Unknown" in m for m in revealed), revealed
    assert '"(tile_id: str, content: str, read_only: bool | None = None) -> None"' in revealed[0]
    assert '"dict[str, Any]"' in revealed[3] and '"str"' in revealed[5]


def test_pyright_type_completeness_is_at_least_98_percent(tmp_path):
    cmd = _basedpyright()
    # --verifytypes reads a package with inline stubs and py.typed, and refuses a stub-only
    # package: it gets the very same stubs laid out that way (with the imgui stubs they use).
    inline = tmp_path / "inline"
    shutil.copytree(os.path.join(PYDIR, "quiltra-stubs"), inline / "quiltra")
    shutil.copytree(os.path.join(PYDIR, "imgui-stubs"), inline / "imgui-stubs")
    (inline / "quiltra" / "py.typed").write_text("")
    r = subprocess.run([*cmd, "--verifytypes", "quiltra", "--ignoreexternal", "--outputjson"], capture_output=True,
                       text=True, env=dict(_env(), PYTHONPATH=str(inline)), cwd=tmp_path, timeout=300)
    report = json.loads(r.stdout)
    assert report["generalDiagnostics"] == []
    completeness = report["typeCompleteness"]
    assert completeness["packageRootDirectory"] == str(inline / "quiltra")
    unknown = [s["name"] for s in completeness["symbols"] if s["isExported"] and not s["isTypeKnown"]]
    assert completeness["completenessScore"] >= 0.98, unknown
