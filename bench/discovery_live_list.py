# The measuring part of bench/discovery_live_list.sh, run by it from the repository root
# (inside the network namespace it makes); see there for what it prints.
import http.client, json, statistics, threading, time

def request(method, path, body=None, headers={}):
    for _ in range(100):
        try:
            c = http.client.HTTPConnection("127.0.0.1", 8700, timeout=40)
            c.request(method, path, body, headers)
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        except OSError:
            time.sleep(0.05)
    raise SystemExit("server did not answer")

def register(cid):
    body = json.dumps({"group_id": "Team", "peer": {"id": cid, "name": cid + " Gateway", "ip": "127.0.0.1",
                       "port": 1, "clients": [cid], "local_ip": "127.0.0.1"}}, separators=(",", ":"))
    return request("POST", "/register", body, {"Content-Type": "application/json"})[0]

register("waiter")
times = []
for i in range(5):
    status, headers, _ = request("GET", "/peers?group_id=Team")
    etag = headers["ETag"]
    seen = {}
    def wait():
        s, h, body = request("GET", "/peers?group_id=Team&wait=25", None, {"If-None-Match": etag})
        seen["at"], seen["body"] = time.monotonic(), body
    t = threading.Thread(target=wait)
    t.start()
    time.sleep(0.5)  # the wait is open
    start = time.monotonic()
    register(f"new-{i}")
    t.join()
    assert f"new-{i}".encode() in seen["body"]
    times.append((seen["at"] - start) * 1000)
print("registration to appearance in a waiting client's list: " +
      ", ".join(f"{t:.1f}" for t in times) + f" ms; median {statistics.median(times):.1f} ms")
