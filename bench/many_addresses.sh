#!/usr/bin/env bash
# Figures of the peer listener against a handful of addresses, from the real
# program in a network namespace of its own (loopback only):
#  1. while 127.0.0.2-127.0.0.9 hold 16 idle connections each (reconnecting
#     whenever one is closed), how many of 20 device-list requests from
#     127.0.0.20 are answered;
#  2. the rise of peak resident memory while eight texts of 52 MB are sent
#     at once from one address (127.0.0.30).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
program=${1:-build/quorva}
[[ -x $program ]] || { echo "build first: cmake --build build"; exit 1; }
export program

run() {
  python3 bench/many_addresses.py "$program"
}
netns_run run
