#!/usr/bin/env bash
# scripts/fetch-deps.sh takes the Debian source packages from the archive
# apt is set up with: for each case, an apt configuration of its own (the
# one-line and the deb822 format, another mirror, a caching proxy in front
# of it, archives of other vendors, a disabled entry) and the deb-src lines
# the script must derive from it.
set -euo pipefail
script=$(dirname "${BASH_SOURCE[0]}")/../../scripts/fetch-deps.sh
. /etc/os-release
r=${VERSION_CODENAME:?}
key=/usr/share/keyrings/debian-archive-keyring.gpg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name | sources.list | sources.list.d/x.sources | expected lines (\n between)
cases=(
"deb822 with updates and security|\
|Types: deb
URIs: http://deb.debian.org/debian
Suites: $r $r-updates
Components: main
Signed-By: $key

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: $r-security
Components: main
Signed-By: $key|\
deb-src [signed-by=$key] http://deb.debian.org/debian $r main
deb-src [signed-by=$key] http://deb.debian.org/debian $r-updates main
deb-src [signed-by=$key] http://deb.debian.org/debian-security $r-security main"

"one-line, another mirror with its options, other vendors left out|\
deb [arch=amd64 signed-by=/etc/k.gpg] http://ftp.de.debian.org/debian $r main contrib
# deb http://commented.example/debian $r main
deb https://packages.cloud.google.com/apt cloud-sdk-$r main
deb http://ftp.de.debian.org/debian/ $r-updates main|\
Types: deb
URIs: https://deb.nodesource.com/node_20.x
Suites: nodistro
Components: main|\
deb-src [arch=amd64 signed-by=/etc/k.gpg] http://ftp.de.debian.org/debian $r main
deb-src [signed-by=$key] http://ftp.de.debian.org/debian/ $r-updates main"

"a caching proxy in the URI, a disabled entry left out|\
|Types: deb deb-src
URIs: http://apt-cache.lan:3142/deb.debian.org/debian
Suites: $r
Components: main

Enabled: no
Types: deb
URIs: http://old.example/debian
Suites: $r
Components: main|\
deb-src [signed-by=$key] http://apt-cache.lan:3142/deb.debian.org/debian $r main"
)

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r -d '' name list sources expected <<< "$c" || true
  expected=${expected%$'\n'}
  dir=$work/${name// /_}
  mkdir -p "$dir/sources.list.d"
  [[ -n $list ]] && printf '%s\n' "$list" > "$dir/sources.list"
  [[ -n $sources ]] && printf '%s\n' "$sources" > "$dir/sources.list.d/x.sources"
  printf 'Dir::Etc::sourcelist "%s/sources.list";\nDir::Etc::sourceparts "%s/sources.list.d";\n' "$dir" "$dir" > "$dir/apt.conf"
  got=$(APT_CONFIG=$dir/apt.conf "$script" --print-source)
  if [[ $got == "$expected" ]]; then
    echo "ok: $name"
  else
    echo "FAIL: $name"; echo "expected:"; echo "$expected"; echo "got:"; echo "$got"; failed=1
  fi
done
exit $failed
