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
# cap is 4096 clients) and the caps per network, which are raised to match;
# the clients come from many loopback addresses, 50
# behind each, so the per-address limits (ids, connections, checks) hold as
# they are, and they register a port that answers the reachability check.
#
#   bench/discovery_capacity.sh [build/tools/discovery-server/quorva-discovery]
#   CLIENTS=100000 GROUP_COUNT=1000 INTERVALS=30,15,10,7.5,5 SECONDS_PER_STEP=20
#   PROFILE=/tmp/discovery.perf  # also records the server with `perf record -g`
#   INSTANCES=2  # that many instances over one redis-server, all on SERVER_CPU;
#                # client i polls instance i mod INSTANCES, and the CPU and
#                # memory printed are those of the instances and Redis together
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
server=$(realpath "${1:-build/tools/discovery-server/quorva-discovery}")
[[ -x $server ]] || { echo "build first: cmake --build build --target quorva-discovery"; exit 1; }
netns_available || { echo "SKIP: no network namespaces here"; exit 0; }
export server
export CLIENTS=${CLIENTS:-100000} GROUPS_N=${GROUP_COUNT:-1000} INTERVALS=${INTERVALS:-30,15,10,7.5,5}
export SECONDS_PER_STEP=${SECONDS_PER_STEP:-20} SERVER_CPU=${SERVER_CPU:-0} LOAD_CPU=${LOAD_CPU:-1}
export PROFILE=${PROFILE:-} INSTANCES=${INSTANCES:-1}
if (( INSTANCES > 1 )); then command -v redis-server > /dev/null || { echo "SKIP: no redis-server"; exit 0; }; fi
export load=$(mktemp -d)/discovery_load
g++ -std=c++20 -O2 -o "$load" bench/discovery_load.cpp

work() {
  ulimit -n 65536 2>/dev/null || true
  local pids=() ports=() redis=() network=()
  # The load's 50 clients per address share a few /24s: the caps per network
  # go as wide as --max-clients (a server without them takes none).
  if grep -q -- --network-clients "$server"; then
    network=(--network-clients $((CLIENTS + 1000)) --network-connections 256)
  fi
  if (( INSTANCES > 1 )); then
    local store; store=$(mktemp -d)
    taskset -c "$SERVER_CPU" redis-server --port 6391 --bind 127.0.0.1 --dir "$store" --save "" --appendonly no \
      >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/6391) 2>/dev/null && break; sleep 0.05; done
    redis=(--redis redis://127.0.0.1:6391)
  fi
  for i in $(seq 0 $((INSTANCES - 1))); do
    taskset -c "$SERVER_CPU" "$server" --port $((8700 + i)) --max-clients $((CLIENTS + 1000)) "${network[@]}" "${redis[@]}" >/dev/null 2>&1 &
    pids+=($!)
    ports+=($((8700 + i)))
    for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$((8700 + i))) 2>/dev/null && break; sleep 0.05; done
  done
  local pid=${pids[-1]}
  local perf=
  if [[ -n $PROFILE ]]; then perf record -g -o "$PROFILE" -p "$pid" >/dev/null 2>&1 & perf=$!; fi
  cpu() { local sum=0 p; for p in "${pids[@]}"; do sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo $sum; }
  rss() { local sum=0 p; for p in "${pids[@]}"; do sum=$((sum + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status"))); done; echo $sum; }
  hwm() { local sum=0 p; for p in "${pids[@]}"; do sum=$((sum + $(awk '/^VmHWM/ {print $2}' "/proc/$p/status"))); done; echo $sum; }
  local ticks; ticks=$(getconf CLK_TCK)
  local before; before=$(cpu)
  local t0; t0=$(date +%s.%N)
  # The load prints one line per step; the server's CPU is sampled around it.
  taskset -c "$LOAD_CPU" "$load" --ports "$(IFS=,; echo "${ports[*]}")" --clients "$CLIENTS" --groups "$GROUPS_N" \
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
  echo "server resident memory with $CLIENTS clients: $(( $(rss) / 1024 )) MiB (peak $(( $(hwm) / 1024 )) MiB)"
  if [[ -n $perf ]]; then kill -INT "$perf"; wait "$perf" || true; fi
  kill "${pids[@]}"
}
netns_run work
