#!/usr/bin/env bash
# Calls whose cost is mostly the writing of their reply, through the real
# server, the reply read whole:
#   carve       16 MiB of "MZ" (8,388,608 candidates) with max 1e8
#   parse       the benchmarks' mingw-w64 PE32+ DLL   beside objdump -x
#   timestamps  16 MiB of the machine's shared libraries, every hit kept
# For each: best of RUNS wall seconds, the server's CPU seconds, the reply's
# bytes and the server's peak resident MiB during the call. With a second
# build directory that build's server runs beside this one (calls
# alternate), and the two replies must be byte for byte the same. The load
# is printed with the figures: the machine is shared.
#
#   bench/replies/written_replies_bench.sh [BUILD_DIR] [OTHER_BUILD_DIR]
set -euo pipefail
. "$(dirname "$0")/../common/server.sh"
. "$(dirname "$0")/../common/pe_dll.sh"

BUILD=${1:-build}
OTHER=${2:-}
RUNS=${RUNS:-5}
WORK=$(mktemp -d)
A="$WORK/a"; B="$WORK/b"
mkdir -p "$A" "$B"
trap 'server_stop "$A"; server_stop "$B"; rm -rf "$WORK"' EXIT
server_start "$A" "$BUILD/bin/quillmora-vscode-riduro"
[ -z "$OTHER" ] || server_start "$B" "$OTHER/bin/quillmora-vscode-riduro"

python3 -c 'import sys; open(sys.argv[1], "wb").write(b"MZ" * (8 << 20))' "$WORK/mz.bin"
libraries_corpus "$WORK/libs.bin" $((16 << 20)) 2>/dev/null
command -v x86_64-w64-mingw32-gcc >/dev/null && bench_dll "$WORK"

row() {  # row NAME FILE TOOL PARAMS
  local name=$1 file=$2 tool=$3 params=$4
  server_load "$A" "$file"
  [ -z "$OTHER" ] || server_load "$B" "$file"
  read -r sec cpu bytes peak <<<"$(server_best "$RUNS" "$A" "$tool" "$params" "$WORK/a.json")"
  printf '%-22s %8.3f %8.3f %11s %9s\n' "$name" "$sec" "$cpu" "$bytes" "$((peak / 1024))"
  if [ -n "$OTHER" ]; then
    read -r sec cpu bytes peak <<<"$(server_best "$RUNS" "$B" "$tool" "$params" "$WORK/b.json")"
    printf '%-22s %8.3f %8.3f %11s %9s\n' "  other build" "$sec" "$cpu" "$bytes" "$((peak / 1024))"
    cmp -s "$WORK/a.json" "$WORK/b.json" || { echo "replies differ for $name" >&2; exit 1; }
  fi
}

echo "load before: $(cat /proc/loadavg)"
printf '%-22s %8s %8s %11s %9s\n' call sec cpu reply_bytes peak_MiB
row "carve MZ storm" "$WORK/mz.bin" carve '{"max":100000000}'
if [ -f "$WORK/big.dll" ]; then
  row "parse mingw DLL" "$WORK/big.dll" parse '{}'
  read -r sec cpu <<<"$(peer_best "$RUNS" "objdump -x '$WORK/big.dll' | wc -c")"
  printf '%-22s %8.3f %8.3f\n' "objdump -x" "$sec" "$cpu"
fi
row "timestamps 16 MiB" "$WORK/libs.bin" timestamps '{"max":4194304}'
echo "load after: $(cat /proc/loadavg)"
