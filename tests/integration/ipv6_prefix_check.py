# The checking part of tests/integration/ipv6_prefix_test.sh, which runs it
# in its namespace with the addresses in place; see there for what it checks.
import atexit, os, socket, subprocess, sys, time, urllib.request

program, discovery, work = sys.argv[1:4]
started = []
atexit.register(lambda: [p.kill() for p in started])  # a failing check leaves nothing behind

PREFIX = [f"2001:db8:0:1::{i}" for i in range(1, 9)]
BYSTANDER = "2001:db8:0:2::1"
PEER_PORT, DISCOVERY_PORT = 12345, 8700


def wait_for(port):
    for _ in range(300):
        try:
            socket.create_connection(("::1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    sys.exit(f"FAIL: nothing listens on port {port}")


def start(cmd, port, **env):
    started.append(subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, env=dict(os.environ, **env)))
    wait_for(port)


def connect_from(address, port):
    s = socket.socket(socket.AF_INET6)
    s.bind((address, 0))
    s.settimeout(2)
    s.connect(("::1", port))
    return s


def still_open(s):
    """Whether the server kept the connection: nothing to read, no close."""
    s.setblocking(False)
    try:
        return s.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def hold_idle(port):
    """16 idle connections from each of the 8 addresses of one /64; how many
    the server keeps once it has sorted them."""
    held = [connect_from(a, port) for a in PREFIX for _ in range(16)]
    deadline = time.monotonic() + 5
    while True:  # the server closes what is over the cap as it accepts it
        kept = sum(still_open(s) for s in held)
        if kept <= 16 or time.monotonic() > deadline:
            return held, kept
        time.sleep(0.05)


def served_http(port, path):
    s = connect_from(BYSTANDER, port)
    s.settimeout(10)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: [::1]:{port}\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    return data.split(b" ", 2)[1] if data.startswith(b"HTTP/1.") else b""


failures = []
home = os.path.join(work, "home")
os.makedirs(home)
start([program], PEER_PORT, HOME=home)
start([discovery, "--port", str(DISCOVERY_PORT)], DISCOVERY_PORT)

for name, port in [("peer listener", PEER_PORT), ("discovery server", DISCOVERY_PORT)]:
    held, kept = hold_idle(port)
    if kept > 16:
        failures.append(f"{name}: one /64 keeps {kept} connections, more than one address's 16")
    if name == "peer listener":
        bystander = connect_from(BYSTANDER, port)
        deadline = time.monotonic() + 1
        while still_open(bystander) and time.monotonic() < deadline:
            time.sleep(0.05)  # a refused connection is closed at once
        if not still_open(bystander):
            failures.append(f"{name}: the bystander from another /64 was refused")
        bystander.close()
    else:
        status = served_http(port, "/peers?group_id=G")
        if status != b"200":
            failures.append(f"{name}: the bystander from another /64 got {status!r}")
    for s in held:
        s.close()

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
