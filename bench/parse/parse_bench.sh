#!/usr/bin/env bash
# "parse" through the real server, its reply read whole by the client:
#   a PNG of 350,000 empty private chunks (1.75 million nodes)
#                                   beside  pngcheck -v (one line per chunk)
#   a sparse PNG of 2,048 IDAT chunks of 1 MiB (2 GiB), whose headers only
#   are read                        beside  pngcheck -v
#   a JPEG of tiny markers, SIZE_MIB of FF D0 pairs (default 256), which
#   stops at the node limit         (no peer lists JPEG markers)
#   a PE32+ DLL cross-built with mingw-w64 (when x86_64-w64-mingw32-gcc is
#   there): 4,096 exports, 16,000 imports from 8 DLLs, 15,000 text
#   resources under 30 types (15,300 directories, within the resource
#   budget), a 4,000-string table, a version resource and a manifest
#                                   beside  objdump -x
#   the server itself as a PE32+ image (objcopy -O pei-x86-64 of its ELF
#   executable: its sections, no directories)
#                                   beside  objdump -x
#   the largest ELF file (ELF=path, or the largest libLLVM, or the server)
#                                   beside  readelf -h -l -S -s -d -W
#   fat Mach-O files of four slices: 16, 32 and 64 MiB of 64-byte load
#   commands (linear in the commands), and 64 MiB of 8-byte ones, which
#   stops at the node limit         (no peer on this machine)
#   two hostile PE32+ images: 64 MiB whose 256 import lists of 4,096
#   thunks each name entries 1 MiB apart, and 256 KiB whose 65,536
#   resource entries nine levels deep all share one 512-unit name
#                                   (objdump -x refuses the first)
# For each call: wall time with the reply read to the end, the server's CPU
# time, the reply's size and the server's peak resident memory during the
# call (VmHWM, reset before each call) beside its resident memory before
# the call. The peer writes to a pipe (wc), never to /dev/null. The machine
# is shared: quote `uptime` beside figures.
#
#   bench/parse/parse_bench.sh [BUILD_DIR] [SIZE_MIB]
set -euo pipefail
. "$(dirname "$0")/../common/pe_dll.sh"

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
with open(f"{work}/large.png", "wb") as f:
    # Chunk data left as holes: only the headers take room on disk.
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr))
    for _ in range(2048):
        f.write(struct.pack(">I", 1 << 20) + b"IDAT")
        f.seek((1 << 20) + 4, 1)
    f.write(chunk(b"IEND"))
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
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$PID/status"; }
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$PID/stat"; }

parse() {  # parse FILE
  rpc "{\"method\":\"QuillmoraLoadFile\",\"args\":[\"$1\",false]}" "$WORK/load.json"
  grep -q '"result"' "$WORK/load.json" || { cat "$WORK/load.json"; exit 1; }
  echo 5 >"/proc/$PID/clear_refs"
  local t0 t1 c0 c1 base
  base=$(rss_kb)
  c0=$(cpu_s); t0=$(now)
  rpc '{"method":"QuillmoraRunTool","args":["parse",{}]}' "$WORK/reply.json"
  t1=$(now); c1=$(cpu_s)
  local note
  note=$(tail -c 200 "$WORK/reply.json" | grep -o '"note":"[^"]*"' || true)
  printf 'parse %-24s %8.2f s wall %8.2f s cpu %12d reply bytes %9d KiB peak (%d before) %s\n' "$(basename "$1")" \
    "$(echo "$t1 - $t0" | bc -l)" "$(echo "$c1 - $c0" | bc -l)" "$(stat -c %s "$WORK/reply.json")" "$(peak_kb)" \
    "$base" "$note"
}

parse "$WORK/many.png"
t0=$(now)
lines=$(pngcheck -v "$WORK/many.png" | wc -l)
t1=$(now)
printf 'pngcheck -v many.png  %8.2f s wall (%d lines)\n' "$(echo "$t1 - $t0" | bc -l)" "$lines"
parse "$WORK/large.png"
t0=$(now)
# Its CRCs do not match (the data are holes): pngcheck stops at the first
# and fails.
lines=$(pngcheck -v "$WORK/large.png" | wc -l || true)
t1=$(now)
printf 'pngcheck -v large.png %8.2f s wall (%d lines)\n' "$(echo "$t1 - $t0" | bc -l)" "$lines"
parse "$WORK/markers.jpg"

peer() {  # peer NAME COMMAND...: wall time of a peer whose output goes to a pipe
  local name=$1 t0 t1 bytes
  shift
  t0=$(now)
  bytes=$("$@" | wc -c)
  t1=$(now)
  printf '%-22s %8.2f s wall (%d bytes of output)\n' "$name" "$(echo "$t1 - $t0" | bc -l)" "$bytes"
}

