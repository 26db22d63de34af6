#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number
# of seconds (default 60), starting from the committed seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
      -DQUORVA_FUZZ=ON -DQUORVA_TESTS=OFF -DQUORVA_BENCH=OFF > /dev/null
cmake --build build-fuzz -j "$(nproc)" --target packet_fuzz filename_fuzz first_byte_fuzz
# Crash inputs go to a temporary folder, never into the work tree.
artefacts=$(mktemp -d)
for target in packet filename first_byte; do
  corpus=$(mktemp -d)
  cp tests/fuzz/corpus/$target/* "$corpus"/
  echo "-- $target: $seconds s"
  set +e
  ASAN_OPTIONS=detect_leaks=0 build-fuzz/${target}_fuzz -max_total_time="$seconds" -max_len=70000 \
    -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$artefacts/" "$corpus" > build-fuzz/$target.log 2>&1
  status=$?
  set -e
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)|ERROR|SUMMARY|Done|artifact" build-fuzz/$target.log || true
  rm -rf "$corpus"
  [[ $status -eq 0 ]] || { echo "fuzzer $target failed; its input is in $artefacts"; ls -l "$artefacts"; exit 1; }
done
rm -rf "$artefacts"
