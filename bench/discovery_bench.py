"""What the discovery-server benchmarks share: a network namespace of
their own (loopback only), the server started on a fixed port there, a
request from a chosen source address, and the server's memory."""
import os, socket, subprocess, sys, time

PORT = 8700


def in_namespace(script):
    """Runs `script` again inside a new network namespace, unless it is
    already there; the first call exits with the script's exit code."""
    if os.environ.get("QUORVA_BENCH_NS") == "1":
        return
    cmd = ["unshare", "-n"] if os.getuid() == 0 else ["unshare", "-rn"]
    env = dict(os.environ, QUORVA_BENCH_NS="1")
    line = "ip link set lo up && exec python3 \"$0\" \"$@\""
    sys.exit(subprocess.call(cmd + ["sh", "-c", line, script] + sys.argv[1:], env=env))


def start(server, stderr=subprocess.DEVNULL):
    """Starts the discovery server and waits until it accepts connections."""
    p = subprocess.Popen([server, "--port", str(PORT)], stdout=subprocess.DEVNULL, stderr=stderr)
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", PORT), 0.2).close()
            return p
        except OSError:
            time.sleep(0.02)
    p.kill()
    sys.exit("server did not start")


def request(source, method, path, body=b"", timeout=6.0):
    """(status, body) from `source`, or (0, b"") when there is no whole
    answer in time."""
    s = socket.socket()
    try:
        s.bind((source, 0))
        s.settimeout(timeout)
        s.connect(("127.0.0.1", PORT))
        head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        s.sendall(head + body)
        data = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
        if not data.startswith(b"HTTP/1.1 "):
            return 0, b""
        return int(data[9:12]), data.split(b"\r\n\r\n", 1)[-1]
    except OSError:
        return 0, b""
    finally:
        s.close()


def status_kib(p, name):
    """A field of the process's /proc status in KiB (VmRSS, VmHWM), or 0."""
    with open(f"/proc/{p.pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0
