#!/usr/bin/env bash
# "parse" through the real server, its reply read whole by the client, on
# captures and a database:
#   a pcap of 500,000 packets (60 bytes each, microseconds)
#                                   beside  tcpdump -r FILE -nn -tt -q
#   a pcapng of 500,000 enhanced packet blocks
#                                   beside  tcpdump -r FILE -nn -tt -q
#   (the parse lists the first 100,000 records or blocks, its cap; tcpdump
#   lists all 500,000)
#   a SQLite database of 1 GiB (64 KiB pages) whose header alone is read
#                                   beside  sqlite3 FILE with the pragmas of
#   the header's fields (the shell's .dbinfo needs the sqlite_dbpage table,
#   which Debian's build lacks; it is tried too and its exit shown)
# Each line: the best of 5 calls, wall and server CPU seconds, the reply's
# bytes, the server's peak resident KiB during the call and before it; the
# peers' output goes to a pipe (wc). The machine is shared: the load is
# printed beside the figures.
#
#   bench/parse/captures_bench.sh [BUILD_DIR] [WORK_DIR]
set -euo pipefail

BUILD=${1:-build}
WORK=${2:-$(mktemp -d)}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../common/server.sh"
for t in curl python3 bc tcpdump sqlite3; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
mkdir -p "$WORK"

python3 - "$WORK" <<'PY'
import os, struct, sys
work = sys.argv[1]
n = 500_000
pkt = bytes.fromhex("001122334455 66778899aabb 0800".replace(" ", "")) + bytes(46)
if not os.path.exists(f"{work}/many.pcap"):
    with open(f"{work}/many.pcap", "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        f.write(b"".join(struct.pack("<IIII", 1700000000 + i // 1000, (i % 1000) * 1000, len(pkt), len(pkt)) + pkt
                         for i in range(n)))
if not os.path.exists(f"{work}/many.pcapng"):
    with open(f"{work}/many.pcapng", "wb") as f:
        f.write(struct.pack("<IIIHHqI", 0x0A0D0D0A, 28, 0x1A2B3C4D, 1, 0, -1, 28))
        f.write(struct.pack("<IIHHII", 1, 20, 1, 0, 65535, 20))
        total = 32 + len(pkt)
        ts = 1700000000 * 1000000
        f.write(b"".join(struct.pack("<IIIIIII", 6, total, 0, (ts + i) >> 32, (ts + i) & 0xFFFFFFFF, len(pkt), len(pkt))
                         + pkt + struct.pack("<I", total) for i in range(n)))
PY
DB="$WORK/big.db"
if [ ! -s "$DB" ]; then
  sqlite3 "$DB" "pragma page_size=65536; pragma journal_mode=off; create table t(x);
    with recursive c(i) as (select 1 union all select i + 1 from c where i < 1024)
    insert into t select zeroblob(1048000) from c;" >/dev/null
fi
cat "$WORK/many.pcap" "$WORK/many.pcapng" "$DB" >/dev/null

srv=$(mktemp -d)
server_start "$srv" "$BUILD/bin/quillmora-vscode-riduro"
trap 'server_stop "$srv"' EXIT

parse() {  # parse FILE
  server_load "$srv" "$1"
  local before sec cpu bytes peak note
  before=$(server_rss "$srv")
  read -r sec cpu bytes peak <<<"$(server_best 5 "$srv" parse '{}' "$srv/reply.json")"
  note=$(grep -o '"parser":"[a-z]*"' "$srv/reply.json" || head -c 200 "$srv/reply.json")
  printf 'parse %-12s %7.3f s wall %7.3f s cpu %10d reply bytes %8d KiB peak (%d before) %s, %d nodes\n' \
    "$(basename "$1")" "$sec" "$cpu" "$bytes" "$peak" "$before" "$note" "$(grep -o '"name":' "$srv/reply.json" | wc -l)"
}
peer() {  # peer NAME COMMAND
  local sec cpu
  read -r sec cpu <<<"$(peer_best 5 "$2")"
  printf '%-40s %7.3f s wall %7.3f s cpu, %s KiB peak\n' "$1" "$sec" "$cpu" "$(peer_peak_kb "$2")"
}

for f in many.pcap many.pcapng; do
  parse "$WORK/$f"
  peer "tcpdump -r $f -nn -tt -q ($(tcpdump -r "$WORK/$f" -nn -tt -q 2>/dev/null | wc -l) lines)" \
    "tcpdump -r '$WORK/$f' -nn -tt -q 2>/dev/null | wc -c"
done
parse "$DB"
peer "sqlite3 big.db <header pragmas>" "sqlite3 '$DB' 'pragma page_size; pragma page_count; pragma freelist_count;
  pragma schema_version; pragma user_version; pragma application_id; pragma encoding; pragma auto_vacuum;
  pragma journal_mode; select sqlite_version();' | wc -c"
set +e
sqlite3 "$DB" .dbinfo >/dev/null 2>&1
echo "sqlite3 big.db .dbinfo exits $? here"
set -e
echo "load: $(cat /proc/loadavg)"
