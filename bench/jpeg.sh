#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Round-trip benchmark of the JPEG model on real photographs: compresses and
# extracts each corpus JPEG (baseline and progressive) at levels 1, 5 and 8,
# checks that every extraction is identical, and prints the compressed size,
# bits per byte, speed both ways and the peak memory the program reports.
#
# Usage: bench/jpeg.sh path/to/vemrik [corpus-dir [level...]]
set -euo pipefail

bin=$(realpath "${1:?usage: $0 path/to/vemrik [corpus-dir [level...]]}")
corpus=${2:-$(cd "$(dirname "$0")/../.." && pwd)/shared/corpus}
shift $(($# > 1 ? 2 : 1))
levels=("$@")
[ ${#levels[@]} -gt 0 ] || levels=(1 5 8)

shopt -s nullglob
files=("$corpus"/*.jpg "$corpus"/*.jpeg "$corpus"/*.JPG)
[ ${#files[@]} -gt 0 ] || { echo "no JPEG files in $corpus" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vemrik-jpeg-XXXXXX")
trap 'rm -rf "$work"' EXIT

. "$(dirname "$0")/measure.sh"
printf '%-30s %5s %9s %9s %6s %9s %9s %8s\n' file level bytes packed bpb 'KB/s in' 'KB/s out' 'peak MB'
for level in "${levels[@]}"; do
  total=0
  totalPacked=0
  for path in "${files[@]}"; do
    round_trip "$bin" "$level" "$path" "$work"
    total=$((total + bytes))
    totalPacked=$((totalPacked + packed))
    print_round_trip 30 "$(basename "$path")" "$level"
  done
  awk -v l="$level" -v b="$total" -v p="$totalPacked" 'BEGIN {
    printf "%-30s %5d %9d %9d %6.3f\n", "all", l, b, p, 8 * p / b }'
done
