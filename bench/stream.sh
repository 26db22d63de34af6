#!/usr/bin/env bash
# Streamed transfer figures: 1 GiB from A's /api/send (fields before the
# file, as the page sends them) to a renamed file on B, which accepts every
# request automatically. Two Release engines and a discovery server run in a
# network namespace of their own (loopback only). The yardstick is a plain
# copy of the same file in the same run: socat with 128 KiB buffers on both
# ends, over loopback, into a file in B's storage folder. Rounds alternate
# the copy and the send; it prints the medians of 5 of both, their ratio,
# and the peak resident memory (VmHWM) of A and B.
# SIZE=<bytes> changes the file size; BEFORE=<path to another quorva>
# measures that build too, in the same rounds (its own pair of engines).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
[[ -x build/quorva && -x build/tools/discovery-server/quorva-discovery ]] || { echo "build first"; exit 1; }
command -v socat > /dev/null || { echo "socat missing (scripts/setup.sh installs it)"; exit 1; }
[[ -n ${BEFORE:-} ]] && export BEFORE=$(realpath "$BEFORE")

run() {
  python3 bench/stream.py
}
netns_run run
