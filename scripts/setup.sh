#!/usr/bin/env bash
# Prepares this checkout for building, testing and running: system packages (installed
# when run as root), a Python 3.12 virtual environment in .venv, and kestrix_core built
# and installed into it. Sourced by the other scripts; safe to run again.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
SYSTEM_PACKAGES=(g++ make libeigen3-dev libgtest-dev)

log() { printf '[setup] %s\n' "$*" >&2; }

# A real CPython $1 interpreter (e.g. 3.11): $PYTHON if set and of that version, else the
# first candidate that runs.
find_python() {
  local version="$1" minor="${1#3.}" candidates=()
  [[ -n "${PYTHON:-}" ]] && candidates+=("$PYTHON")
  candidates+=("python$version" "/usr/bin/python$version" "/usr/local/bin/python$version")
  candidates+=(/root/.pyenv/versions/"$version".*/bin/python"$version" "$HOME"/.pyenv/versions/"$version".*/bin/python"$version")
  local py
  for py in "${candidates[@]}"; do
    if "$py" -c "import sys, venv; sys.exit(sys.version_info[:2] != (3, $minor))" >/dev/null 2>&1; then
      command -v "$py" 2>/dev/null || echo "$py"
      return 0
    fi
  done
  cat >&2 <<MSG
[setup] No working CPython $version interpreter was found.
[setup] Install one (Debian: apt-get install python$version python$version-venv python$version-dev;
[setup] pyenv: pyenv install $version) or point PYTHON at it: PYTHON=/path/to/python$version
MSG
  return 1
}

# The development environment's interpreter: CPython 3.12.
find_python312() { find_python 3.12; }

ensure_system_packages() {
  local missing=() pkg
  for pkg in "${SYSTEM_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  if [[ $(id -u) -ne 0 ]]; then
    log "missing Debian packages: ${missing[*]}; install them (as root: apt-get install ${missing[*]})"
    return 1
  fi
  log "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

ensure_venv() {
  if [[ -x "$VENV/bin/python" ]] &&
     "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; then
    return 0
  fi
  local py
  py="$(find_python312)"
  log "creating $VENV with $py"
  rm -rf "$VENV"
  "$py" -m venv "$VENV"
}

install_python_packages() {
  local extras="${1:-test}"
  log "installing build and test tools"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check \
    "scikit-build-core>=0.10" "pybind11>=2.12,<3" cmake ninja numpy "pytest>=7" "hypothesis>=6"
  # The distribution was called kestrix-core before; its files would be left beside kestrix's.
  if "$VENV/bin/python" -m pip show -q kestrix-core >/dev/null 2>&1; then
    "$VENV/bin/python" -m pip uninstall -q -y kestrix-core
  fi
  log "building and installing kestrix_core"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation "$ROOT[$extras]"
}

kestrix_setup() {
  # A script called by another that has already set up skips the work.
  if [[ "${KESTRIX_SETUP_DONE:-}" == "$ROOT" ]]; then
    export PATH="$VENV/bin:$PATH"
    return 0
  fi
  ensure_system_packages
  ensure_venv
  install_python_packages "$@"
  export PATH="$VENV/bin:$PATH"
  export KESTRIX_SETUP_DONE="$ROOT"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  kestrix_setup "$@"
fi
