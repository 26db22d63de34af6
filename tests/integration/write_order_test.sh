#!/usr/bin/env bash
# Runs the test that writes every kind of file under strace and checks that
# each is flushed before its rename, its folder after it, and a received
# file before the answer to its sender (write_order_check.py).
set -euo pipefail
tests=$1
here=$(cd "$(dirname "$0")" && pwd)
command -v strace > /dev/null || { echo "strace fehlt (scripts/setup.sh)"; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The leak checker of a sanitizer build cannot run under ptrace; the other
# sanitizer checks stay on.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
strace -f -yy -qq -s 0 -o "$log" -e trace=fsync,fdatasync,rename,renameat,renameat2,write,sendto,sendmsg \
  "$tests" --gtest_filter=StoreOnce.EveryKindOfFileIsWritten > /dev/null
python3 "$here/write_order_check.py" "$log" "/Downloads/Folvet" klein.bin gross.bin
