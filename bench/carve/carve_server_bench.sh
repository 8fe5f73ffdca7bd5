#!/usr/bin/env bash
# "carve" through the real server, the reply read whole, over 256 MiB of the
# machine's shared libraries laid end to end, with the tool's default max
# and with the engine's (max 0), beside `cat` into a pipe (the floor: one
# read of the file) and foremost carving the formats the tool also carves
# (-t jpg,gif,png,bmp,exe,wav,pdf,zip,rar, quick mode off, its files written
# to a scratch directory). With a second build directory, that build's
# server runs too, and the two replies must be byte for byte the same.
#
#   bench/carve/carve_server_bench.sh [BUILD_DIR] [OTHER_BUILD_DIR] [CORPUS]
set -euo pipefail
. "$(dirname "$0")/../common/server.sh"

BUILD=${1:-build}
OTHER=${2:-}
CORPUS=${3:-/tmp/quillmora-replies-bench.bin}
RUNS=${RUNS:-5}
SIZE=$((256 << 20))
command -v foremost >/dev/null || { echo "missing foremost" >&2; exit 1; }
libraries_corpus "$CORPUS" "$SIZE"

WORK=$(mktemp -d)
A="$WORK/a"; B="$WORK/b"
pair_start "$WORK" "$BUILD" "$OTHER" "$CORPUS"

echo "load before: $(cat /proc/loadavg)"
read -r cat_sec cat_cpu <<<"$(peer_best "$RUNS" "cat '$CORPUS' | wc -c")"
read -r fm_sec fm_cpu <<<"$(peer_best "$RUNS" "rm -rf '$WORK/fm'; foremost -t jpg,gif,png,bmp,exe,wav,pdf,zip,rar -i '$CORPUS' -o '$WORK/fm' | wc -c")"
rm -rf "$WORK/fm"
printf '%-28s %8s %8s %11s %9s %8s %8s\n' call sec cpu reply_bytes peak_MiB x_cat x_fm
printf '%-28s %8.3f %8.3f\n' "cat | wc -c" "$cat_sec" "$cat_cpu"
printf '%-28s %8.3f %8.3f %11s %9s %8s %8s\n' "foremost -t ..." "$fm_sec" "$fm_cpu" - - "$(ratio "$fm_sec" "$cat_sec")" 1.000
for params in '{}' '{"max":0}'; do
  read -r sec cpu bytes peak <<<"$(server_best "$RUNS" "$A" carve "$params" "$WORK/a.json")"
  printf '%-28s %8.3f %8.3f %11s %9s %8s %8s\n' "carve $params" "$sec" "$cpu" "$bytes" "$((peak / 1024))" \
    "$(ratio "$sec" "$cat_sec")" "$(ratio "$sec" "$fm_sec")"
  if [ -n "$OTHER" ]; then
    read -r osec ocpu obytes opeak <<<"$(server_best "$RUNS" "$B" carve "$params" "$WORK/b.json")"
    printf '%-28s %8.3f %8.3f %11s %9s %8s %8s\n' "  other build" "$osec" "$ocpu" "$obytes" "$((opeak / 1024))" \
      "$(ratio "$osec" "$cat_sec")" "$(ratio "$osec" "$fm_sec")"
    cmp -s "$WORK/a.json" "$WORK/b.json" || { echo "replies differ for $params" >&2; exit 1; }
    echo "  replies byte for byte the same ($(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["result"]["items"]))' "$WORK/a.json") items)"
  fi
done
echo "load after: $(cat /proc/loadavg)"
