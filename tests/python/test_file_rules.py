"""What the settings file, graph files and merge output may be: only a regular file is read or
replaced, a read stops at its bound, and a write that fails keeps the old file."""
import errno
import fcntl
import json
import os
import random
import re
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

import imgui
from quiltra.node_editor import graph_io, graph_merge
from quiltra.node_editor.state import GraphState
from quiltra.storage.settings import AppSettings, SettingsStorage

from child import run_child, without_dac_override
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
    with pytest.raises(OSError) as info:
        graph_merge.main([str(base), str(base), str(base), str(out)])
    assert info.value.errno == expected_errno(kind) and info.value.filename == str(out)
    assert capsys.readouterr() == ("", "")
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

def name_hash(name):
    """16 hex digits of FNV-1a (64 bits) of the name's bytes: what names the temporaries of a
    file whose name is too long for the usual form. Fixed, so leftovers of older builds are found."""
    h = 0xcbf29ce484222325
    for c in os.fsencode(name):
        h = ((h ^ c) * 0x100000001b3) & (2**64 - 1)
    return f"{h:016x}"


def temp_name(name, pid, tag="0badf00d", short=False):
    head = ".~" + name_hash(name) if short else "." + name
    return f"{head}.{pid}.{tag}.tmp"


def our_temps(folder, name):
    """The temporary siblings of `name` that the writer makes: .name.<pid>.<8 hex>.tmp, or
    .~<hash of name>.<pid>.<8 hex>.tmp when that is too long a name."""
    heads = "|".join(re.escape(h) for h in ("." + name, ".~" + name_hash(name)))
    pattern = re.compile(r"(" + heads + r")\.[1-9][0-9]*\.[0-9a-f]{8}\.tmp")
    return sorted(p for p in os.listdir(folder) if pattern.fullmatch(p))


