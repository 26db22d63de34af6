# The measuring part of bench/download.sh, run by it from the repository root
# (inside the network namespace it makes); see there for what it prints.
import os, statistics, subprocess, sys, tempfile, time, socket
program = sys.argv[1]
for size_mib in (64, 1024):
    home = tempfile.mkdtemp(dir="/var/tmp")
    folder = os.path.join(home, "Downloads", "Folvet")
    os.makedirs(folder)
    with open(os.path.join(folder, "gross.bin"), "wb") as f:
        chunk = os.urandom(1 << 20)
        for _ in range(size_mib): f.write(chunk)
    p = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=home))
    for _ in range(500):
        try: socket.create_connection(("127.0.0.1", 8080), 0.2).close(); break
        except OSError: time.sleep(0.01)
    rates = []
    for _ in range(3):
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download}", "-H", "Host: localhost",
                              "http://127.0.0.1:8080/api/download/file?name=gross.bin"], capture_output=True, text=True)
        rates.append(float(out.stdout) / 1e6)
    hwm = 0
    for line in open(f"/proc/{p.pid}/status"):
        if line.startswith("VmHWM:"): hwm = int(line.split()[1]) / 1024
    p.kill(); p.wait()
    subprocess.run(["rm", "-rf", home])
    print(f"{size_mib:>5} MiB file: {statistics.median(rates):.0f} MB/s (median of 3), peak RSS {hwm:.1f} MiB")
