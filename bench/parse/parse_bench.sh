#!/usr/bin/env bash
# "parse" through the real server, its reply read whole by the client:
#   a PNG of 350,000 empty private chunks (1.75 million nodes)
#                                   beside  pngcheck -v (one line per chunk)
#   a JPEG of tiny markers, SIZE_MIB of FF D0 pairs (default 256), which
#   stops at the node limit         (no peer lists JPEG markers)
# For each call: wall time with the reply read to the end, the server's CPU
# time, the reply's size and the server's peak resident memory during the
# call (VmHWM, reset before each call). The peer writes to a pipe (wc),
# never to /dev/null. The machine is shared: quote `uptime` beside figures.
#
#   bench/parse/parse_bench.sh [BUILD_DIR] [SIZE_MIB]
set -euo pipefail

BUILD=${1:-build}
SIZE_MIB=${2:-256}
BIN="$BUILD/bin/quillmora-vscode-riduro"
[ -x "$BIN" ] || { echo "no server at $BIN (build first)" >&2; exit 1; }
for t in curl python3 pngcheck bc; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done

WORK=$(mktemp -d)
OUT="$WORK/out"
python3 - "$WORK" "$SIZE_MIB" <<'PY'
import struct, sys, zlib
work, mib = sys.argv[1], int(sys.argv[2])
def chunk(t, d=b""):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
ihdr = struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0)
with open(f"{work}/many.png", "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"prVt") * 350_000
            + chunk(b"IDAT", zlib.compress(b"\0\0")) + chunk(b"IEND"))
with open(f"{work}/markers.jpg", "wb") as f:
    f.write(b"\xff\xd8")
    block = b"\xff\xd0" * (1 << 19)
    for _ in range(mib):
        f.write(block)
PY

"$BIN" -listen 127.0.0.1:0 >"$OUT" &
PID=$!
trap 'kill $PID 2>/dev/null; wait $PID 2>/dev/null; rm -rf "$WORK"' EXIT
for _ in $(seq 100); do [ -s "$OUT" ] && break; sleep 0.05; done
ADDR=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["addr"])' "$OUT")
TOKEN=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$OUT")

rpc() {  # rpc BODY OUTFILE
  curl -s --max-time 600 -H "Authorization: Bearer $TOKEN" -H "Content-Type: application/json" \
    --data-binary "$1" -o "$2" "http://$ADDR/rpc"
}
now() { date +%s.%N; }
peak_kb() { awk '/VmHWM/ {print $2}' "/proc/$PID/status"; }
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$PID/stat"; }

parse() {  # parse FILE
  rpc "{\"method\":\"QuillmoraLoadFile\",\"args\":[\"$1\",false]}" "$WORK/load.json"
  grep -q '"result"' "$WORK/load.json" || { cat "$WORK/load.json"; exit 1; }
  echo 5 >"/proc/$PID/clear_refs"
  local t0 t1 c0 c1
  c0=$(cpu_s); t0=$(now)
  rpc '{"method":"QuillmoraRunTool","args":["parse",{}]}' "$WORK/reply.json"
  t1=$(now); c1=$(cpu_s)
  local note
  note=$(tail -c 200 "$WORK/reply.json" | grep -o '"note":"[^"]*"' || true)
  printf 'parse %-12s %8.2f s wall %8.2f s cpu %12d reply bytes %9d KiB peak %s\n' "$(basename "$1")" \
    "$(echo "$t1 - $t0" | bc -l)" "$(echo "$c1 - $c0" | bc -l)" "$(stat -c %s "$WORK/reply.json")" "$(peak_kb)" "$note"
}

parse "$WORK/many.png"
t0=$(now)
lines=$(pngcheck -v "$WORK/many.png" | wc -l)
t1=$(now)
printf 'pngcheck -v many.png  %8.2f s wall (%d lines)\n' "$(echo "$t1 - $t0" | bc -l)" "$lines"
parse "$WORK/markers.jpg"
uptime
