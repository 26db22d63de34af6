"""Set-up shared by the transfer benchmarks: a discovery server and two
Release engines A (web port 8080, peer port 12345) and B (8081, 12346) in
the caller's network namespace, B accepting every request automatically,
plus a raw socat copy and a send through A's /api/send to compare.

More pairs may run beside the first (start_engines(binary, pair=1) takes web
ports 8082/8083 and peer ports 12347/12348), so two builds can be measured
in turns within one run."""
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


def settings(port, name, peer_port, extra=None):
    values = {"PeerName": name, "GroupID": "Bench", "Port": peer_port, "DiscoveryURL": "http://127.0.0.1:8700"}
    values.update(extra or {})
    api(port, "/api/settings", json.dumps(values).encode())


_discovery = []


def web_port(pair, side):
    """A's (side 0) or B's (side 1) web port of pair `pair`."""
    return 8080 + 2 * pair + side


def peer_port(pair, side):
    return 12345 + 2 * pair + side


def storage_of_b(pair=0):
    """B's storage folder, where received files land."""
    return os.path.join(work, "b" if pair == 0 else f"b{pair}", "Downloads", "Folvet")


def start_engines(binary=None, pair=0, wrap=lambda side: []):
    """Starts the discovery server (once), A and B of `pair` from `binary`
    (build/quorva unless given); returns (a, b) once A lists B. Pairs start
    in order, each program taking the first free web port. `wrap(side)`
    names a command that runs A ("a") or B ("b"), such as a profiler."""
    binary = binary or f"{root}/build/quorva"
    if not _discovery:
        _discovery.append(start([f"{root}/build/tools/discovery-server/quorva-discovery", "--port", "8700"]))
        wait_port(8700)
    suffix = "" if pair == 0 else str(pair)
    a = start(wrap("a") + [binary], os.path.join(work, "a" + suffix)); wait_port(web_port(pair, 0))
    b = start(wrap("b") + [binary], os.path.join(work, "b" + suffix)); wait_port(web_port(pair, 1))
    group = {"GroupID": f"Bench{suffix}"}
    # B registers first; A's settings change then polls and finds B.
    settings(web_port(pair, 1), "Bea", peer_port(pair, 1), group)
    time.sleep(0.5)
    settings(web_port(pair, 0), "Anna", peer_port(pair, 0), group)
    for _ in range(300):
        if b"Bea" in api(web_port(pair, 0), "/api/peers")[1]: return a, b
        time.sleep(0.05)
    raise SystemExit("A never saw B in its peer list")


def read_events_of_b(on_event, pair=0):
    """Calls on_event(name, data) for each event B publishes; accepts every
    file request on the way. Runs on a thread of its own."""
    port = web_port(pair, 1)

    def read():
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n")
        event = None
        for raw in s.makefile("rb"):
            line = raw.rstrip(b"\r\n")
            if line.startswith(b"event: "): event = line[7:]
            elif line.startswith(b"data: ") and event:
                data = line[6:]
                if event == b"file_request":
                    rid = json.loads(data)["requestID"]
                    threading.Thread(target=api, args=(port, "/api/accept", json.dumps({"requestID": rid}).encode())).start()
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


# The plain copy a transfer is measured against: socat with 128 KiB buffers
# on both ends (its default 8 KiB is slow and would flatter every ratio).
socat_buffer = "131072"


def raw_copy(path, folder=None):
    """Seconds for socat to copy `path` over loopback into a file in
    `folder` (B's storage folder unless given), as a transfer would."""
    out = os.path.join(folder or storage_of_b(), "raw-copy.bin")
    listener = subprocess.Popen(["socat", "-u", "-b", socat_buffer, "TCP-LISTEN:9999,reuseaddr",
                                 f"OPEN:{out},creat,trunc"])
    # On a busy machine socat may take a while to listen.
    for _ in range(500):
        if _listening(9999): break
        time.sleep(0.01)
    t = time.perf_counter()
    subprocess.run(["socat", "-u", "-b", socat_buffer, f"FILE:{path}", "TCP:127.0.0.1:9999"], check=True)
    listener.wait()
    took = time.perf_counter() - t
    os.remove(out)
    return took


def send_through_a(path, name, pair=0):
    """Seconds for A's /api/send to deliver `path` to B as `name`, the form
    fields first, as the page sends them."""
    t = time.perf_counter()
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: localhost",
                        "-F", f"endpoint=127.0.0.1:{peer_port(pair, 1)}", "-F", "targetName=Bea",
                        "-F", f"file=@{path};filename={name}", f"http://127.0.0.1:{web_port(pair, 0)}/api/send"],
                       capture_output=True, text=True)
    took = time.perf_counter() - t
    if r.stdout != "200": raise SystemExit(f"send answered {r.stdout}")
    return took


def builds_to_compare():
    """The builds a benchmark measures in turns: this tree's, and the one
    named by BEFORE=<path to another quorva> if given, as (label, binary)."""
    builds = [("this build", f"{root}/build/quorva")]
    if os.environ.get("BEFORE"): builds.append(("BEFORE", os.path.abspath(os.environ["BEFORE"])))
    return builds


def sends_in_turns(path, pairs, rounds=5, tag="send"):
    """Per round: a raw socat copy and one send through each pair; returns
    the socat times and the send times per pair. The order turns by one each
    round, so no build always runs right after the copy (whose freshly
    written file the kernel is still putting away). Each stored file is
    checked for its size and removed, so every send writes a new file."""
    size = os.path.getsize(path)
    raws, times = [], [[] for _ in pairs]
    turns = [None] + list(enumerate(pairs))  # None: the raw copy
    for i in range(rounds):
        for turn in turns[i % len(turns):] + turns[:i % len(turns)]:
            if turn is None:
                raws.append(raw_copy(path))
                continue
            k, pair = turn
            name = f"{tag}{k}-{i}.bin"
            times[k].append(send_through_a(path, name, pair))
            stored = os.path.join(storage_of_b(pair), name)
            if os.path.getsize(stored) != size: raise SystemExit("stored file has the wrong size")
            os.remove(stored)
    return raws, times
