#!/usr/bin/env bash
# Cross-builds the Windows executables with Debian's mingw-w64 into
# build-windows/: quorva.exe, quorva-discovery.exe (in
# build-windows/tools/discovery-server/), quorva-relay.exe (in
# build-windows/tools/relay/) and the unit tests
# (build-windows/tests/quorva_unit_tests.exe). Both programs are linked
# statically and need no DLLs besides Windows' own.
#
# cpp-httplib, simdjson and OpenSSL come from Debian's source packages of the
# versions installed for the Linux build (scripts/fetch-deps.sh, into the
# deps/ folder the Linux build uses too); googletest from Debian's
# googletest package. OpenSSL's libraries are built once into
# build-windows/openssl/ (scripts/build-openssl-mingw.sh) and kept there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build-windows

[[ ${QUORVA_SKIP_SETUP:-} == 1 ]] || scripts/setup.sh

# setup.sh has fetched them already; without it, this fetches them (nothing
# happens when deps/ is complete).
scripts/fetch-deps.sh
QUORVA_JOBS=${QUORVA_JOBS:-$(nproc)} scripts/build-openssl-mingw.sh deps/openssl "$out/openssl"

launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$out" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DQUORVA_DEPS="$root/deps" -DQUORVA_OPENSSL_ROOT="$out/openssl" -DQUORVA_BENCH=OFF "${launcher[@]}" > /dev/null
cmake --build "$out" -j "${QUORVA_JOBS:-$(nproc)}" --target quorva quorva-discovery quorva-relay quorva_unit_tests
