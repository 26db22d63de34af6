#!/usr/bin/env bash
# Runs the real program inside a network namespace of its own (loopback only)
# and tries what a peer on the same network could do without any user action:
#  1. run the process out of file descriptors with idle connections, close
#     them, and expect the next peer to be served;
#  2. open 200 connections that announce 50 MiB each and send a few bytes,
#     and expect resident memory to stay small;
#  3. expect both listeners to queue 128 waiting connections;
#  4. leave no room for new threads and open more connections, and expect
#     the process to live on and log it.
set -euo pipefail
program=${1:?path to quorva}
if [[ $(id -u) -ne 0 ]] && ! unshare -rn true 2>/dev/null; then
  echo "SKIP: no network namespaces here"; exit 0
fi
userns=(); [[ $(id -u) -ne 0 ]] && userns=(-r)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

check() {
  ip link set lo up
  python3 - "$program" "$work" <<'PY'
import atexit, json, os, socket, struct, subprocess, sys, time, urllib.request
program, work = sys.argv[1], sys.argv[2]
started = []
atexit.register(lambda: [p.kill() for p in started])  # a failing check leaves no program behind

def start(name, limit=None):
    home = os.path.join(work, name)
    os.makedirs(home)
    cmd = ([ "prlimit", f"--nofile={limit}:{limit}", "--"] if limit else []) + [program]
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         env=dict(os.environ, HOME=home))
    started.append(p)
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", 12345), 0.2).close()
            api("/api/status")
            return p
        except OSError:
            time.sleep(0.02)
    sys.exit("FAIL: program did not start")

def api(path):
    req = urllib.request.Request("http://127.0.0.1:8080" + path, headers={"Host": "localhost"})
    return urllib.request.urlopen(req, timeout=5).read()

def frame(obj):
    body = json.dumps(obj).encode()
    return struct.pack(">I", len(body)) + body

def served():
    s = socket.create_connection(("127.0.0.1", 12345), 2)
    s.settimeout(5)
    s.sendall(frame({"type": "deviceListSync", "deviceName": "Test Gateway", "requestID": "ping"}))
    try:
        return b"ping" in s.recv(65536)
    except OSError:
        return False
    finally:
        s.close()

def rss(p):
    for line in open(f"/proc/{p.pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024

def stop(p):
    p.kill(); p.wait()

# 1. Out of descriptors once, then served again.
p = start("fds", limit=128)
idle = [socket.create_connection(("127.0.0.1", 12345), 2) for _ in range(140)]
time.sleep(1.0)
for s in idle: s.close()
deadline = time.time() + 10
while time.time() < deadline and not served():
    time.sleep(0.2)
ok = served()
status = json.loads(api("/api/status"))
stop(p)
if not ok: sys.exit("FAIL: no peer served after the descriptors ran out once")
print("ok: listener survives running out of descriptors; status", status.get("TCPListenerActive", status))

# 2. Announced lengths are limits, not allocations; connections are capped.
p = start("memory")
base = rss(p)
conns = []
for _ in range(200):
    s = socket.create_connection(("127.0.0.1", 12345), 2)
    s.sendall(struct.pack(">I", 50 * 1024 * 1024) + b'{"type":"f')
    conns.append(s)
time.sleep(1.5)
used = rss(p)
logs = api("/api/logs").decode()
alive = served()
for s in conns: s.close()
stop(p)
mib = 1024 * 1024
print(f"figure: RSS after 200 connections announcing 50 MiB: {used/mib:.1f} MiB (idle {base/mib:.1f} MiB)")
if used > 100 * mib: sys.exit(f"FAIL: {used/mib:.0f} MiB resident")
if "Zu viele gleichzeitige TCP-Verbindungen" not in logs: sys.exit("FAIL: no log line for the connection cap")
print("ok: memory follows the bytes received; connections beyond the cap are closed")

# 3. Both listeners queue 128 waiting connections.
p = start("backlog")
out = subprocess.run(["ss", "-Hltn"], capture_output=True, text=True).stdout
stop(p)
queues = {line.split()[3].rsplit(":", 1)[1]: int(line.split()[2]) for line in out.splitlines() if line.strip()}
for port in ("8080", "12345"):
    if queues.get(port) != 128: sys.exit(f"FAIL: backlog of {port} is {queues.get(port)}: {out}")
print("ok: backlog 128 on both listeners")

# 4. No thread for a new connection: logged, the process lives on. Thread
# stacks take address space, so a tight address-space limit refuses them.
if os.environ.get("QUORVA_SANITIZED"):
    print("skip: no address-space limit under the sanitizer")
    sys.exit(0)
p = start("threads")
vm = [int(l.split()[1]) for l in open(f"/proc/{p.pid}/status") if l.startswith("VmSize:")][0]
subprocess.run(["prlimit", f"--pid={p.pid}", f"--as={(vm + 100 * 1024) * 1024}"], check=True)
held = []
for _ in range(40):
    held.append(socket.create_connection(("127.0.0.1", 12345), 2))
    h = socket.create_connection(("127.0.0.1", 8080), 2)
    h.sendall(b"GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n")
    held.append(h)
time.sleep(1.0)
for s in held: s.close()
time.sleep(0.5)
alive = p.poll() is None
logs = api("/api/logs").decode() if alive else ""
stop(p)
if not alive: sys.exit("FAIL: the process ended when no thread could be made")
if "Kein Thread für neue" not in logs: sys.exit("FAIL: no log line for the refused thread")
print("ok: a refused thread costs one connection, not the process")
PY
}
export -f check
export program work
unshare "${userns[@]}" -n bash -c 'check'
