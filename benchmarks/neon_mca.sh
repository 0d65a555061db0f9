#!/usr/bin/env bash
# The NEON tile's inner loop (12 rows × 8 columns from packed operands) as zig's clang
# compiles it for the aarch64 wheel, through llvm-mca's models of Neoverse V1 and N1: the
# cycles one step over k takes against those cores' FMA peak (V1: four 128-bit FMLA a cycle,
# N1: two). Needs llvm-mca from LLVM 16 or later (Debian's llvm-19; LLVM 14's has no model
# of either core) and the ziglang package (scripts/wheel.sh installs it into .venv).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$ROOT/build/mca"
MCA="${LLVM_MCA:-llvm-mca-19}"
mkdir -p "$OUT"
if ! command -v "$MCA" >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq llvm-19 >/dev/null
fi
ZIG="$("$ROOT/.venv/bin/python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')"
"$ZIG" c++ -target aarch64-linux-gnu.2.28 -std=c++17 -O3 -g0 -ffp-contract=off -fno-math-errno \
  -I"$ROOT" -I/usr/include/eigen3 -S "$ROOT/core/kernels/gemm_neon.cpp" -o "$OUT/gemm_neon.s" 2>/dev/null
# The packed 12-row, two-register tile's function, then its innermost loop.
awk '/^_ZN.*NeonTile4tileILi12ELi2ELb1E.*:/ { f = 1 } f && /^\.Lfunc_end/ { exit } f' "$OUT/gemm_neon.s" |
  awk '/Inner Loop Header/ { l = 1; next } l && /^\.LBB/ { exit } l && /^\t[a-z]/ { print } l && /\tb\.ne\t/ { exit }' \
  >"$OUT/loop.s"
fmla="$(grep -c fmla "$OUT/loop.s")"
echo "inner loop: $(wc -l <"$OUT/loop.s") instructions, $fmla FMLA (4 lanes each)"
for cpu in neoverse-v1:4 neoverse-n1:2; do
  name="${cpu%:*}" pipes="${cpu#*:}"
  cycles="$("$MCA" -mtriple=aarch64-linux-gnu -mcpu="$name" -iterations=1000 "$OUT/loop.s" |
    awk '/^Total Cycles:/ { print $3 / 1000 }')"
  awk -v n="$name" -v c="$cycles" -v f="$fmla" -v p="$pipes" 'BEGIN {
    printf "%s: %.2f cycles an iteration, peak %.2f (%d FMLA a cycle): %.1f%% of the FMA peak, %.1f of %d flops a cycle\n",
      n, c, f / p, p, 100 * (f / p) / c, 8 * f / c, 8 * p }'
done
