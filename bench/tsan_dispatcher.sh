#!/usr/bin/env bash
# Builds the dispatcher's coalescing lanes and their concurrent stress test under
# ThreadSanitizer and runs them. Not part of the test command: run it by hand or from CI.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${TSAN_OUT:-$(mktemp -d)}"
gtest_libs="$(pkg-config --libs gtest_main 2>/dev/null || echo -lgtest_main -lgtest)"
${CXX:-g++} -std=c++17 -O1 -g -fsanitize=thread -fno-omit-frame-pointer \
    -I"$root/src" \
    "$root/src/quiltra/core/dispatcher_core.cpp" \
    "$root/tests/cpp/quiltra/test_dispatcher_core.cpp" \
    $gtest_libs -pthread -o "$out/tsan_dispatcher"
# Repeat the stress a few times: races show up by chance.
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$out/tsan_dispatcher" --gtest_repeat="${REPEAT:-5}" --gtest_brief=1
echo "tsan_dispatcher: no data race reported"
