#!/usr/bin/env bash
# Two figures of the peer listener and of cancelling, from the real program
# in a network namespace of its own (loopback only):
#  1. while 127.0.0.2 holds 128 idle connections to the peer port, how many
#     of 20 device-list requests from 127.0.0.1 are answered;
#  2. a streamed send to a receiver (127.0.0.3) that accepts and then stops
#     reading: seconds from POST /api/cancel to the answer of /api/send.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
[[ -x build/quorva ]] || { echo "build first"; exit 1; }

run() {
  python3 bench/peer_fairness.py
}
netns_run run
