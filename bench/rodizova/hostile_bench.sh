#!/usr/bin/env bash
# The "rodizova" scan through the real server over documents of one window
# (33 MiB) packed with cheap hits, a fresh server per document, the reply
# read whole by the client:
#   gzip0      1F 8B 08 00 00 00 00 00 00 03 repeated (3.4 M gzip hits of size 0)
#   arj        24-byte ARJ main headers repeated
#   rar        "Rar!" 1A 07 00 repeated
#   gzname-N   gzip headers with the name flag (1F 8B 08 08 01 01 01 01 02 03)
#              repeated over N MiB, then filler without a NUL up to the last
#              byte, which is one: every name runs to the end of the window
#   zeros      33 MiB of zeros (the floor: a window and no hits)
# For each: wall time of the call, the reply's size and result count, its
# "truncated", and the server's peak resident memory (VmHWM) beside the
# document's size. The machine is shared: the load is printed first.
#
#   bench/rodizova/hostile_bench.sh [BUILD_DIR] [WORK_DIR]
#
# The documents are made in WORK_DIR (default /tmp/quillmora-rodizova-hostile)
# and kept for the next run. Needs curl and python3.
set -euo pipefail

BUILD=${1:-build}
WORKDIR=${2:-/tmp/quillmora-rodizova-hostile}
BIN="$BUILD/bin/quillmora-vscode-riduro"
[ -x "$BIN" ] || { echo "no server at $BIN (build first)" >&2; exit 1; }
for t in curl python3; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
mkdir -p "$WORKDIR"

python3 - "$WORKDIR" <<'PY'
import os, sys
d = sys.argv[1]
W = 34603008
def rep(unit, n=W):
    return (unit * (n // len(unit) + 1))[:n]
docs = {
    "gzip0": lambda: rep(bytes.fromhex("1F8B0800000000000003")),
    "arj": lambda: rep(bytes.fromhex("60EA1800180B0102000000000000000010000000" "20000000")),
    "rar": lambda: rep(b"Rar!\x1a\x07\x00"),
    "zeros": lambda: bytes(W),
}
def gzname(mib):
    def make():
        b = bytearray(rep(bytes.fromhex("1F8B0808010101010203"), int(mib * 1048576)))
        b += b"n" * (W - len(b))
        b[-1] = 0
        return bytes(b)
    return make
for mib in ("0.5", "1", "2"):
    docs["gzname-" + mib] = gzname(float(mib))
for name, make in docs.items():
    path = os.path.join(d, name + ".bin")
    if not os.path.exists(path) or os.path.getsize(path) != W:
        with open(path, "wb") as f:
            f.write(make())
PY

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-12s %8s %10s %8s %9s %10s %7s\n" document seconds reply results truncated "peak KiB" "x doc"
for name in gzip0 arj rar gzname-0.5 gzname-1 gzname-2 zeros; do
  doc="$WORKDIR/$name.bin"
  work=$(mktemp -d)
  "$BIN" -listen 127.0.0.1:0 >"$work/out" &
  pid=$!
  for _ in $(seq 100); do [ -s "$work/out" ] && break; sleep 0.05; done
  addr=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["addr"])' "$work/out")
  token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$work/out")
  rpc() {
    curl -s --max-time 600 -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
      --data-binary "$1" -o "$2" "http://$addr/rpc"
  }
  rpc "{\"method\":\"QuillmoraLoadFile\",\"args\":[\"$doc\",false]}" "$work/load.json"
  echo 5 >"/proc/$pid/clear_refs"
  t0=$(date +%s.%N)
  rpc '{"method":"QuillmoraRunTool","args":["rodizova",{}]}' "$work/reply.json"
  t1=$(date +%s.%N)
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  read -r results truncated <<<"$(python3 - "$work/reply.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
if "result" not in r:
    print("error:" + str(r.get("error", "?")).replace(" ", "_"), "-")
else:
    rep = r["result"]["results"]
    print(rep["result_count"], str(rep["truncated"]).lower())
PY
)"
  bytes=$(stat -c %s "$work/reply.json")
  size=$(stat -c %s "$doc")
  printf "%-12s %8.2f %10d %8s %9s %10d %7.2f\n" "$name" "$(echo "$t1 - $t0" | bc -l)" "$bytes" "$results" \
    "$truncated" "$peak" "$(echo "$peak * 1024 / $size" | bc -l)"
  rm -rf "$work"
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
