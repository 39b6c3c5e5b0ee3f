#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (ctest), the Python
# tests (pytest), both once more against a build under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the tests of what several threads share (the
# window library, the windowing diagnostics slot, the backend configuration,
# the conic solver) under ThreadSanitizer.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source scripts/setup.sh

JOBS="${VANTREL_JOBS:-$(nproc)}"
echo "== C++ tests"
ctest --test-dir build --output-on-failure --parallel "$JOBS"

echo "== Python tests"
# Without pytest's cache, which would stay in the checkout (.pytest_cache).
.venv/bin/python -m pytest -q -p no:cacheprovider tests/python

echo "== C++ and Python tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# Built at -O1, as the sanitizers advise, and without the link-time
# optimisation that pybind11 gives extension modules: both only lengthen this
# build (-O3 doubles its compile time, and the module links would take
# minutes) without making a check stricter.
configure_and_build build-sanitize -DVANTREL_SANITIZE=ON -DVANTREL_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure --parallel "$JOBS"
# The interpreter is not instrumented, so the sanitizer runtime has to be
# loaded before it, and with it the C++ runtime whose exception throwing it
# intercepts; its leak report would only list the interpreter's own
# allocations that live until exit. Reports go straight to the terminal
# (--capture=sys), and an abort lets Python name the test that ran.
SANITIZER_PRELOAD="$("${CXX:-g++}" -print-file-name=libasan.so) $("${CXX:-g++}" -print-file-name=libstdc++.so)"
VANTREL_BUILD_DIR="$ROOT/build-sanitize" LD_PRELOAD="$SANITIZER_PRELOAD" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1 \
  .venv/bin/python -m pytest -q --capture=sys -p no:cacheprovider tests/python

echo "== Window library, conic solver and shared-state tests under ThreadSanitizer"
configure_and_build build-tsan -DVANTREL_THREAD_SANITIZE=ON -DVANTREL_BUILD_PYTHON=OFF \
  -DVANTREL_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure --parallel "$JOBS"
