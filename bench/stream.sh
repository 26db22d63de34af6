#!/usr/bin/env bash
# Streamed transfer figures: 1 GiB from A's /api/send (fields before the
# file, as the page sends them) to a renamed file on B, which accepts every
# request automatically. Two Release engines and a discovery server run in a
# network namespace of their own (loopback only). Prints the median of 5
# sends, the median of 5 raw socat copies of the same file in the same run,
# their ratio, and the peak resident memory (VmHWM) of A and B.
# SIZE=<bytes> changes the file size.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/netns.sh"
cd "$(dirname "$0")/.."
[[ -x build/quorva && -x build/tools/discovery-server/quorva-discovery ]] || { echo "build first"; exit 1; }
command -v socat > /dev/null || { echo "socat missing (scripts/setup.sh installs it)"; exit 1; }

run() {
  python3 - <<'PY'
import os, statistics, sys
sys.dont_write_bytecode = True
sys.path.insert(0, "bench")
from two_engines import raw_copy, read_events_of_b, send_through_a, start_engines, status, work

size = int(os.environ.get("SIZE", str(1 << 30)))
a, b = start_engines()
read_events_of_b(lambda event, data: None)

path = os.path.join(work, "big.bin")
with open(path, "wb") as f:
    block = os.urandom(1 << 20)
    for i in range(size >> 20): f.write(block[i % 256:] + block[:i % 256])
    f.write(os.urandom(size % (1 << 20)))
downloads = os.path.join(work, "b", "Downloads", "Folvet")

times, raws = [], []
for i in range(5):
    times.append(send_through_a(path, f"stream{i}.bin"))
    stored = os.path.join(downloads, f"stream{i}.bin")
    if os.path.getsize(stored) != size: raise SystemExit("stored file has the wrong size")
    os.remove(stored)
    raws.append(raw_copy(path))
med, raw = statistics.median(times), statistics.median(raws)
print(f"{size} bytes streamed: median {med:.3f} s ({size/med/1e6:.1f} MB/s); raw socat copy median {raw:.3f} s; "
      f"ratio {med/raw:.2f}")
print(f"peak resident memory: A {status(a, 'VmHWM')/2**20:.1f} MiB, B {status(b, 'VmHWM')/2**20:.1f} MiB")
PY
}
netns_run run
