#!/bin/sh
# Adds the picture seeds of the stego fuzz target (needs ImageMagick and
# exiftool): a PNG with tEXt, zTXt and iTXt chunks, a JPEG with EXIF, GPS,
# XMP and a comment, and a GIF with a comment extension.
set -e
here=$(cd "$(dirname "$0")" && pwd)/stego_fuzz_corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
et="exiftool -q -overwrite_original"
convert -size 2x2 xc:blue -define png:exclude-chunks=date,time "$tmp/t.png"
$et -PNG:Title=title "$tmp/t.png"
$et -z -PNG:Description="$(printf 'repeated text %.0s' 1 2 3 4 5 6)" "$tmp/t.png"
$et "-PNG:Author-de=$(printf 'J\303\266rg')" "$tmp/t.png"
cp "$tmp/t.png" "$here/png-text"
convert -size 2x2 xc:red "$tmp/t.jpg"
$et -Make=Cam -Model=M -GPSLatitude=48.8 -GPSLatitudeRef=N -ExposureTime=1/60 -XMP:Title=x -Comment=c "$tmp/t.jpg"
cp "$tmp/t.jpg" "$here/jpeg-exif"
convert -size 2x2 xc:green "$tmp/t.gif"
$et -Comment=comment "$tmp/t.gif"
cp "$tmp/t.gif" "$here/gif-comment"
