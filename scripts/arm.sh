#!/usr/bin/env bash
# Tests the 64-bit ARM build on this x86-64 machine, under qemu-user: the C++ engine tests,
# cross-compiled with zig for aarch64, and the Python tests that matter for correctness (the
# same bits as the x86 builds, the model, its state, the estimators) against the aarch64
# CPython 3.11 wheel, installed with pip into a virtual environment of an arm64 Debian 12
# root and its own python3 and NumPy. Arguments are passed on to pytest.
#
# Needs root (debootstrap, chroot, the binfmt_misc registration that lets the kernel run
# aarch64 programs through qemu-aarch64-static). Builds the aarch64 cp311 wheel with
# scripts/wheel.sh. Everything lives in build/arm: root/ (the Debian root, made once),
# wheels/ (the test dependencies' aarch64 wheels), gtest/ and cpp/ (the cross-compiled C++
# tests); a second run reuses them.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
kestrix_setup test
source "$ROOT/scripts/cross.sh"

OUT="$ROOT/build/arm"
ROOTFS="$OUT/root"
SUITE=bookworm
ROOT_PACKAGES=python3,python3-venv,python3-pip,python3-numpy,python3-pytest,python3-hypothesis
# The correctness tests the aarch64 wheel runs: the same bits as the x86 builds, the model,
# its state, the module, and the estimators with their native module. (The comparisons with
# scikit-learn's own MLP and its estimator checks, which depend on no instruction set, would
# take most of an hour under qemu.)
ARM_TESTS=(tests/python/test_same_bits.py tests/python/test_model.py tests/python/test_state.py
           tests/python/test_module.py tests/kestrix/test_estimators.py tests/kestrix/test_engine.py
           # (exports through onnx, which the root does not have)
           --deselect tests/kestrix/test_estimators.py::test_model_is_a_kestrix_core_copy_of_the_network)
started=$SECONDS
trap 'echo "== arm64 run took $((SECONDS - started)) s"' EXIT
mkdir -p "$OUT"

