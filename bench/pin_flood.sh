#!/usr/bin/env bash
# A host that makes a fresh key for every connection: COUNT (2,000) TLS
# connections from 127.0.0.2, each with a throw-away Ed25519 certificate
# naming a new device id, each sending one text request, against one
# program B in a network namespace of its own. Prints B's resident memory
# before and after, the size of its pins file, how many devices its
# "/api/devices" lists, and the median TLS handshake time of the first 20.
# QUORVA=<path> measures another build of the program.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
export QUORVA="${QUORVA:-$(pwd)/build/quorva}" COUNT="${COUNT:-2000}"
[[ -x "$QUORVA" ]] || { echo "build first"; exit 1; }

run() {
  ip addr add 127.0.0.2/8 dev lo 2>/dev/null || true
  python3 bench/pin_flood.py
}
netns_run run
