#!/usr/bin/env bash
# The one-packet send alone: a discovery server and two Release engines in a
# network namespace of their own (loopback only), B accepting every request.
# The largest file that fits into one packet (39,321,000 bytes) goes through
# A's /api/send (fields first, as the page sends them) in ROUNDS rounds
# (default 5); each round also times the yardstick, socat with 128 KiB
# buffers over loopback into a file in B's storage folder. Prints every
# time, the medians, the ratio and the peak resident memory of A and B.
# BEFORE=<path to another quorva> sends through that build too, in the same
# rounds, alternating. SIZE=<bytes> changes the file size.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
[[ -x build/quorva && -x build/tools/discovery-server/quorva-discovery ]] || { echo "build first"; exit 1; }
command -v socat > /dev/null || { echo "socat missing (scripts/setup.sh installs it)"; exit 1; }
[[ -n ${BEFORE:-} ]] && export BEFORE=$(realpath "$BEFORE")

run() {
  python3 bench/one_packet.py
}
netns_run run
