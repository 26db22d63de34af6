#!/usr/bin/env bash
# Cross-builds the Windows executables with Debian's mingw-w64 into
# build-windows/: quorva.exe, quorva-discovery.exe (in
# build-windows/tools/discovery-server/) and the unit tests
# (build-windows/tests/quorva_unit_tests.exe). Both programs are linked
# statically and need no DLLs besides Windows' own.
#
# cpp-httplib and simdjson come from Debian's source packages of the
# versions installed for the Linux build (apt-get source, with an apt state
# of its own under build-windows/deps, so the system's apt setup stays as it
# is); googletest from Debian's googletest package.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build-windows
deps=$out/deps

[[ ${QUORVA_SKIP_SETUP:-} == 1 ]] || scripts/setup.sh

# The source package (name=version) that built an installed binary package.
source_of() { dpkg-query -W -f='${source:Package}=${source:Version}' "$1"; }

# Unpacks the Debian source packages into $deps/apt/src once.
fetch_sources() {
  local apt=$deps/apt
  [[ -f $apt/done ]] && return
  rm -rf "$apt"
  mkdir -p "$apt/state/lists/partial" "$apt/cache/archives/partial" "$apt/src"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
    > "$apt/sources.list"
  local opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
              -o "Dir::State=$apt/state" -o "Dir::Cache=$apt/cache" -o Debug::NoLocking=1 -q)
  apt-get "${opts[@]}" update > "$apt/update.log"
  (cd "$apt/src" && apt-get "${opts[@]}" source "$(source_of libsimdjson-dev)" "$(source_of libcpp-httplib-dev)" \
    > "$apt/source.log" 2>&1)
  touch "$apt/done"
}

# The pieces the build uses: the amalgamated simdjson and the header-only
# cpp-httplib (Debian's -dev package ships it split into a shared library).
collect_sources() {
  local src=$deps/apt/src
  mkdir -p "$deps/simdjson" "$deps/httplib"
  cp "$(ls -d "$src"/simdjson-*/)singleheader/simdjson."{h,cpp} "$deps/simdjson/"
  cp "$(ls -d "$src"/cpp-httplib-*/)httplib.h" "$deps/httplib/"
}

fetch_sources
collect_sources

launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$out" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DQUORVA_WINDOWS_DEPS="$deps" -DQUORVA_BENCH=OFF "${launcher[@]}" > /dev/null
cmake --build "$out" -j "${QUORVA_JOBS:-$(nproc)}" --target quorva quorva-discovery quorva_unit_tests
