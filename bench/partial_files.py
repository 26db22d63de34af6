# The measuring part of bench/partial_files.sh, run by it from the repository root
# (inside the network namespace it makes); see there for what it prints.
import hashlib, json, os, socket, struct, subprocess, sys, threading, time
sys.dont_write_bytecode = True
import two_engines
from two_engines import read_events_of_b, start_engines, work
# QUORVA_ROOT=<folder with build/quorva and build/tools/...> runs another build.
two_engines.root = os.environ.get("QUORVA_ROOT", two_engines.root)

a, b = start_engines()
read_events_of_b(lambda event, data: None)
downloads = os.path.join(work, "b", "Downloads", "Folvet")

def cpu_seconds(p):
    fields = open(f"/proc/{p.pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def packet(**members):
    body = json.dumps(members).encode()
    return struct.pack(">I", len(body)) + body

def offer_once(i):
    s = socket.create_connection(("127.0.0.1", 12346), 5)
    s.sendall(packet(type="fileStream", deviceName="Bench", textContent=json.dumps({"name": f"x{i}.bin", "size": 50_000_000}),
                     status="pending", requestID=f"offer-{i}", senderUUID="uuid-bench"))
    s.recv(4096)  # the acknowledgement
    s.close()

for i in range(30_000):
    open(os.path.join(downloads, f"file{i:05}.dat"), "wb").close()
offers = int(os.environ.get("OFFERS", "200"))
before = cpu_seconds(b)
for i in range(offers): offer_once(i)
time.sleep(1)
used = cpu_seconds(b) - before
print(f"30,000 files, {offers} offers: B used {used:.2f} s CPU, {used / offers * 1000:.2f} ms per offer")
for i in range(30_000): os.remove(os.path.join(downloads, f"file{i:05}.dat"))

size = 60_000_000
path = os.path.join(work, "same.bin")
with open(path, "wb") as f: f.write(os.urandom(size))
source = hashlib.sha256(open(path, "rb").read()).hexdigest()
results = {}
def send(n):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: localhost", "--limit-rate", "20M",
                        "-F", "endpoint=127.0.0.1:12346", "-F", "targetName=Bea",
                        "-F", f"file=@{path};filename=same.bin", "http://127.0.0.1:8080/api/send"],
                       capture_output=True, text=True)
    results[n] = r.stdout
threads = [threading.Thread(target=send, args=(0,))]
threads[0].start(); time.sleep(1.5)
threads.append(threading.Thread(target=send, args=(1,))); threads[1].start()
for t in threads: t.join()
print(f"two sends of one {size}-byte file 1.5 s apart: HTTP {results[0]} and {results[1]}")
for name in sorted(os.listdir(downloads)):
    if not name.startswith("same"): continue
    data = open(os.path.join(downloads, name), "rb").read()
    digest = hashlib.sha256(data).hexdigest()
    print(f"  stored {name}: {len(data)} bytes, SHA-256 {'equals the source' if digest == source else 'WRONG ' + digest[:16]}")
