#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs vemrik at the given levels beside xz -9, zstd -19 and 7-Zip (-mx=9) on
# every file of one directory, each file on its own and every run
# single-threaded, many side by side; checks every round trip, and writes a
# Markdown table (total size, bits per byte, speed both ways, peak resident
# memory) and a plot of bits per byte against compression speed (log scale)
# made with gnuplot.
#
# Usage: bench/compare.sh path/to/vemrik [corpus-dir] [out-dir]
#        bench/compare.sh --plot table.md plot.png   (the plot of a table again)
#   LEVELS="1 5 9" chooses the vemrik levels (default 1 to 9; 0 only stores).
#   JOBS caps the runs side by side (default: the cores), MEMORY_MB the memory
#   they may take together (default: half of what is available); each level
#   runs as many at once as its memory figure allows.
# Writes out-dir/compare.md and out-dir/compare.png (default out-dir: bench/).
# Needs xz-utils, zstd, 7zip (or p7zip-full) and gnuplot-nox, which
# scripts/setup.sh compare installs where they are missing.
set -euo pipefail

# The plot of a table this script wrote: one point per program, named in the
# key (labels beside points of nearly equal speed would overlap).
plot_table() {
  local table=$1 png=$2 rows series="" i=0 label point
  rows=$(mktemp)
  awk -F' *[|] *' '/^[|] / && $2 != "program" { printf "%s\t%s\t%s\n", $2, $4, $5 }' "$table" >"$rows"
  while IFS=$'\t' read -r label _ _; do
    point=7
    [[ $label == vemrik* ]] || point=5
    series+="${series:+, }\"$rows\" every ::$i::$i using 3:2 with points pt $point ps 1.6 lc $((i + 1)) title \"$label\""
    i=$((i + 1))
  done <"$rows"
  gnuplot <<PLOT
set terminal pngcairo size 900,600 font ",11"
set output "$png"
set datafile separator "\t"
set logscale x
set xlabel "compression speed, KiB/s (log scale)"
set ylabel "bits per byte"
set title "$(head -1 "$table" | cut -d, -f1-2 | sed 's/ (.*//'): bits per byte against speed"
set grid
set key outside right top
plot $series
PLOT
  rm -f "$rows"
}

if [ "${1:-}" = --plot ]; then
  plot_table "${2:?table}" "${3:?png}"
  exit
fi

here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:?usage: $0 path/to/vemrik [corpus-dir] [out-dir]}")
corpus=$(realpath "${2:-$(cd "$(dirname "$0")/../.." && pwd)/shared/corpus}")
out=$(realpath "${3:-$here}")
levels=(${LEVELS:-1 2 3 4 5 6 7 8 9})
"$here/../scripts/setup.sh" compare
for tool in xz zstd 7z gnuplot /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vemrik-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT
# Largest files first, so the slow runs start early.
mapfile -t files < <(find "$corpus" -maxdepth 1 -type f -printf '%s %f\n' | sort -rn | cut -d' ' -f2-)
bytes=$(find "$corpus" -maxdepth 1 -type f -printf '%s\n' | awk '{ n += $1 } END { print n }')

# Wall seconds of a command; its peak resident KiB goes to the file peak.
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f %M -o peak "$@" </dev/null >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }'
}

# One run: compress one file, extract and compare it, in a directory of its
# own. Prints "program file packed-bytes compress-s extract-s peak-KiB".
job() {
  local program=$1 file=$2 dir="$work/$1/$2" src="$corpus/$2"
  mkdir -p "$dir/out"
  cd "$dir"
  local cs xs packed
  case $program in
    vemrik-*)
      cs=$(timed "$bin" "-${program#vemrik-}" arc "$src")
      read -r peak <peak
      xs=$(timed "$bin" -d arc.vemrik out)
      packed=arc.vemrik ;;
    xz)
      cs=$(timed sh -c 'xz -9 -T1 -c "$0" >a.xz' "$src")
      read -r peak <peak
      xs=$(timed sh -c 'xz -dc a.xz >"out/$0"' "$file")
      packed=a.xz ;;
    zstd)
      cs=$(timed sh -c 'zstd -q -19 -T1 -c "$0" >a.zst' "$src")
      read -r peak <peak
      xs=$(timed sh -c 'zstd -q -dc a.zst >"out/$0"' "$file")
      packed=a.zst ;;
    7z)
      cs=$(timed 7z a -bd -mx=9 -mmt=1 a.7z "$src")
      read -r peak <peak
      xs=$(timed 7z x -bd -mmt=1 -oout a.7z)
      packed=a.7z ;;
  esac
  cmp -s "$src" "out/$file"
  echo "$program $file $(stat -c %s "$packed") $cs $xs $peak"
  rm -rf "$dir"
}
export -f job timed
export work bin corpus

