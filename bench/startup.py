# The measuring part of bench/startup.sh, run by it from the repository root
# (inside the network namespace it makes); see there for what it prints.
import os, socket, subprocess, sys, tempfile, time, statistics
program = sys.argv[1]
times, rss = [], []
for i in range(10):
    home = tempfile.mkdtemp()
    start = time.perf_counter()
    p = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=home))
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", 8080), timeout=1)
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            if s.recv(12).startswith(b"HTTP/1.1 200"):
                times.append((time.perf_counter() - start) * 1000)
                break
        except OSError:
            time.sleep(0.001)
    time.sleep(1.0)
    with open(f"/proc/{p.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss.append(int(line.split()[1]) / 1024)
    p.kill(); p.wait()
print(f"ready after start (median of 10): {statistics.median(times):.1f} ms "
      f"(min {min(times):.1f}, max {max(times):.1f})")
print(f"idle resident memory (median): {statistics.median(rss):.1f} MB")
