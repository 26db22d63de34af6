#!/usr/bin/env bash
# Runs the real program inside a network namespace of its own, where
# loopback is the only interface, and checks what the console shows:
#  1. without a terminal it prints the headless line and serves the page;
#  2. with every port from 8080 to 8100 taken it ends with status 1 and the
#     fatal line on standard error.
set -euo pipefail
checks=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export checks
program=${1:?path to quorva}
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/netns.sh"
netns_available || { echo "SKIP: no network namespaces here"; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"

headless() {
  HOME="$work/home" "$program" < /dev/null > "$work/out" 2> "$work/err" &
  local pid=$!
  for _ in $(seq 1 100); do
    grep -q "Headless" "$work/out" 2>/dev/null && break
    sleep 0.05
  done
  local page
  page=$(curl -s -m 5 -H "Host: localhost:8080" http://127.0.0.1:8080/ || true)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  grep -q "Headless-Modus" "$work/out" || { echo "FAIL: no headless line"; cat "$work/out" "$work/err"; exit 1; }
  [[ $page == *"<title>P2P FARSPAN // QUORVA</title>"* ]] || { echo "FAIL: page not served"; exit 1; }
  [[ -f "$work/home/Downloads/Folvet/.device_uuid" ]] || { echo "FAIL: no device id"; exit 1; }
  [[ ! -s "$work/err" ]] || { echo "FAIL: unexpected output on stderr"; cat "$work/err"; exit 1; }
  echo "ok: headless line and page"
}

ports_taken() {
  python3 "$checks/executable_ports_check.py" "$program" "$work"
}

export -f headless ports_taken
export program work
netns_run headless
netns_run ports_taken
