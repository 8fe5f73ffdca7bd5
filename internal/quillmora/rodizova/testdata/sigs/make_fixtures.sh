#!/usr/bin/env bash
# Makes the compressed streams and file-system images of the signature tests
# with the Debian tools that write them, and writes expected.tsv: what each
# image must be reported as, taken from the tool that reads the format
# (unsquashfs -s, dumpe2fs -h, fsck.fat -v, btrfs inspect-internal
# dump-super, fsck.cramfs, jffs2dump, mkfs.ubifs -v) or from the image's
# length where the tool only checks it. Sparse images are stored xz'd. CI
# reads the files; it needs none of the tools.
#
#   bash make_fixtures.sh            (run in this directory)
#
# Tools: squashfs-tools e2fsprogs dosfstools ntfs-3g btrfs-progs
# util-linux (mkfs.cramfs) genromfs xz-utils bzip2 zstd lz4 lzop ncompress
# mtd-utils.
#
# expected.tsv columns: file, row, how (scan: the image is planted in filler
# and found by a whole scan; parse: the row's parser is asked at the magic,
# for images the test keeps only the start of), the magic's distance from
# the image start (parse only), the size, and a text the description holds.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
rm -f "$out"/*.bin "$out"/*.xz "$out/expected.tsv"
tsv="$out/expected.tsv"
len() { stat -c %s "$1"; }
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >> "$tsv"; }
keep() { cp "$1" "$out/$2"; }
keepxz() { xz -9 -c "$1" > "$out/$2.xz"; }

# Input: text of a few hundred KiB that compresses very well, so each block
# stream has several blocks and stays small; a smaller text for the rest.
awk 'BEGIN { for (i = 0; i < 10800; i++) print "a line of the quillmora fixture text" }' > in.txt
for i in $(seq 1 2000); do echo "line $i of the quillmora fixture text"; done > small.txt

# ---- compression ----
xz -c small.txt > a.xz
keep a.xz xz.bin
row xz.bin xz scan 0 12 "XZ compressed data"
xz --format=lzma -c small.txt > a.lzma
keep a.lzma lzma.bin
# The header as xz wrote it: properties byte and dictionary size.
props=$(od -An -tu1 -N1 a.lzma | tr -d ' ')
dict=$(od -An -tu4 -j1 -N4 a.lzma | tr -d ' ')
row lzma.bin lzma scan 0 -1 "$(printf 'LZMA compressed data, properties: 0x%02X, dictionary size: %d bytes, uncompressed size: -1 bytes' "$props" "$dict")"
for l in 1 2 3 4 5 6 7 8 9; do
  bzip2 -"$l" -c small.txt > a.bz2
  bzip2 -t a.bz2
  keep a.bz2 "bzip2-$l.bin"
  row "bzip2-$l.bin" bzip2 scan 0 -1 "bzip2 compressed data"
done
zstd -q -c in.txt > a.zst
zstd -q -t a.zst
keep a.zst zstd.bin
row zstd.bin zstd scan 0 "$(len a.zst)" "ZSTD compressed data, total size: $(len a.zst) bytes"
for b in 4 5 6 7; do
  lz4 -q -B"$b" --content-size -c in.txt > a.lz4
  lz4 -q -t a.lz4
  keep a.lz4 "lz4-B$b.bin"
  row "lz4-B$b.bin" lz4 scan 0 "$(len a.lz4)" "LZ4 compressed data, total size: $(len a.lz4) bytes"
done
lz4 -q -B4 -BD --content-size -c in.txt > a.lz4
keep a.lz4 lz4-B4D.bin
row lz4-B4D.bin lz4 scan 0 "$(len a.lz4)" "LZ4 compressed data, total size: $(len a.lz4) bytes"
lzop -c in.txt > a.lzo
lzop -t a.lzo
keep a.lzo lzop.bin
row lzop.bin lzop scan 0 "$(len a.lzo)" "LZO compressed data, total size: $(len a.lzo) bytes"
compress -c small.txt > a.Z
keep a.Z compress.bin
row compress.bin compressd scan 0 -1 "compress'd data"

# ---- file systems ----
mkdir root root/sub
for i in 1 2 3 4 5; do
  for j in $(seq 1 $((i * 200))); do echo "file $i line $j"; done > "root/f$i.txt"
done
echo hi > root/sub/h.txt
touch -d @1700000000 root root/* root/sub/*

for c in gzip lzo xz lz4 zstd; do
  mksquashfs root "sq-$c.img" -comp "$c" -noappend -all-root -mkfs-time 1700000000 -quiet >/dev/null
  s=$(unsquashfs -s "sq-$c.img")
  size=$(sed -n 's/^Filesystem size \([0-9]*\) bytes.*/\1/p' <<<"$s")
  comp=$(sed -n 's/^Compression \(.*\)/\1/p' <<<"$s")
  block=$(sed -n 's/^Block size \([0-9]*\)/\1/p' <<<"$s")
  inodes=$(sed -n 's/^Number of inodes \([0-9]*\)/\1/p' <<<"$s")
  keep "sq-$c.img" "squashfs-$c.bin"
  row "squashfs-$c.bin" squashfs scan 0 "$size" \
    "SquashFS file system, little endian, version: 4.0, compression: $comp, inode count: $inodes, block size: $block, image size: $size bytes, created: 2023-11-14 22:13:20"
done

