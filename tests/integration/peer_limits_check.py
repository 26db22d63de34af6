# The checking part of tests/integration/peer_limits_test.sh, which starts it with
# its arguments; see there for what it checks.
import atexit, json, os, select, socket, struct, subprocess, sys, time, urllib.request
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

def connect_from(address):
    s = socket.socket()
    s.bind((address, 0))
    s.settimeout(2)
    s.connect(("127.0.0.1", 12345))
    return s

def spread(i):  # source addresses that each stay under the cap per address
    return f"127.0.{1 + i // 200}.{10 + i % 10}"

def closed(s):
    r, _, _ = select.select([s], [], [], 0)
    if not r: return False
    try:
        return s.recv(1) == b""
    except OSError:
        return True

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
idle = [connect_from(spread(i)) for i in range(140)]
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
for i in range(200):
    s = connect_from(f"127.0.1.{10 + i % 13}")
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

# 4. One address cannot lock the others out; idle connections are closed.
p = start("fair")
hog = [connect_from("127.0.0.2") for _ in range(128)]
hogged = time.time()
share = connect_from("127.0.0.4")
share.sendall(frame({"type": "screenShareRequest", "deviceName": "Test Gateway", "requestID": "s1",
                     "status": "pending"}))
# The connections beyond the address's share are closed as they are taken.
deadline = time.time() + 10
while time.time() < deadline and sum(not closed(s) for s in hog) > 16:
    time.sleep(0.05)
held_at_first = sum(not closed(s) for s in hog)
answered = sum(served() for _ in range(5))
deadline = time.time() + 30
while time.time() < deadline and not all(closed(s) for s in hog):
    time.sleep(0.2)
idle_closed_after = time.time() - hogged
share_open = not closed(share)
logs = api("/api/logs").decode()
stop(p)
if answered != 5: sys.exit(f"FAIL: {answered} of 5 device-list requests answered beside 128 idle connections")
if held_at_first != 16: sys.exit(f"FAIL: {held_at_first} connections from one address held, not 16")
if not all(closed(s) for s in hog): sys.exit("FAIL: idle connections still open after 30 s")
if not share_open: sys.exit("FAIL: the screen-share connection was closed as idle")
refusals = logs.count("Zu viele gleichzeitige TCP-Verbindungen von 127.0.0.2")
if refusals != 1: sys.exit(f"FAIL: {refusals} log lines for the refused address, not 1")
print(f"ok: 5 of 5 served beside 128 idle connections of one address; 16 held, closed as idle after "
      f"{idle_closed_after:.1f} s; screen share kept; one log line")

# 5. No thread for a new connection: logged, the process lives on. Thread
# stacks take address space, so a tight address-space limit refuses them.
if os.environ.get("QUORVA_SANITIZED"):
    print("skip: no address-space limit under the sanitizer")
    sys.exit(0)
p = start("threads")
vm = [int(l.split()[1]) for l in open(f"/proc/{p.pid}/status") if l.startswith("VmSize:")][0]
subprocess.run(["prlimit", f"--pid={p.pid}", f"--as={(vm + 100 * 1024) * 1024}"], check=True)
held = []
for i in range(40):
    held.append(connect_from(spread(i)))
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
