#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Block archives beside the single stream: one input of MIB MiB (default 64)
# made from the corpus (../shared/corpus) and this machine's text and code
# (bench/systree.sh), all in one tar with fixed names, owners and times, so
# that one machine always gives the same input; with -m 0 the corpus alone.
# It is compressed and extracted at each level as one stream (on one thread,
# or -S threads) and in blocks on several threads, each round trip checked.
# Each of RUNS rounds runs the single stream and then every block size, so
# that a slow spell of the machine falls on both sides of a pair. Prints the
# median wall seconds both ways, the median over the rounds of the speed-up
# against that round's single stream, the archive's size and its change, and
# the largest resident set (from /usr/bin/time).
#
# Usage: bench/blocks.sh [-n RUNS] [-m MIB] [-l 'LEVELS'] [-S THREADS]
#                        [-T THREADS] [-b 'BLOCK SIZES'] path/to/vemrik
# Block sizes as -B takes them, "default" for -B alone, each with :N for N
# threads instead of THREADS (4M:16, default:2). By default: levels 1 and 5,
# 8 threads, blocks of 8M (eight blocks of the input) and the default.
set -euo pipefail
runs=1
levels="1 5"
threads=8
single=1
sizes="8M default"
mib=64
while getopts n:m:l:S:T:b: opt; do
  case $opt in
    n) runs=$OPTARG ;;
    m) mib=$OPTARG ;;
    l) levels=$OPTARG ;;
    S) single=$OPTARG ;;
    T) threads=$OPTARG ;;
    b) sizes=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
bin=$(realpath "${1:?usage: $0 [-n RUNS] [-m MIB] [-l LEVELS] [-S THREADS] [-T THREADS] [-b SIZES] vemrik}")
here=$(cd "$(dirname "$0")/.." && pwd)
corpus=${VEMRIK_CORPUS:-$here/../shared/corpus}
[ -d "$corpus" ] || { echo "no corpus at $corpus (set VEMRIK_CORPUS)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vemrik-blocks-XXXXXX")
trap 'rm -rf "$work"' EXIT
# The tar cut at MIB MiB: a tar of small files is a tenth headers.
mkdir -p "$work/input"
cp -r --no-preserve=mode "$corpus" "$work/input/corpus"
rm -f "$work/input/corpus/SOURCES.md"
have=$(du -sbm "$work/input/corpus" | cut -f1)
if ((mib > have)); then "$here/bench/systree.sh" "$work/input/system" $((mib - have)); fi
tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf "$work/all.tar" -C "$work" input
if ((mib > have)); then head -c $((mib * 1048576)) "$work/all.tar" >"$work/input.tar"; else mv "$work/all.tar" "$work/input.tar"; fi
rm -rf "$work/input" "$work/all.tar"
bytes=$(stat -c %s "$work/input.tar")
echo "input: one tar of $bytes bytes"

# timed DIR COMMAND...: runs COMMAND in DIR; its wall seconds and peak
# resident KiB in $wall, $rss.
timed() {
  local dir=$1
  shift
  (cd "$dir" && /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null </dev/null)
  read -r wall rss <"$work/time"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# trip LABEL THREADS OPTIONS...: one round trip with those compression
# options, extracted on THREADS threads; appends its wall seconds to
# LABEL.in and LABEL.out and its resident MiB both ways to LABEL.peak, and
# keeps its size in LABEL.size.
trip() {
  local label=$1 threads=$2
  shift 2
  rm -rf "$work/run" && mkdir -p "$work/run"
  timed "$work/run" "$bin" "$@" arc ../input.tar
  echo "$wall" >>"$work/$label.in"
  echo $((rss / 1024)) >>"$work/$label.peak"
  timed "$work/run" "$bin" -T "$threads" -d arc.vemrik out
  echo "$wall" >>"$work/$label.out"
  echo $((rss / 1024)) >>"$work/$label.peak"
  cmp -s "$work/input.tar" "$work/run/out/input.tar" || { echo "ROUND TRIP FAILED: $label" >&2; exit 1; }
  stat -c %s "$work/run/arc.vemrik" >"$work/$label.size"
}

# largest FILE: the largest number in FILE.
largest() { sort -n "$1" | tail -1; }

# entry ENTRY: the block size of a -b entry in size, its threads in t and
# the option that asks for it in option.
entry() {
  size=${1%%:*}
  t=$threads
  [[ $1 == *:* ]] && t=${1#*:}
  if [ "$size" = default ]; then option=-B; else option=-B$size; fi
}

# ratios A B: the median over the rounds of A's seconds over B's (rounds
# too short to time left out).
ratios() { paste "$1" "$2" | awk '$2 > 0 { print $1 / $2 }' | median; }

printf '%-5s %-22s %9s %9s %8s %8s %10s %7s %8s\n' level run 'in s' 'out s' 'in x' 'out x' packed change 'peak MB'
for level in $levels; do
  rm -f "$work"/*.in "$work"/*.out "$work"/*.size "$work"/*.peak
  for ((i = 0; i < runs; i++)); do
    trip single "$single" -"$level" -T "$single"
    n=0
    for e in $sizes; do
      entry "$e"
      trip "b$n" "$t" -"$level" "$option" -T "$t"
      n=$((n + 1))
    done
  done
  base=$(cat "$work/single.size")
  printf '%-5s %-22s %9.1f %9.1f %8s %8s %10d %7s %8d\n' "$level" "one stream, $single thr" \
    "$(median <"$work/single.in")" "$(median <"$work/single.out")" 1 1 "$base" '' "$(largest "$work/single.peak")"
  n=0
  for e in $sizes; do
    entry "$e"
    awk -v l="$level" -v n="blocks $size, $t thr" -v i="$(median <"$work/b$n.in")" -v o="$(median <"$work/b$n.out")" \
      -v si="$(ratios "$work/single.in" "$work/b$n.in")" -v so="$(ratios "$work/single.out" "$work/b$n.out")" \
      -v p="$(cat "$work/b$n.size")" -v bp="$base" -v m="$(largest "$work/b$n.peak")" 'BEGIN {
        printf "%-5s %-22s %9.1f %9.1f %8.2f %8.2f %10d %+6.2f%% %8d\n", l, n, i, o, si, so, p, 100 * (p - bp) / bp, m }'
    n=$((n + 1))
  done
done
