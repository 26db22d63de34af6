"""Set-up shared by the transfer benchmarks: a discovery server and two
Release engines A (web port 8080, peer port 12345) and B (8081, 12346) in
the caller's network namespace, B accepting every request automatically,
plus a raw socat copy and a send through A's /api/send to compare."""
import atexit, http.client, json, os, shutil, socket, subprocess, tempfile, threading, time

root = os.getcwd()
work = tempfile.mkdtemp()
procs = []


def _cleanup():
    for p in procs: p.kill()
    shutil.rmtree(work, ignore_errors=True)


atexit.register(_cleanup)


def start(cmd, home=None):
    env = dict(os.environ)
    if home: env["HOME"] = home
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    procs.append(p)
    return p


def wait_port(port):
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.01)
    raise SystemExit(f"port {port} never opened")


def api(port, path, body=None, timeout=600):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    c.request("POST" if body is not None else "GET", path, body=body, headers={"Host": "localhost"})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def status(p, field):
    """A /proc/<pid>/status field in bytes (VmRSS, VmHWM)."""
    for line in open(f"/proc/{p.pid}/status"):
        if line.startswith(field + ":"): return int(line.split()[1]) * 1024


def settings(port, name, peer_port):
    api(port, "/api/settings", json.dumps({"PeerName": name, "GroupID": "Bench", "Port": peer_port,
                                           "DiscoveryURL": "http://127.0.0.1:8700"}).encode())


def start_engines():
    """Starts the discovery server, A and B; returns (a, b) once A lists B."""
    start([f"{root}/build/tools/discovery-server/quorva-discovery", "--port", "8700"]); wait_port(8700)
    a = start([f"{root}/build/quorva"], os.path.join(work, "a")); wait_port(8080)
    b = start([f"{root}/build/quorva"], os.path.join(work, "b")); wait_port(8081)
    # B registers first; A's settings change then polls and finds B.
    settings(8081, "Bea", 12346)
    time.sleep(0.5)
    settings(8080, "Anna", 12345)
    for _ in range(300):
        if b"Bea" in api(8080, "/api/peers")[1]: return a, b
        time.sleep(0.05)
    raise SystemExit("A never saw B in its peer list")


def read_events_of_b(on_event):
    """Calls on_event(name, data) for each event B publishes; accepts every
    file request on the way. Runs on a thread of its own."""
    def read():
        s = socket.create_connection(("127.0.0.1", 8081))
        s.sendall(b"GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n")
        event = None
        for raw in s.makefile("rb"):
            line = raw.rstrip(b"\r\n")
            if line.startswith(b"event: "): event = line[7:]
            elif line.startswith(b"data: ") and event:
                data = line[6:]
                if event == b"file_request":
                    rid = json.loads(data)["requestID"]
                    threading.Thread(target=api, args=(8081, "/api/accept", json.dumps({"requestID": rid}).encode())).start()
                on_event(event, data)
    threading.Thread(target=read, daemon=True).start()
    time.sleep(0.5)


def _listening(port):
    """Whether a TCP socket listens on `port` (read from /proc, without
    connecting, which would take the one connection socat accepts)."""
    for line in open("/proc/net/tcp").readlines()[1:]:
        fields = line.split()
        if fields[1].endswith(f":{port:04X}") and fields[3] == "0A": return True
    return False


def raw_copy(path):
    """Seconds for socat to copy `path` over loopback into a file."""
    out = os.path.join(work, "copy.bin")
    listener = subprocess.Popen(["socat", "-u", "TCP-LISTEN:9999,reuseaddr", f"OPEN:{out},creat,trunc"])
    # On a busy machine socat may take a while to listen.
    for _ in range(500):
        if _listening(9999): break
        time.sleep(0.01)
    t = time.perf_counter()
    subprocess.run(["socat", "-u", f"FILE:{path}", "TCP:127.0.0.1:9999"], check=True)
    listener.wait()
    took = time.perf_counter() - t
    os.remove(out)
    return took


def send_through_a(path, name):
    """Seconds for A's /api/send to deliver `path` to B as `name`, the form
    fields first, as the page sends them."""
    t = time.perf_counter()
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: localhost",
                        "-F", "endpoint=127.0.0.1:12346", "-F", "targetName=Bea",
                        "-F", f"file=@{path};filename={name}", "http://127.0.0.1:8080/api/send"],
                       capture_output=True, text=True)
    took = time.perf_counter() - t
    if r.stdout != "200": raise SystemExit(f"send answered {r.stdout}")
    return took
