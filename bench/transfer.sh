#!/usr/bin/env bash
# End-to-end transfer figures: a discovery server and two Release engines in
# a network namespace of their own (loopback only); B accepts every request
# automatically. For 1 MiB, 10 MiB and the largest file that fits into one
# packet (39,321,000 bytes; 37.5 MiB of Base64 alone would fill the 50 MiB
# limit) it prints the median of 5 sends through A's /api/send, the file
# MB/s, the peak resident memory of A and B as a multiple of the file size,
# and a raw loopback copy of the same file with socat for comparison. The
# form fields come before the file, as the page sends them. Then it
# posts 1 MB screen frames to A's relay and measures what arrives on B.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -x build/quorva && -x build/tools/discovery-server/quorva-discovery ]] || { echo "build first"; exit 1; }
command -v socat > /dev/null || { echo "socat missing (scripts/setup.sh installs it)"; exit 1; }

run() {
  ip link set lo up
  python3 - <<'PY'
import http.client, json, os, socket, statistics, subprocess, sys, tempfile, threading, time

root = os.getcwd()
work = tempfile.mkdtemp()
procs = []
import atexit
atexit.register(lambda: [p.kill() for p in procs])
def start(cmd, home=None):
    env = dict(os.environ)
    if home: env["HOME"] = home
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    procs.append(p); return p
def wait_port(port):
    for _ in range(500):
        try: socket.create_connection(("127.0.0.1", port), 0.2).close(); return
        except OSError: time.sleep(0.01)
    raise SystemExit(f"port {port} never opened")
def api(port, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    c.request("POST" if body is not None else "GET", path, body=body, headers={"Host": "localhost"})
    r = c.getresponse(); data = r.read(); c.close(); return r.status, data
def status(p, field):
    for line in open(f"/proc/{p.pid}/status"):
        if line.startswith(field + ":"): return int(line.split()[1]) * 1024

start([f"{root}/build/tools/discovery-server/quorva-discovery", "--port", "8700"]); wait_port(8700)
a = start([f"{root}/build/quorva"], os.path.join(work, "a")); wait_port(8080)
b = start([f"{root}/build/quorva"], os.path.join(work, "b")); wait_port(8081)
# B registers first; A's settings change then polls and finds B.
api(8081, "/api/settings", json.dumps({"PeerName": "Bea", "GroupID": "Bench", "Port": 12346, "DiscoveryURL": "http://127.0.0.1:8700"}).encode())
time.sleep(0.5)
api(8080, "/api/settings", json.dumps({"PeerName": "Anna", "GroupID": "Bench", "Port": 12345, "DiscoveryURL": "http://127.0.0.1:8700"}).encode())
for _ in range(300):
    if b"Bea" in api(8080, "/api/peers")[1]: break
    time.sleep(0.05)
else:
    raise SystemExit("A never saw B in its peer list")

frames_seen = {}
def events_of_b():
    try:
        read_events_of_b()
        print("event stream of B ended", file=sys.stderr)
    except Exception as e:
        print("event reader stopped:", repr(e), file=sys.stderr)
def read_events_of_b():
    s = socket.create_connection(("127.0.0.1", 8081))
    s.sendall(b"GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n")
    f = s.makefile("rb")
    event = None
    for raw in f:
        line = raw.rstrip(b"\r\n")
        if line.startswith(b"event: "): event = line[7:]
        elif line.startswith(b"data: ") and event:
            data = line[6:]
            if event == b"file_request":
                rid = json.loads(data)["requestID"]
                threading.Thread(target=api, args=(8081, "/api/accept", json.dumps({"requestID": rid}).encode())).start()
            elif event == b"screenshare_frame":
                at = data.find(b'"sessionId":"') + 13
                frames_seen[data[at:data.find(b'"', at)].decode()] = time.perf_counter()
threading.Thread(target=events_of_b, daemon=True).start()
time.sleep(0.5)
idle_a, idle_b = status(a, "VmRSS"), status(b, "VmRSS")

def raw_copy(path):
    out = os.path.join(work, "copy.bin")
    listener = subprocess.Popen(["socat", "-u", "TCP-LISTEN:9999,reuseaddr", f"OPEN:{out},creat,trunc"])
    wait_port(9999) if False else time.sleep(0.05)
    t = time.perf_counter()
    subprocess.run(["socat", "-u", f"FILE:{path}", "TCP:127.0.0.1:9999"], check=True)
    listener.wait()
    return time.perf_counter() - t

print(f"idle RSS: A {idle_a/2**20:.1f} MiB, B {idle_b/2**20:.1f} MiB")
print(f"{'size':>12} {'median s':>9} {'MB/s':>8} {'raw copy s':>10} {'ratio':>6} {'A peak':>7} {'B peak':>7}")
for size in (1 << 20, 10 << 20, 39_321_000):
    path = os.path.join(work, f"file{size}.bin")
    with open(path, "wb") as f: f.write(os.urandom(size))
    times, raws = [], []
    for i in range(5):
        t = time.perf_counter()
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: localhost",
                            "-F", "endpoint=127.0.0.1:12346", "-F", "targetName=Bea",
                            "-F", f"file=@{path};filename=bench{i}.bin", "http://127.0.0.1:8080/api/send"], capture_output=True, text=True)
        times.append(time.perf_counter() - t)
        if r.stdout != "200": raise SystemExit(f"send answered {r.stdout}")
        raws.append(raw_copy(path))
    med, raw = statistics.median(times), statistics.median(raws)
    pa = (status(a, "VmHWM") - idle_a) / size
    pb = (status(b, "VmHWM") - idle_b) / size
    print(f"{size:>12} {med:>9.3f} {size/med/1e6:>8.1f} {raw:>10.4f} {med/raw:>6.1f} {pa:>6.2f}x {pb:>6.2f}x")

import base64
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
for p in procs: p.kill()
PY
}
export -f run
userns=(); [[ $(id -u) -ne 0 ]] && userns=(-r)
unshare "${userns[@]}" -n bash -c run
