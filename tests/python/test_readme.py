"""The README's "Writing an application" section runs as written: its code, in order, in a child
process under the test's display, with a few frames in place of the first app's run()."""
import os
import re
import subprocess
import sys

import pytest

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")

HARNESS = """
import sys
from quiltra.app import App
blocks = sys.argv[1:]
first = blocks[0]
assert first.rstrip().endswith("app.run()")
ns = {"__name__": "__main__"}
exec(compile(first.rstrip()[:-len("app.run()")], "README block 1", "exec"), ns)
app = ns["app"]
for _ in range(3):
    assert app.update()
assert App.get_state("controls")["gain"] == 0.5
ns["show_gain"](type("Ctx", (), {"state": App.get_state("controls")})())
assert App.text_tile("notes").content == "gain is 0.50"
for i, block in enumerate(blocks[1:], start=2):
    exec(compile(block, f"README block {i}", "exec"), ns)
ns["worker"].join()
for _ in range(2):
    assert app.update()
# The thread of the application's own reached the UI thread through the App's dispatcher.
assert App.text_tile("notes").content == "reading 499.5", App.text_tile("notes").content
# The node example's graph ran: each node's compute, the links carrying values.
number, double = ns["number"], ns["double"]
assert ns["results"] == {number.id: {"value": 2.0}, double.id: {"value": 4.0}}, ns["results"]
# The editor shows the graph built in code, and the background task's result reached the UI thread.
shown = App.get_state("graph")[ns["key"]]
assert (len(shown.nodes), len(shown.links)) == (2, 1)
import re
import imgui
drawn = [t for t, *_ in imgui.inspect.DrawnText()]
assert "Number" in drawn and "Double" in drawn, drawn
# The providers of the example draw the menu bar and the status bar in place of the defaults.
words = " ".join(drawn).split()
assert "File" in words and "Layout" in words and "Theme" not in words and "FPS:" not in words, drawn
assert any(re.fullmatch(r"[0-9]+ fps, tile notes", t) for t in drawn), drawn
ns["count_slowly"](type("Ctx", (), {"dispatcher": app._dispatcher})())
assert app.update()
assert App.text_tile("notes").content == f"counted {sum(range(1_000_000))}"
app.shutdown()
print("ok")
"""


def _section_blocks():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text.split("## Writing an application\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_the_section_has_the_first_app_and_its_snippets():
    blocks = _section_blocks()
    assert len(blocks) >= 3 and "WidgetTile" in blocks[0] and "app.run()" in blocks[0]


@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs an X display (scripts/test.sh starts Xvfb)")
def test_the_section_runs(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path))
    if os.environ.get("QUILTRA_PYDIR"):
        env["PYTHONPATH"] = os.path.abspath(os.environ["QUILTRA_PYDIR"])
    r = subprocess.run([sys.executable, "-X", "dev", "-c", HARNESS, *_section_blocks()], cwd=tmp_path,
                       capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0 and r.stdout.strip().endswith("ok"), r.stdout + r.stderr
    # Its files land where the section says: the settings path given, the graph file; nothing in HOME.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["first_app.json", "graph.json"]
