#!/usr/bin/env bash
# End-to-end transfer figures: a discovery server and two Release engines in
# a network namespace of their own (loopback only); B accepts every request
# automatically. For 1 MiB, 10 MiB and the largest file that fits into one
# packet (39,321,000 bytes; 37.5 MiB of Base64 alone would fill the 50 MiB
# limit) it prints the median of 5 sends through A's /api/send, the file
# MB/s, the peak resident memory of A and B as a multiple of the file size,
# and the yardstick: a plain copy of the same file in the same rounds, socat
# with 128 KiB buffers on both ends over loopback into a file in B's storage
# folder, and the ratio of both medians. The form fields come before the
# file, as the page sends them. BEFORE=<path to another quorva> measures
# that build too, in the same rounds (its own pair of engines). Then it
# posts 1 MB screen frames to A's relay and measures what arrives on B.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
[[ -x build/quorva && -x build/tools/discovery-server/quorva-discovery ]] || { echo "build first"; exit 1; }
command -v socat > /dev/null || { echo "socat missing (scripts/setup.sh installs it)"; exit 1; }
[[ -n ${BEFORE:-} ]] && export BEFORE=$(realpath "$BEFORE")

run() {
  python3 bench/transfer.py
}
netns_run run
