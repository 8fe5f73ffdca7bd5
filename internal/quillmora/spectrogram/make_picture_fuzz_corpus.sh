#!/bin/sh
# Remakes the seed pictures of the picture fuzz target (needs ImageMagick):
# tiny PNGs of several colour types, baseline, progressive and CMYK JPEGs,
# and plain, interlaced and offset-frame GIFs.
set -e
here=$(cd "$(dirname "$0")" && pwd)/picture_fuzz_corpus
mkdir -p "$here"
cd "$here"
src="-size 8x6 -seed 1 plasma:fractal"
convert $src -strip PNG24:rgb.png
convert -size 8x6 gradient:'rgba(255,0,0,1)-rgba(0,0,255,0.2)' -strip PNG32:rgba.png
convert -size 8x6 gradient:'rgba(255,0,0,1)-rgba(0,0,255,0.2)' -strip -depth 16 -interlace PNG PNG64:rgba16i.png
convert $src -strip -colors 4 PNG8:palette.png
convert $src -strip -colorspace Gray -define png:color-type=0 -define png:bit-depth=2 gray2.png
convert $src -strip -quality 50 baseline.jpg
convert $src -strip -quality 50 -interlace JPEG progressive.jpg
convert $src -strip -quality 50 -colorspace CMYK cmyk.jpg
convert $src -strip -colors 4 plain.gif
convert $src -strip -colors 4 -interlace GIF interlaced.gif
convert -dispose none -size 3x2 xc:red -repage 8x6+2+1 \( -size 8x6 xc:blue -repage 8x6+0+0 \) -strip frame.gif
