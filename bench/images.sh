#!/usr/bin/env bash
# Image benchmark of the real program: compresses and extracts the corpus
# bitmaps (24-bit and 8-bit), TIFF and grey map at levels 1, 5 and 8, checks
# that every extraction is identical, and prints the compressed size, bits
# per byte, speed both ways and the peak memory the program reports, with
# the note it printed for the image.
#
# Usage: bench/images.sh path/to/vemrik [level...]
# The corpus directory is $VEMRIK_CORPUS, by default /work/shared/corpus.
set -euo pipefail

bin=$(realpath "${1:?usage: $0 path/to/vemrik [level...]}")
shift
levels=("$@")
[ ${#levels[@]} -gt 0 ] || levels=(1 5 8)
corpus=${VEMRIK_CORPUS:-/work/shared/corpus}
files=(eveningglow-1024x640-24bit.bmp bythewater-1024x640-8bit.bmp astronaut-512x512.tif onestandsout-1024x640.pgm)
for f in "${files[@]}"; do
  [ -r "$corpus/$f" ] || { echo "missing $corpus/$f" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vemrik-images-XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
printf '%-31s %5s %9s %9s %6s %9s %9s %8s  %s\n' file level bytes packed bpb 'KB/s in' 'KB/s out' 'peak MB' note
for level in "${levels[@]}"; do
  for name in "${files[@]}"; do
    run="$work/run"
    rm -rf "$run"
    mkdir -p "$run/out"
    cp "$corpus/$name" "$run/$name"
    t0=$(now)
    log=$(cd "$run" && "$bin" "-$level" arc "$name")
    t1=$(now)
    (cd "$run" && "$bin" -d arc.vemrik out) >"$run/extract.log"
    t2=$(now)
    cmp -s "$corpus/$name" "$run/out/$name" || { echo "ROUND TRIP FAILED: $name at level $level" >&2; exit 1; }
    bytes=$(stat -c %s "$corpus/$name")
    packed=$(stat -c %s "$run/arc.vemrik")
    peak=$(echo "$log" | sed -n 's/.*used \([0-9]*\) bytes of memory.*/\1/p')
    note=$(echo "$log" | grep -o -E '(BMP\(8-bit\) [0-9-]+x[0-9-]+|BMP [0-9-]+x[0-9-]+|TIFF [0-9]+x[0-9]+x[0-9]+|PGM [0-9]+x[0-9]+)' | head -1 || true)
    awk -v n="$name" -v l="$level" -v b="$bytes" -v p="$packed" -v t0="$t0" -v t1="$t1" -v t2="$t2" \
      -v m="$peak" -v note="$note" 'BEGIN {
        printf "%-31s %5d %9d %9d %6.3f %9.1f %9.1f %8.1f  %s\n", n, l, b, p, 8 * p / b,
          b / 1024 / (t1 - t0), b / 1024 / (t2 - t1), m / 1048576, note }'
  done
done
