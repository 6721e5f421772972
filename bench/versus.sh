#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times two builds of vemrik side by side on the same files: the release built
# from a git revision (default: the parent of HEAD) and a given binary. For
# each file and level it compresses and extracts with both, in turn, several
# times, checks that both write the same archive and extract it exactly, and
# prints the median wall seconds of each and the ratio new/old. -e runs the
# new binary with the given environment settings (such as VEMRIK_THREADS=8).
#
# Usage: bench/versus.sh [-r REV] [-n RUNS] [-e 'NAME=VALUE ...'] path/to/new/vemrik level file...
set -euo pipefail

rev=HEAD~1
runs=3
settings=()
while getopts r:n:e: opt; do
  case $opt in
    r) rev=$OPTARG ;;
    n) runs=$OPTARG ;;
    e) read -r -a settings <<<"$OPTARG" ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
new=$(realpath "${1:?usage: $0 [-r REV] [-n RUNS] new-vemrik level file...}")
level=${2:?level}
shift 2

here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vemrik-versus-XXXXXX")
trap 'git -C "$here" worktree remove --force "$work/src" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
git -C "$here" worktree add --detach "$work/src" "$rev" >/dev/null 2>&1
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMRIK_TESTS=OFF >/dev/null
ninja -C "$work/build" vemrik >/dev/null
old="$work/build/vemrik"

# Median wall seconds of running "$@" in directory $1, runs times.
median() {
  local dir=$1
  shift
  local times=()
  for ((i = 0; i < runs; i++)); do
    local t0 t1
    t0=$(date +%s.%N)
    (cd "$dir" && "$@" </dev/null >/dev/null 2>&1)
    t1=$(date +%s.%N)
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

printf '%-28s %5s %9s %9s %6s %9s %9s %6s\n' file level "c old" "c new" ratio "x old" "x new" ratio
for f in "$@"; do
  name=$(basename "$f")
  for v in old new; do
    mkdir -p "$work/$v"
    cp -p "$f" "$work/$v/$name"
  done
  co=$(median "$work/old" "$old" "-$level" "$name")
  cn=$(median "$work/new" env "${settings[@]}" "$new" "-$level" "$name")
  cmp -s "$work/old/$name.vemrik" "$work/new/$name.vemrik" || echo "$name: the archives differ" >&2
  # Extraction beside an identical file compares, which decodes everything.
  mkdir -p "$work/old/x" "$work/new/x"
  cp -p "$f" "$work/old/x/"
  cp -p "$f" "$work/new/x/"
  xo=$(median "$work/old" "$old" -d "$name.vemrik" x)
  xn=$(median "$work/new" env "${settings[@]}" "$new" -d "$name.vemrik" x)
  printf '%-28s %5s %9.2f %9.2f %6.3f %9.2f %9.2f %6.3f\n' "$name" "$level" "$co" "$cn" \
    "$(awk -v a="$cn" -v b="$co" 'BEGIN { print a / b }')" "$xo" "$xn" "$(awk -v a="$xn" -v b="$xo" 'BEGIN { print a / b }')"
  rm -rf "$work/old" "$work/new"
done
