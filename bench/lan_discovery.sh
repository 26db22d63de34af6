#!/usr/bin/env bash
# Figures of local-network discovery, on a LAN of network namespaces made
# inside a namespace of this script (see tests/integration/lan_machines.py):
#  1. seconds from a program's start until it lists the other one (median
#     of 5; the program's own start is included);
#  2. CPU and memory of an idle program while 200 simulated clients (one
#     address each) announce themselves every 10 s, for 30 s;
#  3. a flood from those 200 addresses: datagrams read per CPU-second of the
#     program (each source is cut to 4 a second, bursts of 8).
#   bench/lan_discovery.sh [path to quorva]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/quorva}
. "$root/scripts/netns.sh"
netns_available || { echo "SKIP: no network namespaces here"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lan_machines=$root/tests/integration/lan_machines.py
run() { python3 "$lan_machines" "$program" "$work/$1" "$1"; }
export program work lan_machines
netns_run run bench
netns_run run bench-load