def dead_pid():
    """The pid of a child that has ended and been reaped: no process has it now."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


@pytest.fixture
def live_pid():
    """The pid of a child process that stays alive for the test."""
    child = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE)
    try:
        yield child.pid
    finally:
        child.stdin.close()
        child.wait(30)


def merge_write(p):
    base = p.parent / "base.json"
    if not base.exists():
        graph_io.save_graph_to_file(base, GraphState())
    assert graph_merge.main([str(base), str(base), str(base), str(p)]) == 0


ALL_WRITERS = dict(WRITERS, merge=merge_write)


@pytest.mark.parametrize("writer", ALL_WRITERS)
def test_a_save_removes_what_killed_saves_of_that_file_left(tmp_path, writer):
    path = tmp_path / "file.json"
    gone = dead_pid()
    left = [temp_name("file.json", gone), temp_name("file.json", dead_pid(), "12345678"),
            temp_name("file.json", gone, short=True)]
    for n in left:
        (tmp_path / n).write_bytes(b"{half a graph")
    alike = [".file.json.4242.0BADF00D.tmp", ".file.json.4242.0badf00.tmp", ".file.json.x.0badf00d.tmp",
             "file.json.4242.0badf00d.tmp", ".file.json.4242.0badf00d.tmp.keep", ".other.json.4242.0badf00d.tmp",
             ".file.json.0badf00d.tmp", f".file.json.0{gone}.0badf00d.tmp", temp_name("other.json", gone, short=True)]
    for n in alike:
        (tmp_path / n).write_text("mine")
    # Of our pattern but no leftover: a save still running holds its file locked; a folder and a
    # link are never ours.
    running = tmp_path / temp_name("file.json", gone, "feedface")
    running.write_text("being written")
    (tmp_path / temp_name("file.json", gone, "00000000")).mkdir()
    (tmp_path / temp_name("file.json", gone, "11111111")).symlink_to(tmp_path / ".other.json.4242.0badf00d.tmp")
    with open(running, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        ALL_WRITERS[writer](path)
    assert json.loads(path.read_text())
    assert our_temps(tmp_path, "file.json") == sorted([running.name, temp_name("file.json", gone, "00000000"),
                                                       temp_name("file.json", gone, "11111111")])
    for n in alike:
        assert (tmp_path / n).read_text() == "mine"
    assert running.read_text() == "being written"


def long_name(length):
    return "g" * (length - len(".json")) + ".json"


@pytest.mark.parametrize("length", [235, 236, 240, 245, 250, 251, 252, 254, 255])
@pytest.mark.parametrize("writer", ALL_WRITERS)
def test_saves_of_files_with_long_names(tmp_path, writer, length):
    path = tmp_path / long_name(length)
    ALL_WRITERS[writer](path)
    assert json.loads(path.read_text())
    path.chmod(0o640)
    ALL_WRITERS[writer](path)                 # replaced, keeping its permission bits
    assert json.loads(path.read_text()) and path.stat().st_mode & 0o777 == 0o640
    assert our_temps(tmp_path, path.name) == []
    assert set(names(tmp_path)) <= {path.name, "base.json"}


@pytest.mark.parametrize("writer", WRITERS)
def test_a_name_too_long_for_the_folder_fails_and_leaves_nothing(tmp_path, writer):
    path = tmp_path / long_name(256)
    with pytest.raises(OSError) as info:
        WRITERS[writer](path)
    assert info.value.errno == errno.ENAMETOOLONG and info.value.filename == str(path)
    assert names(tmp_path) == []


# Files shaped like a save's temporary beside the file being saved: (whose pid the name holds,
# whether someone holds it locked, whether the save removes it). Only a killed save's file is
# removed: its process is gone, or is this one (which has no save of it running), and it is
# unlocked. Another program's or a user's file of that shape, with a live pid, stays.
LOOK_ALIKES = [
    ("dead", False, True),
    ("dead", True, False),
    ("own", False, True),
    ("own", True, False),
    ("live child", False, False),
    ("live child", True, False),
    ("init", False, False),
]


@pytest.mark.parametrize("length", [9, 240, 255])
@pytest.mark.parametrize("owner, locked, removed", LOOK_ALIKES)
def test_the_sweep_removes_only_what_is_provably_a_killed_save(tmp_path, live_pid, owner, locked, removed,
                                                             length):
    path = tmp_path / ("file.json" if length == 9 else long_name(length))
    pid = {"dead": dead_pid(), "own": os.getpid(), "live child": live_pid, "init": 1}[owner]
    prepared = [tmp_path / temp_name(path.name, pid, short=False), tmp_path / temp_name(path.name, pid, short=True)]
    prepared = [p for p in prepared if len(p.name) <= 255]
    for p in prepared:
        p.write_text("someone's")
    held = [open(p, "rb") for p in prepared]
    try:
        if locked:
            for f in held:
                fcntl.flock(f, fcntl.LOCK_EX)
        for writer in ("graph", "settings", "merge"):
            ALL_WRITERS[writer](path)
            assert json.loads(path.read_text())
            left = [p for p in prepared if p.exists()]
            assert left == ([] if removed else prepared), writer
            for p in left:
                assert p.read_text() == "someone's"
    finally:
        for f in held:
            f.close()
    assert sorted(our_temps(tmp_path, path.name)) == sorted([] if removed else [p.name for p in prepared])


@pytest.mark.parametrize("writer", ALL_WRITERS)
def test_the_sweep_leaves_a_fifo_of_that_name_unopened(tmp_path, writer):
    """A FIFO named like a killed save's temporary: opening it, even to look, would release a
    writer blocked on it, whose write would then fail once it is closed again."""
    path = tmp_path / "file.json"
    fifo = tmp_path / temp_name("file.json", dead_pid())
    os.mkfifo(fifo)
    opened = threading.Event()
    wrote = []

    def blocked_writer():
        fd = os.open(fifo, os.O_WRONLY)   # waits for a reader
        opened.set()
        try:
            wrote.append(os.write(fd, b"for the reader"))
        except OSError as e:
            wrote.append(e)
        finally:
            os.close(fd)

    t = threading.Thread(target=blocked_writer, daemon=True)
    t.start()
    try:
        ALL_WRITERS[writer](path)
        assert json.loads(path.read_text())
        assert not opened.wait(0.5), "the save opened the FIFO"
    finally:
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)   # lets a blocked writer go, never waits
        try:
            t.join(30)
            got = os.read(reader, 100) if wrote == [14] else b""
        finally:
            os.close(reader)
    assert wrote == [14] and got == b"for the reader"
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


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


@pytest.mark.parametrize("name", ["file.json", long_name(250)])
@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM])
@pytest.mark.parametrize("writer", ["graph", "settings"])
def test_saves_killed_part_way_leave_at_most_one_temporary_file(tmp_path, writer, sig, name):
    path = tmp_path / name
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
        seen.append(len(our_temps(tmp_path, name)))
        assert seen[-1] <= 1, seen
        if path.exists():
            assert json.loads(path.read_text())       # the target is always whole
    ALL_WRITERS[writer](path)
    assert our_temps(tmp_path, name) == []


# ---- a file this process may not write

READ_ONLY_SAVES = r"""
import json, pathlib, sys
from test_file_rules import ALL_WRITERS
got = {}
for p in sys.argv[2:]:
    try:
        ALL_WRITERS[sys.argv[1]](pathlib.Path(p))
        got[p] = None
    except OSError as e:
        got[p] = [type(e).__name__, e.errno, e.filename, str(e)]
print(json.dumps(got))
"""


@pytest.mark.parametrize("writer", ALL_WRITERS)
def test_a_read_only_file_is_kept_and_the_save_refused(tmp_path, writer):
    # The new text was renamed over a file of mode 0444 in a writable folder, although the
    # process could not have opened it for writing.
    graph_io.save_graph_to_file(tmp_path / "base.json", GraphState())
    old = b'{"kept": "\xc3\xa9"}\n'
    ro, target = tmp_path / "read_only.json", tmp_path / "target.json"
    link, fine, new = tmp_path / "link.json", tmp_path / "writable.json", tmp_path / "new.json"
    for p in (ro, target, fine):
        p.write_bytes(old)
    ro.chmod(0o444)
    target.chmod(0o444)
    link.symlink_to(target.name)
    before = names(tmp_path)
    done = run_child(READ_ONLY_SAVES, cwd=tmp_path, prefix=without_dac_override(),
                     args=[writer, ro, link, fine, new])
    assert done.returncode == 0, done.stderr[-1500:]
    got = json.loads(done.stdout.splitlines()[-1])
    for p in (ro, link):
        kind, err, filename, text = got[str(p)]
        assert (kind, err, filename) == ("PermissionError", errno.EACCES, str(p)) and str(p) in text
    for p in (ro, target):
        assert p.read_bytes() == old and stat.S_IMODE(p.stat().st_mode) == 0o444
    assert os.readlink(link) == target.name
    # What the process may write is saved as before.
    assert got[str(fine)] is None and got[str(new)] is None
    assert json.loads(fine.read_text()) and json.loads(new.read_text())
    assert names(tmp_path) == sorted(before + [new.name]), "no temporary file is left behind"