for v in 2 4; do
  rm -f "e$v.img"
  truncate -s 4M "e$v.img"
  "mkfs.ext$v" -q -F -E root_owner=0:0 -d root "e$v.img" >/dev/null
  d=$(dumpe2fs -h "e$v.img" 2>/dev/null)
  get() { sed -n "s/^$1: *\([0-9A-Za-z]*\).*/\1/p" <<<"$d"; }
  bs=$(get "Block size")
  bc=$(get "Block count")
  row_z=$((bs * bc))
  keepxz "e$v.img" "ext$v.bin"
  row "ext$v.bin.xz" ext scan 0 "$row_z" \
    "EXT filesystem for $(get "Filesystem OS type"), inodes: $(get "Inode count"), block size: $bs, block count: $bc, free blocks: $(get "Free blocks"), reserved blocks: $(get "Reserved block count"), total size: $row_z bytes"
done

for f in 12 16 32; do
  case $f in 12) sz=4M ;; 16) sz=16M ;; 32) sz=34M ;; esac
  rm -f "fat$f.img"
  truncate -s "$sz" "fat$f.img"
  mkfs.fat -F "$f" -n QUILL "fat$f.img" >/dev/null
  v=$(fsck.fat -n -v "fat$f.img")
  sectors=$(sed -n 's/^ *\([0-9]*\) sectors total/\1/p' <<<"$v")
  bps=$(sed -n 's/^ *\([0-9]*\) bytes per logical sector/\1/p' <<<"$v")
  type=FAT12/16
  [ "$f" = 32 ] && type=FAT32
  head -c 65536 "fat$f.img" > "fat$f.head"
  keepxz "fat$f.head" "fat$f.bin"
  row "fat$f.bin.xz" fat parse 510 $((sectors * bps)) "FAT file system, type: $type, total size: $((sectors * bps)) bytes"
done

rm -f nt.img
truncate -s 2M nt.img
mkntfs -F -Q -q nt.img
ntfsinfo -m nt.img >/dev/null
# Only the boot sector is read; the rest of the image would not be small.
head -c 8192 nt.img > nt.head
keepxz nt.head ntfs.bin
row ntfs.bin.xz ntfs parse 0 "$(len nt.img)" "NTFS partition, number of sectors: $(($(len nt.img) / 512 - 1)), bytes per sector: 512, total size: $(len nt.img) bytes"

rm -f bt.img
truncate -s 128M bt.img
mkfs.btrfs -q -f bt.img >/dev/null
b=$(btrfs inspect-internal dump-super bt.img)
bget() { awk -v k="$1" '$1 == k { print $NF }' <<<"$b"; }
head -c 131072 bt.img > bt.head
keepxz bt.head btrfs.bin
row btrfs.bin.xz btrfs parse 65600 "$(bget total_bytes)" \
  "BTRFS file system, node size: $(bget nodesize), sector size: $(bget sectorsize), leaf size: $(bget leafsize), stripe size: $(bget stripesize), bytes used: $(bget bytes_used), total size: $(bget total_bytes) bytes"

mkfs.cramfs root cr.img >/dev/null
fsck.cramfs cr.img >/dev/null
keep cr.img cramfs-le.bin
row cramfs-le.bin cramfs scan 0 "$(len cr.img)" "CramFS filesystem, little endian, 8 files, total size: $(len cr.img) bytes"
mkfs.cramfs -N big root crb.img >/dev/null
fsck.cramfs crb.img >/dev/null
keep crb.img cramfs-be.bin
row cramfs-be.bin cramfs scan 0 "$(len crb.img)" "CramFS filesystem, big endian, 8 files, total size: $(len crb.img) bytes"

genromfs -f rom.img -d root -V quillvol
# genromfs pads the file to a whole KiB; the image is the size it wrote in
# the header (big-endian, at 8).
romsize=$(od -An -tu1 -j8 -N4 rom.img | awk '{ print (($1 * 256 + $2) * 256 + $3) * 256 + $4 }')
keepxz rom.img romfs.bin
row romfs.bin.xz romfs scan 0 "$romsize" "RomFS filesystem, volume name: \"quillvol\", total size: $romsize bytes"

# ---- flash file systems ----
for e in l b; do
  mkfs.jffs2 -"$e" -r root -e 0x10000 -o "j$e.img"
  nodes=$(( $(jffs2dump -"$e" -c "j$e.img" | grep -c "node at") + 1 ))  # and the clean marker it does not list
  endian=little
  [ "$e" = b ] && endian=big
  keep "j$e.img" "jffs2-$endian.bin"
  row "jffs2-$endian.bin" jffs2 scan 0 "$(len "j$e.img")" \
    "JFFS2 filesystem, $endian endian, nodes: $nodes, total size: $(len "j$e.img") bytes"
done

mkfs.ubifs -v -m 2048 -e 126976 -c 64 -r root -o fs.ubifs > ubifs.txt
lebs=$(sed -n 's/^\s*leb_cnt:\s*\([0-9]*\)/\1/p' ubifs.txt)
keepxz fs.ubifs ubifs.bin
row ubifs.bin.xz ubifs scan 0 $((lebs * 126976)) "UBIFS image, total size: $((lebs * 126976)) bytes"
printf '[vol]\nmode=ubi\nimage=fs.ubifs\nvol_id=0\nvol_type=dynamic\nvol_name=q\nvol_flags=autoresize\n' > ubi.cfg
ubinize -o ubi.img -m 2048 -p 128KiB -s 2048 ubi.cfg 2>/dev/null
keepxz ubi.img ubi.bin
row ubi.bin.xz ubi scan 0 "$(len ubi.img)" "UBI image, version: 1, image size: $(len ubi.img) bytes"
