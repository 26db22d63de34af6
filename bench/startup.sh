#!/usr/bin/env bash
# Start-up figures of the Release build: time from process start to the
# first successful answer of "/" (median of 10) and resident memory once idle.
# Runs in a network namespace of its own, so the lookup and the page stay on
# loopback; the public lookup URL points at a closed local port.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
program=${1:-build/quorva}
[[ -x $program ]] || { echo "build first: cmake --build build"; exit 1; }

run_once() {
  python3 bench/startup.py "$1"
}
# The build setting points the lookup at api.ipify.org; without a network
# interface in the namespace the lookup fails at once, like a closed port.
netns_run run_once "$program"
