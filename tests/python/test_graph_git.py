"""The two command lines as git's diff and merge drivers, in a real repository."""
import json
import os
import shlex
import shutil
import subprocess
import sys

import pytest

from quiltra.node_editor import graph_io
from quiltra.node_editor.state import GraphState, Link, NodeInstance

pytestmark = pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")

FILE = "flow.graph.json"


def graph(labels, links=((1, 2),)):
    st = GraphState()
    for i, label in enumerate(labels, start=1):
        st.nodes[i] = NodeInstance(i, "op", label, (0.0, 0.0), {"in": 100 + 2 * i}, {"out": 101 + 2 * i}, {})
    for j, (s, d) in enumerate(links):
        st.links[1000 + j] = Link(1000 + j, st.nodes[s].out_attr["out"], st.nodes[d].in_attr["in"])
    st.next_node_id, st.next_attr_id, st.next_link_id = len(labels) + 1, 102 + 2 * len(labels), 1000 + len(links)
    return st


@pytest.fixture
def repo(tmp_path):
    root = tmp_path / "repo"
    root.mkdir()
    env = dict(os.environ, HOME=str(tmp_path), GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="t",
               GIT_AUTHOR_EMAIL="t@example.invalid", GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.invalid")
    env.pop("GIT_DIR", None)
    if os.environ.get("QUILTRA_PYDIR"):
        env["PYTHONPATH"] = os.path.abspath(os.environ["QUILTRA_PYDIR"])

    def git(*args, check=True):
        r = subprocess.run(["git", *args], cwd=root, env=env, capture_output=True, text=True, timeout=120)
        if check and r.returncode != 0:
            raise AssertionError(f"git {' '.join(args)} failed:\n{r.stdout}\n{r.stderr}")
        return r

    python = shlex.quote(sys.executable)
    git("init", "-q", "-b", "main")
    (root / ".gitattributes").write_text("*.graph.json merge=quiltra-graph diff=quiltra-graph\n")
    git("config", "merge.quiltra-graph.name", "quiltra graph merge")
    git("config", "merge.quiltra-graph.driver", f"{python} -m quiltra.node_editor.graph_merge %O %A %B %A")
    # git hands an external diff seven arguments; the command takes the old and the new file.
    git("config", "diff.quiltra-graph.command",
        f'graph_diff() {{ {python} -m quiltra.node_editor.graph_diff "$2" "$5"; }}; graph_diff')

    def commit(st, message):
        graph_io.save_graph_to_file(root / FILE, st)
        git("add", "-A")
        git("commit", "-q", "-m", message)

    commit(graph(["a", "b", "c"]), "base")
    return root, git, commit


def labels_in(path):
    return [n.label for _, n in sorted(graph_io.load_graph_from_file(path).nodes.items())]


def test_clean_merge_combines_both_branches(repo):
    root, git, commit = repo
    git("checkout", "-q", "-b", "feature")
    commit(graph(["a", "b", "C"], links=((1, 2), (2, 3))), "feature: relabel c, link b to c")
    git("checkout", "-q", "main")
    commit(graph(["A", "b", "c"]), "main: relabel a")
    r = git("merge", "-q", "--no-edit", "feature", check=False)
    assert r.returncode == 0, r.stdout + r.stderr
    assert git("status", "--porcelain").stdout == ""
    assert labels_in(root / FILE) == ["A", "b", "C"]
    text = (root / FILE).read_text(encoding="utf-8")
    doc = json.loads(text)
    assert text == graph_io.dumps_json(doc) and list(doc) == ["graph"]
    assert len(doc["graph"]["links"]) == 2


def test_conflicting_merge_is_settled_towards_ours_and_listed(repo):
    root, git, commit = repo
    git("checkout", "-q", "-b", "feature")
    commit(graph(["theirs", "b", "c"]), "feature: relabel a")
    git("checkout", "-q", "main")
    commit(graph(["ours", "b", "c"]), "main: relabel a differently")
    r = git("merge", "--no-edit", "feature", check=False)
    # Conflicts are no failure of the driver: git records the merge, and the driver's
    # conflict lines are in git's output.
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Conflicts: 1\n- node 1\n" in r.stdout and "CONFLICT" not in r.stdout + r.stderr
    assert git("status", "--porcelain").stdout == ""
    assert labels_in(root / FILE) == ["ours", "b", "c"]


def test_git_diff_shows_the_logical_changes(repo):
    root, git, commit = repo
    commit(graph(["a", "b", "c", "d"], links=((1, 2), (3, 4))), "add d")
    r = git("diff", "HEAD~1", "HEAD", "--", FILE)
    assert r.stdout.splitlines() == [
        "Nodes added: [4]",
        "Links added: 1",
        "  + LinkRef(from_node=3, from_port='out', to_node=4, to_port='in')",
    ]
    # Saving again with other attribute and link ids is no change at all.
    st = graph(["a", "b", "c", "d"], links=((3, 4), (1, 2)))
    graph_io.save_graph_to_file(root / FILE, st)
    assert git("diff", "--", FILE).stdout.splitlines() == ["No changes."]
