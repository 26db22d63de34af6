#!/usr/bin/env bash
# Several discovery server instances over one Redis, in a network namespace
# of their own (loopback only), with a redis-server and an haproxy that this
# test starts on ports of its own and stops on every way out:
#  1. a bad --redis address ends with status 2, an unreachable Redis with
#     status 1, each with a German line on standard error; in memory,
#     /health answers 200;
#  2. two instances share one table: registered on one, listed on the other;
#     an id registered through one cannot be taken over from another address
#     through the other; absurd field sizes are refused (413); one source
#     that registers a thousand groups holds only its 64 ids, and every key
#     in Redis expires;
#  3. behind haproxy, which the instances trust to name the client's
#     address: ownership holds per client address, not per balancer; one
#     instance killed while clients poll: no list answered misses a client,
#     and no request fails but those on their way to it when it died;
#  4. Redis stopped: 503 and one log line, however many requests; Redis
#     started again: served again without a restart, and one line;
#     Redis refusing the commands: 503 and one line that says why;
#  5. Redis stalled: answers 503 after the command time limit instead of
#     hanging; served again once it resumes.
set -euo pipefail
server=${1:?path to quorva-discovery}
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/netns.sh"
netns_available || { echo "SKIP: no network namespaces here"; exit 0; }
for tool in redis-server haproxy; do
  command -v "$tool" > /dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh installs it)"; exit 0; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

scenario() {
  python3 - "$server" "$work" <<'PY'
import atexit, http.client, json, os, signal, socket, subprocess, sys, threading, time
server, work = sys.argv[1], sys.argv[2]
started = []

def stop_all():
    for p in started:
        if p.poll() is None:
            p.kill()
            p.wait()
atexit.register(stop_all)  # every way out, a failed check included
signal.signal(signal.SIGTERM, lambda *_: sys.exit("FAIL: stopped from outside"))

def fail(why):
    sys.exit("FAIL: " + why)

def wait_for(condition, seconds=10.0):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()

def redis(port, *args):
    """One command in Redis's protocol; the reply, or None when Redis is not there."""
    out = b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a), a) for a in (str(x).encode() for x in args))
    try:
        with socket.create_connection(("127.0.0.1", port), 1) as s:
            s.sendall(out)
            return read_reply(s.makefile("rb"))
    except OSError:
        return None

def read_reply(f):
    line = f.readline().rstrip(b"\r\n")
    kind, rest = line[:1], line[1:]
    if kind in (b"+", b"-"): return rest.decode()
    if kind == b":": return int(rest)
    if kind == b"$":
        return None if int(rest) < 0 else f.read(int(rest) + 2)[:-2].decode()
    if kind == b"*": return [read_reply(f) for _ in range(int(rest))]
    raise OSError("unreadable reply")

