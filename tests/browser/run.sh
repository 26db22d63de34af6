#!/usr/bin/env bash
# Runs the browser tests inside a network namespace of their own (loopback
# only), so the program and Chromium never reach this machine's network.
set -euo pipefail
cd "$(dirname "$0")"
userns=(); [[ $(id -u) -ne 0 ]] && userns=(-r)
exec unshare "${userns[@]}" -n bash -c 'ip link set lo up && node --test --test-concurrency=1 --test-timeout=300000 ${TEST_FILES:-}'
