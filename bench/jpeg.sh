#!/usr/bin/env bash
# Round-trip benchmark of the JPEG model on real photographs: compresses and
# extracts each corpus JPEG (baseline and progressive) at levels 1, 5 and 8,
# checks that every extraction is identical, and prints the compressed size,
# bits per byte, speed both ways and the peak memory the program reports.
#
# Usage: bench/jpeg.sh path/to/vemrik [corpus-dir [level...]]
set -euo pipefail

bin=$(realpath "${1:?usage: $0 path/to/vemrik [corpus-dir [level...]]}")
corpus=${2:-/work/shared/corpus}
shift $(($# > 1 ? 2 : 1))
levels=("$@")
[ ${#levels[@]} -gt 0 ] || levels=(1 5 8)

shopt -s nullglob
files=("$corpus"/*.jpg "$corpus"/*.jpeg "$corpus"/*.JPG)
[ ${#files[@]} -gt 0 ] || { echo "no JPEG files in $corpus" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vemrik-jpeg-XXXXXX")
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
printf '%-30s %5s %9s %9s %6s %9s %9s %8s\n' file level bytes packed bpb 'KB/s in' 'KB/s out' 'peak MB'
for level in "${levels[@]}"; do
  total=0
  totalPacked=0
  for path in "${files[@]}"; do
    name=$(basename "$path")
    run="$work/run"
    rm -rf "$run"
    mkdir -p "$run/out"
    cp "$path" "$run/$name"
    t0=$(now)
    log=$(cd "$run" && "$bin" "-$level" arc "$name" </dev/null)
    t1=$(now)
    (cd "$run" && "$bin" -d arc.vemrik out </dev/null) >"$run/extract.log"
    t2=$(now)
    cmp -s "$path" "$run/out/$name" || { echo "ROUND TRIP FAILED: $name at level $level" >&2; exit 1; }
    bytes=$(stat -c %s "$path")
    packed=$(stat -c %s "$run/arc.vemrik")
    total=$((total + bytes))
    totalPacked=$((totalPacked + packed))
    peak=$(echo "$log" | sed -n 's/.*used \([0-9]*\) bytes of memory.*/\1/p')
    awk -v n="$name" -v l="$level" -v b="$bytes" -v p="$packed" -v t0="$t0" -v t1="$t1" -v t2="$t2" \
      -v m="$peak" 'BEGIN {
        printf "%-30s %5d %9d %9d %6.3f %9.1f %9.1f %8.1f\n", n, l, b, p, 8 * p / b,
          b / 1024 / (t1 - t0), b / 1024 / (t2 - t1), m / 1048576 }'
  done
  awk -v l="$level" -v b="$total" -v p="$totalPacked" 'BEGIN {
    printf "%-30s %5d %9d %9d %6.3f\n", "all", l, b, p, 8 * p / b }'
done
