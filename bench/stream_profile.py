# The measuring part of bench/stream_profile.sh, run by it from the repository root
# (inside the network namespace it makes); see there for what it prints.
import collections, os, signal, subprocess, sys, time
sys.dont_write_bytecode = True
from two_engines import read_events_of_b, send_through_a, start_engines, storage_of_b, work

size = int(os.environ.get("SIZE", str(1 << 30)))
# Each program runs under its own `perf record`, which samples every thread
# it starts; sampling is switched on only for the profiled send.
freq = os.environ.get("PERF_FREQ", "499")
def perf_of(side):
    for name in ("ctl", "ack"): os.mkfifo(os.path.join(work, f"{side}.{name}"))
    return ["perf", "record", "-q", "-D", "-1", "--control", f"fifo:{work}/{side}.ctl,{work}/{side}.ack", "-F", freq,
            "--call-graph", "dwarf,16384", "-o", os.path.join(work, f"{side}.data"), "--"]
a, b = start_engines(os.environ.get("QUORVA"), wrap=perf_of)
def control(side, command):
    with open(os.path.join(work, f"{side}.ctl"), "w") as c: c.write(command + "\n")
    with open(os.path.join(work, f"{side}.ack")) as k: k.readline()
def program(perf):  # the profiled program under its perf
    return int(open(f"/proc/{perf.pid}/task/{perf.pid}/children").read().split()[0])
read_events_of_b(lambda event, data: None)
path = os.path.join(work, "big.bin")
with open(path, "wb") as f:
    block = os.urandom(1 << 20)
    for i in range(size >> 20): f.write(block[i % 256:] + block[:i % 256])
    f.write(os.urandom(size % (1 << 20)))
send_through_a(path, "warm.bin")  # the first send touches every page once
os.remove(os.path.join(storage_of_b(), "warm.bin"))

def cpu(perf):
    fields = open(f"/proc/{program(perf)}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

for side in "ab": control(side, "enable")
ca, cb = cpu(a), cpu(b)
took = 0.0
for i in range(int(os.environ.get("SENDS", "1"))):
    took += send_through_a(path, f"profiled{i}.bin")
    os.remove(os.path.join(storage_of_b(), f"profiled{i}.bin"))
ca, cb = cpu(a) - ca, cpu(b) - cb
for side in "ab": control(side, "disable")
for perf in (a, b): os.kill(program(perf), signal.SIGTERM)
for perf in (a, b): perf.wait()
print(f"{size} bytes, {os.environ.get('SENDS', '1')} send(s) in {took:.3f} s; CPU: A {ca:.2f} s, B {cb:.2f} s")

# A sample's place is the first rule that matches a frame of its stack,
# looking from the innermost frame outwards (kernel frames first).
rules = [
    ("SHA-256", ("sha256", "SHA256", "EVP_Digest")),
    ("Base64", ("base64Encode", "base64Decode", "FrameBuilder::append")),
    ("JSON parse", ("simdjson", "decodePacket")),
    ("rename", ("renameat", "rename")),
    ("file write", ("ext4_", "vfs_write", "generic_perform_write", "filemap_", "std::basic_ofstream", "basic_filebuf")),
    ("socket write", ("tcp_sendmsg", "sock_sendmsg", "__libc_send", "__send")),
    ("socket read", ("tcp_recvmsg", "sock_recvmsg", "__libc_recv", "recv")),
    ("waiting (poll)", ("do_sys_poll", "__poll", "schedule")),
    ("copies in user space", ("__memmove", "__memcpy", "memcpy", "memmove")),
    ("multipart parsing", ("MultipartReader", "__memchr", "memchr", "string_view::find", "basic_string")),
    ("page faults", ("asm_exc_page_fault", "do_anonymous_page", "clear_page")),
]
def place(frames):
    for frame in frames:
        for name, keys in rules:
            if any(k in frame for k in keys): return name
    return "other"

# A's socket reads are the upload from curl; B's are the stream from A.
for label, seconds in (("A", ca), ("B", cb)):
    split, leaves = collections.Counter(), collections.Counter()
    script = subprocess.run(["perf", "script", "-i", os.path.join(work, f"{label.lower()}.data"), "-F", "tid,ip,sym"],
                            capture_output=True, text=True).stdout
    if os.environ.get("PERF_DUMP"): open(f"{os.environ['PERF_DUMP']}.{label}", "w").write(script)
    for sample in script.split("\n\n"):
        lines = [l.strip() for l in sample.strip().splitlines()]
        if len(lines) < 2: continue
        frames = [l.split(" ", 1)[1] if " " in l else l for l in lines[1:]]
        split[place(frames)] += 1
        leaves[frames[0]] += 1
    total = sum(split.values()) or 1
    print(f"\n{label}: {total} samples, {seconds:.2f} s CPU")
    for name, n in split.most_common():
        what = name
        if name == "socket read": what = "upload read from curl" if label == "A" else "socket read from A"
        print(f"  {what:<24} {100*n/total:5.1f} %  {seconds*n/total:5.2f} s")
    print("  top symbols:")
    for sym, n in leaves.most_common(10): print(f"    {100*n/total:5.1f} %  {sym[:90]}")
