"""What the settings file, graph files and merge output may be: only a regular file is read or
replaced, a read stops at its bound, and a write that fails keeps the old file."""
import errno
import fcntl
import json
import os
import random
import re
import signal
import subprocess
import sys
import time

import pytest

import imgui
from quiltra.node_editor import graph_io, graph_merge
from quiltra.node_editor.state import GraphState
from quiltra.storage.settings import AppSettings, SettingsStorage

from hostile_paths import NODE_KINDS, expected_errno, hostile

HERE = os.path.dirname(os.path.abspath(__file__))

READERS = {
    "settings": lambda p: SettingsStorage().load(p),
    "graph": lambda p: graph_io.load_graph_from_file(p),
}
WRITERS = {
    "settings": lambda p: SettingsStorage().save(p, AppSettings((1, 2), (300, 200), "dark")),
    "graph": lambda p: graph_io.save_graph_to_file(p, GraphState()),
}
BOUNDS = {"settings": 1 << 20, "graph": 256 << 20}


def names(folder):
    return sorted(p.name for p in folder.iterdir())


@pytest.mark.parametrize("kind", NODE_KINDS)
@pytest.mark.parametrize("reader", READERS)
def test_readers_refuse_what_is_not_a_regular_file(tmp_path, reader, kind):
    path, node = hostile(tmp_path, kind)
    with pytest.raises(OSError) as info:
        READERS[reader](path)
    assert info.value.errno == expected_errno(kind) and info.value.filename == str(path)
    node.assert_intact()


@pytest.mark.parametrize("kind", NODE_KINDS)
@pytest.mark.parametrize("writer", WRITERS)
def test_writers_refuse_what_is_not_a_regular_file(tmp_path, writer, kind):
    path, node = hostile(tmp_path, kind)
    before = names(tmp_path)
    with pytest.raises(OSError) as info:
        WRITERS[writer](path)
    assert info.value.errno == expected_errno(kind) and info.value.filename == str(path)
    assert str(path) in str(info.value)
    node.assert_intact()
    assert names(tmp_path) == before, "no temporary file is left behind"


@pytest.mark.parametrize("kind", ["fifo", "link_to_char_device", "directory"])
def test_merge_output_is_not_written_through_a_node(tmp_path, capsys, kind):
    base = tmp_path / "base.json"
    graph_io.save_graph_to_file(base, GraphState())
    out, node = hostile(tmp_path, kind)
    assert graph_merge.main([str(base), str(base), str(base), str(out)]) == 2
    assert f"cannot write {out}" in capsys.readouterr().err
    node.assert_intact()


@pytest.mark.parametrize("reader", READERS)
def test_a_file_over_the_bound_is_refused_unread(tmp_path, reader):
    path = tmp_path / "big.json"
    with open(path, "wb") as f:
        f.truncate(BOUNDS[reader] + 1)    # sparse: only its size is large
    with pytest.raises(OSError) as info:
        READERS[reader](path)
    assert info.value.errno == errno.EFBIG and info.value.filename == str(path)


def test_a_settings_file_of_exactly_the_bound_is_read(tmp_path):
    path = tmp_path / "settings.json"
    text = '{"theme_name": "light"}'
    path.write_bytes(text.encode() + b" " * ((1 << 20) - len(text)))
    assert SettingsStorage().load(path).theme_name == "light"


# The write itself fails part-way: the child may write only 64 bytes to any file (RLIMIT_FSIZE),
# so the temporary copy cannot be completed.
FAILING_WRITE = r"""
import json, resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
path = sys.argv[1]
resource.setrlimit(resource.RLIMIT_FSIZE, (64, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    {write}
except OSError as e:
    print(json.dumps([e.errno, e.filename]))
"""
CHILD_WRITES = {
    "settings": "from quiltra.storage.settings import AppSettings, SettingsStorage; "
                "SettingsStorage().save(path, AppSettings((1, 2), (300, 200), 'x' * 100))",
    "graph": "from quiltra.node_editor import graph_io; from quiltra.node_editor.state import GraphState; "
             "graph_io.save_graph_to_file(path, GraphState())",
}


