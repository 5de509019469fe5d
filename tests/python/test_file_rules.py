"""What the settings file, graph files and merge output may be: only a regular file is read or
replaced, a read stops at its bound, and a write that fails keeps the old file."""
import errno
import json
import os
import subprocess
import sys

import pytest

import imgui
from quiltra.node_editor import graph_io, graph_merge
from quiltra.node_editor.state import GraphState
from quiltra.storage.settings import AppSettings, SettingsStorage

from hostile_paths import NODE_KINDS, expected_errno, hostile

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
