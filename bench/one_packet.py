# The measuring part of bench/one_packet.sh, run by it from the repository root
# (inside the network namespace it makes); see there for what it prints.
import os, statistics, sys
sys.dont_write_bytecode = True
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
