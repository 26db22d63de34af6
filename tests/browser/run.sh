#!/usr/bin/env bash
# Runs the browser tests inside a network namespace of their own (loopback
# only), so the program and Chromium never reach this machine's network.
set -euo pipefail
cd "$(dirname "$0")"
# The test files to run: the arguments, or those in TEST_FILES, or all.
. ../../scripts/netns.sh
# shellcheck disable=SC2086
netns_run node --test --test-concurrency=1 --test-timeout=300000 ${TEST_FILES:-} "$@"
