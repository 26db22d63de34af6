# The measuring part of bench/tls.sh, run by it from the repository root
# (inside the network namespace it makes); see there for what it prints.
import os, socket, ssl, statistics, subprocess, sys, time
sys.dont_write_bytecode = True
from two_engines import read_events_of_b, root, settings, start, wait_port, work

# The senders dial B's address directly; no discovery server is needed.
# P's key path is a folder: the key cannot be read, so P sends plain.
os.makedirs(os.path.join(work, "p", "Downloads", "Folvet", ".device_key.pem"))
pids = {}
for home, web, name, peer in (("a", 8080, "Anna", 12345), ("b", 8081, "Bea", 12346), ("p", 8082, "Paul", 12347)):
    pids[web] = start([os.environ.get("QUORVA", f"{root}/build/quorva")], os.path.join(work, home)).pid; wait_port(web)
    settings(web, name, peer)
read_events_of_b(lambda event, data: None)
downloads = os.path.join(work, "b", "Downloads", "Folvet")

def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def send(port, path, name):
    cpu_before = (cpu_seconds(pids[port]), cpu_seconds(pids[8081]))
    t = time.perf_counter()
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: localhost",
                        "-F", "endpoint=127.0.0.1:12346", "-F", "targetName=Bea",
                        "-F", f"file=@{path};filename={name}", f"http://127.0.0.1:{port}/api/send"],
                       capture_output=True, text=True)
    took = time.perf_counter() - t
    if r.stdout != "200": raise SystemExit(f"send answered {r.stdout}")
    os.remove(os.path.join(downloads, name))
    cpu[port].append(cpu_seconds(pids[port]) - cpu_before[0] + cpu_seconds(pids[8081]) - cpu_before[1])
    return took

def make(size, name):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        block = os.urandom(1 << 20)
        for i in range(size >> 20): f.write(block[i % 256:] + block[:i % 256])
        f.write(os.urandom(size % (1 << 20)))
    return path

for size in (int(os.environ.get("SIZE", str(1 << 30))), 39_321_000):
    path = make(size, f"file{size}.bin")
    tls, plain = [], []
    cpu = {8080: [], 8082: []}
    for i in range(5):
        tls.append(send(8080, path, f"tls{i}.bin"))
        plain.append(send(8082, path, f"plain{i}.bin"))
    t, q = statistics.median(tls), statistics.median(plain)
    print(f"{size} bytes: TLS median {t:.3f} s ({size/t/1e6:.1f} MB/s), plain median {q:.3f} s "
          f"({size/q/1e6:.1f} MB/s); TLS speed {q/t*100:.0f} % of plain")
    ct, cq = statistics.median(cpu[8080]), statistics.median(cpu[8082])
    print(f"  CPU of sender and receiver per send: TLS median {ct:.2f} s, plain median {cq:.2f} s "
          f"(TLS costs {(ct/cq-1)*100:.0f} % more)")
    os.remove(path)

key, cert = os.path.join(work, "k.pem"), os.path.join(work, "c.pem")
subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True, capture_output=True)
subprocess.run(["openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=bench", "-days", "1", "-out", cert],
               check=True, capture_output=True)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
ctx.load_cert_chain(cert, key)
times = []
for _ in range(20):
    t = time.perf_counter()
    with socket.create_connection(("127.0.0.1", 12346)) as s, ctx.wrap_socket(s) as tls_socket:
        times.append(time.perf_counter() - t)
        cipher = tls_socket.cipher()[0]
print(f"TLS handshake median {statistics.median(times)*1000:.2f} ms over 20 ({cipher})")
