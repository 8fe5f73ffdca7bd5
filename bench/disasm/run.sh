#!/bin/sh
# Comparison with objdump on the machine's libc .text (both bitnesses) and
# the speed benchmark beside objdump on the same 4 MiB of code.
#   bench/disasm/run.sh <build dir>
set -eu
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
libc=$(ldd /bin/sh | awk '/libc.so/ {print $3}')
objcopy -O binary --only-section=.text "$libc" "$work/text.bin"
for m in x86_64:i386:x86-64 x86:i386; do
  arch=${m%%:*}; mach=${m#*:}
  objdump -D -b binary -m "$mach" -M intel --insn-width=16 "$work/text.bin" > "$work/$arch.lst"
  echo "== $arch: $libc .text ($(stat -c %s "$work/text.bin") bytes)"
  "$build/bench/disasm_compare" "$work/text.bin" "$work/$arch.lst" "$arch"
done
# 4 MiB of libc text: the section repeated.
while [ "$(stat -c %s "$work/text4.bin" 2>/dev/null || echo 0)" -lt 4194304 ]; do cat "$work/text.bin" >> "$work/text4.bin"; done
head -c 4194304 "$work/text4.bin" > "$work/code4m.bin"
echo "== load: $(uptime)"
echo "== objdump -D -b binary -m i386:x86-64 -M intel on 4 MiB (output to a pipe)"
/usr/bin/time -f "%e s elapsed" sh -c "objdump -D -b binary -m i386:x86-64 -M intel '$work/code4m.bin' | wc -l"
echo "== ours"
QUILLMORA_DISASM_CODE="$work/code4m.bin" "$build/bench/disasm_bench"
