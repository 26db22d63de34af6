#!/usr/bin/env bash
# Figures of the Windows build: the sizes of the executables in
# build-windows/ (run scripts/build-windows.sh first) and of the OpenSSL
# libraries linked into them. With --openssl-time it also builds OpenSSL
# from deps/openssl into a scratch folder and prints how long that took
# (wall clock and CPU), the time a fresh machine spends on it once.
set -euo pipefail
cd "$(dirname "$0")/.."
for f in build-windows/quorva.exe build-windows/tools/discovery-server/quorva-discovery.exe \
         build-windows/tests/quorva_unit_tests.exe build-windows/openssl/lib/libcrypto.a build-windows/openssl/lib/libssl.a; do
  [[ -f $f ]] && printf '%12d bytes  %s\n' "$(stat -c %s "$f")" "$f"
done
if [[ ${1:-} == --openssl-time ]]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  TIMEFORMAT='OpenSSL build: %R s wall, %U s user, %S s system'
  time scripts/build-openssl-mingw.sh deps/openssl "$scratch/openssl" > /dev/null
fi
