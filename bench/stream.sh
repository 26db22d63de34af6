#!/usr/bin/env bash
# Streamed transfer figures: 1 GiB from A's /api/send (fields before the
# file, as the page sends them) to a renamed file on B, which accepts every
# request automatically. Two Release engines and a discovery server run in a
# network namespace of their own (loopback only). Prints the median of 5
# sends, the median of 5 raw socat copies of the same file in the same run,
# their ratio, and the peak resident memory (VmHWM) of A and B.
# SIZE=<bytes> changes the file size.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -x build/quorva && -x build/tools/discovery-server/quorva-discovery ]] || { echo "build first"; exit 1; }
command -v socat > /dev/null || { echo "socat missing (scripts/setup.sh installs it)"; exit 1; }

run() {
  ip link set lo up
  python3 - <<'PY'
import glob, http.client, json, os, socket, statistics, subprocess, sys, tempfile, threading, time, atexit, shutil

root = os.getcwd()
size = int(os.environ.get("SIZE", str(1 << 30)))
work = tempfile.mkdtemp()
procs = []
def cleanup():
    for p in procs: p.kill()
    shutil.rmtree(work, ignore_errors=True)
atexit.register(cleanup)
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
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    c.request("POST" if body is not None else "GET", path, body=body, headers={"Host": "localhost"})
    r = c.getresponse(); data = r.read(); c.close(); return r.status, data
def status(p, field):
    for line in open(f"/proc/{p.pid}/status"):
        if line.startswith(field + ":"): return int(line.split()[1]) * 1024

start([f"{root}/build/tools/discovery-server/quorva-discovery", "--port", "8700"]); wait_port(8700)
a = start([f"{root}/build/quorva"], os.path.join(work, "a")); wait_port(8080)
b = start([f"{root}/build/quorva"], os.path.join(work, "b")); wait_port(8081)
api(8081, "/api/settings", json.dumps({"PeerName": "Bea", "GroupID": "Bench", "Port": 12346, "DiscoveryURL": "http://127.0.0.1:8700"}).encode())
api(8080, "/api/settings", json.dumps({"PeerName": "Anna", "GroupID": "Bench", "Port": 12345, "DiscoveryURL": "http://127.0.0.1:8700"}).encode())

def accept_all():
    s = socket.create_connection(("127.0.0.1", 8081))
    s.sendall(b"GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n")
    event = None
    for raw in s.makefile("rb"):
        line = raw.rstrip(b"\r\n")
        if line.startswith(b"event: "): event = line[7:]
        elif line.startswith(b"data: ") and event == b"file_request":
            rid = json.loads(line[6:])["requestID"]
            threading.Thread(target=api, args=(8081, "/api/accept", json.dumps({"requestID": rid}).encode())).start()
threading.Thread(target=accept_all, daemon=True).start()
time.sleep(0.5)

path = os.path.join(work, "big.bin")
with open(path, "wb") as f:
    block = os.urandom(1 << 20)
    for i in range(size >> 20): f.write(block[i % 256:] + block[:i % 256])
    f.write(os.urandom(size % (1 << 20)))
downloads = os.path.join(work, "b", "Downloads", "Folvet")

def raw_copy():
    out = os.path.join(work, "copy.bin")
    listener = subprocess.Popen(["socat", "-u", "TCP-LISTEN:9999,reuseaddr", f"OPEN:{out},creat,trunc"])
    time.sleep(0.05)
    t = time.perf_counter()
    subprocess.run(["socat", "-u", f"FILE:{path}", "TCP:127.0.0.1:9999"], check=True)
    listener.wait()
    took = time.perf_counter() - t
    os.remove(out)
    return took

times, raws = [], []
for i in range(5):
    t = time.perf_counter()
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: localhost",
                        "-F", "endpoint=127.0.0.1:12346", "-F", "targetName=Bea",
                        "-F", f"file=@{path};filename=stream{i}.bin", "http://127.0.0.1:8080/api/send"],
                       capture_output=True, text=True)
    times.append(time.perf_counter() - t)
    if r.stdout != "200": raise SystemExit(f"send answered {r.stdout}")
    stored = os.path.join(downloads, f"stream{i}.bin")
    if os.path.getsize(stored) != size: raise SystemExit("stored file has the wrong size")
    os.remove(stored)
    raws.append(raw_copy())
med, raw = statistics.median(times), statistics.median(raws)
print(f"{size} bytes streamed: median {med:.3f} s ({size/med/1e6:.1f} MB/s); raw socat copy median {raw:.3f} s; "
      f"ratio {med/raw:.2f}")
print(f"peak resident memory: A {status(a, 'VmHWM')/2**20:.1f} MiB, B {status(b, 'VmHWM')/2**20:.1f} MiB")
PY
}
export -f run
userns=(); [[ $(id -u) -ne 0 ]] && userns=(-r)
unshare "${userns[@]}" -n bash -c run
