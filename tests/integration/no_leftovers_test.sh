#!/usr/bin/env bash
# Runs after the tests that start the executables: none of those programs
# may be left running on its own (an orphan, adopted by process 1), as a
# server started in the background and never stopped would be.
set -euo pipefail
left=()
for exe in "$@"; do
  exe=$(realpath "$exe")
  for proc in /proc/[0-9]*; do
    [[ $(readlink "$proc/exe" 2>/dev/null) == "$exe" ]] || continue
    pid=${proc#/proc/}
    [[ $(awk '/^PPid:/ {print $2}' "$proc/status" 2>/dev/null) == 1 ]] && left+=("$pid $(tr '\0' ' ' < "$proc/cmdline")")
  done
done
((${#left[@]} == 0)) || { printf 'FAIL: left running: %s\n' "${left[@]}"; exit 1; }
echo "ok: no program left running"
