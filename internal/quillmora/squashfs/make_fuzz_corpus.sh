#!/bin/sh
# Remakes the seed images of the squashfs fuzz target (needs squashfs-tools):
# one tiny tree per metadata compressor, cut to the image's used bytes.
set -e
here=$(cd "$(dirname "$0")" && pwd)/squashfs_fuzz_corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/t/d"
printf abc > "$tmp/t/d/f"
ln -s d/f "$tmp/t/l"
for comp in gzip xz zstd; do
  mksquashfs "$tmp/t" "$tmp/$comp.img" -comp "$comp" -quiet -no-progress -mkfs-time 0 -all-time 0 \
    -p 'dev c 0644 0 0 1 2' >/dev/null
  used=$(od -An -t u8 -j 40 -N 8 "$tmp/$comp.img" | tr -d ' ')
  head -c "$used" "$tmp/$comp.img" > "$here/$comp.img"
done
