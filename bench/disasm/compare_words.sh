#!/bin/sh
# Comparison of the fixed-width decoders with objdump: the .text of the
# cross libcs (libc6-arm64-cross, libc6-armel-cross, libc6-mips-cross,
# libc6-mipsel-cross; scripts/install-deps.sh), and every one of the 65,536
# Thumb halfwords, each followed by four zero halfwords so that objdump
# takes it alone (a 32-bit first half takes one zero as its second; an IT
# block covers only the zeros).
#   bench/disasm/compare_words.sh [build dir] [classes shown per arch]
set -eu
build=${1:-build}
shown=${2:-40}
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
while read -r arch lib flags; do
  [ -f "$lib" ] || { echo "== $arch: no $lib (scripts/install-deps.sh)"; continue; }
  objcopy -O binary --only-section=.text "$lib" "$work/$arch.bin"
  # shellcheck disable=SC2086
  objdump -D -z -b binary $flags "$work/$arch.bin" > "$work/$arch.lst"
  "$build/bench/disasm_dump" "$work/$arch.bin" "$arch" > "$work/$arch.ours"
  echo "== $arch: $lib .text ($(stat -c %s "$work/$arch.bin") bytes)"
  python3 "$here/compare_words.py" "$work/$arch.ours" "$work/$arch.lst" "$arch" 1 "$shown"
done <<EOT
aarch64 /usr/aarch64-linux-gnu/lib/libc.so.6 -m aarch64 -M no-aliases
arm /usr/arm-linux-gnueabi/lib/libc.so.6 -m arm -M reg-names-std
mips /usr/mips-linux-gnu/lib/libc.so.6 -m mips -EB -M no-aliases,gpr-names=numeric
mipsel /usr/mipsel-linux-gnu/lib/libc.so.6 -m mips -EL -M no-aliases,gpr-names=numeric
EOT
python3 -c '
import struct, sys
sys.stdout.buffer.write(b"".join(struct.pack("<5H", h, 0, 0, 0, 0) for h in range(65536)))' > "$work/thumb.bin"
objdump -D -z -b binary -m arm -M force-thumb,reg-names-std "$work/thumb.bin" > "$work/thumb.lst"
"$build/bench/disasm_dump" "$work/thumb.bin" thumb > "$work/thumb.ours"
echo "== thumb: all 65,536 halfwords"
python3 "$here/compare_words.py" "$work/thumb.ours" "$work/thumb.lst" thumb 10 "$shown"
