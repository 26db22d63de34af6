#!/usr/bin/env bash
# Encrypted against plain peer connections in the same run: B (receiver,
# accepting every request), A (sends in TLS) and P (a
# sender whose key file cannot be read, so it sends plain packets) in a
# network namespace of their own. Prints the median of 5 sends of 1 GiB
# (streamed) and of the largest one-packet file (39,321,000 bytes) from A
# and from P to B, their ratio, and the median TLS handshake time against
# B's peer port (20 handshakes with a throw-away Ed25519 certificate), and
# the CPU time sender and receiver spent per send, which a busy machine
# disturbs less than the wall time.
# SIZE=<bytes> changes the streamed size; QUORVA=<path> measures another build.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
[[ -x build/quorva ]] || { echo "build first"; exit 1; }

run() {
  python3 bench/tls.py
}
netns_run run
