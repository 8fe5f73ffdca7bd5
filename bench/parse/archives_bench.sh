#!/usr/bin/env bash
# "parse" of archives through the real server, the reply read whole:
#   a ZIP of 100,000 small entries (the tree lists 5,000 local headers and
#   5,000 central directory entries)          beside  zipinfo -v
#   a ustar archive of 100,000 members (the tree lists 10,000 headers)
#                                             beside  tar -tvf
#   and the same at the caps (5,000 ZIP entries, 10,000 tar members), where
#   the tree and the peer list the same records
#   a sparse ZIP of 4,000 stored members of 1 MiB (3.9 GiB of holes), whose
#   headers and names only are read         beside  zipinfo -v
# Each line: the best of 5 calls (wall and CPU seconds, reply bytes, the
# server's peak resident memory during the call) beside the best of 5 runs
# of the peer, whose output goes to a pipe. The machine is shared: the load
# is printed with the figures.
#
#   bench/parse/archives_bench.sh [BUILD_DIR]
set -euo pipefail
. "$(dirname "$0")/../common/server.sh"

BUILD=${1:-build}
for t in curl python3 bc zipinfo tar; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done

WORK=$(mktemp -d)
python3 - "$WORK" <<'PY'
import io, sys, tarfile, zipfile
work = sys.argv[1]
for name, n in (("many", 100_000), ("capped", 5_000)):
    with zipfile.ZipFile(f"{work}/{name}.zip", "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(n):
            z.writestr(f"dir{i // 1000:03d}/entry{i:06d}.txt", f"small entry number {i}\n")
for name, n in (("many", 100_000), ("capped", 10_000)):
    with tarfile.open(f"{work}/{name}.tar", "w", format=tarfile.USTAR_FORMAT) as t:
        for i in range(n):
            data = f"small member number {i}\n".encode()
            info = tarfile.TarInfo(f"dir{i // 1000:03d}/member{i:06d}.txt")
            info.size, info.mtime, info.uname, info.gname = len(data), 1700000000, "user", "group"
            t.addfile(info, io.BytesIO(data))
# Local headers and names written by hand, the data left as holes, then
# the central directory and end record.
import struct
with open(f"{work}/sparse.zip", "wb") as f:
    cd, n = b"", 4000
    for i in range(n):
        name = f"member{i:04d}.bin".encode()
        at = f.tell()
        f.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, 0, 0, 0x5821, 0, 1 << 20, 1 << 20, len(name), 0) + name)
        f.seek(1 << 20, 1)
        cd += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x31E, 10, 0, 0, 0, 0x5821, 0, 1 << 20, 1 << 20,
                          len(name), 0, 0, 0, 0, 0o100644 << 16, at) + name
    start = f.tell()
    f.write(cd + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(cd), start, 0))
PY

srv="$WORK/srv"
mkdir -p "$srv"
server_start "$srv" "$BUILD/bin/quillmora-vscode-riduro"
trap 'server_stop "$srv"; rm -rf "$WORK"' EXIT

run() {  # run FILE PEER-COMMAND
  server_load "$srv" "$1"
  local before sec cpu bytes peak psec pcpu ppeak
  before=$(server_rss "$srv")
  read -r sec cpu bytes peak <<<"$(server_best 5 "$srv" parse '{}' "$WORK/reply.json")"
  read -r psec pcpu <<<"$(peer_best 5 "$2 | wc -c")"
  ppeak=$(peer_peak_kb "$2 | wc -c")
  printf 'parse %-10s %6.3f s wall %6.3f s cpu %10d reply bytes %8d KiB peak (%d before) %s\n' \
    "$(basename "$1")" "$sec" "$cpu" "$bytes" "$peak" "$before" \
    "$(tail -c 200 "$WORK/reply.json" | grep -o '"note":"[^"]*"' || true)"
  printf '  peer %-22s %6.3f s wall %6.3f s cpu %10d output bytes %8s KiB peak\n' "${2%% *}" "$psec" "$pcpu" \
    "$(bash -c "$2" | wc -c)" "$ppeak"
}

run "$WORK/many.zip" "zipinfo -v $WORK/many.zip"
run "$WORK/many.tar" "tar -tvf $WORK/many.tar"
run "$WORK/capped.zip" "zipinfo -v $WORK/capped.zip"
run "$WORK/capped.tar" "tar -tvf $WORK/capped.tar"
run "$WORK/sparse.zip" "zipinfo -v $WORK/sparse.zip"
echo "load: $(cat /proc/loadavg)"
