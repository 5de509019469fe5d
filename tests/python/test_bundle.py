import importlib
import os
import re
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


def _table_modules():
    table = os.path.join(os.path.dirname(__file__), "..", "..", "src", "quiltra", "modules.def")
    with open(table, encoding="utf-8") as f:
        return re.findall(r'^QUILTRA_MODULE\(\w+, "([\w.]+)"\)', f.read(), re.M)


def test_every_module_imports_alone_in_a_fresh_interpreter():
    names = _table_modules()
    assert "quiltra.core.blueprint" in names
    code = "import importlib, sys\nfor n in sys.argv[1:]:\n    importlib.import_module(n)\n"
    failed = []
    for name in names:
        r = _run("-c", code, name)
        if r.returncode != 0:
            failed.append((name, r.stderr.strip().splitlines()[-1:]))
    assert failed == []
