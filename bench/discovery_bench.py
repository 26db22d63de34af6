"""What the discovery-server benchmarks share: a network namespace of
their own (loopback only) and the server started on a fixed port there."""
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
