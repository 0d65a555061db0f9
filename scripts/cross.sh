#!/usr/bin/env bash
# Sourced by wheel.sh and arm.sh: zig's clang (the ziglang package from PyPI) as the compiler
# for glibc 2.28 on x86-64 or 64-bit ARM, whatever this machine's glibc and GCC are. zig links
# its own C++ library in statically and caches the C library stubs and the C++ library it
# builds for a target (about a minute the first time) in its global cache.

ZIGLANG_VERSION=0.17.1
GLIBC_VERSION=2.28

# Installs ziglang into the active environment and writes, under $1/zig-VERSION-ARCH/, the
# wrappers CMake calls (cc, c++, ar, ranlib, each fixing zig's target) and toolchain.cmake,
# for ARCH $2 (x86_64 or aarch64); prints that folder. An aarch64 toolchain runs what it
# builds through qemu-aarch64-static with the libraries of the root $3, when one is given.
zig_toolchain() {
  local out="$1" arch="$2" root="${3:-}"
  python -m pip install -q --disable-pip-version-check "ziglang==$ZIGLANG_VERSION" >&2
  local zig dir tool
  zig="$(python -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')"
  dir="$out/zig-$ZIGLANG_VERSION-$arch"
  mkdir -p "$dir"
  for tool in cc c++; do
    printf '#!/bin/sh\nexec "%s" %s -target %s-linux-gnu.%s "$@"\n' "$zig" "$tool" "$arch" "$GLIBC_VERSION" >"$dir/$tool"
  done
  for tool in ar ranlib; do
    printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$zig" "$tool" >"$dir/$tool"
  done
  chmod +x "$dir"/cc "$dir"/c++ "$dir"/ar "$dir"/ranlib
  {
    echo "set(CMAKE_SYSTEM_NAME Linux)"
    echo "set(CMAKE_SYSTEM_PROCESSOR $arch)"
    echo "set(CMAKE_C_COMPILER \"$dir/cc\")"
    echo "set(CMAKE_CXX_COMPILER \"$dir/c++\")"
    echo "set(CMAKE_AR \"$dir/ar\" CACHE FILEPATH \"\")"
    echo "set(CMAKE_RANLIB \"$dir/ranlib\" CACHE FILEPATH \"\")"
    if [[ "$arch" == aarch64 && -n "$root" ]]; then
      # (qemu takes the root from the environment, so that what the program starts runs too)
      echo "set(CMAKE_CROSSCOMPILING_EMULATOR \"/usr/bin/env;QEMU_LD_PREFIX=$root;$(command -v qemu-aarch64-static)\")"
    fi
  } >"$dir/toolchain.cmake"
  echo "$dir"
}

# Starts a build directory afresh when it was configured with another toolchain file.
fresh_if_other_toolchain() {
  local build="$1" toolchain="$2"
  if [[ -f "$build/CMakeCache.txt" ]] && ! grep -q "^CMAKE_TOOLCHAIN_FILE:[A-Z]*=$toolchain\$" "$build/CMakeCache.txt"; then
    rm -rf "$build"
  fi
}
