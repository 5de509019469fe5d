import importlib
import os
import subprocess
import sys

import pytest

import quiltra


def _run(*args):
    env = dict(os.environ)
    if os.environ.get("QUILTRA_PYDIR"):
        env["PYTHONPATH"] = os.path.abspath(os.environ["QUILTRA_PYDIR"])
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, env=env, timeout=60)


def test_top_level_is_a_package():
    assert quiltra.__path__ == []
    assert importlib.util.find_spec("quiltra.no_such_module") is None


def test_missing_module_raises_module_not_found():
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("quiltra.core.no_such_module")



def test_module_without_main_refuses_dash_m():
    r = _run("-m", "quiltra._version")
    assert r.returncode != 0
    assert "No code object available for quiltra._version" in r.stderr
