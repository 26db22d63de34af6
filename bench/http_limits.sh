#!/usr/bin/env bash
# Memory of the program while local requests try to make it hold more than a
# route allows: resident memory (now and peak) after
#  1. a chunked POST of 256 MiB to /api/accept (route limit 4 MiB), and
#  2. a form of 200 fields of 1 MiB each to /api/send.
# Each case runs against a fresh Release program in a network namespace of
# its own, so every byte stays on loopback.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
program=${1:-build/quorva}
[[ -x $program ]] || { echo "build first: cmake --build build --target quorva"; exit 1; }

measure() {
  python3 bench/http_limits.py "$1"
}
netns_run measure "$program"
