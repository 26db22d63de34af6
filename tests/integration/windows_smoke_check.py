# The checking part of tests/integration/windows_smoke_test.sh, which starts it with
# its arguments; see there for what it checks.
import atexit, http.client, json, os, socket, statistics, subprocess, sys, threading, time
windows, linux, discovery, work, bench = sys.argv[1:6]
wine = os.environ["WINE"]
user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
folder = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", user, "Downloads", "Folvet")
started = []
atexit.register(lambda: [p.kill() for p in started])  # a failing check leaves no program behind

def fail(text):
    sys.exit("FAIL: " + text)

def start(cmd, home=None, out=subprocess.DEVNULL):
    env = dict(os.environ)
    if home: env["HOME"] = home
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env)
    started.append(p)
    return p

def api(port, path, body=None, timeout=30):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    c.request("POST" if body is not None else "GET", path, body=body, headers={"Host": "localhost"})
    r = c.getresponse(); data = r.read(); c.close()
    return r.status, data

def wait_http(port, seconds):
    end = time.time() + seconds
    while time.time() < end:
        try: return api(port, "/api/status", timeout=2)
        except OSError: time.sleep(0.1)
    fail(f"nothing answered on port {port} within {seconds} s")

def settings(port, name, tcp):
    status, data = api(port, "/api/settings", json.dumps({"PeerName": name, "GroupID": "Smoke", "Port": tcp,
                                                          "DiscoveryURL": "http://127.0.0.1:8700"}).encode())
    if status != 200: fail(f"settings of {name} answered {status}: {data!r}")

# The Windows program answers each file request with an accept.
accepted = []
def accept_requests():
    s = socket.create_connection(("127.0.0.1", 8080))
    s.sendall(b"GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n")
    event = None
    for raw in s.makefile("rb"):
        line = raw.rstrip(b"\r\n")
        if line.startswith(b"event: "): event = line[7:]
        elif line.startswith(b"data: ") and event == b"file_request":
            request = json.loads(line[6:])
            rid = request["requestID"]
            accepted.append(request)
            threading.Thread(target=api, args=(8080, "/api/accept", json.dumps({"requestID": rid}).encode())).start()

# Loopback carries the local-network announcements of both programs.
subprocess.run(["ip", "link", "set", "lo", "multicast", "on"], check=True)
began = time.time()
log = open(os.path.join(work, "windows.log"), "wb")
win = start([wine, windows], out=log)
status, body = wait_http(8080, 120)
print(f"ok: quorva.exe answers /api/status after {time.time() - began:.1f} s")
if status != 200 or b"{" not in body: fail(f"/api/status answered {status}: {body!r}")
status, page = api(8080, "/")
if status != 200 or b"<title>P2P FARSPAN // QUORVA</title>" not in page: fail(f"/ answered {status}")
if not os.path.isfile(os.path.join(folder, ".device_uuid")): fail(f"no storage folder with a device id in {folder}")
print("ok: page, status and storage folder in Downloads\\Folvet")

threading.Thread(target=accept_requests, daemon=True).start()
settings(8080, "Wina", 12346)
start([linux], home=os.path.join(work, "linux"))
wait_http(8081, 30)
time.sleep(0.5)
settings(8081, "Linus", 12345)

# No discovery server yet: each hears the other's announcements alone.
with open(os.path.join(folder, ".device_uuid")) as f: windows_id = f.read().strip()
def named(peer, name):  # a local-network record names the program "<name> Gateway", without clients
    return name in (peer.get("clients") or []) or peer.get("name") == name + " Gateway"
def heard_on_lan(port, other):
    peers = json.loads(api(port, "/api/peers")[1]) or []
    return any(named(p, other) and p.get("via") == "lan" for p in peers), peers
t0 = time.time()
for port, other, who in ((8081, "Wina", "the Linux program never heard quorva.exe"),
                         (8080, "Linus", "quorva.exe never heard the Linux program")):
    for _ in range(100):
        heard, peers = heard_on_lan(port, other)
        if heard: break
        time.sleep(0.1)
    else:
        fail(f"{who} on the local network: " + json.dumps(peers))
print(f"ok: without a discovery server both programs list each other via the local network "
      f"within {time.time() - t0:.1f} s")

