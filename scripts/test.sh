#!/usr/bin/env bash
# Builds everything from a clean tree and runs every test: C++ (ctest) and Python (pytest).
# Starts Xvfb when there is no display, for the window, texture and pixel tests.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
PY=${PYTHON:-python3}
build=${QUILTRA_TEST_BUILD:-$here/build/test}
jobs=${QUILTRA_JOBS:-$(nproc)}

bash scripts/setup.sh --deps

rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null
cmake --build "$build" -j"$jobs"

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 99 -1 80); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    # -noreset: without it the server resets whenever its last client leaves, and a window
    # opened during the reset fails with "Failed to open display".
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    break
  done
fi
# Mesa's software renderer: no GPU on these machines.
export LIBGL_ALWAYS_SOFTWARE=1

status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" || status=1
QUILTRA_PYDIR="$build/python" QUILTRA_BUILD_DIR="$build" "$PY" -m pytest tests/python -q -p no:cacheprovider || status=1

# The package also targets CPython 3.12: when one is installed, the Python tests run again
# against a build for it, in its own virtual environment with the same pinned packages.
find_py312() {
  local c
  for c in "${QUILTRA_PY312:-}" "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12.*/bin/python3.12 \
           "$(command -v python3.12 || true)"; do
    [ -n "$c" ] && [ -x "$c" ] && "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null &&
      { echo "$c"; return; }
  done
  return 0
}
py312=$(find_py312)
if [ -n "$py312" ]; then
  echo "test: CPython 3.12 ($py312)"
  build312=${QUILTRA_TEST_BUILD_312:-$here/build/test-py312}
  rm -rf "$build312"
  if "$py312" -m venv "$build312/venv" &&
     PYTHON="$build312/venv/bin/python" bash scripts/setup.sh --deps &&
     cmake -S . -B "$build312/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DPython_EXECUTABLE="$build312/venv/bin/python" >/dev/null &&
     cmake --build "$build312/build" -j"$jobs" --target python_modules; then
    QUILTRA_PYDIR="$build312/build/python" QUILTRA_BUILD_DIR="$build312/build" \
      "$build312/venv/bin/python" -m pytest tests/python -q -p no:cacheprovider || status=1
  else
    echo "test: the CPython 3.12 build failed" >&2
    status=1
  fi
else
  echo "test: no CPython 3.12 found; its run is skipped"
fi
exit $status
