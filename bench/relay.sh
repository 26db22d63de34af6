#!/usr/bin/env bash
# Throughput through quorva-relay against the same copy over one direct
# loopback connection (same program, same 128 KiB loops), in the same run:
# median of 5 of SIZE bytes each (default 1 GiB), their ratio, the relay's
# CPU time per GiB moved, the median time from asking the relay for a
# device to the joined session, and the relay's memory idle and with 100
# concurrent sessions (each has moved 128 KiB each way). In a network
# namespace of its own, so all traffic stays on loopback.
# Build first: cmake --build build --target quorva-relay quorva_relay_load
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
size=${SIZE:-1073741824}
sessions=${SESSIONS:-100}
relay_bin=build/tools/relay/quorva-relay
load=build/bench/quorva_relay_load
[[ -x $relay_bin && -x $load ]] || { echo "build first: cmake --build build --target quorva-relay quorva_relay_load"; exit 1; }

export size sessions relay_bin load
measure() {
set -euo pipefail
work=$(mktemp -d)
relay_pid=""
holder_pid=""
cleanup() {
  [[ -n $holder_pid ]] && kill "$holder_pid" 2>/dev/null || true
  [[ -n $relay_pid ]] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$relay_bin" --listen 127.0.0.1 --port 0 --max-sessions 1000 --sessions-per-address 1000 \
  --sessions-per-device 1000 ${RELAY_OPTIONS:-} > "$work/relay.log" &
relay_pid=$!
for _ in $(seq 100); do grep -q "lauscht auf Port" "$work/relay.log" && break; sleep 0.05; done
port=$(sed -n 's/.*lauscht auf Port \([0-9]*\).*/\1/p' "$work/relay.log")

cpu_ticks() { awk '{print $14 + $15}' "/proc/$relay_pid/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$relay_pid/status"; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

rss_idle=$(rss_kib)
cpu_before=$(cpu_ticks)
: > "$work/direct"; : > "$work/through"; : > "$work/setup"
for _ in 1 2 3 4 5; do
  "$load" direct "$size" >> "$work/direct"
  read -r seconds setup < <("$load" through "$port" "$size")
  echo "$seconds" >> "$work/through"; echo "$setup" >> "$work/setup"
done
cpu_after=$(cpu_ticks)
direct=$(median < "$work/direct")
through=$(median < "$work/through")
setup=$(median < "$work/setup")
hz=$(getconf CLK_TCK)

awk -v size="$size" -v d="$direct" -v t="$through" -v s="$setup" -v c0="$cpu_before" -v c1="$cpu_after" -v hz="$hz" 'BEGIN {
  gib = size / 1073741824
  printf "Direkt über Loopback:   %.0f MiB/s (Median von 5 × %.2f GiB)\n", size / d / 1048576, gib
  printf "Durch das Relay:        %.0f MiB/s\n", size / t / 1048576
  printf "Verhältnis Relay/direkt: %.2f\n", d / t
  printf "Relay-CPU pro GiB:      %.2f s\n", (c1 - c0) / hz / (5 * gib)
  printf "Sitzungsaufbau (Median): %.2f ms\n", s * 1000
}'

coproc HOLDER { "$load" hold "$port" "$sessions"; }
holder_pid=$HOLDER_PID
read -r ready <&"${HOLDER[0]}"
[[ $ready == bereit ]] || { echo "Sitzungen nicht aufgebaut"; exit 1; }
rss_busy=$(rss_kib)
threads=$(awk '/^Threads/ {print $2}' "/proc/$relay_pid/status")
echo "Relay-Speicher (RSS): ${rss_idle} KiB untätig, ${rss_busy} KiB mit ${sessions} Sitzungen (${threads} Threads)"
eval "exec ${HOLDER[1]}>&-"
wait "$holder_pid" 2>/dev/null || true
holder_pid=""
}
netns_run measure
