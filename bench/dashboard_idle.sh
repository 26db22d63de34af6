#!/usr/bin/env bash
# CPU use of the idle program with the dashboard running in a pseudo-terminal
# (20 s, after start-up has settled), in a network namespace of its own.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
program=${1:-build/quorva}
run() {
  python3 bench/dashboard_idle.py "$1"
}
netns_run run "$program"
