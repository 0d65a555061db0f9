#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ engine tests through ctest, the
# Python tests through pytest, the Python tests again against the portable wheel
# installed into a fresh environment (skipped with KESTRIX_SKIP_WHEEL=1), then both
# suites under AddressSanitizer and UndefinedBehaviorSanitizer (skipped with
# KESTRIX_SKIP_SANITIZERS=1).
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

if [[ "${KESTRIX_SKIP_WHEEL:-0}" != 1 ]]; then
  bash "$ROOT/scripts/wheel.sh" "$@"
fi

if [[ "${KESTRIX_SKIP_SANITIZERS:-0}" != 1 ]]; then
  bash "$ROOT/scripts/sanitize.sh" "$@"
fi
