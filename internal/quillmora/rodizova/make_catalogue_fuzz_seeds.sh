#!/bin/sh
# Remakes the boot and kernel seeds of the catalogue fuzz target (needs
# sfdisk, sgdisk, srec_cat, objcopy and the ovmf package): a DOS partition
# table and a GPT disk cut to their tables, the first 4 KiB of OVMF's
# variable store volume, Motorola S-records written by srec_cat and by
# objcopy, this machine's kernel banner and a hand-made Pcap-NG section
# header block. Seeds are named <family>_<what>.
set -e
here=$(cd "$(dirname "$0")" && pwd)/catalogue_fuzz_corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

# ---- boot, partition, firmware volume ----
truncate -s 64K dos.img
printf 'label: dos\nlabel-id: 0x12345678\nstart=1, size=100, type=83\nstart=101, size=20, type=ef\n' |
  sfdisk -q dos.img
head -c 4096 dos.img > "$here/boot_mbr"
truncate -s 128K gpt.img
sgdisk -U 11111111-2222-3333-4444-555555555555 -n 1:34:200 -t 1:8300 -u 1:66666666-7777-8888-9999-000000000000 \
  gpt.img > /dev/null 2>&1
head -c 20480 gpt.img > "$here/boot_gpt"
head -c 4096 /usr/share/OVMF/OVMF_VARS.fd > "$here/boot_ovmf_vars"

# ---- kernel, text, capture ----
printf 'hello, S-records\n' > text.bin
srec_cat text.bin -binary -offset 0x1000 -execution-start-address=0x1000 -o "$here/kernel_srec_cat" -motorola
# objcopy names its output file in the header record: a name of its own.
objcopy -I binary -O srec text.bin t.srec && cp t.srec "$here/kernel_srec_objcopy"
cat /proc/version > "$here/kernel_banner"
# A little-endian section header block of 28 bytes, size at both ends.
printf '\012\015\015\012\034\000\000\000\115\074\053\032\001\000\000\000\377\377\377\377\377\377\377\377\034\000\000\000' \
  > "$here/kernel_pcapng"
