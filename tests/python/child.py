"""A fresh `python3 -X dev` child for cases that could take the interpreter down.

    from child import run_child
    done = run_child("import imgui; ...", cwd=tmp_path)
    assert done.returncode == 0, done.stderr

The child sees the same modules as the tests (and the test helpers beside this file) and runs
in `cwd`. `address_space` caps its virtual memory in bytes, so that a case which would take
gigabytes fails in the child instead of filling the machine; such a child runs with the thread
pools of `CAPPED_POOLS`, the same on every machine. `prefix` is a command the child runs under,
such as `without_dac_override()`.
"""
from __future__ import annotations

import os
import resource
import shutil
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))

# An address-space cap counts every mapping, and libraries size their thread pools by the
# machine: numpy's OpenBLAS starts a thread per core at import, Mesa's llvmpipe two for each of
# its LP_NUM_THREADS (the cores, at most 32) with a GL context, and glibc gives each thread that
# allocates an arena of its own, 64 MB reserved, up to 8 arenas a core. Each thread's stack and
# arena come out of the cap: after one window, 0.8 GB with these pools and 5.2 GB with Mesa's 32,
# so a cap meant for our own allocations would run out in those libraries on a big machine
# instead. Pinned, they leave the cap the same room on every machine, a little more than the
# room on 2 cores. A caller's `env` still wins.
CAPPED_POOLS = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "LP_NUM_THREADS": "2",
                "MALLOC_ARENA_MAX": "8"}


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
    child_env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths))
    if address_space is not None:
        child_env.update(CAPPED_POOLS)
    child_env.update(env or {})

    def limit():
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    return subprocess.run([*prefix, sys.executable, "-X", "dev", "-c", textwrap.dedent(code), *map(str, args)],
                          cwd=str(cwd), env=child_env, capture_output=True, text=True, timeout=timeout,
                          preexec_fn=limit)
