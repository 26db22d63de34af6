#!/usr/bin/env bash
# Clients on one local network find each other with no discovery server.
# Inside a namespace of this test: a small LAN (10.77.0.0/24) of machines
# that are network namespaces joined by veth pairs on a bridge, and a
# second, separate LAN (10.77.1.0/24) on a bridge of its own. Every machine
# runs the real program with default settings; the discovery server they
# are pointed at (localhost:8700) does not exist there.
#  1. the two programs on the first LAN list each other ("via": "lan"), at
#     the address their datagrams came from, and /api/status says
#     announcing works;
#  2. a file sent through /api/send from one arrives at the other once the
#     receiver accepts it through its API;
#  3. the program on the second LAN appears in neither list, nor they in
#     its list;
#  4. switching LocalDiscovery off in the settings stops announcing and
#     listening (checked where the settings API knows the field);
#  5. a program that stops leaves the other's list after the expiry (30 s);
#  6. on a third LAN whose link has only IPv6 link-local addresses (no
#     IPv4), two programs list each other at their scoped addresses
#     (fe80::…%interface) and a file goes from one to the other;
#  7. a program started while its only link to the LAN was down finds
#     the LAN's program, and is found, once the link comes up.
# Programs of the first LAN have link-local addresses too and are each
# listed once, at their IPv4 address.
# Namespaces, links and programs end with the test's namespace, however it
# ends.
set -euo pipefail
program=${1:?path to quorva}
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/netns.sh"
netns_available || { echo "SKIP: no network namespaces here"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lan_machines="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lan_machines.py"
run() { python3 "$lan_machines" "$program" "$work" test && python3 "$lan_machines" "$program" "$work" test6; }
export program work lan_machines
netns_run run
