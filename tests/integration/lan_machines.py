"""Machines on small LANs for the local-discovery test and its benchmark.

Run inside a network namespace of the caller's own (scripts/netns.sh): each
machine is a further network namespace with one veth link to a bridge, and
runs the real program with a home of its own. Everything started here is
ended when the script ends, however it ends.
"""
import atexit, json, os, statistics, subprocess, sys, time

DEVNULL = subprocess.DEVNULL
holders, programs = [], []


def cleanup():
    for p in programs + holders:
        if p.poll() is None:
            p.kill()
            p.wait()
    for name in ("br0", "br1", "br2", "br3", "br4"):
        subprocess.run(["ip", "link", "del", name], stdout=DEVNULL, stderr=DEVNULL)


atexit.register(cleanup)


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def sh(*cmd):
    subprocess.run(cmd, check=True)


def bridge(name):
    sh("ip", "link", "add", name, "type", "bridge", "mcast_snooping", "0")
    sh("ip", "link", "set", name, "up")


class Machine:
    def __init__(self, name, bridge_name, address, work, ipv6=True, link_up=True):
        self.name, self.address = name, address
        self.home = os.path.join(work, name)
        os.makedirs(self.home, exist_ok=True)
        holder = subprocess.Popen(["unshare", "-n", "sleep", "infinity"])
        holders.append(holder)
        own = os.readlink("/proc/self/ns/net")
        for _ in range(500):
            try:
                if os.readlink(f"/proc/{holder.pid}/ns/net") != own:
                    break
            except OSError:
                pass
            time.sleep(0.01)
        self.pid = holder.pid
        sh("ip", "link", "add", "v" + name, "type", "veth", "peer", "name", "b" + name)
        sh("ip", "link", "set", "b" + name, "master", bridge_name, "up")
        sh("ip", "link", "set", "v" + name, "netns", str(self.pid))
        if address and not ipv6:
            # A machine without IPv6: no IPv6 address on any interface.
            self.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 "
                     f"net.ipv6.conf.v{name}.disable_ipv6=1 && ip link set lo up && "
                     f"ip addr add {address}/24 dev v{name} && ip link set v{name} up")
        elif address and not link_up:
            # Only loopback (with multicast) at first; bring_up() joins the LAN.
            self.run("ip link set lo up && ip link set lo multicast on")
        elif address:
            self.run(f"ip link set lo up && ip addr add {address}/24 dev v{name} && ip link set v{name} up")
        else:
            # IPv6 link-local only, usable at once (no duplicate detection).
            self.run(f"ip link set lo up && sysctl -qw net.ipv6.conf.v{name}.accept_dad=0 && ip link set v{name} up")
            self.address = wait_for(f"{name} has no link-local address", 10, self.link_local)
        self.process = None

    def bring_up(self):
        self.run(f"ip addr add {self.address}/24 dev v{self.name} && ip link set v{self.name} up")

    def link_local(self):
        out = subprocess.run(self.inside("ip", "-6", "-o", "addr", "show", "dev", "v" + self.name, "scope", "link"),
                             capture_output=True, text=True).stdout.split()
        return next((w.split("/")[0] for w in out if w.startswith("fe80:")), None)

    def inside(self, *cmd):
        return ["nsenter", "-t", str(self.pid), "-n", "--"] + list(cmd)

    def run(self, script):
        subprocess.run(self.inside("sh", "-c", script), check=True)

    def start(self, program):
        self.log = open(os.path.join(self.home, "out.log"), "ab")
        self.process = subprocess.Popen(self.inside("env", f"HOME={self.home}", program), stdin=DEVNULL,
                                        stdout=self.log, stderr=self.log)
        programs.append(self.process)
        began = time.time()
        while time.time() - began < 30:
            if self.api("/api/status", quiet=True)[0] == 200:
                return
            time.sleep(0.05)
        fail(f"{self.name} did not start")

    def stop(self):
        self.process.kill()
        self.process.wait()

    def api(self, path, body=None, quiet=False, form=None, timeout=30):
        cmd = ["curl", "-s", "-m", str(timeout), "-o", "-", "-w", "\n%{http_code}", "-H", "Host: localhost"]
        if body is not None:
            cmd += ["-H", "Content-Type: application/json", "--data-binary", body]
        for field in form or []:
            cmd += ["-F", field]
        r = subprocess.run(self.inside(*cmd, "http://127.0.0.1:8080" + path), capture_output=True)
        text, _, code = r.stdout.rpartition(b"\n")
        return (int(code) if code.strip().isdigit() else 0), text

    def peers(self):
        status, text = self.api("/api/peers")
        return (json.loads(text) or []) if status == 200 else []

    def status(self):
        return json.loads(self.api("/api/status")[1])


