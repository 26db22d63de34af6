#!/usr/bin/env bash
# Runs the real program in a pseudo-terminal inside a network namespace of its
# own: waits for the dashboard, switches tabs, changes the TCP port through
# the settings tab, checks the log line and the new listener, quits with "q"
# and expects exit status 0. Prints the time from a key press to the redraw.
set -euo pipefail
checks=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export checks
program=${1:?path to quorva}
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/netns.sh"
netns_available || { echo "SKIP: no network namespaces here"; exit 0; }

run() {
  python3 "$checks/dashboard_pty_check.py" "$1"
}
netns_run run "$program"
