# The measuring part of bench/stream.sh, run by it from the repository root
# (inside the network namespace it makes); see there for what it prints.
import os, statistics, sys
sys.dont_write_bytecode = True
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
