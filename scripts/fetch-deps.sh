#!/usr/bin/env bash
# Unpacks the sources of two libraries into deps/ (or the folder given),
# taken from Debian's source packages of exactly the versions installed for
# the Linux build, with Debian's patches applied:
#   deps/httplib/httplib.{h,cc}  cpp-httplib split into a header and one
#                                source file that the build compiles itself
#                                (Debian's -dev package ships it as a shared
#                                library built with 4 KiB receive reads)
#   deps/simdjson/simdjson.{h,cpp}  the amalgamated simdjson (Windows build)
# The download runs once, with an apt state of its own, so the system's apt
# setup stays as it is. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
deps=$(realpath -m "${1:-deps}")
apt=$deps/apt

# The source package (name=version) that built an installed binary package.
source_of() { dpkg-query -W -f='${source:Package}=${source:Version}' "$1"; }

if [[ ! -f $apt/done ]]; then
  rm -rf "$apt"
  mkdir -p "$apt/state/lists/partial" "$apt/cache/archives/partial" "$apt/src"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
    > "$apt/sources.list"
  opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
        -o "Dir::State=$apt/state" -o "Dir::Cache=$apt/cache" -o Debug::NoLocking=1 -q)
  apt-get "${opts[@]}" update > "$apt/update.log"
  (cd "$apt/src" && apt-get "${opts[@]}" source "$(source_of libsimdjson-dev)" "$(source_of libcpp-httplib-dev)" \
    > "$apt/source.log" 2>&1)
  touch "$apt/done"
fi

src=$apt/src
mkdir -p "$deps/simdjson" "$deps/httplib"
cp -p "$(ls -d "$src"/simdjson-*/)singleheader/simdjson."{h,cpp} "$deps/simdjson/"
httplib_src=$(ls -d "$src"/cpp-httplib-*/)
python3 "$httplib_src/split.py" --out "$deps/httplib" > /dev/null
