# The measuring part of bench/transfer.sh, run by it from the repository root
# (inside the network namespace it makes); see there for what it prints.
import base64, http.client, json, os, statistics, sys, time
sys.dont_write_bytecode = True
from two_engines import builds_to_compare, read_events_of_b, sends_in_turns, start_engines, status, work

builds = builds_to_compare()
engines = [start_engines(binary, pair) for pair, (label, binary) in enumerate(builds)]
for pair in range(1, len(builds)): read_events_of_b(lambda event, data: None, pair)
a, b = engines[0]
frames_seen = {}
def on_event(event, data):
    if event == b"screenshare_frame":
        at = data.find(b'"sessionId":"') + 13
        frames_seen[data[at:data.find(b'"', at)].decode()] = time.perf_counter()
read_events_of_b(on_event)
idle = [(status(a, "VmRSS"), status(b, "VmRSS")) for a, b in engines]

for (label, _), (ia, ib) in zip(builds, idle): print(f"{label}: idle RSS: A {ia/2**20:.1f} MiB, B {ib/2**20:.1f} MiB")
print(f"{'build':>10} {'size':>12} {'median s':>9} {'MB/s':>8} {'socat s':>8} {'ratio':>6} {'A peak':>7} {'B peak':>7}")
for size in (1 << 20, 10 << 20, 39_321_000):
    path = os.path.join(work, f"file{size}.bin")
    with open(path, "wb") as f: f.write(os.urandom(size))
    raws, times = sends_in_turns(path, range(len(builds)), tag="bench")
    raw = statistics.median(raws)
    for (label, _), (pa, pb), (ia, ib), sends in zip(builds, engines, idle, times):
        med = statistics.median(sends)
        ga, gb = (status(pa, "VmHWM") - ia) / size, (status(pb, "VmHWM") - ib) / size
        print(f"{label:>10} {size:>12} {med:>9.3f} {size/med/1e6:>8.1f} {raw:>8.4f} {med/raw:>6.2f} {ga:>6.2f}x {gb:>6.2f}x")

frame = base64.b64encode(os.urandom(750_000)).decode()  # 1 MB of Base64 text
conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=30)
posted = {}
start_all = time.perf_counter()
count = 300
for i in range(count):
    body = json.dumps({"targetName": "Bea", "type": "screenShareFrame", "sessionId": str(i), "status": "accepted", "frame": frame})
    posted[str(i)] = time.perf_counter()
    conn.request("POST", "/api/screenshare/send", body=body, headers={"Host": "localhost", "Content-Type": "application/json"})
    r = conn.getresponse(); answer = r.read()
    if r.status != 200: raise SystemExit(f"relay answered {r.status}: {answer[:200]}")
elapsed = time.perf_counter() - start_all
time.sleep(1)
delays = sorted((frames_seen[k] - posted[k]) * 1000 for k in posted if k in frames_seen)
print(f"screen share: {count} frames of {len(frame)} bytes posted in {elapsed:.2f} s; "
      f"{len(delays)} arrived on B = {len(delays)/elapsed:.1f} frames/s; median delay {statistics.median(delays):.1f} ms")
