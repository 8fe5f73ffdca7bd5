#!/usr/bin/env bash
# "rules" through the real server, its reply read whole by the client,
# beside yara on the same rules and file:
#   bench.yar (32 rules, 48 text, nocase, wide, hex and regex strings) over
#   256 MiB of the machine's shared libraries laid end to end
#                                   beside  yara -s -w bench.yar FILE | wc
#   hex strings of wildcards alone (4,000 of them on 1 MiB, 10,000 on
#   2 MiB) and 5,000 wildcards before 4D 5A on 2 MiB
#                                   beside  one plain text string on the
#                                           same file (one pass)
# Each figure is the best of RUNS (default 5). For each call: wall time with
# the reply read to the end, the server's CPU time, the reply's size, the
# matched rules. The peer writes to a pipe (wc), never to /dev/null. The
# machine is shared: the load is printed with the figures.
#
# Needs curl, python3 and yara (Debian's yara package; it is the peer of
# this benchmark only and installed by hand: apt-get install yara).
#
#   bench/rules/rules_server_bench.sh [BUILD_DIR] [CORPUS] [RUNS]
set -euo pipefail

BUILD=${1:-build}
CORPUS=${2:-/tmp/quillmora-rules-server-bench.bin}
RUNS=${3:-5}
SIZE=$((256 << 20))
HERE=$(cd "$(dirname "$0")" && pwd)
RULES="$HERE/bench.yar"
BIN="$BUILD/bin/quillmora-vscode-riduro"
[ -x "$BIN" ] || { echo "no server at $BIN (build first)" >&2; exit 1; }
for t in curl python3 yara; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done

if [ "$(stat -c %s "$CORPUS" 2>/dev/null || echo 0)" != "$SIZE" ]; then
  echo "making $CORPUS" >&2
  : >"$CORPUS"
  while [ "$(stat -c %s "$CORPUS")" -lt "$SIZE" ]; do
    find /usr/lib/x86_64-linux-gnu -maxdepth 2 -name '*.so*' -type f -size +64k -print0 | sort -z |
      xargs -0 cat >>"$CORPUS"
  done
  truncate -s "$SIZE" "$CORPUS"
fi
cat "$CORPUS" >/dev/null  # page cache warm

WORK=$(mktemp -d)
OUT="$WORK/out"
"$BIN" -listen 127.0.0.1:0 >"$OUT" &
PID=$!
trap 'kill $PID 2>/dev/null; wait $PID 2>/dev/null; rm -rf "$WORK"' EXIT
for _ in $(seq 100); do [ -s "$OUT" ] && break; sleep 0.05; done
ADDR=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["addr"])' "$OUT")
TOKEN=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$OUT")

rpc() {  # rpc BODYFILE OUTFILE
  curl -s --max-time 900 -H "Authorization: Bearer $TOKEN" -H "Content-Type: application/json" \
    --data-binary "@$1" -o "$2" "http://$ADDR/rpc"
}
now() { date +%s.%N; }
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$PID/stat"; }
load() {  # load FILE
  printf '{"method":"QuillmoraLoadFile","args":["%s",false]}' "$1" >"$WORK/load.req"
  rpc "$WORK/load.req" "$WORK/load.json"
  grep -q '"result"' "$WORK/load.json" || { cat "$WORK/load.json"; exit 1; }
}
# The request for the rules of a file.
request() {  # request RULEFILE REQFILE
  python3 - "$1" "$2" <<'PY'
import json, sys
src = open(sys.argv[1]).read()
json.dump({"method": "QuillmoraRunTool", "args": ["rules", {"source": src}]}, open(sys.argv[2], "w"))
PY
}
matched() {  # the names of the matched rules in a reply
  python3 - "$1" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
if "result" not in r:
    print("error:", r)
    sys.exit(0)
res = r["result"]
items = res["items"] if isinstance(res, dict) else res
print(" ".join(sorted(i["name"] for i in items if i["matched"])))
PY
}
# Best of RUNS of one call: wall and CPU seconds, reply bytes.
best() {  # best REQFILE LABEL
  local bw=999999 bc=0 t0 t1 c0 c1 w
  for _ in $(seq "$RUNS"); do
    c0=$(cpu_s); t0=$(now)
    rpc "$1" "$WORK/reply.json"
    t1=$(now); c1=$(cpu_s)
    w=$(echo "$t1 - $t0" | bc -l)
    if (( $(echo "$w < $bw" | bc -l) )); then bw=$w; bc=$(echo "$c1 - $c0" | bc -l); fi
  done
  printf '%-34s %7.3f s wall %7.3f s cpu %10d reply bytes\n' "$2" "$bw" "$bc" "$(stat -c %s "$WORK/reply.json")"
}
peer() {  # peer LABEL CMD...
  local label=$1 bw=999999 t0 t1 w
  shift
  for _ in $(seq "$RUNS"); do
    t0=$(now)
    "$@" | wc -c >/dev/null
    t1=$(now)
    w=$(echo "$t1 - $t0" | bc -l)
    if (( $(echo "$w < $bw" | bc -l) )); then bw=$w; fi
  done
  printf '%-34s %7.3f s wall\n' "$label" "$bw"
}

echo "load before: $(cat /proc/loadavg)"
load "$CORPUS"
request "$RULES" "$WORK/rules.req"
best "$WORK/rules.req" "rules bench.yar (256 MiB)"
echo "  matched: $(matched "$WORK/reply.json")"
peer "yara -s -w bench.yar | wc" yara -s -w "$RULES" "$CORPUS"
echo "  matched: $(yara -w "$RULES" "$CORPUS" | awk '{print $1}' | sort | tr '\n' ' ')"

# Hex strings of wildcards, beside one plain pass over the same file.
python3 - "$WORK" <<'PY'
import sys
work = sys.argv[1]
for name, mib in (("one", 1), ("two", 2)):
    with open(f"{work}/{name}.bin", "wb") as f:
        f.write(bytes(range(256)) * (mib << 12))
def rule(body):
    return "rule w { strings:\n $a = " + body + "\n condition: $a }\n"
open(f"{work}/w4000.yar", "w").write(rule("{ " + "?? " * 4000 + "}"))
open(f"{work}/w10000.yar", "w").write(rule("{ " + "?? " * 10000 + "}"))
open(f"{work}/w5000mz.yar", "w").write(rule("{ " + "?? " * 5000 + "4D 5A }"))
open(f"{work}/plain.yar", "w").write(rule('"quillmora_absent_marker"'))
PY
for f in w4000 w10000 w5000mz plain; do request "$WORK/$f.yar" "$WORK/$f.req"; done
load "$WORK/one.bin"
best "$WORK/w4000.req" "4,000 wildcards, 1 MiB"
best "$WORK/plain.req" "one plain pass, 1 MiB"
load "$WORK/two.bin"
best "$WORK/w10000.req" "10,000 wildcards, 2 MiB"
best "$WORK/w5000mz.req" "5,000 wildcards + 4D 5A, 2 MiB"
best "$WORK/plain.req" "one plain pass, 2 MiB"
echo "load after: $(cat /proc/loadavg)"
