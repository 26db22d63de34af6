#!/usr/bin/env bash
# Screen sharing figures: pictures per second shown on the receiver, the
# delay from capture to display, and both programs' CPU use during a 10 s
# share of a 1920 x 1080 tab. Two programs, the discovery server and
# Chromium run in a network namespace of their own (loopback only).
# Needs the build (quorva, quorva-discovery) and tests/browser's npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."
export QUORVA_BUILD=${QUORVA_BUILD:-$PWD/build}
[[ -x $QUORVA_BUILD/quorva ]] || { echo "build first: cmake --build build --target quorva quorva-discovery"; exit 1; }
[[ -d tests/browser/node_modules ]] || (cd tests/browser && npm ci --no-audit --no-fund >/dev/null)
. scripts/netns.sh
netns_run node bench/screenshare.mjs
