#!/usr/bin/env bash
# Benchmarks kestrix_core (the native build, also on one thread, and the portable wheel)
# against PyTorch (eager and torch.compile), JAX (a whole epoch compiled) and
# scikit-learn on this machine.
#
#   bash benchmarks/run.sh [--no-setup] [--quick] [--only tiny,wide] [--threads N] [--cpus 0-3]
#                          [--sides kestrix,kestrix-1t,...]
#   bash benchmarks/run.sh --latency [--no-setup] [--cpus 0-3] [--one-cpu 3]
#                          (per-call latency against onnxruntime and torch eager; see latency.py)
#
# From a fresh clone this
#   1. runs scripts/setup.sh (.venv with kestrix_core built from this checkout;
#      --no-setup skips it when .venv is already current),
#   2. creates .venv-torch (Python 3.11 + torch 2.13.0 CPU + numpy) if missing,
#   3. creates .venv-jax (Python 3.12 + jax + numpy) if missing,
#   4. builds the portable wheel into build/wheel/venv with scripts/wheel.sh if missing
#      (which also runs the Python tests against it);
#      steps 2-4 only when --sides (default: every side) includes a side that needs them,
#   5. adds scikit-learn, matplotlib and threadpoolctl to .venv if missing,
#   6. runs benchmarks/bench.py, which prints a Markdown table, writes the run's dated
#      results file benchmarks/results/<date>-<machine>.json (the docs' performance pages
#      are made from those) and build/benchmarks/results.md and results.png.
# Every side's process is pinned to N CPUs (--threads N; the first N this one may use, or
# --cpus), so that a side that ignores thread settings (JAX) uses no more cores than the others.
# Every other argument goes to bench.py (see: .venv/bin/python benchmarks/bench.py -h).
# Set PYTHON311 to pick the Python 3.11 interpreter for the torch venv.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
log() { printf '[bench] %s\n' "$*" >&2; }

run_setup=1
latency=0
sides=""          # --sides as given to bench.py; empty: every side
sides_next=0
args=()
for arg in "$@"; do
  if [[ $sides_next -eq 1 ]]; then sides="$arg"; sides_next=0; fi
  case "$arg" in
    --no-setup) run_setup=0; continue ;;
    --latency) latency=1 ;;
    --sides) sides_next=1 ;;
    --sides=*) sides="${arg#--sides=}" ;;
  esac
  args+=("$arg")
done
# True when the run includes side $1.
wants() { [[ -z "$sides" || ",$sides," == *",$1,"* ]]; }

if [[ $run_setup -eq 1 ]]; then
  log "running scripts/setup.sh"
  bash scripts/setup.sh
fi
KPY="$ROOT/.venv/bin/python"
if ! "$KPY" -c 'import kestrix_core' >/dev/null 2>&1; then
  log "kestrix_core is not importable from $KPY; run bash scripts/setup.sh first"
  exit 1
fi

find_python311() {
  local candidates=() py
  [[ -n "${PYTHON311:-}" ]] && candidates+=("$PYTHON311")
  candidates+=(python3.11 /usr/bin/python3.11 /usr/local/bin/python3.11)
  candidates+=(/root/.pyenv/versions/3.11*/bin/python3.11 "$HOME"/.pyenv/versions/3.11*/bin/python3.11)
  for py in "${candidates[@]}"; do
    if "$py" -c 'import sys, venv; sys.exit(sys.version_info[:2] != (3, 11))' >/dev/null 2>&1; then
      echo "$py"
      return 0
    fi
  done
  log "no working Python 3.11 found (set PYTHON311=/path/to/python3.11)"
  return 1
}

TVENV="$ROOT/.venv-torch"
if { wants torch || wants torch-compile; } && ! "$TVENV/bin/python" -c 'import torch, numpy' >/dev/null 2>&1; then
  if [[ ! -x "$TVENV/bin/python" ]]; then
    py311="$(find_python311)"
    log "creating $TVENV with $py311"
    "$py311" -m venv "$TVENV"
  fi
  # torch 2.13.0 for CPython 3.11 is the CPU build; keep the pin as it is.
  log "installing torch==2.13.0 and numpy into $TVENV"
  "$TVENV/bin/pip" install -q torch==2.13.0 numpy
fi

if [[ $latency -eq 1 ]]; then
  # The latency benchmark's sides: kestrix, onnxruntime (on kestrix's ONNX export) and torch.
  if ! "$KPY" -c 'import onnx, onnxruntime' >/dev/null 2>&1; then
    log "installing onnx and onnxruntime into .venv"
    "$KPY" -m pip install -q onnx onnxruntime
  fi
  exec "$KPY" "$ROOT/benchmarks/bench.py" "${args[@]}"
fi

JVENV="$ROOT/.venv-jax"
if wants jax && ! "$JVENV/bin/python" -c 'import jax, numpy' >/dev/null 2>&1; then
  if [[ ! -x "$JVENV/bin/python" ]]; then
    py312="$("$KPY" -c 'import sys; print(sys._base_executable)')"
    log "creating $JVENV with $py312"
    "$py312" -m venv "$JVENV"
  fi
  log "installing jax and numpy into $JVENV"
  "$JVENV/bin/pip" install -q jax numpy
fi

if wants portable && ! "$ROOT/build/wheel/venv/bin/python" -c 'import kestrix_core' >/dev/null 2>&1; then
  log "building the portable wheel (scripts/wheel.sh)"
  bash "$ROOT/scripts/wheel.sh" -q
fi

if ! "$KPY" -c 'import sklearn, matplotlib, threadpoolctl' >/dev/null 2>&1; then
  log "installing scikit-learn, matplotlib and threadpoolctl into .venv"
  "$KPY" -m pip install -q scikit-learn matplotlib threadpoolctl
fi

exec "$KPY" "$ROOT/benchmarks/bench.py" "${args[@]}"
