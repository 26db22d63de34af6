# The measuring part of bench/approval_memory.sh, run by it from the repository root
# (inside the network namespace it makes); see there for what it prints.
import base64, json, os, socket, struct, subprocess, sys, tempfile, time, urllib.request
program = sys.argv[1]
size = 39_321_000  # the largest round size that fits: 39,321,600 bytes of Base64 alone fill 50 MiB
home = tempfile.mkdtemp()
p = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=home))
def status(field):
    with open(f"/proc/{p.pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
def api(path, body=None):
    req = urllib.request.Request("http://127.0.0.1:8080" + path, data=body, headers={"Host": "localhost"})
    return urllib.request.urlopen(req, timeout=10).read()
for _ in range(200):
    try:
        api("/api/logs"); break
    except OSError:
        time.sleep(0.02)
time.sleep(0.5)
idle = status("VmRSS")
content = os.urandom(size)
packet = json.dumps({"type": "file", "deviceName": "Bench Gateway", "textContent": "bench.bin",
                     "fileData": base64.b64encode(content).decode(), "status": "pending",
                     "requestID": "bench-1"}, separators=(",", ":")).encode()
s = socket.create_connection(("127.0.0.1", 12345))
start = time.perf_counter()
s.sendall(struct.pack(">I", len(packet)) + packet)
while b"bench-1" not in api("/api/logs") and b"Warte auf" not in api("/api/logs"):
    time.sleep(0.01)
announced = time.perf_counter() - start
time.sleep(0.3)
waiting = status("VmRSS")
peak = status("VmHWM")
api("/api/accept", b'{"requestID":"bench-1"}')
s.settimeout(10)
reply = s.recv(4096)
stored = open(os.path.join(home, "Downloads", "Folvet", "bench.bin"), "rb").read()
assert stored == content, "stored file differs"
p.kill(); p.wait()
mb = 1024 * 1024
print(f"file {size} bytes; idle RSS {idle/mb:.1f} MiB; packet read and announced after {announced*1000:.0f} ms")
print(f"peak RSS {peak/mb:.1f} MiB = {(peak-idle)/size:.2f}x file size above idle ({peak/size:.2f}x in all)")
print(f"RSS while waiting {waiting/mb:.1f} MiB = {(waiting-idle)/size:.2f}x file size above idle ({waiting/size:.2f}x in all)")
