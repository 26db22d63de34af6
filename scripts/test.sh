#!/usr/bin/env bash
# Sets up, builds (Release and a sanitizer build) and runs every test.
# Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh

jobs=$(nproc)

echo "== Release build and tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVA_SANITIZE=ON -DQUORVA_BENCH=OFF > /dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure

echo "== Windows build (mingw-w64) and its tests under Wine"
scripts/test-windows.sh

if [[ -x scripts/fuzz.sh ]]; then
  echo "== Fuzzers (short run)"
  scripts/fuzz.sh 20
fi

echo "== Browser tests (Chromium)"
(cd tests/browser && npm ci --no-audit --no-fund > /dev/null && QUORVA_BUILD="$root/build" ./run.sh)

echo "== All tests passed"
