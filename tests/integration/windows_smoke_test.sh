#!/usr/bin/env bash
# The Windows program under Wine, inside the caller's network namespace
# (loopback only) and Wine prefix (WINE, WINEPREFIX set): it serves "/" and
# /api/status, makes its storage folder under the Wine user's
# Downloads\Folvet, registers with the Linux discovery server, and receives
# a file that the Linux program finds through that server and sends; the
# stored file (its name has an umlaut) has the sent bytes and is listed and
# served back. Before the discovery server runs, the two find each other on
# the local network alone (multicast 239.255.77.77:12346 on loopback): each
# lists the other with "via":"lan". They meet in TLS: the request is shown as
# encrypted, each side lists the other's key as the one that side reports
# for itself, and both show the same comparison code.
#
# With --bench it then sends the largest file that fits into one packet
# (39,321,000 bytes) five times and prints the median.
set -euo pipefail
checks=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export checks
windows=${1:?path to quorva.exe}
linux=${2:?path to the Linux quorva}
discovery=${3:?path to the Linux quorva-discovery}
bench=${4:-}
: "${WINE:?}" "${WINEPREFIX:?}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 "$checks/windows_smoke_check.py" "$windows" "$linux" "$discovery" "$work" "$bench"
