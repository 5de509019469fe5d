#!/usr/bin/env bash
# Builds everything from a clean tree and runs every test: C++ (ctest) and Python (pytest).
# Starts Xvfb when there is no display, for the window, texture and pixel tests.
#
# The package also targets CPython 3.12: when one is installed, the Python tests run again
# against a build for it, in its own virtual environment with the same pinned packages. That
# run goes beside the first one, on an X server of its own (real X input of one run must not
# reach the other's windows) and in temporary folders of its own; its output follows the
# first run's.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
PY=${PYTHON:-python3}
build=${QUILTRA_TEST_BUILD:-$here/build/test}
jobs=${QUILTRA_JOBS:-$(nproc)}

bash scripts/setup.sh --deps

# The test builds are RelWithDebInfo's -O2 without its debug info, which costs a fifth of the
# compile time, and on 2 cores the two builds are much of the run.
build_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
             "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG")

rm -rf "$build"
cmake -S . -B "$build" "${build_flags[@]}" -DPython_EXECUTABLE="$(command -v "$PY")" >/dev/null
cmake --build "$build" -j"$jobs"

xvfb_pids=()
cleanup() {
  local p
  for p in "${xvfb_pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

# Echoes the display of a new Xvfb server (its pid goes to xvfb_pids).
start_xvfb() {
  local n
  for n in $(seq 99 -1 60); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    # -noreset: without it the server resets whenever its last client leaves, and a window
    # opened during the reset fails with "Failed to open display".
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    xvfb_pids+=($!)
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    display=":$n"
    return
  done
  echo "test: no free X display number" >&2
  return 1
}
# Mesa's software renderer: no GPU on these machines.
export LIBGL_ALWAYS_SOFTWARE=1

own_display=0
if [ -z "${DISPLAY:-}" ]; then
  start_xvfb
  export DISPLAY=$display
  own_display=1
fi

find_py312() {
  local c
  for c in "${QUILTRA_PY312:-}" "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12.*/bin/python3.12 \
           "$(command -v python3.12 || true)"; do
    [ -n "$c" ] && [ -x "$c" ] && "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null &&
      { echo "$c"; return; }
  done
  return 0
}

# The CPython 3.12 run: build, then its tests; all output to $1, its status to $1.status.
run_py312() {
  local log=$1 py312=$2 build312=$3 disp=$4 st=0
  {
    echo "test: CPython 3.12 ($py312)"
    rm -rf "$build312"
    if "$py312" -m venv "$build312/venv" &&
       PYTHON="$build312/venv/bin/python" bash scripts/setup.sh --deps &&
       cmake -S . -B "$build312/build" "${build_flags[@]}" \
             -DPython_EXECUTABLE="$build312/venv/bin/python" >/dev/null &&
       cmake --build "$build312/build" -j"$jobs" --target python_modules; then
      mkdir -p "$build312/tmp"
      DISPLAY=$disp QUILTRA_PYDIR="$build312/build/python" QUILTRA_BUILD_DIR="$build312/build" \
        "$build312/venv/bin/python" -m pytest tests/python -q -p no:cacheprovider \
        --basetemp="$build312/tmp/pytest" || st=1
    else
      echo "test: the CPython 3.12 build failed" >&2
      st=1
    fi
  } >"$log" 2>&1 </dev/null
  echo "$st" >"$log.status"
}

py312=$(find_py312)
py312_pid=""
build312=${QUILTRA_TEST_BUILD_312:-$here/build/test-py312}
log312="$here/build/test-py312.log"
if [ -n "$py312" ]; then
  if [ "$own_display" = 1 ]; then
    start_xvfb
    disp312=$display
  else
    disp312=$DISPLAY   # a display of the caller's: the two runs take turns on it
  fi
  rm -f "$log312" "$log312.status"
  if [ "$own_display" = 1 ]; then
    run_py312 "$log312" "$py312" "$build312" "$disp312" &
    py312_pid=$!
  fi
fi

status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" || status=1
mkdir -p "$build/tmp"
QUILTRA_PYDIR="$build/python" QUILTRA_BUILD_DIR="$build" "$PY" -m pytest tests/python -q -p no:cacheprovider \
  --basetemp="$build/tmp/pytest" || status=1

if [ -n "$py312" ]; then
  if [ -n "$py312_pid" ]; then
    wait "$py312_pid" || true
  else
    run_py312 "$log312" "$py312" "$build312" "$disp312"
  fi
  cat "$log312"
  [ "$(cat "$log312.status" 2>/dev/null || echo 1)" = 0 ] || status=1
else
  echo "test: no CPython 3.12 found; its run is skipped"
fi
exit $status
