#!/bin/sh
# Remakes the SQLite, compound-file, TIFF and capture seeds of the
# DetectAndParse fuzz target (needs sqlite3, libgsf-bin, imagemagick and
# wireshark-common): a database of two 512-byte pages, a compound file of
# two streams, a two-page big-endian TIFF, and one capture of three packets
# as classic pcap (micro- and nanosecond) and as pcapng.
set -e
here=$(cd "$(dirname "$0")" && pwd)/detect_fuzz_corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rm -f "$here/sqlite" "$here/cfb" "$here/tiff-be" "$here/pcap-micro" "$here/pcap-nano" "$here/pcapng"
sqlite3 "$here/sqlite" 'pragma page_size=512; create table t(x); insert into t values(1);'
printf 'hello' > "$tmp/a"
printf 'world' > "$tmp/b"
(cd "$tmp" && gsf createole "$here/cfb" a b >/dev/null 2>&1)
convert -size 2x2 xc:red xc:blue -define tiff:endian=msb "tiff:$here/tiff-be"
printf '0000  00 11 22 33 44 55 66 77 88 99 aa bb 08 00\n\n0000  01 02\n\n0000  03\n' > "$tmp/p.txt"
text2pcap -q -F pcap "$tmp/p.txt" "$here/pcap-micro"
editcap -F nsecpcap -t 0.000000123 "$here/pcap-micro" "$here/pcap-nano"
text2pcap -q -F pcapng "$tmp/p.txt" "$here/pcapng"
