# The measuring part of bench/dashboard_idle.sh, run by it from the repository root
# (inside the network namespace it makes); see there for what it prints.
import os, pty, select, sys, tempfile, time
program = sys.argv[1]
pid, fd = pty.fork()
if pid == 0:
    os.environ["HOME"] = tempfile.mkdtemp()
    os.environ["TERM"] = "xterm-256color"
    os.execv(program, [program])
def drain(seconds):
    end = time.time() + seconds
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.1)
        if r: os.read(fd, 65536)
def cpu():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
drain(2)
before, start = cpu(), time.time()
drain(20)
used, elapsed = cpu() - before, time.time() - start
os.kill(pid, 9)
print(f"idle with dashboard: {used:.2f} s CPU in {elapsed:.0f} s = {100 * used / elapsed:.2f} % of one core")
