#!/usr/bin/env python3
"""Reads an strace log (strace -f -yy -e trace=fsync,fdatasync,rename,renameat,
renameat2,write,sendto,sendmsg) and checks the order of every rename that
gives one of the program's own files or a received file its name:

  * the bytes under the temporary name were flushed (fsync/fdatasync) before
    the rename;
  * the folder was flushed after the rename;
  * for a received file, that folder flush comes before the thread's next
    write to a TCP socket (the answer to the sender).

Prints the flushes per file and exits non-zero on the first broken rule or
when a kind of file was never seen."""
import os
import re
import sys

OWNED = {".history.json", ".settings.json", ".trusted_devices.json", ".device_key.pem", ".device_cert.pem",
         ".device_uuid"}
CALL = re.compile(r'^(\d+)\s+(fsync|fdatasync|rename|renameat|renameat2|write|sendto|sendmsg)\((.*)')
FD_PATH = re.compile(r'^\d+<([^>]*)>')
STRINGS = re.compile(r'"((?:[^"\\]|\\.)*)"')


def events(lines):
    for line in lines:
        m = CALL.match(line)
        if not m:
            continue
        pid, call, rest = m.groups()
        if call.startswith("rename"):
            names = STRINGS.findall(rest)
            if len(names) >= 2 and "= -1" not in rest:
                yield pid, "rename", (names[0], names[1])
            continue
        fd = FD_PATH.match(rest)
        if fd:
            kind = "flush" if call in ("fsync", "fdatasync") else "send"
            yield pid, kind, fd.group(1)


def main(log, received_folder_marker, expected_received):
    evs = list(events(open(log, encoding="utf-8", errors="replace")))
    seen, problems = {}, []
    for i, (pid, kind, what) in enumerate(evs):
        if kind != "rename":
            continue
        src, dst = what
        name, folder = os.path.basename(dst), os.path.dirname(dst)
        received = received_folder_marker in folder and not name.startswith(".")
        if name not in OWNED and not received:
            continue
        # Flushes of the temporary name since it was last renamed away.
        start = max((j for j, (_, k, w) in enumerate(evs[:i]) if k == "rename" and w[0] == src), default=-1)
        flushes = sum(1 for _, k, p in evs[start + 1:i] if k == "flush" and p == src)
        if flushes == 0:
            problems.append(f"{name}: not flushed before the rename from {src}")
        later = [(k, p) for q, k, p in evs[i + 1:] if q == pid]
        folder_flush = next((j for j, (k, p) in enumerate(later) if k == "flush" and p == folder), None)
        if folder_flush is None:
            problems.append(f"{name}: folder not flushed after the rename")
        if received:
            answer = next((j for j, (k, p) in enumerate(later) if k == "send" and "TCP" in p), None)
            if answer is None or folder_flush is None or answer < folder_flush:
                problems.append(f"{name}: answer left before the file and its name were on the disk")
        seen.setdefault(name, []).append(flushes)
    for name in sorted(seen):
        print(f"{name}: renamed {len(seen[name])}x, flushes of its bytes before each rename: {seen[name]}")
    for name in sorted(OWNED | set(expected_received)):
        if name not in seen:
            problems.append(f"{name}: never written through a rename")
    for p in problems:
        print("FEHLER:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