REDIS_PORT = 6390
PROXY = "127.0.0.9"  # haproxy's address towards the instances
def start_redis():
    folder = os.path.join(work, "redis")
    os.makedirs(folder, exist_ok=True)
    p = subprocess.Popen(["redis-server", "--port", str(REDIS_PORT), "--bind", "127.0.0.1", "--dir", folder,
                          "--save", "", "--appendonly", "no"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started.append(p)
    if not wait_for(lambda: redis(REDIS_PORT, "PING") == "PONG"): fail("redis-server did not start")
    return p

def run_server(*args, seconds=10):
    return subprocess.run([server, *args], capture_output=True, text=True, timeout=seconds)

def instance(port):
    err = open(os.path.join(work, f"instance{port}.err"), "w")
    p = subprocess.Popen([server, "--port", str(port), "--redis", f"redis://127.0.0.1:{REDIS_PORT}",
                          "--trusted-proxy", PROXY],
                         stdout=subprocess.DEVNULL, stderr=err)
    p.log = err.name
    started.append(p)
    if not wait_for(lambda: request(port, "GET", "/health")[0] == 200): fail(f"instance on {port} did not start")
    return p

def request(port, method, path, body=None, source="127.0.0.1", timeout=10, headers={}):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=(source, 0))
        c.request(method, path, body=body, headers=dict(headers, **({"Content-Type": "application/json"} if body else {})))
        r = c.getresponse()
        answer = (r.status, r.read().decode())
        c.close()
        return answer
    except OSError as e:
        return (None, str(e))

def registration(id, group, name=None):
    return json.dumps({"group_id": group, "peer": {"id": id, "name": name or id, "ip": "127.0.0.1", "port": 9,
                                                   "clients": [id], "local_ip": "127.0.0.1"}})

def register(port, id, group, source="127.0.0.1", name=None, headers={}):
    return request(port, "POST", "/register", registration(id, group, name), source, headers=headers)[0]

def ids(port, group, source="127.0.0.1"):
    status, body = request(port, "GET", "/peers?group_id=" + group, source=source)
    if status != 200: return None
    return sorted(p["id"] for p in (json.loads(body) or []))

def log_lines(p, text):
    return open(p.log).read().count(text)

# 1. Bad addresses, and a Redis that is not there.
bad = run_server("--redis", "redis://127.0.0.1:notaport")
if bad.returncode != 2 or "Ungültige Redis-Adresse" not in bad.stderr: fail(f"bad address: {bad}")
closed = run_server("--port", "8709", "--redis", "redis://127.0.0.1:6399")
if closed.returncode != 1 or "Redis unter 127.0.0.1:6399/0 ist nicht erreichbar" not in closed.stderr or closed.stdout:
    fail(f"unreachable Redis: {closed}")
print("ok: bad address -> 2, unreachable Redis -> 1, each with a German line")
alone = subprocess.Popen([server, "--port", "8709"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
started.append(alone)
if not wait_for(lambda: request(8709, "GET", "/health") == (200, "ok\n")): fail(f"/health in memory: {request(8709, 'GET', '/health')}")
alone.kill(); alone.wait()
print("ok: /health answers 200 ok in memory")

# 2. Two instances, one table.
store = start_redis()
a, b = instance(8701), instance(8702)
if register(8701, "c1", "G") not in (200, 412): fail("registration on the first instance")
if ids(8702, "G") != ["c1"]: fail(f"the second instance lists {ids(8702, 'G')}")
status, everything = request(8702, "GET", "/api/all_peers")
if status != 200 or list(json.loads(everything)) != ["G"]: fail(f"all_peers on the second: {status} {everything}")
taken = register(8702, "c1", "H", source="127.0.0.2")
if taken != 409 or ids(8701, "G") != ["c1"] or ids(8701, "H") != []: fail(f"takeover through the other instance: {taken}")
if register(8702, "c1", "G") not in (200, 412): fail("the owner cannot register through the other instance")
if register(8701, "big", "G", name="x" * 300) != 413 or ids(8702, "G") != ["c1"]: fail("absurd name stored")
print("ok: registered on one instance, listed on the other; no takeover from 127.0.0.2; 413 for a 300-byte name")

answers = {}
for i in range(1000):
    status = register(8701 + i % 2, f"flood{i}", f"group{i}", source="127.0.0.3")
    answers[status] = answers.get(status, 0) + 1
held = (answers.get(200, 0) + answers.get(412, 0))
keys = redis(REDIS_PORT, "KEYS", "*")
lasting = [k for k in keys if redis(REDIS_PORT, "PTTL", k) < 0]
if held != 64 or answers.get(429) != 936: fail(f"1000 groups from one address: {answers}")
# A record and a group per client; per source address its ids and its
# unchecked ids; its network's ids; all ids and the addresses that hold some.
if len(keys) > 2 * 65 + 2 * 2 + 3 or lasting: fail(f"{len(keys)} keys in Redis, without expiry: {lasting}")
print(f"ok: 1000 groups from one address: 64 held, 936 refused with 429; {len(keys)} keys in Redis, all expiring")

# 3. Behind haproxy, one instance dies while clients poll.
config = os.path.join(work, "haproxy.cfg")
open(config, "w").write("""
defaults
  mode http
  timeout connect 5s
  timeout client 10s
  timeout server 10s
  timeout check 5s
  retries 3
  option redispatch 1
  retry-on all-retryable-errors
  option forwardfor
  option http-server-close
backend instances
  balance roundrobin
  source 127.0.0.9
  option httpchk GET /health
  # Below the instances' 16 connections per address, haproxy's own.
  default-server inter 100ms fall 2 rise 2 maxconn 12
  server a 127.0.0.1:8701 check
  server b 127.0.0.1:8702 check
frontend discovery
  bind 127.0.0.1:8700
  default_backend instances
""")
proxy = subprocess.Popen(["haproxy", "-db", "-f", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
started.append(proxy)
if not wait_for(lambda: request(8700, "GET", "/health")[0] == 200): fail("haproxy does not answer")
if register(8700, "own", "O", source="127.0.0.4") not in (200, 412): fail("registration through haproxy")
taken = register(8700, "own", "O", source="127.0.0.5")
forged = register(8701, "own", "O", source="127.0.0.5", headers={"X-Forwarded-For": "127.0.0.4"})
if taken != 409 or forged != 409: fail(f"takeover through haproxy: {taken}, with a forged header: {forged}")
print("ok: through haproxy, ownership holds per client address; a forged X-Forwarded-For is ignored")
groups = {f"team{g}": [f"team{g}-client{i}" for i in range(4)] for g in range(3)}
for group, members in groups.items():
    for id in members:
        n = [c for m in groups.values() for c in m].index(id)
        if register(8700, id, group, source=f"127.0.1.{n + 1}") not in (200, 412): fail(f"registering {id}")
misses, failures, polls = [], [], [0]
running = True
def poll(group, id, source):  # each client from an address of its own
    while running:
        status = register(8700, id, group, source=source)
        if status not in (200, 412): failures.append(("register", status))
        listed = ids(8700, group, source=source)
        if listed is None: failures.append(("list", group))
        elif listed != sorted(groups[group]): misses.append(listed)
        polls[0] += 1
clients = [(g, id) for g, members in groups.items() for id in members]
pollers = [threading.Thread(target=poll, args=(g, id, f"127.0.1.{n + 1}")) for n, (g, id) in enumerate(clients)]
for t in pollers: t.start()
time.sleep(1.0)
a.kill(); a.wait()
killed_at = polls[0]
time.sleep(2.0)
running = False
for t in pollers: t.join()
if misses: fail(f"{len(misses)} lists missed a client, e.g. {misses[0]}")
if any(ids(8700, g) != sorted(m) for g, m in groups.items()): fail("lists incomplete after the kill")
# A request on its way to the instance when it died may fail (the client
# registers again at its next poll, long before its registration expires);
# none beyond those.
if len(failures) > len(pollers): fail(f"{len(failures)} of {polls[0]} polls failed across the kill: {failures[:3]}")
print(f"ok: {polls[0]} polls through haproxy ({polls[0] - killed_at} after one instance was killed): "
      f"no list missed a client; {len(failures)} requests in flight at the kill failed")

# 4. Redis stops and starts again.
store.terminate(); store.wait()
if not wait_for(lambda: request(8702, "GET", "/health")[0] == 503): fail("/health still 200 without Redis")
during = [register(8702, "c2", "G") for _ in range(10)] + [request(8702, "GET", "/peers?group_id=G")[0] for _ in range(10)]
if set(during) != {503}: fail(f"answers without Redis: {during}")
if log_lines(b, "ist nicht erreichbar") != 1: fail(f"{log_lines(b, 'ist nicht erreichbar')} log lines for the loss")
store = start_redis()
if not wait_for(lambda: request(8702, "GET", "/health")[0] == 200): fail("not back after Redis restarted")
if register(8702, "c2", "G") not in (200, 412) or ids(8702, "G") != ["c2"]: fail("not serving after Redis restarted")
if log_lines(b, "ist wieder erreichbar") != 1: fail("no line when Redis is back")
print("ok: Redis stopped -> 503 and one log line for 20 requests; back by itself once Redis runs again")

# Redis reachable but refusing the table's commands (here: not allowed for
# its user): 503, and one log line that says why.
redis(REDIS_PORT, "ACL", "SETUSER", "default", "-eval")
refused = [register(8702, "c3", "G") for _ in range(5)] + [request(8702, "GET", "/peers?group_id=G")[0]]
redis(REDIS_PORT, "ACL", "SETUSER", "default", "+eval")
if set(refused) != {503}: fail(f"commands refused by Redis: {refused}")
if log_lines(b, "hat eine Anfrage nicht ausgeführt") != 1: fail("not one line for the refused commands")
if register(8702, "c3", "G") not in (200, 412): fail("not served once Redis allows the commands again")
print("ok: Redis refusing the commands -> 503 and one log line that says why")

# 5. Redis stalls.
store.send_signal(signal.SIGSTOP)
status, _ = request(8702, "GET", "/peers?group_id=G", timeout=20)
store.send_signal(signal.SIGCONT)
if status != 503: fail(f"a stalled Redis answered {status}")
if not wait_for(lambda: ids(8702, "G") == ["c2", "c3"]): fail("not back after Redis resumed")
print("ok: a stalled Redis gives 503 after the time limit, not a hung request; back once it resumes")
PY
}
export -f scenario
export server work
netns_run scenario
