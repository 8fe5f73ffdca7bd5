#!/usr/bin/env bash
# "parse" with the kinds "asn1" and "cert" through the real server, the
# reply read whole by the client:
#   the element tree of a DER PKCS#7 bundle of about 32 MiB (the machine's
#   certificate bundle repeated COPIES times, default 214, by
#   openssl crl2pkcs7)          beside  openssl asn1parse -inform DER -i
#   the same for the bundle made once (157 KB)
#                               beside  openssl asn1parse -inform DER -i
#   the listing of the machine's PEM bundle
#                               beside  openssl crl2pkcs7 -nocrl -certfile ... |
#                                       openssl pkcs7 -print_certs -text -noout
# Each line: the best of RUNS (default 5) wall times, the server's CPU
# time, the reply's size and the server's peak resident memory during that
# call beside its resident memory before; peers write to a pipe. At the
# default size the tree ends at the node budget (about 1.5 million of the
# 2.0 million elements; the root notes "node limit reached"); 158 copies
# (24 MiB) is the largest bundle whose whole tree fits. The machine is
# shared: the load is printed.
#
#   bench/parse/asn1_cert_bench.sh [BUILD_DIR] [COPIES] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../common/server.sh"

BUILD=${1:-build}
COPIES=${2:-214}
RUNS=${3:-5}
BUNDLE=${BUNDLE:-/etc/ssl/certs/ca-certificates.crt}
for t in curl python3 bc openssl; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done

WORK=$(mktemp -d)
srv="$WORK/srv"
mkdir "$srv"
trap 'server_stop "$srv"; rm -rf "$WORK"' EXIT
server_start "$srv" "$BUILD/bin/quillmora-vscode-riduro"

openssl crl2pkcs7 -nocrl -certfile "$BUNDLE" -outform DER -out "$WORK/once.p7b"
for _ in $(seq "$COPIES"); do cat "$BUNDLE"; done >"$WORK/many.pem"
openssl crl2pkcs7 -nocrl -certfile "$WORK/many.pem" -outform DER -out "$WORK/big.p7b"
rm "$WORK/many.pem"

row() {  # row NAME FILE KIND PEER
  local name=$1 file=$2 kind=$3 peer=$4 sec cpu bytes peak psec pcpu lines base
  server_load "$srv" "$file"
  base=$(server_rss "$srv")
  read -r sec cpu bytes peak <<<"$(server_best "$RUNS" "$srv" parse "{\"kind\":\"$kind\"}" "$WORK/reply.json")"
  local note
  note=$(tail -c 300 "$WORK/reply.json" | grep -o '"note":"[^"]*"' | tail -1 || true)
  read -r psec pcpu <<<"$(peer_best "$RUNS" "$peer | wc -l")"
  lines=$(bash -c "$peer | wc -l")
  printf '%-14s %10d bytes  parse %-5s %6.3f s wall %6.3f s cpu %11d reply bytes %8d KiB peak (%.2fx reply; %d KiB before) %s\n' \
    "$name" "$(stat -c %s "$file")" "$kind" "$sec" "$cpu" "$bytes" "$peak" "$(echo "$peak * 1024 / $bytes" | bc -l)" "$base" "$note"
  printf '%-14s %10s        peer        %6.3f s wall %6.3f s cpu (%d lines)  ratio %s\n' "" "" "$psec" "$pcpu" "$lines" \
    "$(ratio "$sec" "$psec")"
}

row "bundle x$COPIES" "$WORK/big.p7b" asn1 "openssl asn1parse -inform DER -i -in $WORK/big.p7b"
row "bundle" "$WORK/once.p7b" asn1 "openssl asn1parse -inform DER -i -in $WORK/once.p7b"
row "PEM bundle" "$BUNDLE" cert \
  "openssl crl2pkcs7 -nocrl -certfile $BUNDLE | openssl pkcs7 -print_certs -text -noout"
echo "load: $(cat /proc/loadavg)"
