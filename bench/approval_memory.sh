#!/usr/bin/env bash
# Receiver memory while one file of 39,321,000 bytes (just under 37.5 MiB,
# the largest that fits into one packet) waits for
# approval: peak resident memory while the packet is read and decoded, and
# resident memory while the request waits, both as multiples of the file
# size (above the idle program). Runs the Release build in a network
# namespace of its own, so every byte stays on loopback.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
program=${1:-build/quorva}
[[ -x $program ]] || { echo "build first: cmake --build build"; exit 1; }

measure() {
  python3 bench/approval_memory.py "$1"
}
netns_run measure "$program"