# qemu-user-static and debootstrap from Debian, and the kernel told to run aarch64 programs
# through qemu (the registration's F flag keeps the emulator open, so it works in a chroot).
ensure_emulation() {
  local missing=() pkg
  for pkg in qemu-user-static debootstrap binfmt-support; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  if [[ ${#missing[@]} -gt 0 ]]; then
    echo "== installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
  if [[ ! -e /proc/sys/fs/binfmt_misc/register ]]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  if ! grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-aarch64 2>/dev/null; then
    update-binfmts --enable qemu-aarch64
  fi
}

# The arm64 Debian 12 root, made once by debootstrap (about 3 minutes, its second stage
# running under qemu).
ensure_root() {
  [[ -f "$ROOTFS/.kestrix-root" ]] && return 0
  echo "== arm64 Debian $SUITE root: debootstrap"
  rm -rf "$ROOTFS"
  debootstrap --arch=arm64 --variant=minbase --include="$ROOT_PACKAGES" "$SUITE" "$ROOTFS" \
    http://deb.debian.org/debian >"$OUT/debootstrap.log" 2>&1 || {
    tail -20 "$OUT/debootstrap.log" >&2
    exit 1
  }
  touch "$ROOTFS/.kestrix-root"
}

# Runs a command inside the root, with /proc, /sys and /dev of this machine, in a mount
# namespace of its own (so nothing stays mounted after it), and an environment of its own
# (this machine's pip settings name paths the root does not have).
in_root() {
  unshare --mount --fork -- sh -c '
    root="$1"; shift
    mount -t proc proc "$root/proc" && mount --rbind /sys "$root/sys" && mount --rbind /dev "$root/dev" &&
      exec chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 "$@"' \
    sh "$ROOTFS" "$@"
}

# The aarch64 wheels of the tests' dependencies that the root's Debian packages do not bring,
# for its CPython 3.11 and with its NumPy held as it is: downloaded here, installed there
# without a registry.
ensure_test_wheels() {
  local numpy
  numpy="$(in_root /usr/bin/python3 -c 'import numpy; print(numpy.__version__)')"
  [[ -f "$OUT/wheels/.numpy-$numpy" ]] && return 0
  echo "== aarch64 wheels of the test dependencies (with NumPy $numpy)"
  rm -rf "$OUT/wheels"
  python -m pip download -q --disable-pip-version-check --only-binary=:all: -d "$OUT/wheels" \
    --platform manylinux_2_28_aarch64 --platform manylinux_2_17_aarch64 --platform manylinux2014_aarch64 \
    --python-version 3.11 --implementation cp --abi cp311 --abi abi3 --abi none \
    "numpy==$numpy" "scikit-learn>=1.6" tqdm pandas
  touch "$OUT/wheels/.numpy-$numpy"
}

# The C++ engine tests for aarch64: GoogleTest from Debian's sources (libgtest-dev) and the
# tests, both cross-compiled with zig; CMake and ctest run them through qemu with the root's
# C library.
cpp_tests() {
  local toolchain
  toolchain="$(zig_toolchain "$OUT" aarch64 "$ROOTFS")/toolchain.cmake"
  echo "== C++ engine tests for aarch64: build"
  if [[ ! -f "$OUT/gtest-install/.kestrix-$ZIGLANG_VERSION" ]]; then
    rm -rf "$OUT/gtest" "$OUT/gtest-install"
    cmake -S /usr/src/googletest -B "$OUT/gtest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$OUT/gtest-install" >/dev/null
    cmake --build "$OUT/gtest" --target install >/dev/null
    touch "$OUT/gtest-install/.kestrix-$ZIGLANG_VERSION"
  fi
  fresh_if_other_toolchain "$OUT/cpp" "$toolchain"
  cmake -S "$ROOT" -B "$OUT/cpp" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DKESTRIX_BUILD_PYTHON=OFF -DKESTRIX_BUILD_TESTS=ON -DKESTRIX_NATIVE=OFF \
    -DGTest_DIR="$OUT/gtest-install/lib/cmake/GTest" >/dev/null
  cmake --build "$OUT/cpp"
  echo "== C++ engine tests under qemu-aarch64"
  ctest --test-dir "$OUT/cpp" --output-on-failure -j4
}

# The aarch64 cp311 wheel, built (again) by scripts/wheel.sh into build/wheel/dist (its build
# tree kept there, so only what changed is compiled).
arm_wheel() {
  echo "== building the aarch64 cp311 wheel" >&2
  KESTRIX_WHEEL_PYTHONS=3.11 KESTRIX_WHEEL_ARCHES=aarch64 KESTRIX_WHEEL_BUILD_ONLY=1 \
    bash "$ROOT/scripts/wheel.sh" >"$OUT/wheel.log" 2>&1 || {
    tail -40 "$OUT/wheel.log" >&2
    exit 1
  }
  ls "$ROOT"/build/wheel/dist/kestrix-*-cp311-cp311-manylinux_*_aarch64.whl
}

# The wheel installed with pip into a fresh environment of the root's python3 (its NumPy
# seen through the system site packages), then the correctness tests against it.
python_tests() {
  local wheel="$1" work="$ROOTFS/kestrix"
  shift
  echo "== aarch64 wheel $(basename "$wheel"): install into a fresh environment of the root"
  rm -rf "$work"
  mkdir -p "$work/wheels" "$work/src"
  cp "$wheel" "$OUT"/wheels/*.whl "$work/wheels/"
  cp -r "$ROOT/tests" "$ROOT/pyproject.toml" "$work/src/"
  local digests="$ROOT/build/digests/native.json"
  if [[ ! -f "$digests" ]]; then
    echo "== the native build's training digests"
    (cd "$ROOT" && KESTRIX_RECORD_DIGESTS="$digests" python -m pytest -q -p no:cacheprovider \
       tests/python/test_same_bits.py -k native_build >/dev/null)
  fi
  cp "$digests" "$work/native.json"
  in_root /usr/bin/python3 -m venv --system-site-packages /kestrix/venv
  in_root /kestrix/venv/bin/python -m pip install -q --disable-pip-version-check --no-index \
    --find-links /kestrix/wheels "/kestrix/wheels/$(basename "$wheel")[sklearn]" pandas
  in_root /kestrix/venv/bin/python -c 'import kestrix, kestrix_core; print("kestrix_core", kestrix_core.__version__, kestrix_core.cpu_capability(), kestrix_core.__file__)'
  echo "== Python tests against the installed aarch64 wheel, under qemu-aarch64"
  in_root env -C /kestrix/src KESTRIX_REFERENCE_DIGESTS=/kestrix/native.json \
    /kestrix/venv/bin/python -P -m pytest -p no:cacheprovider "${ARM_TESTS[@]}" "$@"
}

ensure_emulation
ensure_root
ensure_test_wheels
cpp_tests
python_tests "$(arm_wheel)" "$@"
