# The measuring part of bench/http_limits.sh, run by it from the repository root
# (inside the network namespace it makes); see there for what it prints.
import os, select, socket, subprocess, sys, tempfile, time, urllib.request
program = sys.argv[1]
mib = 1 << 20

def start():
    home = tempfile.mkdtemp()
    p = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=home))
    for _ in range(300):
        try:
            req = urllib.request.Request("http://127.0.0.1:8080/api/logs", headers={"Host": "localhost"})
            urllib.request.urlopen(req, timeout=2).read()
            return p
        except OSError:
            time.sleep(0.02)
    p.kill()
    sys.exit("program did not start")

def status(p, field):
    with open(f"/proc/{p.pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

def post(head, pieces):
    """Sends the head, then the pieces as long as the program reads them; the
    answer's status line and how many body bytes went out."""
    s = socket.create_connection(("127.0.0.1", 8080))
    s.settimeout(60)
    s.sendall(head)
    sent, answer = 0, b""
    try:
        for piece in pieces:
            if select.select([s], [], [], 0)[0]:
                break  # answered early: the rest is not wanted
            s.sendall(piece)
            sent += len(piece)
    except OSError:
        pass
    try:
        while b"\r\n" not in answer:
            got = s.recv(4096)
            if not got: break
            answer += got
    except OSError:
        pass
    s.close()
    return answer.split(b"\r\n")[0].decode(errors="replace") or "(connection closed)", sent

def chunked(total, size):
    block = b"x" * size
    for _ in range(total // size):
        yield b"%x\r\n" % size + block + b"\r\n"
    yield b"0\r\n\r\n"

def fields(count, size):
    value = b"a" * size
    for i in range(count):
        yield (b"--B\r\nContent-Disposition: form-data; name=\"f%d\"\r\n\r\n" % i) + value + b"\r\n"
    yield b"--B--\r\n"

def run(label, head, pieces):
    p = start()
    time.sleep(0.3)
    idle = status(p, "VmRSS")
    line, sent = post(head, pieces)
    time.sleep(0.3)
    print(f"{label}: {line}; {sent / mib:.0f} MiB of the body sent; RSS idle {idle / mib:.1f} MiB, "
          f"after {status(p, 'VmRSS') / mib:.1f} MiB, peak {status(p, 'VmHWM') / mib:.1f} MiB")
    p.kill(); p.wait()

run("chunked 256 MiB POST to /api/accept",
    b"POST /api/accept HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
    b"Transfer-Encoding: chunked\r\n\r\n", chunked(256 * mib, mib))
count = 200
length = sum(len(piece) for piece in fields(count, mib))
run("200 fields of 1 MiB to /api/send",
    b"POST /api/send HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=B\r\n"
    b"Content-Length: %d\r\n\r\n" % length, fields(count, mib))
