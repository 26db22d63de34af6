#!/usr/bin/env python3
"""What a handful of hostile addresses can do to the shipped discovery server.

    bench/discovery_many_addresses.py build/tools/discovery-server/quorva-discovery [more servers...]

Runs each executable inside a network namespace of its own (loopback only,
so every 127.x address is on lo), a fresh server for each check. Prints,
for each server:
  1. table full: 64 addresses register 64 ids each and go on registering new
     ones; of 20 registrations of a bystander (another network), how many
     are stored (200/412). Once with the 64 addresses in one /24
     (127.0.0.2-65), once spread over 64 /24s (127.0.1-64.2);
  2. connections: 16 addresses hold 16 idle connections each (sending part
     of a request, reconnecting when closed); of 20 list requests of a
     bystander (127.0.0.1, 3 s each), how many are answered. Once from 16
     addresses of one /24, once from 16 /24s;
  3. slow readers: 4,096 clients registered at the largest sizes allowed
     (/api/all_peers is then about 6 MB); 256 connections (16 addresses of 16
     /24s, 16 each) ask for /api/all_peers and never read. The server's
     resident memory before, during (3 s in), its peak, and 3 s after they
     close, its CPU time, and whether a bystander is served meanwhile.
"""
import json, os, socket, subprocess, sys, threading, time

from discovery_bench import PORT, in_namespace, start, status_kib
from discovery_bench import request as answer


def status_field(p, name):
    return status_kib(p, name) // 1024


def cpu_seconds(p):
    with open(f"/proc/{p.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def request(source, method, path, body=b"", timeout=3.0):
    """The status, or 0 when there is no whole answer in time."""
    return answer(source, method, path, body, timeout)[0]


def registration(group, pid, name="n", clients=("c",), local="127.0.0.1"):
    return json.dumps({"group_id": group, "peer": {"id": pid, "name": name, "ip": "127.0.0.1", "port": 9,
                                                   "clients": list(clients), "local_ip": local}},
                      separators=(",", ":")).encode()


def table_full(server, address):
    p = start(server)
    stored = sum(request(address(a), "POST", "/register", registration(f"G{i}", f"x{a}-{i}")) in (200, 412)
                 for a in range(64) for i in range(64))
    stop = threading.Event()

    def again():  # new ids, from every attacker in turn
        n = 0
        while not stop.is_set():
            request(address(n % 64), "POST", "/register", registration("G0", f"y{n}"))
            n += 1

    t = threading.Thread(target=again)
    t.start()
    served = sum(request("127.0.200.1", "POST", "/register", registration("team", "bystander")) in (200, 412)
                 for _ in range(20))
    stop.set()
    t.join()
    p.kill()
    p.wait()
    return stored, served


def idle_connections(server, address):
    p = start(server)
    stop = threading.Event()

    def hold():
        socks = {}

        def opened():
            s = socket.socket()
            try:
                s.bind((address(a), 0))
                s.connect(("127.0.0.1", PORT))
                s.send(b"GET /peers?group_id=G HTTP/1.1\r\n")
                s.setblocking(False)
                return s
            except OSError:
                s.close()
                return None

        while not stop.is_set():
            for a in range(16):
                for i in range(16):
                    s = socks.get((a, i))
                    if s is not None:
                        try:
                            if s.recv(1) != b"":
                                continue
                        except BlockingIOError:
                            continue
                        except OSError:
                            pass
                        s.close()
                    socks[(a, i)] = opened()
            stop.wait(0.05)
        for s in socks.values():
            if s is not None:
                s.close()

    t = threading.Thread(target=hold)
    t.start()
    time.sleep(1.0)
    served = sum(request("127.0.0.1", "GET", "/peers?group_id=G") == 200 for _ in range(20))
    stop.set()
    t.join()
    p.kill()
    p.wait()
    return served


def slow_readers(server):
    p = start(server)
    big = lambda c, n: (c * n)[:n]
    for a in range(64):
        for i in range(64):
            k = a * 64 + i
            body = registration(big(f"g{k % 16:02d}", 256), big(f"{k:05d}-", 256), big("n", 256),
                                [big(f"c{j}", 32) for j in range(16)], big("l", 256))
            request(f"127.0.{1 + a}.2", "POST", "/register", body, timeout=6.0)
    time.sleep(1.0)
    base, cpu0 = status_field(p, "VmRSS"), cpu_seconds(p)
    socks = []
    for a in range(16):
        for i in range(16):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.bind((f"127.0.{100 + a}.2", 0))
            try:
                s.connect(("127.0.0.1", PORT))
                s.send(b"GET /api/all_peers HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            except OSError:
                pass
            socks.append(s)
    time.sleep(3.0)
    during = status_field(p, "VmRSS")
    bystander = sum(request("127.0.0.1", "GET", "/peers?group_id=G") == 200 for _ in range(5))
    for s in socks:
        s.close()
    time.sleep(3.0)
    after, peak, cpu = status_field(p, "VmRSS"), status_field(p, "VmHWM"), cpu_seconds(p) - cpu0
    size = 0
    try:
        s = socket.create_connection(("127.0.0.1", PORT), 10)
        s.send(b"GET /api/all_peers HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        s.settimeout(10)
        while chunk := s.recv(1 << 20):
            size += len(chunk)
        s.close()
    except OSError:
        pass
    p.kill()
    p.wait()
    return base, during, peak, after, cpu, bystander, size


def main():
    in_namespace(__file__)
    one_net = lambda a: f"127.0.0.{2 + a}"
    spread = lambda a: f"127.0.{1 + a}.2"
    for server in sys.argv[1:]:
        print(f"== {server}")
        for name, address in (("64 addresses of one /24", one_net), ("64 addresses of 64 /24s", spread)):
            stored, served = table_full(server, address)
            print(f"table full, {name}: attackers stored {stored} of 4096; bystander stored {served} of 20")
        for name, address in (("16 addresses of one /24", one_net), ("16 addresses of 16 /24s", spread)):
            print(f"connections, {name} x 16 idle: bystander answered {idle_connections(server, address)} of 20")
        base, during, peak, after, cpu, bystander, size = slow_readers(server)
        print(f"slow readers, 256 x /api/all_peers ({size / 1e6:.1f} MB) unread: RSS before {base} MiB, "
              f"during {during} MiB, peak {peak} MiB, after {after} MiB; CPU {cpu:.1f} s; "
              f"bystander answered {bystander} of 5")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