def wait_for(what, seconds, probe):
    end = time.time() + seconds
    while time.time() < end:
        value = probe()
        if value:
            return value
        time.sleep(0.05)
    fail(what)


def listed(machine, other):
    return next((p for p in machine.peers() if p["ip"] == other.address), None)


def listed6(machine, other):
    """`other` at its link-local address, scoped to `machine`'s interface."""
    return next((p for p in machine.peers() if p["ip"] == f"{other.address}%v{machine.name}"), None)


def endpoint_of(record):
    ip = record["ip"]
    return f"[{ip}]:{record['port']}" if ":" in ip else f"{ip}:{record['port']}"


def send_file(a, b, record, work, name):
    """Sends a file from a to b's record through /api/send; b accepts it."""
    content = os.urandom(300_000)
    path = os.path.join(work, name + ".probe")
    with open(path, "wb") as f:
        f.write(content)
    sender = subprocess.Popen(a.inside("curl", "-s", "-m", "60", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                       "Host: localhost", "-F", f"endpoint={endpoint_of(record)}", "-F",
                                       "targetName=Virel-Client", "-F", f"file=@{path};filename={name}",
                                       "http://127.0.0.1:8080/api/send"),
                              stdout=subprocess.PIPE)

    def accept():
        waiting = json.loads(b.api("/api/pending")[1] or b"[]") or []
        return any(b.api("/api/accept", json.dumps({"requestID": w["requestID"]}))[0] == 200 for w in waiting)

    wait_for(f"{b.name} never saw the offer to accept", 20, accept)
    answer = sender.communicate(timeout=60)[0].decode()
    if answer != "200":
        fail(f"/api/send to {endpoint_of(record)} answered {answer}")
    target = os.path.join(b.home, "Downloads", "Folvet", name)

    def arrived():
        if not os.path.isfile(target) or os.path.getsize(target) != len(content):
            return False
        with open(target, "rb") as f:
            return f.read() == content

    wait_for("the file did not arrive whole", 30, arrived)


