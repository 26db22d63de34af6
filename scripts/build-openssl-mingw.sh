#!/usr/bin/env bash
# Cross-builds OpenSSL's libcrypto.a and libssl.a for 64-bit Windows with
# Debian's mingw-w64, from the source tree scripts/fetch-deps.sh unpacks
# into deps/openssl (Debian's source package of the installed libssl):
#
#   scripts/build-openssl-mingw.sh <source folder> <output folder>
#
# The output folder gets include/openssl/*.h and lib/lib{crypto,ssl}.a, the
# layout CMake's FindOpenSSL looks for. It is built once: a second run with
# the same source version and options does nothing; anything else builds it
# anew. Static only, no programs, no tests, and without what Quorva's peers
# never use; kept are TLS 1.3 (and 1.2), X.509, Ed25519/X25519 and the NIST
# curves, RSA, SHA-2, AES-GCM, ChaCha20-Poly1305, HKDF and keying-material
# export.
set -euo pipefail
src=$(realpath "${1:?source folder}")
out=$(realpath -m "${2:?output folder}")

options=(
  mingw64 --cross-compile-prefix=x86_64-w64-mingw32- --release
  no-shared no-module no-tests no-makedepend no-uplink
  # No engines, loadable code, configuration file or console prompts.
  no-engine no-dso no-autoload-config no-ui-console no-async
  # Protocols and extensions peers never negotiate.
  no-ssl3 no-ssl3-method no-tls1 no-tls1-method no-tls1_1 no-tls1_1-method no-dtls no-dgram
  no-comp no-srp no-psk no-srtp no-nextprotoneg no-multiblock no-ct no-ocsp
  # Message formats and PKI protocols beyond plain certificates.
  no-cms no-cmp no-ts no-rfc3779
  # Algorithms outside the set above.
  no-legacy no-idea no-camellia no-seed no-md4 no-mdc2 no-rc2 no-rc4 no-bf no-cast no-des no-aria
  no-blake2 no-whirlpool no-rmd160 no-sm2 no-sm3 no-sm4 no-gost no-siv no-ocb no-scrypt no-siphash
  no-dsa no-ec2m
)
stamp="$(cat "$src/.debian-version" 2>/dev/null || echo unknown) ${options[*]}"

if [[ -f $out/lib/libssl.a && -f $out/lib/libcrypto.a && $(cat "$out/.built-from" 2>/dev/null) == "$stamp" ]]; then
  exit 0
fi

echo "Building OpenSSL for Windows into $out (once)"
rm -rf "$out"
mkdir -p "$out/build"
start=$SECONDS
(
  cd "$out/build"
  "$src/Configure" "${options[@]}" > configure.log
  make -j "${QUORVA_JOBS:-$(nproc)}" build_libs > make.log
) || { echo "OpenSSL build failed, logs in $out/build" >&2; exit 1; }

# The headers: the fixed ones from the source tree, the generated ones
# (opensslv.h, configuration.h, ...) from the build.
mkdir -p "$out/include/openssl" "$out/lib"
cp "$src"/include/openssl/*.h "$out/include/openssl/"
cp "$out/build"/include/openssl/*.h "$out/include/openssl/"
cp "$out/build"/libcrypto.a "$out/build"/libssl.a "$out/lib/"
rm -rf "$out/build"
echo "$stamp" > "$out/.built-from"
echo "OpenSSL for Windows built in $((SECONDS - start)) s"
