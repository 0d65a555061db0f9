#!/usr/bin/env bash
# Builds the documentation site into docs/_build/html with warnings as errors, running every
# example of the gallery, then checks the result (tests/docs/): no link inside the site is
# broken, and the home page, MLPClassifier's reference and a gallery page render in headless
# Chromium (Debian's chromium and chromium-driver, installed here when run as root;
# KESTRIX_DOCS_SKIP_BROWSER=1 leaves the browser out). Sets up .venv as the test command does
# and installs docs/requirements.txt into it. The embeddings example downloads its encoder
# from the Hugging Face hub on the first build (then it is cached).
#
#   bash scripts/docs.sh [--clean]     --clean: rebuild everything, every example included
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
kestrix_setup test

BROWSER_PACKAGES=(chromium chromium-driver)

ensure_browser() {
  [[ "${KESTRIX_DOCS_SKIP_BROWSER:-0}" == 1 ]] && return 0
  local missing=() pkg
  for pkg in "${BROWSER_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  if [[ $(id -u) -ne 0 ]]; then
    log "missing Debian packages: ${missing[*]}; the browser checks will be skipped (as root: apt-get install ${missing[*]})"
    return 0
  fi
  log "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

cd "$ROOT"
if [[ "${1:-}" == "--clean" ]]; then
  rm -rf docs/_build docs/api/generated docs/gallery docs/sg_execution_times.rst
fi
log "installing the documentation's requirements"
python -m pip install -q --disable-pip-version-check -r docs/requirements.txt
ensure_browser

echo "== Documentation: sphinx-build -W (every gallery example runs)"
start=$SECONDS
python -m sphinx -W --keep-going -q -b html docs docs/_build/html
echo "built docs/_build/html in $((SECONDS - start)) s"

echo "== Documentation: links and rendering"
python -m pytest -p no:cacheprovider -o testpaths= tests/docs