# Runs side by side for each program: as many as the memory allows, from
# the figure vemrik prints for a tiny file (the other programs need little).
jobs=${JOBS:-$(nproc)}
budget=${MEMORY_MB:-$(awk '/MemAvailable/ { print int($2 / 2048) }' /proc/meminfo)}
echo x >"$work/tiny"
parallel() {
  case $1 in
    vemrik-*)
      local used
      used=$(cd "$work" && "$bin" "-${1#vemrik-}" tiny-arc tiny | sed -n 's/.*used \([0-9]*\) bytes.*/\1/p')
      rm -f "$work/tiny-arc.vemrik"
      awk -v j="$jobs" -v b="$budget" -v u="$used" 'BEGIN { n = int(b / (u / 1048576 + 16)); print (n < 1 ? 1 : (n > j ? j : n)) }' ;;
    *) echo "$jobs" ;;
  esac
}
# Largest memory first; every program's files, largest first, in one batch.
: >"$work/results"
total=0
for ((i = ${#levels[@]} - 1; i >= -3; i--)); do
  case $i in -1) p=xz ;; -2) p=zstd ;; -3) p=7z ;; *) p="vemrik-${levels[i]}" ;; esac
  n=$(parallel "$p")
  for f in "${files[@]}"; do echo "$p $f"; done >"$work/jobs"
  total=$((total + ${#files[@]}))
  xargs -P "$n" -d '\n' -n 1 bash -c 'job "${0%% *}" "${0#* }" || echo "FAILED $0" >&2' <"$work/jobs" >>"$work/results"
done
[ "$(wc -l <"$work/results")" -eq "$total" ] || { echo "some runs failed" >&2; exit 1; }

# One row per program, vemrik's levels first: sums over the files, the
# largest peak.
rows="$work/rows"
for ((i = 0; i < ${#levels[@]}; i++)); do echo "vemrik-${levels[i]}"; done >"$work/order"
printf '%s\n' xz zstd 7z >>"$work/order"
while read -r p; do grep "^$p " "$work/results"; done <"$work/order" |
  awk -v b="$bytes" '
    !($1 in packed) { order[n++] = $1 }
    { packed[$1] += $3; cs[$1] += $4; xs[$1] += $5; if ($6 > peak[$1]) peak[$1] = $6 }
    END {
      for (i = 0; i < n; i++) {
        p = order[i]; label = p
        if (p == "xz") label = "xz -9"
        else if (p == "zstd") label = "zstd -19"
        else if (p == "7z") label = "7-Zip -mx=9"
        else { sub("vemrik-", "", label); label = "vemrik -" label }
        printf "%s\t%d\t%.3f\t%.1f\t%.1f\t%.0f\n", label, packed[p], 8 * packed[p] / b,
          b / 1024 / cs[p], b / 1024 / xs[p], peak[p] / 1024
      }
    }' >"$rows"

{
  echo "${#files[@]} files, $bytes bytes ($(basename "$corpus")), each file compressed on its own;"
  echo "speeds in KiB of input per second of wall time, summed over the files (one thread per run, up to $jobs runs"
  echo "side by side); memory the largest peak resident set while compressing."
  echo
  echo "| program | total bytes | bits per byte | compress KiB/s | extract KiB/s | memory MiB |"
  echo "|---|---|---|---|---|---|"
  awk -F'\t' '{ printf "| %s | %d | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6 }' "$rows"
} >"$out/compare.md"

plot_table "$out/compare.md" "$out/compare.png"
cat "$out/compare.md"
