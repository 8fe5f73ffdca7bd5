#!/usr/bin/env bash
# The fixed-width decoders through the real server beside objdump, on the
# .text sections of the cross libcs (libc6-arm64-cross, libc6-armel-cross,
# libc6-mips-cross, libc6-mipsel-cross; scripts/install-deps.sh):
# "disasm" over every 64 KiB window of the section, each reply read whole
# by the client, beside objdump -d of the same ranges (its output to a
# pipe). Each window is timed three times on both sides and the fastest
# counts. Prints, per architecture, items and wall seconds of both and the
# items per second; the sums are over all windows. Thumb is timed on the
# armel libc's text with objdump's -M force-thumb.
#
#   bench/disasm/words_bench.sh [BUILD_DIR]
set -euo pipefail

BUILD=${1:-build}
BIN="$BUILD/bin/quillmora-vscode-riduro"
. "$(dirname "$0")/../common/server.sh"
for t in curl python3 bc objdump readelf; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done

WORK=$(mktemp -d)
srv="$WORK/srv"
mkdir "$srv"
server_start "$srv" "$BIN"
trap 'server_stop "$srv"; rm -rf "$WORK"' EXIT

echo "load: $(cat /proc/loadavg)"
printf '%-8s %9s %9s %12s %9s %9s %12s %7s\n' arch items sec items/s objdump sec items/s ratio
while read -r arch lib opts; do
  [ -f "$lib" ] || { echo "$arch: no $lib (scripts/install-deps.sh)" >&2; continue; }
  # The section's address, file offset and size (readelf's hex).
  read -r addr off size < <(readelf -SW "$lib" | sed -n 's/^ *\[ *[0-9]*\] *\.text *[A-Z]* *//p' | awk '{print $1, $2, $3}')
  addr=$((16#$addr)) off=$((16#$off)) size=$((16#$size))
  server_load "$srv" "$lib"
  ours_items=0 ours_sec=0 obj_items=0 obj_sec=0
  for ((start = off; start < off + size; start += 65536)); do
    len=$((off + size - start < 65536 ? off + size - start : 65536))
    read -r sec _ _ _ <<<"$(server_best 3 "$srv" disasm "{\"start\":$start,\"length\":$len,\"arch\":\"$arch\",\"max\":100000}" "$WORK/reply.json")"
    n=$(grep -o '"offset":' "$WORK/reply.json" | wc -l)
    ours_items=$((ours_items + n))
    ours_sec=$(echo "$ours_sec + $sec" | bc -l)
    # objdump addresses are virtual: the section's address + the window.
    vaddr=$((addr + start - off))
    cmd="objdump -d $opts --start-address=$vaddr --stop-address=$((vaddr + len)) $lib"
    read -r psec _ <<<"$(peer_best 3 "$cmd | wc -l")"
    m=$($cmd | grep -c $'^ *[0-9a-f]*:\t' || true)
    obj_items=$((obj_items + m))
    obj_sec=$(echo "$obj_sec + $psec" | bc -l)
  done
  ours_rate=$(echo "$ours_items / $ours_sec" | bc -l)
  obj_rate=$(echo "$obj_items / $obj_sec" | bc -l)
  printf '%-8s %9d %9.3f %12.0f %9d %9.3f %12.0f %7.2f\n' "$arch" "$ours_items" "$ours_sec" "$ours_rate" \
    "$obj_items" "$obj_sec" "$obj_rate" "$(ratio "$ours_rate" "$obj_rate")"
done <<EOT
aarch64 /usr/aarch64-linux-gnu/lib/libc.so.6 -M no-aliases
arm /usr/arm-linux-gnueabi/lib/libc.so.6 -M reg-names-std
thumb /usr/arm-linux-gnueabi/lib/libc.so.6 -M force-thumb,reg-names-std
mips /usr/mips-linux-gnu/lib/libc.so.6 -M no-aliases,gpr-names=numeric
mipsel /usr/mipsel-linux-gnu/lib/libc.so.6 -M no-aliases,gpr-names=numeric
EOT
echo "load: $(cat /proc/loadavg)"
