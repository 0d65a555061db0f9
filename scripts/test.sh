#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ engine tests through ctest, the
# Python tests through pytest, the C++ tests and the thread-sensitive Python tests again on
# one CPU and on 64 threads (so that any machine tries both extremes of the thread
# count), the Python tests again against the portable wheels of CPython 3.11 to 3.13,
# each installed into a fresh environment of its interpreter (skipped with
# KESTRIX_SKIP_WHEEL=1), the 64-bit ARM build's tests under qemu (skipped with
# KESTRIX_SKIP_ARM=1, which also leaves out the aarch64 wheels), the documentation site
# built and checked (scripts/docs.sh; skipped with KESTRIX_SKIP_DOCS=1), then both suites
# under AddressSanitizer and UndefinedBehaviorSanitizer (skipped with KESTRIX_SKIP_SANITIZERS=1).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
kestrix_setup test

echo "== C++ engine tests"
cmake -S "$ROOT" -B "$ROOT/build/cpp" -G Ninja -DKESTRIX_BUILD_PYTHON=OFF -DKESTRIX_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$VENV/bin/python" >/dev/null
cmake --build "$ROOT/build/cpp"
ctest --test-dir "$ROOT/build/cpp" --output-on-failure -j2

echo "== Python tests"
cd "$ROOT"
# The native build's training digests, which the wheel's run must reproduce bit for bit.
KESTRIX_RECORD_DIGESTS="$ROOT/build/digests/native.json" python -m pytest "$@"

# The tests whose outcome could depend on the number of CPUs or threads.
THREAD_TESTS=(tests/python/test_threads.py tests/python/test_interrupts.py tests/python/test_fork.py
              tests/python/test_same_bits.py tests/python/test_thread_count.py tests/kestrix/test_thread_pool.py)
# Runs a command on the first CPU this process may use (as taskset -c does).
on_one_cpu() {
  python -c 'import os, sys; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}); os.execvp(sys.argv[1], sys.argv[1:])' "$@"
}
echo "== C++ engine tests and thread-sensitive Python tests on one CPU"
on_one_cpu ctest --test-dir "$ROOT/build/cpp" --output-on-failure -j2
on_one_cpu python -m pytest "${THREAD_TESTS[@]}" "$@"
echo "== C++ engine tests and thread-sensitive Python tests on 64 threads"
OMP_NUM_THREADS=64 ctest --test-dir "$ROOT/build/cpp" --output-on-failure -j2
OMP_NUM_THREADS=64 python -m pytest "${THREAD_TESTS[@]}" "$@"

# The documentation: the site built with warnings as errors, every gallery example run, its
# links and pages checked in headless Chromium (skipped with KESTRIX_SKIP_DOCS=1).
if [[ "${KESTRIX_SKIP_DOCS:-0}" != 1 ]]; then
  bash "$ROOT/scripts/docs.sh"
fi

if [[ "${KESTRIX_SKIP_WHEEL:-0}" != 1 ]]; then
  bash "$ROOT/scripts/wheel.sh" "$@"
fi

if [[ "${KESTRIX_SKIP_ARM:-0}" != 1 ]]; then
  bash "$ROOT/scripts/arm.sh" "$@"
fi

if [[ "${KESTRIX_SKIP_SANITIZERS:-0}" != 1 ]]; then
  bash "$ROOT/scripts/sanitize.sh" "$@"
fi