def test(program, work):
    bridge("br0")
    bridge("br1")
    a = Machine("a", "br0", "10.77.0.1", work)
    b = Machine("b", "br0", "10.77.0.2", work)
    c = Machine("c", "br1", "10.77.1.3", work)
    for m in (a, b, c):
        m.start(program)

    pa = wait_for("a never listed b", 10, lambda: listed(a, b))
    pb = wait_for("b never listed a", 10, lambda: listed(b, a))
    for p, m in ((pa, b), (pb, a)):
        if p.get("via") != "lan" or p["port"] != 12345 or p["name"] != "Virel-Client Gateway":
            fail(f"unexpected record for {m.name}: {p}")
    # Both also have IPv6 link-local addresses on the link: each is still
    # listed once, at its IPv4 address.
    wait_for("a lists b twice", 5, lambda: len(a.peers()) == 1 and len(b.peers()) == 1)
    if not a.status().get("LocalDiscoveryActive"):
        fail("a does not report announcing as active")
    print("ok: two programs on one LAN list each other at their real addresses")

    send_file(a, b, pa, work, "lan.bin")
    print("ok: a file sent through /api/send to a LAN peer arrives whole")

    if listed(a, c) or listed(b, c) or c.peers():
        fail(f"the program on the other LAN is listed: a {a.peers()} c {c.peers()}")
    print("ok: a program on a separate LAN appears in no list, and lists nobody")

    status = b.status()
    if "LocalDiscovery" in status:
        body = {k: status[k] for k in ("PeerName", "GroupID", "Port", "DiscoveryURL")}
        body["LocalDiscovery"] = False
        if b.api("/api/settings", json.dumps(body))[0] != 200:
            fail("settings refused")
        wait_for("b still reports announcing", 5, lambda: not b.status().get("LocalDiscoveryActive"))
        wait_for("b's list keeps a", 5, lambda: not listed(b, a))
        # Heard nothing for the expiry: a forgets b, and b hears nobody.
        wait_for("a keeps listing b after b stopped announcing", 45, lambda: not listed(a, b))
        body["LocalDiscovery"] = True
        b.api("/api/settings", json.dumps(body))
        wait_for("b does not find a again", 10, lambda: listed(b, a) and listed(a, b))
        print("ok: switched off, a program stops announcing and listening; switched on, it is found again")
    else:
        print("SKIP: the settings API does not take LocalDiscovery yet")

    b.stop()
    began = time.time()
    wait_for("a stopped program stays listed", 45, lambda: not listed(a, b))
    print(f"ok: a stopped program leaves the list after {time.time() - began:.1f} s")

    # A minute of announcements on both families: b was never listed at
    # its link-local address beside its IPv4 one.
    lines = local_search_lines(a)
    if not any("IPv6-Link-Local" in line and "kein" not in line for line in lines):
        fail(f"a did not listen on IPv6 link-local: {lines}")
    found = [line for line in json.loads(a.api("/api/logs")[1] or b"[]") if "Im lokalen Netz gefunden" in line]
    if any("fe80:" in line for line in found) or a.peers():
        fail(f"a listed b at its link-local address too: {found}, {a.peers()}")
    print("ok: a program on both IPv4 and IPv6 was listed once, at its IPv4 address")


def test_ipv6(program, work):
    """Two programs whose link has IPv6 link-local addresses only."""
    bridge("br2")
    d = Machine("d", "br2", None, work)
    e = Machine("e", "br2", None, work)
    for m in (d, e):
        m.start(program)
    began = time.time()
    pd = wait_for("d never listed e", 10, lambda: listed6(d, e))
    wait_for("e never listed d", 10, lambda: listed6(e, d))
    print(f"ok: two programs on an IPv6 link-local-only link list each other ({pd['ip']}), "
          f"{time.time() - began:.2f} s after both answered")
    send_file(d, e, pd, work, "ipv6.bin")
    print("ok: a file sent to a peer's scoped link-local address arrives whole")


def local_search_lines(machine):
    return [line for line in json.loads(machine.api("/api/logs")[1] or b"[]") if "Lokale Suche" in line]


def test_without_ipv6(program, work):
    """A machine without IPv6 beside a dual-stack one on an IPv4 link."""
    bridge("br3")
    p = Machine("p", "br3", "10.77.3.1", work, ipv6=False)
    q = Machine("q", "br3", "10.77.3.2", work)
    for m in (p, q):
        m.start(program)
    pq = wait_for("q never listed p", 10, lambda: listed(q, p))
    wait_for("p never listed q", 10, lambda: listed(p, q))
    wait_for("a program lists the other twice", 5, lambda: len(p.peers()) == 1 and len(q.peers()) == 1)
    lines = local_search_lines(p)
    if len(lines) != 1 or "kein IPv6-Link-Local" not in lines[0]:
        fail(f"without IPv6 the local search should say so in one line: {lines}")
    print(f"ok: without IPv6 one line ({lines[0].strip()[-60:]}) and IPv4 discovery works")
    send_file(q, p, pq, work, "noipv6.bin")
    print("ok: a file sent to the machine without IPv6 arrives whole")


