#!/usr/bin/env python3
"""Offers from other machines against the real program, in a network
namespace of its own (run as: unshare -n python3 bench/offer_flood.py
build/quorva). Prints:
  1. events on the page's event stream in 10 s while four threads on
     127.0.0.2 connect, offer a streamed file, read the acknowledgement and
     leave; whether a real text request from 127.0.0.3 sent meanwhile
     reached the page (its file_request event; the waiting list
     GET /api/pending where the program has one) and could be accepted, and
     whether the activity log still holds its start-up lines;
  2. of 127 simultaneous text requests (from 127 addresses) how many
     file_request events the page got, how many the waiting list shows and
     how many were answered at once;
  3. resident memory while eight text packets of 52 MB (from 8 addresses)
     wait for approval."""
import json, os, socket, struct, subprocess, sys, tempfile, threading, time, urllib.request

program = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/quorva")
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
PEER = 12345


def start():
    home = tempfile.mkdtemp()
    return subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=home))


def wait_ready():
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", PEER), 0.2).close()
            api("/api/status")
            return
        except OSError:
            time.sleep(0.05)


proc = start()


def api(path, body=None):
    req = urllib.request.Request("http://127.0.0.1:8080" + path, data=body, headers={"Host": "localhost"})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def rss():
    with open(f"/proc/{proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024


def connect(source):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(10)
    s.connect(("127.0.0.1", PEER))
    return s


def send(s, packet):
    body = json.dumps(packet, separators=(",", ":")).encode()
    s.sendall(struct.pack(">I", len(body)) + body)


def read_packet(s):
    head = b""
    while len(head) < 4:
        got = s.recv(4 - len(head))
        if not got: return None
        head += got
        n = struct.unpack(">I", head)[0]
    body = b""
    while len(body) < n:
        got = s.recv(min(1 << 20, n - len(body)))
        if not got: return None
        body += got
    return json.loads(body)


class Events:
    """Reads /api/events as the page does and counts frames by name."""
    def __init__(self):
        self.s = socket.create_connection(("127.0.0.1", 8080))
        self.s.sendall(b"GET /api/events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n")
        self.lock = threading.Lock()
        self.names, self.text = [], ""
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        buf = b""
        while True:
            try:
                got = self.s.recv(1 << 16)
            except OSError:
                return
            if not got: return
            buf += got
            *frames, buf = buf.split(b"\n\n")
            with self.lock:
                for f in frames:
                    text = f.decode(errors="replace")
                    for line in text.split("\n"):
                        if line.startswith("event: "): self.names.append(line[7:])
                    if "file_request" in text: self.text += text + "\n"

    def count(self, name=None):
        with self.lock:
            return len(self.names) if name is None else self.names.count(name)


wait_ready()
time.sleep(0.5)
events = Events()
time.sleep(0.3)
_, first_log = api("/api/logs")
start_line = "P2P Engine initialisiert"
has_pending_route = api("/api/pending")[0] == 200

# 1. the flood
stop = threading.Event()
offers = [0]


def flood(t):
    i = 0
    while not stop.is_set():
        i += 1
        try:
            s = connect("127.0.0.2")
            send(s, {"type": "fileStream", "deviceName": "Flut Gateway", "status": "pending", "requestID": f"f{t}-{i}",
                     "textContent": json.dumps({"name": "flut.bin", "size": 100_000_000})})
            read_packet(s)
            s.close()
            offers[0] += 1
        except OSError:
            pass


before = events.count()
threads = [threading.Thread(target=flood, args=(t,)) for t in range(4)]
for t in threads: t.start()
time.sleep(3)
real = connect("127.0.0.3")
send(real, {"type": "text", "deviceName": "Echt Gateway", "status": "pending", "requestID": "real-1",
            "textContent": "Hallo aus dem Netz"})
deadline = time.time() + 7
in_list = False
while time.time() < deadline:
    if has_pending_route and b"real-1" in api("/api/pending")[1]: in_list = True
    time.sleep(0.2)
stop.set()
for t in threads: t.join()
flood_events = events.count() - before
got_event = '"real-1"' in events.text
status, _ = api("/api/accept", b'{"requestID":"real-1"}')
try:
    reply = read_packet(real)
except OSError:
    reply = None
real.close()
_, log_now = api("/api/logs")
print(f"flood: {offers[0]} offers in 10 s, {flood_events} events on the stream")
print(f"real request: file_request event {'arrived' if got_event else 'MISSING'}; "
      f"waiting list {'lists it' if in_list else ('does not list it' if has_pending_route else 'does not exist')}; "
      f"accept answered {status}, sender got {reply and reply.get('status')}")
print(f"activity log after the flood still holds its start-up lines: {start_line in log_now.decode()}")

# 2. 127 simultaneous requests
time.sleep(1)
before = events.count("file_request")
conns = []
for i in range(127):
    s = connect(f"127.0.1.{i + 1}")
    send(s, {"type": "text", "deviceName": f"Viele {i} Gateway", "status": "pending", "requestID": f"many-{i}",
             "textContent": f"Anfrage {i}"})
    conns.append(s)
time.sleep(3)
answered = 0
for s in conns:
    s.settimeout(0.05)
    try:
        if read_packet(s): answered += 1
    except OSError:
        pass
raised = events.count("file_request") - before
listed = json.loads(api("/api/pending")[1]).__len__() if has_pending_route else None
print(f"127 simultaneous requests: {raised} file_request events, waiting list {listed}, "
      f"{answered} answered at once")
for s in conns: s.close()
proc.kill()
proc.wait()

# 3. eight 52 MB text packets, to a fresh program (the requests above may
# still hold their connections)
proc = start()
wait_ready()
time.sleep(0.5)
idle = rss()
big = []
text = "<" * 52_000_000
for i in range(8):
    s = connect(f"127.0.2.{i + 1}")
    send(s, {"type": "text", "deviceName": "Gross Gateway", "status": "pending", "requestID": f"big-{i}",
             "textContent": text})
    big.append(s)
time.sleep(6)
waiting = rss()
mib = 1024 * 1024
print(f"eight 52 MB text packets: RSS {idle / mib:.0f} MiB before, {waiting / mib:.0f} MiB while they wait")
for s in big: s.close()
proc.kill()
proc.wait()
