#!/usr/bin/env bash
# Runs vemrik at the given levels beside xz -9, zstd -19 and 7-Zip (-mx=9) on
# one directory of files, all single-threaded and side by side, checks every
# round trip, and writes a Markdown table (size, bits per byte, speed both
# ways, peak resident memory) and a plot of bits per byte against compression
# speed (log scale) made with gnuplot.
#
# Usage: bench/compare.sh path/to/vemrik [corpus-dir] [out-dir]
#   LEVELS="1 5 9" chooses the vemrik levels (default 1 to 9; 0 only stores).
# Writes out-dir/compare.md and out-dir/compare.png (default out-dir: bench/).
# Needs xz-utils, zstd, 7zip (or p7zip-full) and gnuplot-nox.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:?usage: $0 path/to/vemrik [corpus-dir] [out-dir]}")
corpus=$(realpath "${2:-/work/shared/corpus}")
out=$(realpath "${3:-$here}")
levels=(${LEVELS:-1 2 3 4 5 6 7 8 9})
for tool in xz zstd 7z gnuplot /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vemrik-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT
name=$(basename "$corpus")
tar -C "$(dirname "$corpus")" --sort=name -cf "$work/input.tar" "$name"
bytes=$(find "$corpus" -type f -printf '%s\n' | awk '{ n += $1 } END { print n }')

# One job: compress, then extract and check, in its own directory. Prints
# "label packed-bytes compress-seconds extract-seconds peak-KiB".
job() {
  local label=$1 dir="$work/job-$1"
  mkdir -p "$dir/out"
  cd "$dir"
  local t=(/usr/bin/time -f '%e %M' -o)
  case $label in
    vemrik-*)
      "${t[@]}" c.time "$bin" "-${label#vemrik-}" arc "$corpus" </dev/null >/dev/null
      "${t[@]}" x.time "$bin" -d arc.vemrik out </dev/null >/dev/null
      diff -r "$corpus" "out/$name" >/dev/null
      packed=arc.vemrik ;;
    xz)
      "${t[@]}" c.time xz -9 -T1 -c "$work/input.tar" >a.xz
      "${t[@]}" x.time sh -c 'xz -dc a.xz >out/input.tar'
      cmp -s "$work/input.tar" out/input.tar
      packed=a.xz ;;
    zstd)
      "${t[@]}" c.time zstd -q -19 -T1 -c "$work/input.tar" >a.zst
      "${t[@]}" x.time sh -c 'zstd -q -dc a.zst >out/input.tar'
      cmp -s "$work/input.tar" out/input.tar
      packed=a.zst ;;
    7z)
      "${t[@]}" c.time 7z a -bd -mx=9 -mmt=1 a.7z "$corpus" >/dev/null
      "${t[@]}" x.time 7z x -bd -mmt=1 -oout a.7z >/dev/null
      diff -r "$corpus" "out/$name" >/dev/null
      packed=a.7z ;;
  esac
  read -r cs peak <c.time
  read -r xs _ <x.time
  echo "$label $(stat -c %s "$packed") $cs $xs $peak"
}
export -f job
export work bin corpus name

jobs=(xz zstd 7z)
for l in "${levels[@]}"; do jobs+=("vemrik-$l"); done
printf '%s\n' "${jobs[@]}" | xargs -P "$(nproc)" -I{} bash -c 'job {} || echo "FAILED {}" >&2' >"$work/results"
[ "$(wc -l <"$work/results")" -eq ${#jobs[@]} ] || { echo "some runs failed" >&2; exit 1; }

# Table rows in the order of the job list.
rows="$work/rows"
for j in "${jobs[@]}"; do grep "^$j " "$work/results"; done |
  awk -v b="$bytes" '{
    label = $1
    if (label == "xz") label = "xz -9"
    else if (label == "zstd") label = "zstd -19"
    else if (label == "7z") label = "7-Zip -mx=9"
    else { sub("vemrik-", "", label); label = "vemrik -" label }
    printf "%s\t%d\t%.3f\t%.1f\t%.1f\t%.0f\t%d\n", label, $2, 8 * $2 / b, b / 1024 / ($3 > 0 ? $3 : 0.01),
      b / 1024 / ($4 > 0 ? $4 : 0.01), $5 / 1024, label ~ /^vemrik/ ? 1 : 2 }' >"$rows"

{
  echo "$(find "$corpus" -type f | wc -l) files, $bytes bytes ($name), on $(nproc) cores with every run side by side;"
  echo "speeds in KiB of input per second of wall time, memory the peak resident set while compressing."
  echo
  echo "| program | archive bytes | bits per byte | compress KiB/s | extract KiB/s | memory MiB |"
  echo "|---|---|---|---|---|---|"
  awk -F'\t' '{ printf "| %s | %d | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6 }' "$rows"
} >"$out/compare.md"

gnuplot <<EOF
set terminal pngcairo size 900,600 font ",11"
set output "$out/compare.png"
set datafile separator "\t"
set logscale x
set xlabel "compression speed, KiB/s (log scale)"
set ylabel "bits per byte"
set title "$name: size against speed"
set grid
set key off
plot "$rows" using 4:3:7 with points pt 7 ps 1.3 lc variable, \
     "$rows" using 4:3:1 with labels offset char 1,0.6 left
EOF
cat "$out/compare.md"
