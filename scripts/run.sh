#!/usr/bin/env bash
# Sets up, builds in Release and starts the program (with the bundled
# discovery server on port 8700 beside it, when it is built).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j "$(nproc)" --target quorva $( [[ -d tools/discovery-server ]] && [[ -f tools/discovery-server/CMakeLists.txt ]] && echo quorva-discovery )

if [[ -x build/tools/discovery-server/quorva-discovery ]]; then
  if ! curl -s -m 1 -o /dev/null http://localhost:8700/api/all_peers; then
    build/tools/discovery-server/quorva-discovery --port 8700 &
    discovery=$!
    trap 'kill $discovery 2>/dev/null || true' EXIT
  fi
fi

build/quorva
