#!/usr/bin/env bash
# Streamed transfer figures: 1 GiB from A's /api/send (fields before the
# file, as the page sends them) to a renamed file on B, which accepts every
# request automatically. Two Release engines and a discovery server run in a
# network namespace of their own (loopback only). The yardstick is a plain
# copy of the same file in the same run: socat with 128 KiB buffers on both
# ends, over loopback, into a file in B's storage folder. Rounds alternate
# the copy and the send; it prints the medians of 5 of both, their ratio,
# and the peak resident memory (VmHWM) of A and B.
# SIZE=<bytes> changes the file size; BEFORE=<path to another quorva>
# measures that build too, in the same rounds (its own pair of engines).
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

size = int(os.environ.get("SIZE", str(1 << 30)))
builds = builds_to_compare()
engines = []
for pair, (label, binary) in enumerate(builds):
    engines.append(start_engines(binary, pair))
    read_events_of_b(lambda event, data: None, pair)

path = os.path.join(work, "big.bin")
with open(path, "wb") as f:
    block = os.urandom(1 << 20)
    for i in range(size >> 20): f.write(block[i % 256:] + block[:i % 256])
    f.write(os.urandom(size % (1 << 20)))

raws, times = sends_in_turns(path, range(len(builds)), tag="stream")
raw = statistics.median(raws)
print(f"raw socat -b 131072 copy, file to file: median {raw:.3f} s ({size/raw/1e6:.0f} MB/s); "
      f"all: {' '.join(f'{t:.2f}' for t in raws)}")
for (label, _), (a, b), sends in zip(builds, engines, times):
    med = statistics.median(sends)
    print(f"{label}: {size} bytes streamed: median {med:.3f} s ({size/med/1e6:.0f} MB/s); ratio {med/raw:.2f}; "
          f"all: {' '.join(f'{t:.2f}' for t in sends)}")
    print(f"{label}: peak resident memory: A {status(a, 'VmHWM')/2**20:.1f} MiB, B {status(b, 'VmHWM')/2**20:.1f} MiB")
PY
}
netns_run run
