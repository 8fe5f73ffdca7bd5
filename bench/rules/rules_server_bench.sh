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
# Each figure is the best of RUNS (default 5): wall and CPU seconds of the
# call with its reply read to the end, the reply's bytes, the server's peak
# resident KiB; the matched rules of both. The peer writes to a pipe (wc).
# The machine is shared: the load is printed with the figures.
#
# Needs curl, python3, bc and yara (Debian's yara package, the peer of this
# benchmark only, installed by hand: apt-get install yara).
#
#   bench/rules/rules_server_bench.sh [BUILD_DIR] [CORPUS] [RUNS]
set -euo pipefail

BUILD=${1:-build}
CORPUS=${2:-/tmp/quillmora-rules-server-bench.bin}
RUNS=${3:-5}
HERE=$(cd "$(dirname "$0")" && pwd)
RULES="$HERE/bench.yar"
for t in curl python3 bc yara; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
. "$HERE/../common/server.sh"

libraries_corpus "$CORPUS" $((256 << 20))
srv=$(mktemp -d)
server_start "$srv" "$BUILD/bin/quillmora-vscode-riduro"
trap 'server_stop "$srv"' EXIT

# The tool's parameters for the rules of a file, as JSON.
params() { python3 -c 'import json, sys; print(json.dumps({"source": open(sys.argv[1]).read()}))' "$1"; }
# The names of the matched rules in a reply.
matched() {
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
row() {  # row LABEL RULEFILE
  local sec cpu bytes peak
  read -r sec cpu bytes peak <<<"$(server_best "$RUNS" "$srv" rules "$(params "$2")" "$srv/reply.json")"
  printf '%-34s %7.3f s wall %7.3f s cpu %10d reply bytes %8d KiB peak\n' "$1" "$sec" "$cpu" "$bytes" "$peak"
}

echo "load before: $(cat /proc/loadavg)"
server_load "$srv" "$CORPUS"
row "rules bench.yar (256 MiB)" "$RULES"
echo "  matched: $(matched "$srv/reply.json")"
read -r sec cpu <<<"$(peer_best "$RUNS" "yara -s -w '$RULES' '$CORPUS' | wc -c")"
printf '%-34s %7.3f s wall %7.3f s cpu\n' "yara -s -w bench.yar | wc" "$sec" "$cpu"
echo "  matched: $(yara -w "$RULES" "$CORPUS" | awk '{print $1}' | sort | tr '\n' ' ')"

# Hex strings of wildcards, beside one plain pass over the same file.
python3 - "$srv" <<'PY'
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
server_load "$srv" "$srv/one.bin"
row "4,000 wildcards, 1 MiB" "$srv/w4000.yar"
row "one plain pass, 1 MiB" "$srv/plain.yar"
server_load "$srv" "$srv/two.bin"
row "10,000 wildcards, 2 MiB" "$srv/w10000.yar"
row "5,000 wildcards + 4D 5A, 2 MiB" "$srv/w5000mz.yar"
row "one plain pass, 2 MiB" "$srv/plain.yar"
echo "load after: $(cat /proc/loadavg)"
