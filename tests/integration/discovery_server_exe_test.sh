#!/usr/bin/env bash
# Runs the shipped discovery server inside a network namespace of its own,
# where loopback is the only interface: it listens with a queue of 128; a
# second server on the port of a running one must end at once with status 1
# and a German line on standard error, and the first one must go on
# answering.
set -euo pipefail
server=${1:?path to quorva-discovery}
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/netns.sh"
netns_available || { echo "SKIP: no network namespaces here"; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

second_server() {
  "$server" --port 8700 > "$work/out1" 2> "$work/err1" &
  # Not local: the trap runs after the function has returned.
  first=$!
  trap 'kill "$first" 2>/dev/null || true' EXIT
  local up=""
  for _ in $(seq 1 100); do
    up=$(curl -s -m 2 http://127.0.0.1:8700/api/all_peers || true)
    [[ -n $up ]] && break
    sleep 0.05
  done
  [[ $up == "{}" ]] || { echo "FAIL: first server does not answer"; cat "$work/out1" "$work/err1"; exit 1; }

  # A listen queue of 128, for bursts of connections beyond the served ones.
  if command -v ss > /dev/null; then
    local queue
    queue=$(ss -Hltn 'sport = :8700' | awk '{print $3}')
    [[ $queue == 128 ]] || { echo "FAIL: listen queue $queue"; exit 1; }
  fi

  local status=0
  timeout 10 "$server" --port 8700 > "$work/out2" 2> "$work/err2" || status=$?
  [[ $status -eq 1 ]] || { echo "FAIL: second server ended with status $status"; cat "$work/out2" "$work/err2"; exit 1; }
  grep -q "^Port 8700 kann nicht geöffnet werden" "$work/err2" || { echo "FAIL: no message"; cat "$work/err2"; exit 1; }
  [[ ! -s "$work/out2" ]] || { echo "FAIL: second server claims to listen"; cat "$work/out2"; exit 1; }
  [[ $(curl -s -m 2 http://127.0.0.1:8700/peers?group_id=G) == "[]" ]] || { echo "FAIL: first server stopped answering"; exit 1; }
  echo "ok: second server on a taken port ends with status 1"
}

export server work
netns_run second_server
