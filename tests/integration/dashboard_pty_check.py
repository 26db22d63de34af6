# The checking part of tests/integration/dashboard_pty_test.sh, which starts it with
# its arguments; see there for what it checks.
import json, os, pty, select, socket, statistics, sys, tempfile, time, urllib.request
program = sys.argv[1]
home = tempfile.mkdtemp()
pid, fd = pty.fork()
if pid == 0:
    os.environ["HOME"] = home
    os.environ["TERM"] = "xterm-256color"
    os.execv(program, [program])

screen = b""
def read_until(needle, limit=10.0):
    global screen
    end = time.time() + limit
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try: chunk = os.read(fd, 65536)
            except OSError: break
            screen += chunk
            if needle in screen: return True
    return needle in screen

def press(keys, needle):
    global screen
    screen = b""
    start = time.perf_counter()
    os.write(fd, keys)
    ok = read_until(needle)
    return ok, (time.perf_counter() - start) * 1000

def fail(msg):
    print("FAIL:", msg); print(screen[-3000:].decode(errors="replace")); sys.exit(1)

if not read_until("QUORVA P2P ENGINE (TUI)".encode()): fail("no banner")
if not read_until(b"http://localhost:8080"): fail("no web address on the status tab")
delays = []
for keys, needle in [(b"\t", "Keine aktiven Peers".encode()), (b"\t", b"P2P Engine initialisiert"),
                     (b"\t", b"Einstellungen anpassen"), (b"\x1b[Z", b"Discovery Register"),
                     (b"s", b"Einstellungen anpassen"), (b"\x1b[B\x1b[B", b"TCP listening Port"),
                     (b"\r", b"Neuen TCP listening Port eingeben:"), (b"70000\r", "Ungültiger Port".encode()),
                     (b"\x7f" * 5 + b"23456\r", b"Einstellungen anpassen")]:
    ok, ms = press(keys, needle)
    if not ok: fail(f"no {needle!r} after {keys!r}")
    delays.append(ms)

def api(path):
    req = urllib.request.Request("http://127.0.0.1:8080" + path, headers={"Host": "localhost"})
    return urllib.request.urlopen(req, timeout=5).read().decode()
for _ in range(100):
    if "TCP Client listener aktiv auf 0.0.0.0:23456" in api("/api/logs"): break
    time.sleep(0.05)
logs = api("/api/logs")
if "TCP Listening Port geändert zu 23456. Starte Listener neu..." not in logs: fail("no port line in the log")
if "TCP Client listener aktiv auf 0.0.0.0:23456" not in logs: fail("listener did not move")
socket.create_connection(("127.0.0.1", 23456), 2).close()
if json.loads(api("/api/status"))["Port"] != 23456: fail("status does not show the new port")

ok, _ = press(b"\x1b[A\x1b[A\r", b"Neuen Peer-Namen eingeben:")
if not ok: fail("row 0 did not open for editing")
ok, _ = press(b"q\x03", b"> q\x1b[1;32m")  # q is typed as a letter here, ctrl+c is ignored
if not ok: fail("q was not typed into the field")
ok, _ = press(b"\x1b", b"Lokaler Peer-Name: Virel-Client")
if not ok: fail("esc did not leave editing")

screen = b""
os.write(fd, b"c")
# Lines written after the key press may follow; the ones from before must go.
for _ in range(100):
    if "TCP Listening Port" not in api("/api/logs"): break
    time.sleep(0.05)
if "TCP Listening Port" in api("/api/logs"): fail("c did not empty the log: " + api("/api/logs")[:500])
os.write(fd, b"q")
_, status = os.waitpid(pid, 0)
if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0: fail(f"exit status {status}")
print(f"ok: dashboard in a pty; key press to redraw median {statistics.median(delays):.1f} ms, max {max(delays):.1f} ms")
