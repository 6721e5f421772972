#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times two builds of vemrik at once on one processor, one thread each: the
# kernel shares the processor out between the two, so both run at the same
# speed of the machine, which on a shared host can change by half from one
# run to the next and from one processor to the other. Runs taken in turn
# there need dozens of pairs to show a few percent; pairs taken this way
# agree to about half a percent. Where one build is faster it runs again
# (untimed) until the other is done, so that the slower is timed beside it
# all the way.
#
# For each file: compresses with both at once, checks that the archives are
# the same, tests both archives at once (which decodes everything), PAIRS
# times; prints each pair's user seconds and the ratio B/A, then the
# medians. Both builds take their thread count from the environment, so a
# build before the -T option is measured the same way; -d leaves the
# archives uncompared, for a build from before the archives carried
# checksums (its header and trailer differ).
#
# Usage: bench/onecore.sh [-c CPU] [-n PAIRS] [-l LEVEL] [-d] A-vemrik B-vemrik file...
set -euo pipefail

cpu=0
pairs=6
level=5
compare=1
while getopts c:n:l:d opt; do
  case $opt in
    c) cpu=$OPTARG ;;
    n) pairs=$OPTARG ;;
    l) level=$OPTARG ;;
    d) compare= ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
usage="usage: $0 [-c CPU] [-n PAIRS] [-l LEVEL] [-d] A-vemrik B-vemrik file..."
a=$(realpath "${1:?$usage}")
b=$(realpath "${2:?$usage}")
shift 2
[ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vemrik-onecore-XXXXXX")
# Only the script itself cleans up, not the sides it runs in the background.
top=$BASHPID
trap '[ "$BASHPID" != "$top" ] || rm -rf "$work"' EXIT
export VEMRIK_THREADS=1

# side X BIN ARGS...: BIN pinned, timed, in directory X, then again,
# untimed, in X2 until the other side's timed run is done (a compression
# there first removes the archive of the one before, which it would not
# replace).
side() {
  local x=$1 other
  shift
  [ "$x" = a ] && other=b || other=a
  (cd "$work/$x" && /usr/bin/time -f '%U %x' -o "$work/t$x" taskset -c "$cpu" "$@" </dev/null >/dev/null 2>&1) || true
  : >"$work/done-$x"
  while [ ! -e "$work/done-$other" ]; do
    [ "$2" = -t ] || rm -f "$work/${x}2/arc.vemrik"
    (cd "$work/${x}2" && taskset -c "$cpu" "$@" </dev/null >/dev/null 2>&1) || true
  done
}

# both ARGS...: A and B at once with the same arguments. Sets ta and tb;
# stops where either failed, as its time would say nothing.
both() {
  rm -f "$work/ta" "$work/tb" "$work/done-a" "$work/done-b"
  side a "$a" "$@" &
  side b "$b" "$@" &
  wait
  # The last line holds the figures; a failed run has a line before them.
  local sa sb
  read -r ta sa < <(tail -n 1 "$work/ta")
  read -r tb sb < <(tail -n 1 "$work/tb")
  [ "$sa" = 0 ] || { echo "A: vemrik $* failed (exit status $sa)" >&2; exit 1; }
  [ "$sb" = 0 ] || { echo "B: vemrik $* failed (exit status $sb)" >&2; exit 1; }
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b / a }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "A: $a"
echo "B: $b"
echo "level -$level, processor $cpu, $pairs pairs, user seconds"
printf '%-28s %8s %8s %6s %8s %8s %6s\n' file "c A" "c B" B/A "x A" "x B" B/A
for f in "$@"; do
  name=$(basename "$f")
  rc=() rx=()
  for ((i = 0; i < pairs; i++)); do
    for d in a b a2 b2; do
      rm -rf "${work:?}/$d"
      mkdir -p "$work/$d"
      cp -p "$f" "$work/$d/$name"
    done
    both "-$level" arc "$name"
    ca=$ta cb=$tb
    [ -z "$compare" ] || cmp -s "$work/a/arc.vemrik" "$work/b/arc.vemrik" || echo "$name: the archives differ" >&2
    cp "$work/a/arc.vemrik" "$work/a2/"
    cp "$work/b/arc.vemrik" "$work/b2/"
    both -t arc.vemrik
    rc+=("$(ratio "$ca" "$cb")")
    rx+=("$(ratio "$ta" "$tb")")
    printf '%-28s %8.2f %8.2f %6s %8.2f %8.2f %6s\n' "$name" "$ca" "$cb" "${rc[-1]}" "$ta" "$tb" "${rx[-1]}"
  done
  printf '%-28s %8s %8s %6.3f %8s %8s %6.3f  (medians)\n' "$name" "" "" \
    "$(printf '%s\n' "${rc[@]}" | median)" "" "" "$(printf '%s\n' "${rx[@]}" | median)"
done
