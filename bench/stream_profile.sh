#!/usr/bin/env bash
# Where the time of a streamed send goes: two Release engines in a network
# namespace of their own (loopback only), one 1 GiB send from A's
# /api/send to B (fields first, as the page sends them), sampled with
# `perf record` on both programs (DWARF call stacks). Prints, per program,
# the CPU time and its split: the upload read into A, SHA-256, copies in
# user space, multipart parsing, socket writes and reads, B's file writes,
# the rename, waiting, and the rest; then the top symbols of each.
# SIZE=<bytes> changes the file size (SIZE=39321000: the one-packet path);
# SENDS=<n> profiles n sends in a row (short ones give few samples);
# PERF_FREQ=<Hz> the sampling rate; QUORVA=<path> profiles another build.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
[[ -x build/quorva && -x build/tools/discovery-server/quorva-discovery ]] || { echo "build first"; exit 1; }
command -v perf > /dev/null || { echo "perf missing (apt-get install linux-perf)"; exit 1; }
[[ -n ${QUORVA:-} ]] && export QUORVA=$(realpath "$QUORVA")

run() {
  python3 bench/stream_profile.py
}
netns_run run
