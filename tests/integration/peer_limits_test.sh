#!/usr/bin/env bash
# Runs the real program inside a network namespace of its own (loopback only)
# and tries what a peer on the same network could do without any user action:
#  1. run the process out of file descriptors with idle connections, close
#     them, and expect the next peer to be served;
#  2. open 200 connections that announce 50 MiB each and send a few bytes,
#     and expect resident memory to stay small;
#  3. expect both listeners to queue 128 waiting connections;
#  4. hold 128 idle connections from one address (127.0.0.2) and expect a
#     peer on another address to be served, the idle ones to be closed after
#     the idle time, a screen-share connection to stay, and one log line;
#  5. leave no room for new threads and open more connections, and expect
#     the process to live on and log it.
# The earlier checks spread their connections over several source
# addresses, as one address alone gets only 16.
set -euo pipefail
checks=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export checks
program=${1:?path to quorva}
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/netns.sh"
netns_available || { echo "SKIP: no network namespaces here"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check() {
  python3 "$checks/peer_limits_check.py" "$program" "$work"
}
export -f check
export program work
netns_run check
