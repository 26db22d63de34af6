#!/usr/bin/env bash
# Installs everything the build and the tests need and unpacks the library
# sources the build compiles itself into deps/ (scripts/fetch-deps.sh). Safe
# to run again: apt-get update runs only when a package is missing, and the
# sources are fetched only when deps/ lacks them.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcpp-httplib-dev libcurl4-openssl-dev libssl-dev libsimdjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev
  g++-mingw-w64-x86-64-posix wine64 dpkg-dev
  perl  # OpenSSL's configure and build scripts (Windows build)
  curl socat iproute2 util-linux procps python3
  strace  # the write-order test records flushes and renames
  libhiredis-dev redis-server haproxy
  chromium
  fonts-inter fonts-jetbrains-mono
)
# The browser tests need Node.js with npm; a machine that has them already
# keeps its own.
command -v node > /dev/null && command -v npm > /dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

"$(dirname "$0")/fetch-deps.sh"