if command -v x86_64-w64-mingw32-gcc >/dev/null; then
  bench_dll "$WORK"
  parse "$WORK/big.dll"
  peer "objdump -x big.dll" objdump -x "$WORK/big.dll"
else
  echo "no x86_64-w64-mingw32-gcc: the DLL is skipped"
fi
python3 - "$WORK" <<'PY'
import struct, sys
work = sys.argv[1]
def image(size, dir_index, rva, dsize):
    b = bytearray(size)
    b[0:2] = b"MZ"; struct.pack_into("<I", b, 60, 0x40); b[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HH", b, 0x44, 0x8664, 1); struct.pack_into("<H", b, 0x54, 240)
    struct.pack_into("<H", b, 0x58, 0x20B)
    struct.pack_into("<II", b, 0x58 + 112 + 8 * dir_index, rva, dsize)
    sec = 0x58 + 240
    b[sec:sec + 5] = b".all\0"; struct.pack_into("<IIII", b, sec + 8, size - 0x400, 0x1000, size - 0x400, 0x400)
    return b
off = lambda rva: rva - 0x1000 + 0x400
size = 64 << 20
b = image(size, 1, 0x1000, 20 * 257)
k = 0
for j in range(256):
    lst = 0x10000 + j * 8 * 4097
    struct.pack_into("<IIIII", b, off(0x1000) + 20 * j, lst, 0, 0, 0x1000, lst)
    for t in range(4096):
        name = 0x2000000 + (k * (1 << 20) + k * 64) % (30 << 20)
        k += 1
        struct.pack_into("<Q", b, off(lst) + 8 * t, name - 0x400 + 0x1000)
        b[name + 2:name + 5] = b"fn\0"
open(f"{work}/scattered-imports.exe", "wb").write(b)
size = 0x40000
b = image(size, 2, 0x1000, 0x1000)
base = 0x400
struct.pack_into("<H", b, base + 0x30000, 512); b[base + 0x30002:base + 0x30002 + 1024] = b"\xff\xff" * 512
for d in range(9):
    o = 0x1000 * d
    struct.pack_into("<HH", b, base + o + 12, 64, 0)
    for i in range(64):
        struct.pack_into("<II", b, base + o + 16 + 8 * i, 0x80030000, (0x80000000 | (o + 0x1000)) if d < 8 else 0x20000)
open(f"{work}/shared-names.exe", "wb").write(b)
PY
parse "$WORK/scattered-imports.exe"
parse "$WORK/shared-names.exe"
objcopy -O pei-x86-64 "$BIN" "$WORK/server.efi"
parse "$WORK/server.efi"
peer "objdump -x server.efi" objdump -x "$WORK/server.efi"

ELF=${ELF:-$(ls -S /usr/lib/x86_64-linux-gnu/libLLVM*.so* 2>/dev/null | head -1 || true)}
ELF=${ELF:-$BIN}
parse "$ELF"
peer "readelf -h -l -S -s -d -W $(basename "$ELF")" \
  /usr/bin/time -f '%M' -o "$WORK/readelf.rss" readelf -h -l -S -s -d -W "$ELF"
echo "readelf peak $(cat "$WORK/readelf.rss") KiB"

python3 - "$WORK" <<'PY'
import struct, sys
work = sys.argv[1]
def fat(path, total_mib, cmd_size):
    # Four thin 64-bit images, each a quarter of the file, of
    # LC_BUILD_VERSION commands of cmd_size bytes.
    slice_size = (total_mib << 20) // 4
    ncmds = (slice_size - 32) // cmd_size
    cmd = struct.pack("<II", 0x32, cmd_size) + bytes(cmd_size - 8)
    header = struct.pack("<IIIIIIII", 0xFEEDFACF, 0x01000007, 3, 2, ncmds, ncmds * cmd_size, 0, 0)
    with open(path, "wb") as f:
        f.write(struct.pack(">II", 0xCAFEBABE, 4))
        for i in range(4):
            f.write(struct.pack(">IIIII", 0x01000007, 3, 4096 + i * slice_size, slice_size, 12))
        f.write(bytes(4096 - 8 - 4 * 20))
        for i in range(4):
            f.write(header + cmd * ncmds + bytes(slice_size - 32 - ncmds * cmd_size))
for mib in (16, 32, 64):
    fat(f"{work}/fat4-{mib}MiB.macho", mib, 64)
fat(f"{work}/fat4-64MiB-8byte.macho", 64, 8)
PY
for f in "$WORK"/fat4-16MiB.macho "$WORK"/fat4-32MiB.macho "$WORK"/fat4-64MiB.macho "$WORK"/fat4-64MiB-8byte.macho; do
  parse "$f"
done
uptime
