# The measuring part of bench/discovery_redis.sh, run by it from the repository root
# (inside the network namespace it makes); see there for what it prints.
import atexit, json, multiprocessing, os, socket, subprocess, sys, time
server, work, seconds, connections = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
started = []
atexit.register(lambda: [p.kill() for p in started if p.poll() is None])
has_redis = "--redis" in subprocess.run([server, "--help"], capture_output=True, text=True).stderr

def wait_for(condition, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition(): return True
        time.sleep(0.02)
    return False

def reachable(port):
    try:
        socket.create_connection(("127.0.0.1", port), 0.5).close()
        return True
    except OSError:
        return False

def start(args):
    p = subprocess.Popen([server, *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started.append(p)
    port = int(args[args.index("--port") + 1])
    if not wait_for(lambda: reachable(port)): sys.exit(f"server on {port} did not start")
    return p

def stop(p):
    p.kill(); p.wait()

class Connection:
    """Keep-alive while the server keeps the connection; a new one when it closes it."""
    def __init__(self, port):
        self.port, self.sock = port, None
    def request(self, *args):
        for attempt in range(2):
            try:
                if self.sock is None:
                    self.sock = socket.create_connection(("127.0.0.1", self.port), 5)
                    self.sock.settimeout(10)
                return http(self.sock, *args)
            except OSError:
                self.sock = None
                if attempt: raise

def http(sock, method, path, body=b"", headers=""):
    sock.sendall(f"{method} {path} HTTP/1.1\r\nHost: bench\r\nContent-Length: {len(body)}\r\n{headers}\r\n".encode() + body)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk: raise OSError("closed")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk: raise OSError("closed")
        rest += chunk
    return int(head.split(b" ")[1])

def registration(id, group):
    return json.dumps({"group_id": group, "peer": {"id": id, "name": id, "ip": "127.0.0.1", "port": 9,
                                                   "clients": [id], "local_ip": "127.0.0.1"}}).encode()

def worker(args):
    n, port, until = args
    conn = Connection(port)
    id, group = f"bench{n}", f"group{n % 3}"
    body = registration(id, group)
    latencies, errors = [], 0
    while time.time() < until:
        for method, path, data in (("POST", "/register", body), ("GET", f"/peers?group_id={group}", b"")):
            t = time.perf_counter()
            status = conn.request(method, path, data)
            latencies.append(time.perf_counter() - t)
            errors += status not in (200, 412)
    return latencies, errors

def load(ports, label):
    until = time.time() + seconds
    with multiprocessing.Pool(connections) as pool:
        results = pool.map(worker, [(n, ports[n % len(ports)], until) for n in range(connections)])
    latencies = sorted(l for r in results for l in r[0])
    errors = sum(r[1] for r in results)
    pct = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000
    print(f"figure: {label}: {len(latencies) / seconds:.0f} requests/s (registrations + lists), "
          f"p50 {pct(0.5):.2f} ms, p99 {pct(0.99):.2f} ms, errors {errors}, {connections} connections")

def rss(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"): return int(line.split()[1]) * 1024

# 1. Throughput.
p = start(["--port", "8701"])
load([8701], "one instance, clients in memory")
stop(p)
if not has_redis:
    print("this server has no --redis: step 2 skipped")
    sys.exit(0)
folder = os.path.join(work, "redis")
os.makedirs(folder)
store = subprocess.Popen(["redis-server", "--port", "6390", "--bind", "127.0.0.1", "--dir", folder, "--save", "",
                          "--appendonly", "no"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
started.append(store)
wait_for(lambda: reachable(6390))
redis = ["--redis", "redis://127.0.0.1:6390", "--trusted-proxy", "127.0.0.1"]
a, b = start(["--port", "8701", *redis]), start(["--port", "8702", *redis])
load([8701, 8702], "two instances over one Redis")
load([8701], "one instance over Redis")

# 2. Memory of redis-server per client.
def fill(args):
    first, count, port = args
    conn = Connection(port)
    bad = 0
    for i in range(first, first + count):
        source = f"10.{i // 64 // 250}.{i // 64 % 250}.1"  # 64 ids per address, the cap
        status = conn.request("POST", "/register", registration(f"client-{i:06d}", f"group{i // 200}"),
                      f"X-Forwarded-For: {source}\r\n")
        bad += status not in (200, 412)
    return bad

before = rss(store.pid)
clients, step = 4000, 500  # the server holds 4096 clients at most
with multiprocessing.Pool(4) as pool:
    bad = sum(pool.map(fill, [(i, step, 8701 + (i // step) % 2) for i in range(0, clients, step)]))
after = rss(store.pid)
per = (after - before) / clients
print(f"figure: redis-server resident memory: {before / 2**20:.1f} MiB empty, {after / 2**20:.1f} MiB with "
      f"{clients} clients ({bad} refused): {per * 10000 / 2**20:.1f} MiB per 10,000 clients, "
      f"about {per * 100000 / 2**20:.0f} MiB for 100,000")
