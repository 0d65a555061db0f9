#!/usr/bin/env bash
# Sets everything up, then runs the digits demo: a small network trained on scikit-learn's
# bundled handwritten digits, with a learning-curve PNG in examples/output/. Arguments are
# passed on to examples/digits.py (see its --help).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
kestrix_setup examples

cd "$ROOT"
python examples/digits.py "$@"
