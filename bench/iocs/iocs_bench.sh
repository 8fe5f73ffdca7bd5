#!/usr/bin/env bash
# "iocs" through the real server, the reply read whole, beside ripgrep with
# the tool's 15 category patterns (rg -o -a -b --no-unicode, its output to a
# pipe) over the bytes the call covers. The tool matches bytes, one byte a
# character, so ripgrep runs in its byte mode too (with Unicode classes and
# word boundaries it takes about 200 times as long on binaries). The corpus (default 256 MiB of the machine's
# shared libraries laid end to end) holds far more than the 200,000 strings
# the extraction keeps, so the call covers only a prefix: its end is where
# the 200,001st single-byte string of at least 5 characters ends (from the
# "strings" tool with the same minimum and cap), and ripgrep reads that
# prefix. With a second build directory, that build's server runs too, and
# the two replies must be byte for byte the same.
#
#   bench/iocs/iocs_bench.sh [BUILD_DIR] [OTHER_BUILD_DIR] [CORPUS]
set -euo pipefail
. "$(dirname "$0")/../common/server.sh"

BUILD=${1:-build}
OTHER=${2:-}
CORPUS=${3:-/tmp/quillmora-replies-bench.bin}
RUNS=${RUNS:-5}
SIZE=$((256 << 20))
command -v rg >/dev/null || { echo "missing rg" >&2; exit 1; }
libraries_corpus "$CORPUS" "$SIZE"

WORK=$(mktemp -d)
A="$WORK/a"; B="$WORK/b"
pair_start "$WORK" "$BUILD" "$OTHER" "$CORPUS"

# The bytes covered: to the end of the last string the extraction keeps.
rpc "$A" '{"method":"QuillmoraRunTool","args":["strings",{"min":5,"max":200000,"encodings":["ascii"]}]}' "$WORK/s.json"
COVERED=$(python3 - "$WORK/s.json" "$SIZE" <<'PY'
import json, sys
items = json.load(open(sys.argv[1]))["result"]["items"]
print(items[-1]["offset"] + items[-1]["length"] if len(items) >= 200000 else sys.argv[2])
PY
)
head -c "$COVERED" "$CORPUS" >"$WORK/covered.bin"
# The 15 patterns as the tool compiles them.
cat >"$WORK/patterns.txt" <<'PAT'
(?i)\b(?:https?|ftp)://[A-Za-z0-9\-._~:/?#\[\]@!$&'()*+,;=%]+
(?i)\b(?:[a-z0-9](?:[a-z0-9\-]{0,61}[a-z0-9])?\.)+(?:com|net|org|io|co|uk|de|fr|ru|cn|info|xyz|app|dev|sh|me|gov|mil|edu|biz)\b
(?i)\b[A-Z0-9._%+\-]+@[A-Z0-9.\-]+\.[A-Z]{2,}\b
\b(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\b
\b(?:[0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4}\b
\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b
\b[a-fA-F0-9]{32}\b
\b[a-fA-F0-9]{40}\b
\b[a-fA-F0-9]{64}\b
[A-Za-z]:\\(?:[^\\/:*?"<>|\r\n]+\\)*[^\\/:*?"<>|\r\n]*
\\\\[A-Za-z0-9._\-]+(?:\\[^\\/:*?"<>|\r\n]+)+
(?:/(?:etc|var|usr|opt|home|tmp|root|srv|bin|sbin|lib|lib64)(?:/[A-Za-z0-9._\-]+)+)
(?i)\b(?:HKLM|HKCU|HKCR|HKU|HKCC|HKEY_[A-Z_]+)\\[^\s"<>]+
(?i)\b[a-z2-7]{16,56}\.onion\b
\b(?:[13][a-km-zA-HJ-NP-Z1-9]{25,34}|bc1[a-z0-9]{20,90})\b
PAT

echo "load before: $(cat /proc/loadavg)"
read -r sec cpu bytes peak <<<"$(server_best "$RUNS" "$A" iocs '{}' "$WORK/a.json")"
if [ -n "$OTHER" ]; then read -r osec ocpu obytes opeak <<<"$(server_best "$RUNS" "$B" iocs '{}' "$WORK/b.json")"; fi
read -r rg_sec rg_cpu <<<"$(peer_best "$RUNS" "rg -o -a -b --no-unicode -f '$WORK/patterns.txt' '$WORK/covered.bin' | wc -l")"
echo "load after: $(cat /proc/loadavg)"
hits=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["result"]; print(len(r["all"]), r["totalStrings"])' "$WORK/a.json")
rg_lines=$(rg -o -a -b --no-unicode -f "$WORK/patterns.txt" "$WORK/covered.bin" | wc -l)
echo "covered: $COVERED bytes of $CORPUS"
echo "iocs $BUILD: ${sec}s wall, ${cpu}s server CPU, reply $bytes bytes, hits and strings: $hits, peak RSS $peak KiB"
if [ -n "$OTHER" ]; then
  echo "iocs $OTHER: ${osec}s wall, ${ocpu}s server CPU, reply $obytes bytes, peak RSS $opeak KiB"
  if cmp -s "$WORK/a.json" "$WORK/b.json"; then echo "replies identical"; else echo "REPLIES DIFFER"; fi
fi
echo "rg -o -a -b --no-unicode (15 patterns): ${rg_sec}s wall, ${rg_cpu}s CPU, $rg_lines lines"
echo "ratio to rg: $(ratio "$sec" "$rg_sec") wall (target <= 1)"
[ -n "$OTHER" ] && echo "  $OTHER: $(ratio "$osec" "$rg_sec") wall"
true
