#!/usr/bin/env bash
# Time from a new client's registration to its appearance in the list of a
# client that waits on the live list (as Quorva clients do between their
# polls), against the shipped discovery server; median of 5.
#
#   bench/discovery_live_list.sh [build/tools/discovery-server/quorva-discovery]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
export server=$(realpath "${1:-build/tools/discovery-server/quorva-discovery}")
[[ -x $server ]] || { echo "build first: cmake --build build --target quorva-discovery"; exit 1; }
netns_available || { echo "SKIP: no network namespaces here"; exit 0; }

work() {
  "$server" --port 8700 >/dev/null 2>&1 &
  python3 bench/discovery_live_list.py
}
netns_run work
