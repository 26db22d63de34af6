#!/usr/bin/env bash
# The discovery server with its clients in Redis, in a network namespace of
# its own (loopback only):
#  1. registrations and lists per second, with latency percentiles: one
#     instance in memory, then two instances over one redis-server (each
#     load connection on one of the two). The load: W connections, each a
#     client of its own that registers and lists its group (16 clients per
#     group) again and again, for S seconds; a small Python program, so the
#     figures are a floor set by the load as much as by the server;
#  2. the resident memory of redis-server for N clients (distinct ids from
#     many source addresses, named through X-Forwarded-For by a trusted
#     "balancer"), per 10,000 clients and extrapolated to 100,000.
# Usage: bench/discovery_redis.sh [quorva-discovery] [seconds] [connections]
# A server without --redis (an older build) runs step 1 in memory only.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
server=$(realpath "${1:-build/tools/discovery-server/quorva-discovery}")
seconds=${2:-5}
connections=${3:-8}
[[ -x $server ]] || { echo "build first: cmake --build build --target quorva-discovery"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {
  python3 bench/discovery_redis.py "$server" "$work" "$seconds" "$connections"
}
export server work seconds connections
netns_run measure
