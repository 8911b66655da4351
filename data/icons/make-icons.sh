#!/usr/bin/env bash
# Renders the desktop icon tovrin.svg into the PNGs beside it, one for each hicolor size
# (tovrin-16.png ... tovrin-256.png). The PNGs are committed, so building the project needs
# no SVG renderer; run this after changing the SVG (needs rsvg-convert, from librsvg2-bin).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for size in 16 22 24 32 48 64 128 256; do
    rsvg-convert --width "$size" --height "$size" --output "$here/tovrin-$size.png" "$here/tovrin.svg"
done
