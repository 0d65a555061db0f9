#!/usr/bin/env bash
# Builds the C++ engine tests and the extension module with AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs ctest and pytest against those builds. Any
# sanitizer report fails the run. Arguments are passed on to pytest.
#
# The sanitized builds live apart from the normal ones: build/asan-cpp for the C++
# tests, build/asan-py for the module, which is installed into build/asan-py/site and put
# first on PYTHONPATH; the module installed in .venv is left as it is.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
kestrix_setup test

CPP_BUILD="$ROOT/build/asan-cpp"
PY_BUILD="$ROOT/build/asan-py"
SITE="$PY_BUILD/site"
started=$SECONDS
trap 'echo "== sanitizer run took $((SECONDS - started)) s"' EXIT

export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

echo "== C++ engine tests under ASan + UBSan"
cmake -S "$ROOT" -B "$CPP_BUILD" -G Ninja -DKESTRIX_BUILD_PYTHON=OFF -DKESTRIX_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$VENV/bin/python" \
  -DKESTRIX_SANITIZE=ON >/dev/null
cmake --build "$CPP_BUILD"
ASAN_OPTIONS="detect_leaks=1" ctest --test-dir "$CPP_BUILD" --output-on-failure -j2

echo "== kestrix_core under ASan + UBSan"
rm -rf "$SITE"
python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  -Ccmake.define.KESTRIX_SANITIZE=ON -Cbuild-dir="$PY_BUILD/build" --target "$SITE" "$ROOT"

# The interpreter itself is not instrumented: the sanitizer runtime has to be loaded
# first, and libstdc++ with it so that its exceptions pass through the interceptors.
# Python keeps memory until exit, so leak reports would be noise.
sanitized() {
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS="detect_leaks=0" PYTHONPATH="$SITE${PYTHONPATH:+:$PYTHONPATH}" "$@"
}
module="$(sanitized python -c 'import kestrix_core; print(kestrix_core.__file__)')"
if [[ "$module" != "$SITE"/* ]]; then
  echo "expected the sanitized module from $SITE, got $module" >&2
  exit 1
fi

# Only Python-level output is captured: a report that ends the process is written
# straight to the terminal instead of being lost with pytest's capture files.
cd "$ROOT"
sanitized python -m pytest -p no:cacheprovider --capture=sys "$@"
