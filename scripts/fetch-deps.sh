#!/usr/bin/env bash
# Unpacks the sources of two libraries into deps/ (or the folder given),
# taken from Debian's source packages of exactly the versions installed for
# the Linux build, with Debian's patches applied:
#   deps/httplib/httplib.{h,cc}  cpp-httplib split into a header and one
#                                source file that the build compiles itself
#                                (Debian's -dev package ships it as a shared
#                                library built with 4 KiB receive reads)
#   deps/simdjson/simdjson.{h,cpp}  the amalgamated simdjson (Windows build)
# scripts/setup.sh runs it; the configure step never goes to the network.
#
# The source packages come from the Debian archive this machine's apt is set
# up with (its mirror, its proxy settings): a deb-src line for every
# configured Debian suite, read from apt's source lists in either format.
# The download runs once, with an apt state of its own, so the system's apt
# setup stays as it is. Nothing happens when the folder holds all four files.
#
#   scripts/fetch-deps.sh [folder]                 unpack when missing
#   scripts/fetch-deps.sh --print-source           print the derived lines
set -euo pipefail
cd "$(dirname "$0")/.."

# The release this machine runs ("bookworm"); its suites are the ones used.
codename() { . /etc/os-release && echo "${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}"; }

# One line per configured archive: "URI<TAB>suite<TAB>options", from the
# one-line lists (deb [opts] URI suite components...) and the deb822 ones
# (Types/URIs/Suites/Signed-By stanzas). Disabled stanzas are skipped.
configured_archives() {
  local list=$1 parts=$2
  local files=() f
  [[ -f $list ]] && files+=("$list")
  for f in "$parts"/*.list; do [[ -f $f ]] && files+=("$f"); done
  ((${#files[@]})) && awk '
    { sub(/#.*/, "") }
    $1 == "deb" || $1 == "deb-src" {
      opts = ""; i = 2
      if ($2 ~ /^\[/) { while (i <= NF) { opts = opts (opts == "" ? "" : " ") $i; if ($i ~ /\]$/) { i++; break } i++ } }
      gsub(/^\[ *| *\]$/, "", opts)
      if (i + 1 <= NF) printf "%s\t%s\t%s\n", $i, $(i + 1), opts
    }' "${files[@]}"
  for f in "$parts"/*.sources; do
    [[ -f $f ]] || continue
    awk '
      function flush(   n, m, us, ss, i, j) {
        if (types ~ /(^| )deb(-src)?( |$)/ && tolower(enabled) != "no") {
          n = split(uris, us, " "); m = split(suites, ss, " ")
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) printf "%s\t%s\t%s\n", us[i], ss[j], signed == "" ? "" : "signed-by=" signed
        }
        types = uris = suites = signed = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[A-Za-z-]+:/ {
        key = tolower($1); sub(/:$/, "", key); value = $0; sub(/^[^:]*:[ \t]*/, "", value)
        if (key == "types") types = value; else if (key == "uris") uris = value
        else if (key == "suites") suites = value; else if (key == "signed-by") signed = value
        else if (key == "enabled") enabled = value
      }
      END { flush() }' "$f"
  done
  return 0
}

# deb-src lines for the Debian archives among them: the suites of this
# release (bookworm, bookworm-updates, bookworm-security, ...), whatever the
# mirror or proxy in front of them. Options are kept; without any, the
# Debian archive keyring checks the lists.
source_lines() {
  local release list parts
  release=$(codename)
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  configured_archives "$list" "$parts" | awk -F'\t' -v release="$release" '
    $2 == release || index($2, release "-") == 1 {
      opts = $3 == "" ? "signed-by=/usr/share/keyrings/debian-archive-keyring.gpg" : $3
      line = "deb-src [" opts "] " $1 " " $2 " main"
      if (!seen[line]++) print line
    }'
}

if [[ ${1:-} == --print-source ]]; then
  source_lines
  exit 0
fi

deps=$(realpath -m "${1:-deps}")
apt=$deps/apt
if [[ -f $deps/httplib/httplib.h && -f $deps/httplib/httplib.cc &&
      -f $deps/simdjson/simdjson.h && -f $deps/simdjson/simdjson.cpp ]]; then
  exit 0
fi

# The source package (name=version) that built an installed binary package.
source_of() { dpkg-query -W -f='${source:Package}=${source:Version}' "$1"; }

if [[ ! -f $apt/done ]]; then
  lines=$(source_lines)
  [[ -n $lines ]] || { echo "fetch-deps: apt has no Debian archive for $(codename) configured" >&2; exit 1; }
  rm -rf "$apt"
  mkdir -p "$apt/state/lists/partial" "$apt/cache/archives/partial" "$apt/src"
  echo "$lines" > "$apt/sources.list"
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
