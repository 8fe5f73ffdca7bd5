#!/usr/bin/env bash
# The whole catalogue's "rodizova" scan through the real server over 256 MiB
# of the machine's concatenated shared libraries (ELF magics everywhere,
# many candidates) and over the 1 GiB mixed document of rodizova_scan_bench,
# the reply read whole by the client, beside ripgrep counting one
# alternation of the catalogue's ordinary magics written as raw bytes (the
# multi-literal search a user would write by hand):
#   rg -a -c -U --no-unicode -e '(?-u)(?:\x1f\x8b\x08|...)' FILE | cat
# and beside ripgrep with the alternation of one family's magics (the
# archive rows), whose matcher alone BM_Matcher of rodizova_scan_bench
# times. Each is run three times; the best wall time is printed with the
# load.
#
#   bench/rodizova/catalogue_server_bench.sh [BUILD_DIR] [LIBS_FILE] [MIXED_FILE]
#
# LIBS_FILE (default /tmp/quillmora-rodizova-libs.bin) is the corpus of
# rodizova_family_bench, made by it when missing; MIXED_FILE (default
# /tmp/quillmora-rodizova-bench.bin) that of rodizova_scan_bench, made by it
# when missing. SERVER_BIN names another server build to time instead (an
# earlier one, for figures before a change). The alternation holds the 231
# magics of the ordinary rows: those written out in the catalogue test's
# table and the built lists of the cryptographic rows (the count is printed
# on standard error).
set -euo pipefail

BUILD=${1:-build}
LIBS=${2:-/tmp/quillmora-rodizova-libs.bin}
MIXED=${3:-/tmp/quillmora-rodizova-bench.bin}
BIN=${SERVER_BIN:-$BUILD/bin/quillmora-vscode-riduro}
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
[ -x "$BIN" ] || { echo "no server at $BIN (build first)" >&2; exit 1; }
for t in curl python3 rg; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
if [ ! -s "$LIBS" ]; then
  "$BUILD/bench/rodizova_family_bench" --libs="$LIBS" --benchmark_filter='BM_LibrariesScan/0' >/dev/null
fi
if [ ! -s "$MIXED" ]; then
  "$BUILD/bench/rodizova_scan_bench" --corpus="$MIXED" --keep-corpus --benchmark_filter='BM_Peer_cat_pipe' >/dev/null
fi

# alternation [FAMILY]: the ordinary magics of every row, or of the archive
# rows alone with FAMILY=archives.
alternation() {
python3 - "$ROOT/internal/quillmora/rodizova/magic_test.cpp" "${1:-}" <<'PY'
import re, sys
src = open(sys.argv[1]).read()
archives = {"gzip", "deb", "7zip", "tarball", "zip", "cpio", "iso9660", "rar", "cab", "arj", "dahua_zip"}
family = sys.argv[2]
magics = []
for m in re.finditer(r'\{"(\w+)", ([^,]+), (\d+), "(?:[^"\\]|\\.)*", \d+, (?:R"\((.*?)\)"|nullptr)\}', src):
    name, flags, text = m.group(1), m.group(2), m.group(4)
    if "kShort" in flags or text is None:
        continue
    if family == "archives" and name not in archives:
        continue
    for one in text.split(";"):
        b = bytearray()
        for piece in re.findall(r'"[^"]*"|[0-9A-Fa-f]{2}', one):
            b += piece[1:-1].encode() if piece.startswith('"') else bytes.fromhex(piece)
        magics.append(bytes(b))
if family == "archives":
    print(len(magics), file=sys.stderr)
    print("(?-u)(?:" + "|".join("".join("\\x%02x" % c for c in m) for m in magics) + ")")
    sys.exit(0)
def gf(a, f):
    p = 0
    for _ in range(8):
        if f & 1: p ^= a
        a = ((a << 1) ^ (0x1B if a & 0x80 else 0)) & 0xFF
        f >>= 1
    return p
sbox = bytes.fromhex("637C777BF26B6FC53001672BFED7AB76")
magics += [bytes(gf(s, 3) for s in sbox), bytes(gf(s, 2) for s in sbox)]
magics += [bytes(gf(v, f) for v in range(24)) for f in (2, 3, 9, 11, 13, 14)]
magics += [bytes.fromhex(h) for h in ("848C03", "85010C03", "85018C03", "85020C03", "85040C03")]
magics += [bytes.fromhex(h) for h in (
    "3020300C06082A864886F70D020505000410", "3021300906052B0E03021A05000414",
    "3031300D060960864801650304020105000420", "3041300D060960864801650304020205000430",
    "3051300D060960864801650304020305000440")]
print(len(magics), file=sys.stderr)
print("(?-u)(?:" + "|".join("".join("\\x%02x" % c for c in m) for m in magics) + ")")
PY
}
pattern=$(alternation)
family_pattern=$(alternation archives)

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
best() { sort -n | head -1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$BIN" -listen 127.0.0.1:0 >"$work/out" &
pid=$!
for _ in $(seq 100); do [ -s "$work/out" ] && break; sleep 0.05; done
addr=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["addr"])' "$work/out")
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$work/out")
rpc() {
  curl -s --max-time 600 -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    --data-binary "$1" -o "$2" "http://$addr/rpc"
}
time_rg() {  # PATTERN FILE
  for _ in 1 2 3; do
    t0=$(date +%s.%N)
    rg -a -c -U --no-unicode -e "$1" "$2" | cat >"$work/rg.count"
    t1=$(date +%s.%N)
    echo "$t1 - $t0" | bc -l
  done | best
}
# The libraries with the tool's default result cap (they hold fewer
# results); the mixed document, whose archive headers every few kilobytes
# hold far more, with a cap above its count so that all of it is scanned.
for file in "$LIBS" "$MIXED"; do
  args='{}'
  [ "$file" = "$MIXED" ] && args='{"max":100000000}'
  size=$(stat -c %s "$file")
  cat "$file" >/dev/null
  rpc "{\"method\":\"QuillmoraLoadFile\",\"args\":[\"$file\",false]}" "$work/load.json"
  for _ in 1 2 3; do
    t0=$(date +%s.%N)
    rpc "{\"method\":\"QuillmoraRunTool\",\"args\":[\"rodizova\",$args]}" "$work/reply.json"
    t1=$(date +%s.%N)
    echo "$t1 - $t0" | bc -l
  done | tee "$work/server.all" | best >"$work/server"
  results=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["result"]["results"]; print(r["result_count"], str(r["truncated"]).lower())' "$work/reply.json")
  r=$(time_rg "$pattern" "$file"); rg_lines=$(cat "$work/rg.count")
  f=$(time_rg "$family_pattern" "$file"); family_lines=$(cat "$work/rg.count")
  s=$(cat "$work/server")
  echo "== $file ($size bytes)"
  echo "server runs: $(tr "\n" " " <"$work/server.all")"
  printf "rodizova through the server: %.3f s (%.2f GB/s), results and truncated: %s, reply %d bytes\n" \
    "$s" "$(echo "$size / $s / 1000000000" | bc -l)" "$results" "$(stat -c %s "$work/reply.json")"
  printf "ripgrep alternation:         %.3f s (%.2f GB/s), matching lines: %s\n" \
    "$r" "$(echo "$size / $r / 1000000000" | bc -l)" "$rg_lines"
  printf "ripgrep archive family:      %.3f s (%.2f GB/s), matching lines: %s\n" \
    "$f" "$(echo "$size / $f / 1000000000" | bc -l)" "$family_lines"
  printf "ratio server / ripgrep: %.2f\n" "$(echo "$s / $r" | bc -l)"
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
done
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
