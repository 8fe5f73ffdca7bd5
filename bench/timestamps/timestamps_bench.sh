#!/usr/bin/env bash
# "timestamps" with every hit kept (max 4194304, more than 16 MiB has
# positions) over 16 MiB of the machine's shared libraries laid end to end,
# through the real server, the reply read whole. Binaries are dense in
# plausible dates, so the call's cost is its reply.
#
# With a second build directory, that build's server runs beside this one
# in the same run (calls alternate, best of RUNS each), and the two replies
# must be byte for byte the same. No public tool lists these five encodings,
# so the earlier build is the peer.
#
#   bench/timestamps/timestamps_bench.sh [BUILD_DIR] [OTHER_BUILD_DIR]
set -euo pipefail
. "$(dirname "$0")/../common/server.sh"

BUILD=${1:-build}
OTHER=${2:-}
RUNS=${RUNS:-5}
SIZE=$((16 << 20))
WORK=$(mktemp -d)
CORPUS="$WORK/libs.bin"
libraries_corpus "$CORPUS" "$SIZE" 2>/dev/null

A="$WORK/a"; B="$WORK/b"
pair_start "$WORK" "$BUILD" "$OTHER" "$CORPUS"

PARAMS='{"max":4194304}'
echo "load before: $(cat /proc/loadavg)"
best_a="" best_b=""
for _ in $(seq "$RUNS"); do
  line=$(server_call "$A" timestamps "$PARAMS" "$WORK/a.json")
  if [ -z "$best_a" ] || [ "$(echo "${line%% *} < ${best_a%% *}" | bc -l)" = 1 ]; then best_a=$line; fi
  if [ -n "$OTHER" ]; then
    line=$(server_call "$B" timestamps "$PARAMS" "$WORK/b.json")
    if [ -z "$best_b" ] || [ "$(echo "${line%% *} < ${best_b%% *}" | bc -l)" = 1 ]; then best_b=$line; fi
  fi
done
echo "load after: $(cat /proc/loadavg)"
hits=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(len(r["result"]["hits"]))' "$WORK/a.json")
read -r sec cpu bytes peak <<<"$best_a"
echo "timestamps $BUILD: ${sec}s wall, ${cpu}s server CPU, reply $bytes bytes, $hits hits, peak RSS $peak KiB"
if [ -n "$OTHER" ]; then
  read -r osec ocpu obytes opeak <<<"$best_b"
  echo "timestamps $OTHER: ${osec}s wall, ${ocpu}s server CPU, reply $obytes bytes, peak RSS $opeak KiB"
  if cmp -s "$WORK/a.json" "$WORK/b.json"; then same="replies identical"; else same="REPLIES DIFFER"; fi
  echo "speed-up: $(ratio "$osec" "$sec")x wall, $(ratio "$ocpu" "$cpu")x CPU (target >= 3); $same"
fi
