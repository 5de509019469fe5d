"""The benchmarks' peer libraries, in a virtual environment of their own (never the project's).

    from peers_venv import peer_python
    py = peer_python()        # creates ~/.cache/quiltra-bench-venv on first use
"""
import os
import subprocess
import sys
import venv

VENV = os.path.expanduser(os.environ.get("QUILTRA_BENCH_VENV", "~/.cache/quiltra-bench-venv"))
# Pinned peers: pyimgui is `imgui` on the package index.
PEERS = ["imgui==2.0.0", "imgui-bundle==1.93.0", "orjson==3.13.0"]


def peer_python():
    py = os.path.join(VENV, "bin", "python")
    if not os.path.exists(py):
        venv.EnvBuilder(with_pip=True).create(VENV)
    missing = subprocess.run([py, "-c", "import imgui, imgui_bundle, orjson"], capture_output=True).returncode
    if missing:
        subprocess.run([py, "-m", "pip", "install", "-q", *PEERS], check=True, stdout=sys.stderr)
    return py
