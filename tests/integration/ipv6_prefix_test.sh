#!/usr/bin/env bash
# Many IPv6 addresses of one /64 (one home router's prefix) count as one
# address: inside a network namespace with the test prefix 2001:db8::/48 on
# loopback, 8 addresses of one /64 open 16 idle connections each to the
# program's peer listener and to the discovery server, and a bystander from
# another /64 is still served by both.
set -euo pipefail
checks=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
program=${1:?path to quorva}
discovery=${2:?path to quorva-discovery}
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/netns.sh"
netns_available || { echo "SKIP: no network namespaces here"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check() {
  local i
  for i in 1 2 3 4 5 6 7 8; do
    ip -6 addr add "2001:db8:0:1::$i/64" dev lo nodad 2>/dev/null || { echo "SKIP: no IPv6 here"; return 0; }
  done
  ip -6 addr add 2001:db8:0:2::1/64 dev lo nodad
  python3 "$checks/ipv6_prefix_check.py" "$program" "$discovery" "$work"
}
export -f check
export checks program discovery work
netns_run check
