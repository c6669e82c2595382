#!/usr/bin/env bash
# Draws the product wordmark shown in the middle of the installer window: the
# lower-case name, "kestrova" in light white strokes and "orvella" in heavier teal
# (61, 189, 164), centred on a transparent 2000 x 645 canvas. The window only uses
# the picture's aspect ratio for its layout, so the exact canvas size matters.
# Needs ImageMagick, fonts-roboto-unhinted and zopfli; rerun after changing it and commit the PNG.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fonts=${ROBOTO_DIR:-/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF}
out=${1:-$here/kestrova-wordmark.png}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

size=262  # points; leaves about 100 px of margin at each side
convert -background none -fill white -font "$fonts/Roboto-Light.ttf" -pointsize $size \
  label:kestrova "$tmp/first.png"
convert -background none -fill 'rgb(61,189,164)' -font "$fonts/Roboto-Bold.ttf" -pointsize $size \
  label:orvella "$tmp/last.png"
# Both labels share the font's line metrics, so appending them keeps one baseline; a
# 40 px gap separates the two parts. -strip drops the time stamps: same input, same bytes.
# The strongest compression with the "sub" row filter: a sixth smaller than the default,
# and Setup carries the file.
convert "$tmp/first.png" -size 40x1 xc:none "$tmp/last.png" -background none +append \
  -trim +repage -gravity center -extent 2000x645 -strip -define png:color-type=6 \
  -define png:compression-level=9 -define png:compression-filter=1 -define png:compression-strategy=0 "$out"
# zopflipng finds a smaller deflate stream for the same pixels (about a fifth smaller
# again; two minutes of work, once, for every copy of Setup fetched over a slow link).
zopflipng -y -m --iterations=15 --filters=01234mepb "$out" "$out" >/dev/null
identify -format '%f: %wx%h %[channels]\n' "$out"
