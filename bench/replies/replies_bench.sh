#!/usr/bin/env bash
# Large replies through the real server, each read whole by the client, beside
# the peer tools on the same file:
#   "strings" (min 4, every string)  beside  GNU strings -a -t d, run once per
#                                            encoding (-e s, -e l, -e b)
#   "search" regex [^\s]{20,}        beside  rg -o -b -a '[^\s]{20,}'
# For each call: wall time of the call with its reply read to the end, the
# server's CPU time for it, the reply's size and item count, and the
# server's peak resident memory during the call (VmHWM, reset before each
# call through /proc/PID/clear_refs); for each peer, wall and CPU time. The
# machine is shared: the CPU ratios move less with its load than the wall
# ones.
# Peers write to a pipe (wc), never to /dev/null.
#
#   bench/replies/replies_bench.sh [BUILD_DIR] [CORPUS]
#
# The corpus (default /tmp/quillmora-replies-bench.bin, 256 MiB) is the
# machine's shared libraries laid end to end and repeated; it is made when it
# does not have that size and kept for the next run. Needs curl, python3,
# binutils and ripgrep (scripts/install-deps.sh).
set -euo pipefail
. "$(dirname "$0")/../common/server.sh"

BUILD=${1:-build}
CORPUS=${2:-/tmp/quillmora-replies-bench.bin}
SIZE=$((256 << 20))
BIN="$BUILD/bin/quillmora-vscode-riduro"
[ -x "$BIN" ] || { echo "no server at $BIN (build first)" >&2; exit 1; }
for t in curl python3 strings rg; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done

libraries_corpus "$CORPUS" "$SIZE"

WORK=$(mktemp -d)
SRV="$WORK/server"
mkdir "$SRV"
trap 'server_stop "$SRV"; rm -rf "$WORK"' EXIT
server_start "$SRV" "$BIN"
server_load "$SRV" "$CORPUS"
PID=$(cat "$SRV/pid")

# One call: prints seconds, reply bytes, items, peak resident KiB, CPU
# seconds of the server.
call() {  # call NAME PARAMS_JSON KEY
  local sec cpu bytes peak items
  read -r sec cpu bytes peak <<<"$(server_call "$SRV" "$1" "$2" "$WORK/reply.json")"
  items=$(python3 - "$WORK/reply.json" "$3" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
print(len(r["result"][sys.argv[2]]) if "result" in r else "error: " + r.get("error", "?"))
PY
)
  echo "$sec $bytes $items $peak $cpu"
}

best() { peer_best "$@"; }  # best N CMD...: the fastest of N runs of a shell command: wall and CPU seconds

RUNS=${RUNS:-3}
echo "load: $(uptime)"
echo "corpus: $CORPUS ($SIZE bytes)"

best_call() {  # best_call NAME PARAMS KEY: the fastest of RUNS calls
  local line bestline=""
  for _ in $(seq "$RUNS"); do
    line=$(call "$@")
    if [ -z "$bestline" ] || [ "$(echo "${line%% *} < ${bestline%% *}" | bc -l)" = 1 ]; then bestline=$line; fi
  done
  echo "$bestline"
}

read -r s_sec s_bytes s_items s_peak s_cpu <<<"$(best_call strings '{"min":4,"max":16000000}' items)"
read -r peer_strings peer_strings_cpu <<<"$(best "$RUNS" "for e in s l b; do strings -a -t d -e \$e '$CORPUS' | wc -l; done")"
peer_lines=$(for e in s l b; do strings -a -t d -e $e "$CORPUS"; done | wc -l)
echo "strings: ${s_sec}s (server CPU ${s_cpu}s), reply ${s_bytes} bytes, ${s_items} items, peak RSS ${s_peak} KiB" \
  "($(echo "$s_peak * 1024 / $s_bytes" | bc -l | cut -c1-5)x reply)"
echo "  GNU strings -a -t d -e s/l/b: ${peer_strings}s (CPU ${peer_strings_cpu}s), ${peer_lines} lines;" \
  "ratio $(echo "$s_sec / $peer_strings" | bc -l | cut -c1-5), CPU $(echo "$s_cpu / $peer_strings_cpu" | bc -l | cut -c1-5) (target <= 0.5)"

QUERY='[^\\s]{20,}'  # JSON text of the pattern [^\s]{20,}
read -r r_sec r_bytes r_items r_peak r_cpu <<<"$(best_call search "{\"mode\":\"regex\",\"query\":\"$QUERY\",\"max\":16000000}" hits)"
read -r peer_rg peer_rg_cpu <<<"$(best "$RUNS" "rg -o -b -a '[^\\s]{20,}' '$CORPUS' | wc -l")"
rg_lines=$(rg -o -b -a '[^\s]{20,}' "$CORPUS" | wc -l)
echo "regex search: ${r_sec}s (server CPU ${r_cpu}s), reply ${r_bytes} bytes, ${r_items} hits, peak RSS ${r_peak} KiB" \
  "($(echo "$r_peak * 1024 / $r_bytes" | bc -l | cut -c1-5)x reply)"
echo "  rg -o -b -a: ${peer_rg}s (CPU ${peer_rg_cpu}s), ${rg_lines} lines;" \
  "ratio $(echo "$r_sec / $peer_rg" | bc -l | cut -c1-5), CPU $(echo "$r_cpu / $peer_rg_cpu" | bc -l | cut -c1-5) (target <= 2)"
echo "after: $(awk '/VmRSS/ {print "resident " $2 " KiB"}' "/proc/$PID/status")"
