#!/usr/bin/env bash
# Radio search keystroke to the next frame (see radio_search.mjs), in a
# network namespace of its own (loopback only). Needs the build (quorva) and
# tests/browser's npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."
export QUORVA_BUILD=${QUORVA_BUILD:-$PWD/build}
[[ -x $QUORVA_BUILD/quorva ]] || { echo "build first: cmake --build build --target quorva"; exit 1; }
[[ -d tests/browser/node_modules ]] || (cd tests/browser && npm ci --no-audit --no-fund >/dev/null)
. scripts/netns.sh
netns_run node bench/radio_search.mjs
