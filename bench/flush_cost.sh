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
  python3 - <<'PY'
import os, statistics, sys
sys.dont_write_bytecode = True
sys.path.insert(0, "bench")
from two_engines import read_events_of_b, sends_in_turns, start_engines, work

size = int(os.environ.get("SIZE", str(1 << 30)))
rounds = int(os.environ.get("ROUNDS", "5"))
shim = os.environ["NO_FLUSH_SHIM"]
start_engines(None, 0)
start_engines(None, 1, wrap=lambda side: ["env", f"LD_PRELOAD={shim}"])
for pair in (0, 1): read_events_of_b(lambda event, data: None, pair)
labels = ("flushed", "no flushes")
for what, bytes_ in (("one packet, 100 KB", 100_000), (f"stream, {size} bytes", size)):
    path = os.path.join(work, "file.bin")
    with open(path, "wb") as f: f.write(os.urandom(bytes_))
    raws, times = sends_in_turns(path, (0, 1), rounds=rounds, tag="flush")
    print(f"{what}:")
    print(f"  socat -b 131072: {' '.join(f'{t:.3f}' for t in raws)}  median {statistics.median(raws):.3f} s")
    for label, sends in zip(labels, times):
        print(f"  {label:>10}: {' '.join(f'{t:.4f}' for t in sends)}  median {statistics.median(sends):.4f} s")
    cost = statistics.median(times[0]) - statistics.median(times[1])
    print(f"  flushes cost {cost * 1000:.1f} ms per file ({cost / statistics.median(times[1]) * 100:.1f} %)")
PY
}
netns_run run
