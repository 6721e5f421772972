#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds a tree of this machine's system files: MIB MiB of documentation,
# headers, manual pages, Perl and Python libraries and programs, each source
# its share, taken in name order from each, files of up to 2 MiB. The same
# machine always gives the same tree.
#
# Usage: bench/systree.sh DIR MIB
set -euo pipefail
dir=${1:?usage: $0 DIR MIB}
mib=${2:?usage: $0 DIR MIB}
list=$(mktemp "${TMPDIR:-/tmp}/vemrik-systree-XXXXXX")
trap 'rm -f "$list"' EXIT
# Each source's share of the tree, in percent.
shares="/usr/share/doc:30 /usr/include:22 /usr/share/man/man1:12 /usr/share/perl5:8 /usr/lib/python3/dist-packages:12 /usr/bin:16"
for share in $shares; do
  src=${share%:*}
  quota=$((mib * 1048576 * ${share#*:} / 100))
  [[ -d $src ]] || continue
  dest=$dir/$(echo "${src#/}" | tr / _)
  (cd "$src" && find . -type f -size -2049k -printf '%s %P\n' 2>/dev/null | LC_ALL=C sort -k2) |
    awk -v q="$quota" '{ if (t + $1 <= q) { t += $1; sub(/^[0-9]+ /, ""); print } }' >"$list"
  mkdir -p "$dest"
  (cd "$src" && tar -cf - --no-recursion -T "$list" 2>/dev/null) | tar -xf - -C "$dest"
done
