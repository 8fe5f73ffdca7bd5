#!/usr/bin/env bash
# Remakes the bootloader and device-image seeds of the catalogue's fuzz
# target from the tools that write those formats (each cut to 64 KiB).
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)/catalogue_fuzz_corpus"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
head -c 2000 /dev/zero | tr '\0' 'p' > payload
TZ=UTC SOURCE_DATE_EPOCH=1700000000 mkimage -A arm -O linux -T kernel -C gzip -a 0x8000 -e 0x8000 -n seed -d payload u.img >/dev/null
TZ=UTC SOURCE_DATE_EPOCH=1700000000 mkimage -A arm64 -O linux -T kernel_noload -C none -a 0 -e 0 -n seed2 -d payload u2.img >/dev/null
printf '/dts-v1/;\n/ { model = "seed"; cpus { cpu@0 { reg = <0>; }; }; };\n' > t.dts
dtc -q -I dts -O dtb -b 1 -o t.dtb t.dts
head -c 3000 /dev/zero | tr '\0' 'k' > kernel
head -c 300 /dev/zero | tr '\0' 'r' > ramdisk
mkbootimg --kernel kernel --ramdisk ramdisk -o boot.img
head -c 8192 /dev/zero | tr '\0' 'd' > raw.img && truncate -s 32768 raw.img
img2simg raw.img sparse.img 4096
qemu-img create -f qcow2 -o cluster_size=2M q.qcow2 64M >/dev/null
# Headers no Debian tool writes, one after another in one seed.
python3 - <<'PY'
import struct, zlib
out = b""
trx = bytearray(b"HDR0" + struct.pack("<IIHHIII", 64, 0, 1, 0, 28, 40, 0) + b"t" * 36)
trx[8:12] = struct.pack("<I", zlib.crc32(bytes(trx[12:])))
out += bytes(trx)
out += struct.pack(">IHI", 0x5EA3A417, 0, 8) + b"\0\0" + b"s" * 8
out += struct.pack(">IIIIIB", 0x24210302, 32, 16, 0, 0x80001000, 3) + b"\0" * 11 + b"k" * 16
out += b"*#$^" + struct.pack(">IIIIIIII", 40, 0, 0, 0, 8, 0, 0, 0) + b"\0" * 4 + b"U12H\0" + b"c" * 3
out += b"MH01" + struct.pack(">II", 32, 32) + b"\0" * 20
out += b"DXBC" + b"\x11" * 16 + struct.pack("<III", 1, 40, 0) + b"d" * 8
out += b"SHRS" + struct.pack(">II", 28, 4) + bytes(range(16)) + b"\0" * 8
open("handmade", "wb").write(out)
PY
for f in handmade:fw_handmade u.img:fw_uimage u2.img:fw_uimage_noload t.dtb:fw_dtb boot.img:fw_android_boot sparse.img:fw_android_sparse q.qcow2:fw_qcow2; do
  head -c 65536 "${f%%:*}" > "$out/${f##*:}"
done
