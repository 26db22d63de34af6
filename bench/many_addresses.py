# The measuring part of bench/many_addresses.sh, run by it from the repository root
# (inside the network namespace it makes); see there for what it prints.
import json, os, shutil, socket, struct, subprocess, sys, tempfile, threading, time

program = sys.argv[1]
work = tempfile.mkdtemp()
def start(name):
    home = os.path.join(work, name)
    os.makedirs(home)
    started = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=home))
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", 12345), 0.2).close()
            break
        except OSError:
            time.sleep(0.02)
    return started
p = None

def frame(obj):
    body = json.dumps(obj).encode()
    return struct.pack(">I", len(body)) + body

def connect_from(address):
    s = socket.socket()
    s.bind((address, 0))
    s.settimeout(3)
    s.connect(("127.0.0.1", 12345))
    return s

def hwm():
    with open(f"/proc/{p.pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

def served(address, n):
    try:
        s = connect_from(address)
        s.sendall(frame({"type": "deviceListSync", "deviceName": "Nachbar", "requestID": f"b{n}", "status": "pending"}))
        data = s.recv(4)
        s.close()
        return len(data) == 4
    except OSError:
        return False

try:
    p = start("fairness")
    stop = threading.Event()
    def hold(address):
        conns = []
        while not stop.is_set():
            conns = [c for c in conns if c.fileno() >= 0]
            while len(conns) < 16 and not stop.is_set():
                try:
                    conns.append(connect_from(address))
                except OSError:
                    break
            for c in list(conns):
                c.setblocking(False)
                try:
                    if c.recv(1) == b"":
                        c.close()
                except BlockingIOError:
                    pass
                except OSError:
                    c.close()
            time.sleep(0.05)
        for c in conns:
            c.close()
    holders = [threading.Thread(target=hold, args=(f"127.0.0.{i}",)) for i in range(2, 10)]
    for t in holders:
        t.start()
    time.sleep(2)
    answered = sum(served("127.0.0.20", n) for n in range(20))
    stop.set()
    for t in holders:
        t.join()
    print(f"figure: {answered} of 20 device-list requests from 127.0.0.20 answered while 8 addresses hold "
          f"16 idle connections each")

    p.kill()
    p.wait()
    # A fresh program, so its peak is this part's alone.
    p = start("texts")
    time.sleep(1)
    base = hwm()
    text = frame({"type": "text", "deviceName": "Fremd", "requestID": "gross", "status": "pending",
                  "textContent": "a" * 52_000_000})
    answers = []
    def send_text():
        try:
            s = connect_from("127.0.0.30")
            s.settimeout(60)
            s.sendall(text)
            answers.append(b'"rejected"' in s.recv(4096))
            s.close()
        except OSError:
            pass
    senders = [threading.Thread(target=send_text) for _ in range(8)]
    for t in senders:
        t.start()
    for t in senders:
        t.join()
    print(f"figure: peak resident memory rose by {(hwm() - base) / 2**20:.0f} MiB while eight 52 MB texts "
          f"came from one address ({sum(answers)} of 8 answered as rejected)")
finally:
    if p:
        p.kill()
        p.wait()
    shutil.rmtree(work, ignore_errors=True)
