"""A fresh `python3 -X dev` child for cases that could take the interpreter down.

    from child import run_child
    done = run_child("import imgui; ...", cwd=tmp_path)
    assert done.returncode == 0, done.stderr

The child sees the same modules as the tests (and the test helpers beside this file) and runs
in `cwd`. `address_space` caps its virtual memory in bytes, so that a case which would take
gigabytes fails in the child instead of filling the machine. `prefix` is a command the child
runs under, such as `without_dac_override()`.
"""
from __future__ import annotations

import os
import resource
import shutil
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))


def without_dac_override() -> list[str]:
    """The command prefix that runs a child as a user whose file modes hold: root without the
    capability that lets it write any file whatever its mode. Empty when not root."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        import pytest
        pytest.skip("setpriv (util-linux) is not installed")
    return [setpriv, "--inh-caps=-dac_override", "--bounding-set=-dac_override"]


def run_child(code: str, *, cwd, address_space: int | None = None, timeout: float = 120.0,
              env: dict | None = None, args=(), prefix=()) -> subprocess.CompletedProcess:
    paths = [HERE] + [p for p in sys.path if p]
    child_env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths), **(env or {}))

    def limit():
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    return subprocess.run([*prefix, sys.executable, "-X", "dev", "-c", textwrap.dedent(code), *map(str, args)],
                          cwd=str(cwd), env=child_env, capture_output=True, text=True, timeout=timeout,
                          preexec_fn=limit)