@pytest.mark.parametrize("writer", CHILD_WRITES)
def test_a_write_that_fails_part_way_keeps_the_old_file(tmp_path, writer):
    path = tmp_path / "file.json"
    path.write_text("{}")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(imgui.__file__), HOME=str(tmp_path))
    done = subprocess.run([sys.executable, "-X", "dev", "-c", FAILING_WRITE.format(write=CHILD_WRITES[writer]),
                           str(path)], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-800:]
    assert json.loads(done.stdout) == [errno.EFBIG, str(path)]
    assert path.read_text() == "{}"
    assert names(tmp_path) == ["file.json"]


# ---- saves killed part-way

def our_temps(folder, name):
    """The temporary siblings of `name` that the writer makes: .name.<pid>.<8 hex>.tmp"""
    pattern = re.compile(r"\." + re.escape(name) + r"\.[0-9]+\.[0-9a-f]{8}\.tmp")
    return sorted(p for p in os.listdir(folder) if pattern.fullmatch(p))


def merge_write(p):
    base = p.parent / "base.json"
    if not base.exists():
        graph_io.save_graph_to_file(base, GraphState())
    assert graph_merge.main([str(base), str(base), str(base), str(p)]) == 0


ALL_WRITERS = dict(WRITERS, merge=merge_write)


@pytest.mark.parametrize("writer", ALL_WRITERS)
def test_a_save_removes_what_killed_saves_of_that_file_left(tmp_path, writer):
    path = tmp_path / "file.json"
    left = [".file.json.4242.0badf00d.tmp", ".file.json.7.12345678.tmp"]
    for n in left:
        (tmp_path / n).write_bytes(b"{half a graph")
    alike = [".file.json.4242.0BADF00D.tmp", ".file.json.4242.0badf00.tmp", ".file.json.x.0badf00d.tmp",
             "file.json.4242.0badf00d.tmp", ".file.json.4242.0badf00d.tmp.keep", ".other.json.4242.0badf00d.tmp",
             ".file.json.0badf00d.tmp"]
    for n in alike:
        (tmp_path / n).write_text("mine")
    # Of our pattern but no leftover: a save still running holds its file locked; a folder and a
    # link are never ours.
    running = tmp_path / ".file.json.99.feedface.tmp"
    running.write_text("being written")
    (tmp_path / ".file.json.5.00000000.tmp").mkdir()
    (tmp_path / ".file.json.6.11111111.tmp").symlink_to(tmp_path / ".other.json.4242.0badf00d.tmp")
    with open(running, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        ALL_WRITERS[writer](path)
    assert json.loads(path.read_text())
    assert our_temps(tmp_path, "file.json") == sorted([running.name, ".file.json.5.00000000.tmp",
                                                       ".file.json.6.11111111.tmp"])
    for n in alike:
        assert (tmp_path / n).read_text() == "mine"
    assert running.read_text() == "being written"


KILLED_SAVES = r"""
import sys
from quiltra.node_editor import graph_io
from quiltra.node_editor.state import GraphState
from quiltra.storage.settings import AppSettings, SettingsStorage
from graph_builders import Graph
path = sys.argv[2]
if sys.argv[1] == "graph":
    g = Graph()
    for i in range(3000):
        g.node("note", {"text": "n" * 200, "i": i})
    save = lambda: graph_io.save_graph_to_file(path, g.st)
else:
    save = lambda: SettingsStorage().save(path, AppSettings((1, 2), (300, 200), "dark"))
print("ready", flush=True)
while True:
    save()
"""


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM])
@pytest.mark.parametrize("writer", ["graph", "settings"])
def test_saves_killed_part_way_leave_at_most_one_temporary_file(tmp_path, writer, sig):
    path = tmp_path / "file.json"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(imgui.__file__), HERE]))
    rng = random.Random(5)
    seen = []
    for _ in range(8):
        child = subprocess.Popen([sys.executable, "-c", KILLED_SAVES, writer, str(path)], env=env,
                                 stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline().strip() == "ready"
            time.sleep(rng.uniform(0.02, 0.2))
        finally:
            child.send_signal(sig)
            child.wait(30)
            child.stdout.close()
        seen.append(len(our_temps(tmp_path, "file.json")))
        assert seen[-1] <= 1, seen
        if path.exists():
            assert json.loads(path.read_text())       # the target is always whole
    ALL_WRITERS[writer](path)
    assert our_temps(tmp_path, "file.json") == []
