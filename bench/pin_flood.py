# The measuring part of bench/pin_flood.sh, run by it from the repository root
# (inside the network namespace it makes); see there for what it prints.
import json, os, socket, ssl, statistics, struct, subprocess, sys, time, uuid, concurrent.futures
sys.dont_write_bytecode = True
from two_engines import settings, start, wait_port, work

home = os.path.join(work, "b")
pid = start([os.environ["QUORVA"]], home).pid
web = 8080  # the first of the page's ports, free in a namespace of its own
wait_port(web)
settings(web, "Bea", 12346)
wait_port(12346)
folder = os.path.join(home, "Downloads", "Folvet")

def rss_mib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"): return int(line.split()[1]) / 1024

def make_cert(i):
    d = os.path.join(work, f"k{i}"); os.makedirs(d)
    key, cert, device = os.path.join(d, "k.pem"), os.path.join(d, "c.pem"), str(uuid.uuid4())
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-x509", "-new", "-key", key, "-subj", f"/CN={device}", "-days", "1",
                    "-out", cert], check=True, capture_output=True)
    return key, cert, device

count = int(os.environ["COUNT"])
with concurrent.futures.ThreadPoolExecutor(4) as pool:
    certs = list(pool.map(make_cert, range(count)))

def request(device, i):
    body = json.dumps({"type": "text", "deviceName": "Flut", "textContent": "x", "requestID": f"flut-{i}",
                       "status": "pending", "senderUUID": device}).encode()
    return struct.pack(">I", len(body)) + body

before = rss_mib()
times = []
for i, (key, cert, device) in enumerate(certs):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(cert, key)
    try:
        raw = socket.create_connection(("127.0.0.1", 12346), 5, source_address=("127.0.0.2", 0))
        t = time.perf_counter()
        with ctx.wrap_socket(raw) as s:
            if i < 20: times.append(time.perf_counter() - t)
            s.sendall(request(device, i))
    except OSError:
        pass
time.sleep(2)
import urllib.request
listed = json.load(urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{web}/api/devices",
                                                                  headers={"Host": "localhost"})))
pins = os.path.join(folder, ".trusted_devices.json")
size = os.path.getsize(pins) if os.path.exists(pins) else 0
print(f"{count} fresh certificates: resident memory {before:.1f} -> {rss_mib():.1f} MiB, "
      f"pins file {size/1024:.1f} KiB, {len(listed or [])} devices listed; "
      f"TLS handshake median {statistics.median(times)*1000:.2f} ms over {len(times)}")
