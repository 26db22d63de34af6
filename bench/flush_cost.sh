#!/usr/bin/env bash
# What flushing received files to the disk costs: the same build runs as two
# pairs of engines in one run, the second pair with a preloaded shim that
# makes fsync and fdatasync do nothing (the program as it was before it
# flushed). Per round, in turns: a 100 KB file in one packet and a streamed
# file of SIZE bytes (default 1 GiB) through each pair, plus the socat copy
# as yardstick. Prints every time, the medians and the cost of the flushes.
# ROUNDS=<n> (default 5).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
[[ -x build/quorva && -x build/tools/discovery-server/quorva-discovery ]] || { echo "build first"; exit 1; }
command -v socat > /dev/null || { echo "socat missing (scripts/setup.sh installs it)"; exit 1; }
shim_dir=$(mktemp -d)
trap 'rm -rf "$shim_dir"' EXIT
shim=$shim_dir/no_flush.so
cat > "${shim%.so}.c" <<'C'
int fsync(int fd) { (void)fd; return 0; }
int fdatasync(int fd) { (void)fd; return 0; }
C
cc -shared -fPIC -O2 -o "$shim" "${shim%.so}.c"
export NO_FLUSH_SHIM=$shim

run() {
  python3 bench/flush_cost.py
}
netns_run run
