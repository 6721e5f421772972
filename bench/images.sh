#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Image benchmark of the real program: compresses and extracts the corpus
# bitmaps (24-bit and 8-bit), TIFF and grey map at levels 1, 5 and 8, checks
# that every extraction is identical, and prints the compressed size, bits
# per byte, speed both ways and the peak memory the program reports, with
# the note it printed for the image.
#
# Usage: bench/images.sh path/to/vemrik [level...]
# The corpus directory is $VEMRIK_CORPUS, by default ../shared/corpus beside
# the repository.
set -euo pipefail

bin=$(realpath "${1:?usage: $0 path/to/vemrik [level...]}")
shift
levels=("$@")
[ ${#levels[@]} -gt 0 ] || levels=(1 5 8)
corpus=${VEMRIK_CORPUS:-$(cd "$(dirname "$0")/../.." && pwd)/shared/corpus}
files=(eveningglow-1024x640-24bit.bmp bythewater-1024x640-8bit.bmp astronaut-512x512.tif onestandsout-1024x640.pgm)
for f in "${files[@]}"; do
  [ -r "$corpus/$f" ] || { echo "missing $corpus/$f" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vemrik-images-XXXXXX")
trap 'rm -rf "$work"' EXIT

. "$(dirname "$0")/measure.sh"
printf '%-31s %5s %9s %9s %6s %9s %9s %8s  %s\n' file level bytes packed bpb 'KB/s in' 'KB/s out' 'peak MB' note
for level in "${levels[@]}"; do
  for name in "${files[@]}"; do
    round_trip "$bin" "$level" "$corpus/$name" "$work"
    # Extraction prints the note too, followed by a word rather than by the
    # coded size, so its last number cannot run into another.
    note=$(grep -o -E '(BMP\(8-bit\) [0-9-]+x[0-9-]+|BMP [0-9-]+x[0-9-]+|TIFF [0-9]+x[0-9]+x[0-9]+|PGM [0-9]+x[0-9]+)' "$work/run/extract.log" | head -1 || true)
    print_round_trip 31 "$name" "$level" "$note"
  done
done
