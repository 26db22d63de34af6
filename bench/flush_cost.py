# The measuring part of bench/flush_cost.sh, run by it from the repository root
# (inside the network namespace it makes); see there for what it prints.
import os, statistics, sys
sys.dont_write_bytecode = True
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