def test_link_comes_up_later(program, work):
    """A program that started before its computer joined the LAN."""
    bridge("br4")
    late = Machine("m", "br4", "10.77.4.1", work, link_up=False)
    here = Machine("n", "br4", "10.77.4.2", work)
    for m in (late, here):
        m.start(program)
    if listed(here, late) or listed(late, here):
        fail("a machine whose link is down was heard")
    late.bring_up()
    began = time.time()
    wait_for("the LAN's program never listed the late one after its link came up", 15, lambda: listed(here, late))
    wait_for("the late program never listed the LAN's one after its link came up", 15, lambda: listed(late, here))
    lines = [l for l in local_search_lines(late) if "Netzwerkschnittstellen geändert" in l]
    if len(lines) != 1:
        fail(f"the change of interfaces should be logged once: {local_search_lines(late)}")
    print(f"ok: a link that comes up after the start is used, both listed {time.time() - began:.2f} s later")


def test_ipv6_links(program, work):
    test_ipv6(program, work)
    test_without_ipv6(program, work)
    test_link_comes_up_later(program, work)


def bench(program, work):
    """Seconds from start to the other program listed, five times."""
    bridge("br0")
    a = Machine("a", "br0", "10.77.0.1", work)
    b = Machine("b", "br0", "10.77.0.2", work)
    a.start(program)
    times = []
    for _ in range(5):
        began = time.time()
        b.start(program)
        wait_for("b never listed a", 10, lambda: listed(b, a))
        times.append(time.time() - began)
        b.stop()
    print(f"start to the other program listed: median {statistics.median(times):.3f} s "
          f"(runs: {', '.join(f'{t:.3f}' for t in times)}; the start of the program itself included)")




SENDER = r'''
import json, socket, sys, time
count, seconds, period, flood = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4] == "flood"
socks = []
for i in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.bind((f"10.77.0.{10 + i}", 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(f"10.77.0.{10 + i}"))
    socks.append(s)
def datagram(i):
    return json.dumps({"protocol": "quorva-lan", "version": 1, "kind": "announce", "id": f"sim-{i:04d}",
                       "name": f"Sim {i} Gateway", "group": "MasterOfTheUniverse", "port": 12345,
                       "capabilities": ["stream"]}).encode()
payloads = [datagram(i) for i in range(count)]
sent, end = 0, time.time() + seconds
while time.time() < end:
    for i, s in enumerate(socks):
        s.sendto(payloads[i], ("239.255.77.77", 12346)); sent += 1
    if not flood: time.sleep(period)
print(sent)
'''


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def bench_load(program, work):
    """An idle program with 200 announcing peers, then a flood from them."""
    bridge("br0")
    a = Machine("a", "br0", "10.77.0.1", work)
    s = Machine("s", "br0", "10.77.0.2", work)
    s.run("; ".join(f"ip addr add 10.77.0.{10 + i}/24 dev vs" for i in range(200)))
    a.start(program)
    time.sleep(1)
    pid, rss0 = a.process.pid, rss_kib(a.process.pid)
    # 200 peers announcing every 10 s, spread over the interval, for 30 s.
    cpu0, t0 = cpu_seconds(pid), time.time()
    subprocess.run(s.inside("python3", "-c", SENDER, "200", "30", "10", "paced"), check=True, capture_output=True)
    cpu, wall = cpu_seconds(pid) - cpu0, time.time() - t0
    n = len(a.peers())
    print(f"idle with 200 announcing peers: {n} listed, CPU {100 * cpu / wall:.2f} % of one core over {wall:.0f} s, "
          f"RSS {rss0} KiB before, {rss_kib(pid)} KiB after")
    cpu0 = cpu_seconds(pid)
    out = subprocess.run(s.inside("python3", "-c", SENDER, "200", "5", "0", "flood"), check=True,
                         capture_output=True).stdout
    sent, cpu = int(out), cpu_seconds(pid) - cpu0
    print(f"flood from 200 sources for 5 s: {sent} datagrams sent ({sent / 5:.0f}/s), program CPU {cpu:.2f} s, "
          f"{sent / max(cpu, 0.01):.0f} datagrams per CPU-second read, checked and mostly refused by the rate limit; "
          f"{len(a.peers())} listed, RSS {rss_kib(pid)} KiB")

if __name__ == "__main__":
    {"test": test, "test6": test_ipv6_links, "bench": bench, "bench-load": bench_load}[sys.argv[3]](sys.argv[1], sys.argv[2])
