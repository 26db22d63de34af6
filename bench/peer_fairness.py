# The measuring part of bench/peer_fairness.sh, run by it from the repository root
# (inside the network namespace it makes); see there for what it prints.
import json, os, shutil, socket, struct, subprocess, tempfile, threading, time

work = tempfile.mkdtemp()
home = os.path.join(work, "a")
os.makedirs(home)
p = subprocess.Popen(["build/quorva"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=home))
try:
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", 12345), 0.2).close()
            socket.create_connection(("127.0.0.1", 8080), 0.2).close()
            break
        except OSError:
            time.sleep(0.02)

    def frame(obj):
        body = json.dumps(obj).encode()
        return struct.pack(">I", len(body)) + body

    def read_frame(s):
        def exactly(n):
            data = b""
            while len(data) < n:
                chunk = s.recv(n - len(data))
                if not chunk: raise OSError("closed")
                data += chunk
            return data
        return json.loads(exactly(struct.unpack(">I", exactly(4))[0]))

    def served():
        try:
            s = socket.create_connection(("127.0.0.1", 12345), 2)
            s.settimeout(2)
            s.sendall(frame({"type": "deviceListSync", "deviceName": "Test Gateway", "requestID": "ping"}))
            return read_frame(s).get("requestID") == "ping"
        except (OSError, ValueError):
            return False

    # 1. One address holds 128 idle connections.
    idle = []
    for _ in range(128):
        s = socket.socket()
        s.bind(("127.0.0.2", 0))
        s.connect(("127.0.0.1", 12345))
        idle.append(s)
    time.sleep(1.0)
    answered = sum(served() for _ in range(20))
    print(f"figure: device-list requests from 127.0.0.1 answered while 127.0.0.2 holds 128 idle connections: "
          f"{answered} of 20")
    for s in idle: s.close()
    time.sleep(0.5)

    # 2. Cancel while the receiver does not read.
    receiver = socket.socket()
    receiver.bind(("127.0.0.3", 12400))
    receiver.listen()
    def mute_receiver():
        conn, _ = receiver.accept()
        offer = read_frame(conn)
        for status, text in (("received", None), ("accepted", '{"offset":0}')):
            answer = {"type": "fileStream", "deviceName": "Stumm Gateway", "status": status,
                      "requestID": offer["requestID"]}
            if text: answer["textContent"] = text
            conn.sendall(frame(answer))
        time.sleep(600)  # accepted, and never reads again
    threading.Thread(target=mute_receiver, daemon=True).start()

    size = 64 << 20
    boundary = "benchBoundary42"
    def part(name, value):
        return f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n{value}\r\n"
    head = (part("endpoint", "127.0.0.3:12400") + part("targetName", "Stumm") + part("requestID", "bench-cancel") +
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"gross.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{boundary}--\r\n".encode()
    upload = socket.create_connection(("127.0.0.1", 8080))
    upload.sendall((f"POST /api/send HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; "
                    f"boundary={boundary}\r\nContent-Length: {len(head) + size + len(tail)}\r\n\r\n").encode() + head)
    sent = [0]
    def push():
        block = os.urandom(1 << 16)
        try:
            while sent[0] < size:
                upload.sendall(block)
                sent[0] += len(block)
            upload.sendall(tail)
        except OSError:
            pass
    threading.Thread(target=push, daemon=True).start()
    # Wait until the upload stalls: the receiver's buffers are full.
    last, still = -1, 0
    while still < 10:
        time.sleep(0.1)
        still = still + 1 if sent[0] == last else 0
        last = sent[0]
    c = socket.create_connection(("127.0.0.1", 8080))
    body = b'{"requestID":"bench-cancel"}'
    t0 = time.perf_counter()
    c.sendall(b"POST /api/cancel HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
              b"Content-Length: " + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
    cancel_answer = c.recv(4096).split(b"\r\n", 1)[0].decode()
    upload.settimeout(120)
    try:
        status_line = upload.recv(4096).split(b"\r\n", 1)[0].decode()
    except OSError as e:
        status_line = f"none ({e})"
    took = time.perf_counter() - t0
    print(f"figure: cancel while the receiver does not read ({sent[0] >> 20} MiB uploaded): cancel answered "
          f"'{cancel_answer}', send answered '{status_line}' {took:.2f} s after the cancel")
finally:
    p.kill()
    p.wait()
    shutil.rmtree(work, ignore_errors=True)