# Now through the discovery server too: a settings change registers at once.
start([discovery, "--port", "8700"])
for _ in range(100):
    try: socket.create_connection(("127.0.0.1", 8700), timeout=1).close(); break
    except OSError: time.sleep(0.1)
settings(8080, "Wina", 12346)
settings(8081, "Linus", 12345)
endpoint = None
for _ in range(300):
    peers = json.loads(api(8081, "/api/peers")[1]) or []  # null while nobody is listed
    endpoint = next((f"{p['ip']}:{p['port']}" for p in peers
                     if named(p, "Wina") and p.get("via") == "both"), None)
    if endpoint: break
    time.sleep(0.1)
else:
    fail("the Linux program never saw the Windows one through the discovery server: " + json.dumps(peers))
print(f"ok: the Linux program finds quorva.exe at {endpoint} through the discovery server and the local network")

def send(path, name):
    t = time.perf_counter()
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: localhost",
                        "-F", f"file=@{path};filename={name}", "-F", f"endpoint={endpoint}",
                        "-F", "targetName=Wina", "http://127.0.0.1:8081/api/send"], capture_output=True, text=True)
    if r.stdout != "200": fail(f"send of {name} answered {r.stdout}")
    return time.perf_counter() - t

def arrived(name, content, seconds=30):
    target = os.path.join(folder, name)
    end = time.time() + seconds
    while time.time() < end:
        if os.path.isfile(target) and os.path.getsize(target) == len(content):
            time.sleep(0.2)  # written whole before it is checked
            with open(target, "rb") as f: return f.read() == content
        time.sleep(0.1)
    return False

content = bytes(range(256)) * 4096 + b"\x00\r\n\x1a" + os.urandom(100_003)
path = os.path.join(work, "probe.bin")
with open(path, "wb") as f: f.write(content)
send(path, "Prüfung 1.bin")
if not arrived("Prüfung 1.bin", content): fail("the file did not arrive with the sent bytes")
print(f"ok: a file sent from Linux is stored with the right bytes ({len(content)} bytes)")
import urllib.parse
listed = json.loads(api(8080, "/api/downloads")[1]) or []
if "Prüfung 1.bin" not in json.dumps(listed, ensure_ascii=False): fail("the received file is not listed: " + json.dumps(listed))
status, served = api(8080, "/api/download/file?name=" + urllib.parse.quote("Prüfung 1.bin"))
if status != 200 or served != content: fail(f"the received file is not served back whole (status {status})")
print("ok: quorva.exe lists the received file and serves it back whole")

# Both sides met in TLS and pinned each other's key.
if not accepted or accepted[0].get("encrypted") is not True:
    fail("quorva.exe did not show the request as encrypted: " + json.dumps(accepted))
def fingerprint(port):
    return json.loads(api(port, "/api/status")[1])["Fingerprint"]
def device(port, fp):
    devices = json.loads(api(port, "/api/devices")[1]) or []
    found = next((d for d in devices if d.get("fingerprint") == fp), None)
    if not found or found.get("encrypted") is not True:
        fail(f"the program on port {port} does not list the other one as encrypted: " + json.dumps(devices))
    return found
on_linux, on_windows = device(8081, fingerprint(8080)), device(8080, fingerprint(8081))
if on_linux["uuid"] != windows_id: fail("the Linux program pinned another device: " + json.dumps(on_linux))
code = on_linux.get("comparisonCode", "")
if len(code) != 7 or code != on_windows.get("comparisonCode"):
    fail(f"the comparison codes differ: Linux {code!r}, Windows {on_windows.get('comparisonCode')!r}")
print(f"ok: both programs report the transfer as encrypted and show the same comparison code {code}")

if bench:
    size = 39_321_000
    big = os.path.join(work, "big.bin")
    with open(big, "wb") as f: f.write(os.urandom(size))
    with open(big, "rb") as f: expected = f.read()
    times = []
    for i in range(5):
        t = send(big, f"bench{i}.bin")
        if not arrived(f"bench{i}.bin", expected, 120): fail(f"bench{i}.bin did not arrive whole")
        times.append(t)
    med = statistics.median(times)
    print(f"bench: {size} bytes to quorva.exe under Wine: median {med:.3f} s of 5 sends, {size / med / 1e6:.1f} MB/s "
          f"(each {', '.join(f'{t:.2f}' for t in times)} s)")
print(f"smoke test took {time.time() - began:.1f} s")
