#!/bin/sh
# Remakes the ZIP, RIFF, gzip and tar seeds of the DetectAndParse fuzz
# target (needs zip, sox, gzip and tar): a small archive of a file and a
# directory, a short WAV, a gzip file with a stored name, and a ustar
# archive of one block per header.
set -e
here=$(cd "$(dirname "$0")" && pwd)/detect_fuzz_corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
printf 'hello\n' > a.txt
mkdir d && printf 'x' > d/b
touch -d @1700000000 a.txt d/b d
rm -f "$here/zip" "$here/riff-wave" "$here/gzip-named" "$here/tar-ustar"
zip -q -X - a.txt d d/b > "$here/zip"
sox -n -r 8000 -c 1 -b 8 -e unsigned-integer -t wav "$here/riff-wave" synth 0.005 sine 440
gzip -9 -c a.txt > a.txt.gz && cp a.txt.gz "$here/gzip-named"
tar --format=ustar -b 1 --owner=0 --group=0 -cf "$here/tar-ustar" a.txt d
