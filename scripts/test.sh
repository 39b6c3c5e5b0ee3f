#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (ctest), the Python
# tests (pytest), the C++ tests once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the window library's tests under
# ThreadSanitizer.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source scripts/setup.sh

JOBS="${VANTREL_JOBS:-$(nproc)}"
echo "== C++ tests"
ctest --test-dir build --output-on-failure --parallel "$JOBS"

echo "== Python tests"
.venv/bin/python -m pytest -q tests/python

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
configure_and_build build-sanitize -DVANTREL_SANITIZE=ON -DVANTREL_BUILD_PYTHON=OFF \
  -DVANTREL_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure --parallel "$JOBS"

echo "== Window library tests under ThreadSanitizer"
configure_and_build build-tsan -DVANTREL_THREAD_SANITIZE=ON -DVANTREL_BUILD_PYTHON=OFF \
  -DVANTREL_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure --parallel "$JOBS"
