#!/usr/bin/env bash
# Serving a 1 GiB file from /api/download/file to curl on loopback: MB/s
# (median of 3) and the program's peak resident memory, compared with a
# 64 MiB file to show that memory does not grow with the file size.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
program=${1:-build/quorva}
[[ -x $program ]] || { echo "build first: cmake --build build"; exit 1; }

run() {
  python3 bench/download.py "$1"
}
netns_run run "$program"
