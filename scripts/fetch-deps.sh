#!/usr/bin/env bash
# Unpacks the sources of three libraries into deps/ (or the folder given),
# taken from Debian's source packages of exactly the versions installed for
# the Linux build, with Debian's patches applied:
#   deps/httplib/httplib.{h,cc}  cpp-httplib split into a header and one
#                                source file that the build compiles itself
#                                (Debian's -dev package ships it as a shared
#                                library built with 4 KiB receive reads)
#   deps/simdjson/simdjson.{h,cpp}  the amalgamated simdjson (Windows build)
#   deps/openssl/                the OpenSSL source tree of the installed
#                                libssl (the Windows build compiles its
#                                libcrypto and libssl, scripts/build-openssl-
#                                mingw.sh); a newer libssl replaces the tree
# scripts/setup.sh runs it; the configure step never goes to the network.
#
# The source packages come from the Debian archive this machine's apt is set
# up with (its mirror, its proxy settings): a deb-src line for every
# configured Debian suite, read from apt's source lists in either format.
# The download runs once, with an apt state of its own, so the system's apt
# setup stays as it is. Nothing happens when the folder holds all four files
# and the OpenSSL tree of the installed version.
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

# The source package (name=version) that built an installed binary package.
source_of() { dpkg-query -W -f='${source:Package}=${source:Version}' "$1"; }

openssl_source=$(source_of libssl-dev)
have_openssl() { [[ -f $deps/openssl/Configure && $(cat "$deps/openssl/.installed-for" 2>/dev/null) == "$openssl_source" ]]; }
have_small() {
  [[ -f $deps/httplib/httplib.h && -f $deps/httplib/httplib.cc &&
     -f $deps/simdjson/simdjson.h && -f $deps/simdjson/simdjson.cpp ]]
}
if have_small && have_openssl; then
  exit 0
fi

apt_opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
          -o "Dir::State=$apt/state" -o "Dir::Cache=$apt/cache" -o Debug::NoLocking=1 -q)
# The package lists of the derived archives, read once per run that
# downloads (the installed versions may be newer than lists kept from an
# earlier run).
lists_fresh=0
update_lists() {
  ((lists_fresh)) && return 0
  local lines
  lines=$(source_lines)
  [[ -n $lines ]] || { echo "fetch-deps: apt has no Debian archive for $(codename) configured" >&2; exit 1; }
  rm -rf "$apt/state" "$apt/cache"
  mkdir -p "$apt/state/lists/partial" "$apt/cache/archives/partial" "$apt/src"
  echo "$lines" > "$apt/sources.list"
  apt-get "${apt_opts[@]}" update > "$apt/update.log"
  lists_fresh=1
}

if ! have_small; then
  if [[ ! -f $apt/done ]]; then
    rm -rf "$apt/src"
    update_lists
    (cd "$apt/src" && apt-get "${apt_opts[@]}" source "$(source_of libsimdjson-dev)" "$(source_of libcpp-httplib-dev)" \
      > "$apt/source.log" 2>&1)
    touch "$apt/done"
  fi
  src=$apt/src
  mkdir -p "$deps/simdjson" "$deps/httplib"
  cp -p "$(ls -d "$src"/simdjson-*/)singleheader/simdjson."{h,cpp} "$deps/simdjson/"
  httplib_src=$(ls -d "$src"/cpp-httplib-*/)
  python3 "$httplib_src/split.py" --out "$deps/httplib" > /dev/null
fi

# The OpenSSL source versions to try for the installed one, best first:
# that very version, then, once the archive has replaced it with a
# (security) update, the others of the same series (3.0.x) from the newest
# down; their interface is the same. A mirror may lack a version's files, so
# the next one is tried then.
openssl_versions_to_try() {
  local installed=${openssl_source#*=} series versions
  series=$(echo "$installed" | cut -d. -f1-2)
  versions=$(apt-cache "${apt_opts[@]}" showsrc openssl 2>/dev/null | sed -n 's/^Version: //p')
  grep -qxF -- "$installed" <<< "$versions" && echo "$installed"
  grep -E "^([0-9]+:)?${series//./\\.}\\." <<< "$versions" | grep -vxF -- "$installed" | sort -Vru
}

# OpenSSL is unpacked in a folder of its own and moved into place whole, so
# an interrupted run leaves no half tree behind. deps/openssl/.installed-for
# names the installed version it stands for, .debian-version the one fetched.
if ! have_openssl; then
  update_lists
  fetched=
  for version in $(openssl_versions_to_try); do
    rm -rf "$apt/openssl"
    mkdir -p "$apt/openssl"
    if (cd "$apt/openssl" && apt-get "${apt_opts[@]}" source "openssl=$version" >> ../openssl-source.log 2>&1); then
      fetched=$version
      break
    fi
  done
  [[ -n $fetched ]] || { echo "fetch-deps: no OpenSSL source of the series of $openssl_source (log: $apt/openssl-source.log)" >&2; exit 1; }
  [[ openssl=$fetched == "$openssl_source" ]] ||
    echo "fetch-deps: $openssl_source is not in the archive, took openssl=$fetched of the same series" >&2
  tree=$(ls -d "$apt/openssl"/openssl-*/)
  echo "openssl=$fetched" > "$tree/.debian-version"
  echo "$openssl_source" > "$tree/.installed-for"
  rm -rf "$deps/openssl"
  mv "$tree" "$deps/openssl"
  rm -rf "$apt/openssl" "$apt/openssl-source.log"
fi
