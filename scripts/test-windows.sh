#!/usr/bin/env bash
# The Windows build under Wine: cross-builds it (scripts/build-windows.sh),
# then, in a network namespace of its own with only loopback up and a fresh
# Wine prefix, runs the unit tests and the smoke test
# (tests/integration/windows_smoke_test.sh) against the Linux build in
# build/. With --bench the smoke test also times large sends to the Windows
# program. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bench=${1:-}

scripts/build-windows.sh

# The Linux program and discovery server the smoke test talks to.
if [[ ! -f build/CMakeCache.txt ]]; then
  launcher=()
  command -v ccache > /dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" > /dev/null
fi
cmake --build build -j "${QUORVA_JOBS:-$(nproc)}" --target quorva quorva-discovery quorva_relay_tests

# Both programs load only DLLs that every Windows has.
for exe in build-windows/quorva.exe build-windows/tools/discovery-server/quorva-discovery.exe \
           build-windows/tools/relay/quorva-relay.exe; do
  foreign=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' |
            grep -vxE 'kernel32.dll|msvcrt.dll|ws2_32.dll|iphlpapi.dll|bcrypt.dll|shell32.dll|ole32.dll|winhttp.dll|advapi32.dll|user32.dll' || true)
  [[ -z $foreign ]] || { echo "FAIL: $exe needs $foreign"; exit 1; }
  echo "ok: $exe ($(stat -c %s "$exe") bytes) needs only system DLLs"
done

. scripts/netns.sh
netns_available || { echo "SKIP: no network namespaces here, Windows build not run"; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"

under_wine() {
  set -euo pipefail
  # A prefix of its own, no display, no Mono or Gecko installers, and a home
  # without the user's folders for Wine to link into the prefix.
  export WINEPREFIX=$work/prefix HOME=$work/home WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export WINE=/usr/lib/wine/wine64
  unset DISPLAY WAYLAND_DISPLAY
  trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
  local t0=$SECONDS
  "$WINE" wineboot --init > "$work/wineboot.log" 2>&1
  echo "Wine prefix ready after $((SECONDS - t0)) s"

  t0=$SECONDS
  "$WINE" build-windows/tests/quorva_unit_tests.exe --gtest_brief=1
  echo "Unit tests under Wine took $((SECONDS - t0)) s"

  tests/integration/windows_smoke_test.sh build-windows/quorva.exe build/quorva \
    build/tools/discovery-server/quorva-discovery "$bench"

  # Linux clients through the Windows relay: the relay's tests, run against
  # quorva-relay.exe.
  t0=$SECONDS
  QUORVA_RELAY_LAUNCHER=$WINE QUORVA_RELAY=build-windows/tools/relay/quorva-relay.exe \
    build/tests/quorva_relay_tests --gtest_brief=1 \
    --gtest_filter='Relay.*'
  echo "Relay under Wine took $((SECONDS - t0)) s"
}

export work bench
t0=$SECONDS
netns_run under_wine
echo "== Windows build under Wine passed in $((SECONDS - t0)) s"
