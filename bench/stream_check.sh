#!/usr/bin/env bash
# How long the radio page's stream check (/api/radio/check-stream) takes,
# from the real program in a network namespace of its own (loopback only):
#  1. a station that streams without end: the check answers "online" as soon
#     as the stream starts, without reading it to any limit;
#  2. a server that accepts but never answers: "offline" after both limits
#     (connecting and the first answer).
# Median of 5 each.
#
#   bench/stream_check.sh [build/quorva]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
program=${1:-build/quorva}
[[ -x $program ]] || { echo "build first: cmake --build build --target quorva"; exit 1; }

measure() {
  python3 bench/stream_check.py "$1"
}
netns_run measure "$program"
