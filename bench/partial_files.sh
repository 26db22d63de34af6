#!/usr/bin/env bash
# Partial-file figures of streamed receives. Two Release engines and a
# discovery server in a network namespace of their own (loopback only); B
# accepts every request automatically.
#  1. CPU per offer: 30,000 files in B's storage folder, then OFFERS (200)
#     stream offers from a raw peer, each closed right after B's
#     acknowledgement; prints B's CPU time (user + system) per offer.
#  2. Two sends of one 60 MB file 1.5 s apart, each upload at 20 MB/s so
#     that they overlap: the HTTP status of each, and the size and SHA-256
#     of every stored copy against the source.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
[[ -x build/quorva && -x build/tools/discovery-server/quorva-discovery ]] || { echo "build first"; exit 1; }

run() {
  python3 bench/partial_files.py
}
netns_run run
