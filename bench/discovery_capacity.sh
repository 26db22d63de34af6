#!/usr/bin/env bash
# Capacity of the discovery server: CLIENTS clients in GROUP_COUNT groups, each
# polling as our clients do (register, then list its group) once per
# interval, spread evenly; one step per interval in INTERVALS (30 s is the
# described poll: 100,000 clients are then about 6,700 requests per second).
# The server runs on one core (SERVER_CPU), the load on another (LOAD_CPU),
# both in a network namespace of their own. Per step it prints the requests
# answered per second, latency percentiles counted from when each request was
# due, errors and refusals, and the server's CPU share and resident memory.
#
# The server runs with its default limits except --max-clients (the default
# cap is 4096 clients); the clients come from many loopback addresses, 50
# behind each, so the per-address limits (ids, connections, checks) hold as
# they are, and they register a port that answers the reachability check.
#
#   bench/discovery_capacity.sh [build/tools/discovery-server/quorva-discovery]
#   CLIENTS=100000 GROUP_COUNT=1000 INTERVALS=30,15,10,7.5,5 SECONDS_PER_STEP=20
#   PROFILE=/tmp/discovery.perf  # also records the server with `perf record -g`
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
server=$(realpath "${1:-build/tools/discovery-server/quorva-discovery}")
[[ -x $server ]] || { echo "build first: cmake --build build --target quorva-discovery"; exit 1; }
netns_available || { echo "SKIP: no network namespaces here"; exit 0; }
export server
export CLIENTS=${CLIENTS:-100000} GROUPS_N=${GROUP_COUNT:-1000} INTERVALS=${INTERVALS:-30,15,10,7.5,5}
export SECONDS_PER_STEP=${SECONDS_PER_STEP:-20} SERVER_CPU=${SERVER_CPU:-0} LOAD_CPU=${LOAD_CPU:-1}
export PROFILE=${PROFILE:-}
export load=$(mktemp -d)/discovery_load
g++ -std=c++20 -O2 -o "$load" bench/discovery_load.cpp

work() {
  ulimit -n 65536 2>/dev/null || true
  taskset -c "$SERVER_CPU" "$server" --port 8700 --max-clients $((CLIENTS + 1000)) >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8700) 2>/dev/null && break; sleep 0.05; done
  local perf=
  if [[ -n $PROFILE ]]; then perf record -g -o "$PROFILE" -p "$pid" >/dev/null 2>&1 & perf=$!; fi
  cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
  rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
  local ticks; ticks=$(getconf CLK_TCK)
  local before; before=$(cpu)
  local t0; t0=$(date +%s.%N)
  # The load prints one line per step; the server's CPU is sampled around it.
  taskset -c "$LOAD_CPU" "$load" --port 8700 --clients "$CLIENTS" --groups "$GROUPS_N" \
    --intervals "$INTERVALS" --seconds "$SECONDS_PER_STEP" |
    while IFS= read -r line; do
      local now; now=$(cpu)
      local t; t=$(date +%s.%N)
      # Answers per second of server CPU: the machine may be shared, and this
      # is what one core that the server has to itself would carry.
      local share; share=$(echo "($now - $before) / $ticks / ($t - $t0)" | bc -l)
      local answered; answered=$(awk '$1 ~ /s$/ {print $3}' <<<"$line")
      printf '%s   server: CPU %3.0f%%, RSS %d MiB%s\n' "$line" "$(echo "$share * 100" | bc -l)" $(( $(rss) / 1024 )) \
        "$([[ -n $answered ]] && printf ', %.0f answers per CPU-second' "$(echo "$answered / ($share + 0.0001)" | bc -l)")"
      before=$now; t0=$t
    done
  echo "server resident memory with $CLIENTS clients: $(( $(rss) / 1024 )) MiB (peak $(( $(awk '/^VmHWM/ {print $2}' "/proc/$pid/status") / 1024 )) MiB)"
  if [[ -n $perf ]]; then kill -INT "$perf"; wait "$perf" || true; fi
  kill "$pid"
}
netns_run work
