# The checking part of tests/integration/executable_test.sh, which starts it with
# its arguments; see there for what it checks.
import socket, subprocess, sys, os
program, work = sys.argv[1], sys.argv[2]
held = []
for port in range(8080, 8101):
    s = socket.socket(); s.bind(("0.0.0.0", port)); s.listen(1); held.append(s)
env = dict(os.environ, HOME=work + "/home")
r = subprocess.run([program], stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=30)
err = r.stderr.decode()
if r.returncode != 1 or "Kein freier HTTP-Port zwischen 8080 und 8100 gefunden." not in err:
    print("FAIL: status", r.returncode, "stderr", err, "stdout", r.stdout.decode()); sys.exit(1)
import re
if not re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Kein freier", err):
    print("FAIL: fatal line without date and time:", err); sys.exit(1)
print("ok: all ports taken ends with status 1")
