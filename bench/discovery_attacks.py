#!/usr/bin/env python3
"""What one hostile host on the network can do to the shipped discovery server.

    bench/discovery_attacks.py build/tools/discovery-server/quorva-discovery

Runs the real executable inside a network namespace of its own (loopback
only, so every 127.x address is on lo); the hostile traffic comes from
127.0.0.2, the normal client from 127.0.0.1. Each attack gets a fresh
server. Prints, per attack:
  1. connection flood: 800 connections that send one byte every half
     second; how many of 9 list requests from 127.0.0.1 are answered in 20 s;
  2. registration stuffing: 2,000 registrations with random ids, half of
     them with 10 KB names, half with 200-byte names; the server's resident memory and the size of the group's list
     afterwards, and whether a normal client's registration and poll work;
  3. id claim: 127.0.0.2 re-registers ids that 127.0.0.1 registered, into
     another group; in how many of 20 samples the owner left its group.
"""
import json, os, selectors, socket, subprocess, sys, threading, time, uuid

from discovery_bench import PORT, in_namespace, request, start as start_server, status_kib


def stop(p):
    p.kill()
    _, err = p.communicate()
    return err.decode(errors="replace").splitlines()


def rss_kib(p):
    return status_kib(p, "VmRSS")


def registration(group, pid, name, port, ip="127.0.0.1"):
    return json.dumps({"group_id": group, "peer": {"id": pid, "name": name, "ip": ip, "port": port,
                                                   "clients": [name], "local_ip": ip}},
                      separators=(",", ":")).encode()


def connection_flood(server):
    p = start_server(server, subprocess.PIPE)
    stop_flag = threading.Event()
    opened = [0]

    def flood():
        sel = selectors.DefaultSelector()
        socks = []

        def connect():
            s = socket.socket()
            s.setblocking(False)
            s.bind(("127.0.0.2", 0))
            s.connect_ex(("127.0.0.1", PORT))
            opened[0] += 1
            return s

        socks = [connect() for _ in range(800)]
        start_line = b"GET /peers?group_id=G HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Langsam: "
        sent = [0] * len(socks)
        while not stop_flag.wait(0.5):
            for i, s in enumerate(socks):
                byte = start_line[sent[i]:sent[i] + 1] if sent[i] < len(start_line) else b"a"
                try:
                    if s.send(byte) == 1:
                        sent[i] += 1
                except BlockingIOError:
                    pass
                except OSError:  # closed by the server: come back at once
                    s.close()
                    socks[i], sent[i] = connect(), 0
        for s in socks:
            s.close()

    t = threading.Thread(target=flood)
    t.start()
    time.sleep(1.0)  # the flood is in place
    results = []

    def ask(at):
        time.sleep(at)
        status, _ = request("127.0.0.1", "GET", "/peers?group_id=G", timeout=20.0 - at)
        results.append(status == 200)

    askers = [threading.Thread(target=ask, args=(i * 2.0,)) for i in range(9)]
    for a in askers:
        a.start()
    for a in askers:
        a.join()
    stop_flag.set()
    t.join()
    log = stop(p)
    print(f"connection flood: {sum(results)} of 9 list requests from 127.0.0.1 answered within 20 s "
          f"({opened[0]} hostile connections opened, {len(log)} log lines)")


def registration_stuffing(server):
    p = start_server(server, subprocess.PIPE)
    rss_before = rss_kib(p)
    statuses = {}
    lock = threading.Lock()
    began = time.monotonic()

    def stuff(n, name):
        for _ in range(n):
            status, _ = request("127.0.0.2", "POST", "/register",
                                registration("G", str(uuid.uuid4()), name, 1), timeout=10.0)
            with lock:
                statuses[status] = statuses.get(status, 0) + 1

    workers = [threading.Thread(target=stuff, args=(250, "x" * (10240 if i % 2 else 200))) for i in range(8)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    took = time.monotonic() - began
    # A normal client with a port that answers registers and polls.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    me = str(uuid.uuid4())
    reg, _ = request("127.0.0.1", "POST", "/register",
                     registration("G", me, "Anna Gateway", listener.getsockname()[1]))
    status, body = request("127.0.0.1", "GET", "/peers?group_id=G", timeout=30.0)
    listener.close()
    try:
        listed = [e.get("id") for e in (json.loads(body) or [])] if status == 200 else []
    except ValueError:
        listed = []  # cut off: not a whole list
    rss = rss_kib(p)
    stop(p)
    print(f"registration stuffing: 2000 registrations in {took:.1f} s, answers {dict(sorted(statuses.items()))}; "
          f"server RSS {rss_before / 1024:.1f} -> {rss / 1024:.1f} MiB; /peers {len(body)} bytes, "
          f"{len(listed)} entries; normal client: register {reg}, poll {status}, "
          f"listed itself {'yes' if me in listed else 'no'}")


def id_claim(server, samples=20):
    p = start_server(server, subprocess.PIPE)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    taken = 0
    for i in range(samples):
        pid = str(uuid.uuid4())
        request("127.0.0.1", "POST", "/register", registration("Team", pid, f"Owner{i} Gateway", port))
        request("127.0.0.2", "POST", "/register", registration("Elsewhere", pid, "Fake Gateway", 9, "127.0.0.2"))
        _, body = request("127.0.0.1", "GET", "/peers?group_id=Team")
        mine = [e for e in (json.loads(body or b"null") or []) if e.get("id") == pid]
        if not mine or mine[0].get("ip") != "127.0.0.1" or mine[0].get("port") != port:
            taken += 1
    listener.close()
    stop(p)
    print(f"id claim: owner moved out of its group in {taken} of {samples} samples")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    in_namespace(__file__)
    server = os.path.abspath(sys.argv[1])
    connection_flood(server)
    registration_stuffing(server)
    id_claim(server)


if __name__ == "__main__":
    main()
