#!/usr/bin/env bash
# The one-packet send alone: a discovery server and two Release engines in a
# network namespace of their own (loopback only), B accepting every request.
# The largest file that fits into one packet (39,321,000 bytes) goes through
# A's /api/send (fields first, as the page sends them) in ROUNDS rounds
# (default 5); each round also times the yardstick, socat with 128 KiB
# buffers over loopback into a file in B's storage folder. Prints every
# time, the medians, the ratio and the peak resident memory of A and B.
# BEFORE=<path to another quorva> sends through that build too, in the same
# rounds, alternating. SIZE=<bytes> changes the file size.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
[[ -x build/quorva && -x build/tools/discovery-server/quorva-discovery ]] || { echo "build first"; exit 1; }
command -v socat > /dev/null || { echo "socat missing (scripts/setup.sh installs it)"; exit 1; }
[[ -n ${BEFORE:-} ]] && export BEFORE=$(realpath "$BEFORE")

run() {
  python3 - <<'PY'
import os, statistics, sys
sys.dont_write_bytecode = True
sys.path.insert(0, "bench")
from two_engines import builds_to_compare, read_events_of_b, sends_in_turns, start_engines, status, work

size = int(os.environ.get("SIZE", "39321000"))
rounds = int(os.environ.get("ROUNDS", "5"))
builds = builds_to_compare()
engines = [start_engines(binary, pair) for pair, (label, binary) in enumerate(builds)]
for pair in range(len(builds)): read_events_of_b(lambda event, data: None, pair)
idle = [(status(a, "VmRSS"), status(b, "VmRSS")) for a, b in engines]
path = os.path.join(work, "file.bin")
with open(path, "wb") as f: f.write(os.urandom(size))
print(f"load average before: {open('/proc/loadavg').read().split()[:3]}")
raws, times = sends_in_turns(path, range(len(builds)), rounds=rounds, tag="packet")
print(f"load average after:  {open('/proc/loadavg').read().split()[:3]}")
raw = statistics.median(raws)
print(f"socat -b 131072: {' '.join(f'{t:.3f}' for t in raws)}  median {raw:.3f} s")
for (label, _), (pa, pb), (ia, ib), sends in zip(builds, engines, idle, times):
    med = statistics.median(sends)
    print(f"{label:>10}: {' '.join(f'{t:.3f}' for t in sends)}  median {med:.3f} s  ratio {med/raw:.2f}  "
          f"peak over idle A {(status(pa, 'VmHWM') - ia)/2**20:.1f} MiB, B {(status(pb, 'VmHWM') - ib)/2**20:.1f} MiB")
PY
}
netns_run run
