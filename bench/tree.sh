#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A tree of system files in vemrik's archives beside xz -9, zstd -19 and
# 7-Zip -mx=9 (each where installed), all in one run: one stream with the
# files in name order (--keep-order: the walk's order), one stream in the
# order chosen for ratio, and a block archive with the default block size
# (ratio order, identical files stored once). The others compress the tree
# as one tar in name order. Prints each archive's size and its size against
# xz's; every vemrik archive is tested after it is made. The jobs run side
# by side, one process each. scripts/setup.sh compare installs the others
# where they are missing.
#
# Usage: bench/tree.sh [-l 'LEVELS'] [-m MIB] [-d DIR] path/to/vemrik
# Without -d the tree is MIB (default 64) MiB of this machine's system
# files (bench/systree.sh).
set -euo pipefail
levels="1 5 8"
mib=64
dir=
while getopts l:m:d: opt; do
  case $opt in
    l) levels=$OPTARG ;;
    m) mib=$OPTARG ;;
    d) dir=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
bin=$(realpath "${1:?usage: $0 [-l LEVELS] [-m MIB] [-d DIR] vemrik}")
"$(cd "$(dirname "$0")/.." && pwd)/scripts/setup.sh" compare
work=$(mktemp -d "${TMPDIR:-/tmp}/vemrik-tree-XXXXXX")
trap 'rm -rf "$work"' EXIT

if [[ -z $dir ]]; then
  dir=$work/tree
  "$(dirname "$0")/systree.sh" "$dir" "$mib"
fi
files=$(find "$dir" -type f | wc -l)
bytes=$(find "$dir" -type f -printf '%s\n' | awk '{ t += $1 } END { print t }')
copies=$(find "$dir" -type f -exec sha256sum {} + | awk '{ print $1 }' | sort | uniq -d -c | awk '{ t += $1 - 1 } END { print t + 0 }')
echo "tree: $files files, $bytes bytes, $copies of them copies of others"

name=$(basename "$dir")
tar -cf "$work/tree.tar" -C "$(dirname "$dir")" --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 "$name"
mkdir -p "$work/out"
# Each job writes its size to out/NAME.
job() {
  local label=$1
  shift
  (cd "$work" && "$@" </dev/null >"$work/out/$label.log" 2>&1 && echo ok >"$work/out/$label.done") &
}
for level in $levels; do
  job "vemrik-$level-name" "$bin" "-$level" --keep-order "out/name-$level.vemrik" "$dir"
  job "vemrik-$level-ratio" "$bin" "-$level" "out/ratio-$level.vemrik" "$dir"
  job "vemrik-$level-blocks" "$bin" "-$level" -B "out/blocks-$level.vemrik" "$dir"
done
job xz sh -c "xz -9 -T1 -c tree.tar >out/tree.tar.xz"
job zstd sh -c "zstd -19 -q -c tree.tar >out/tree.tar.zst"
seven=$(command -v 7z || command -v 7za || command -v 7zr || true)
[[ -n $seven ]] && job 7z "$seven" a -mx=9 out/tree.7z tree.tar
wait

size() { [[ -f $1 ]] && stat -c %s "$1" || echo 0; }
xz=$(size "$work/out/tree.tar.xz")
row() {
  local s
  s=$(size "$2")
  printf '%-46s %12s %8s\n' "$1" "$s" "$(awk -v a="$s" -v b="$xz" 'BEGIN { if (a && b) printf "%+.1f%%", 100 * (a / b - 1) }')"
}
printf '%-46s %12s %8s\n' archive bytes "vs xz"
row "xz -9 (tar)" "$work/out/tree.tar.xz"
row "zstd -19 (tar)" "$work/out/tree.tar.zst"
if [[ -n $seven ]]; then row "7-Zip -mx=9 (tar)" "$work/out/tree.7z"; else echo "7-Zip: not installed"; fi
# Every archive tested, side by side too.
for level in $levels; do
  for kind in name ratio blocks; do
    [[ -f $work/out/vemrik-$level-$kind.done ]] || echo "vemrik -$level $kind failed" >&2
    ("$bin" -t "$work/out/$kind-$level.vemrik" >/dev/null 2>&1 || echo "vemrik -$level $kind: the test failed" >&2) &
  done
done
wait
for level in $levels; do
  for kind in name ratio blocks; do
    case $kind in
      name) what="one stream, name order" ;;
      ratio) what="one stream, ratio order" ;;
      blocks) what="blocks (default size), ratio order" ;;
    esac
    row "vemrik -$level, $what" "$work/out/$kind-$level.vemrik"
  done
done
