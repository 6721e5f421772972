#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Round-trip benchmark of the real program: compresses and extracts a text,
# an x86 program and a mixed tar made from files of this machine (plus a few
# corpus files when ../shared/corpus exists beside the repository) at levels
# 1, 3, 4, 5 and 8, checks that every extraction is identical, and prints the
# compressed size, bits per byte, speed both ways and the peak memory the
# program reports.
#
# Usage: bench/roundtrip.sh path/to/vemrik [level...]
set -euo pipefail

bin=$(realpath "${1:?usage: $0 path/to/vemrik [level...]}")
shift
levels=("$@")
[ ${#levels[@]} -gt 0 ] || levels=(1 3 4 5 8)

work=$(mktemp -d "${TMPDIR:-/tmp}/vemrik-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"

# Inputs from the machine: English text from the licence texts, a program,
# and a tar of configuration, documentation and program files.
cat /usr/share/common-licenses/* 2>/dev/null | head -c 200000 >"$work/in/licenses.txt" || true
[ -s "$work/in/licenses.txt" ] || { find /usr/share/doc -name copyright -exec cat {} + | head -c 200000 >"$work/in/licenses.txt" || true; }
cp "$(command -v ls)" "$work/in/ls.x86"
tar -cf "$work/in/mixed.tar" --ignore-failed-read -C / \
  etc/passwd etc/services usr/share/common-licenses "$(command -v tar | sed 's|^/||')" 2>/dev/null || true
corpus=$(cd "$(dirname "$0")/../.." && pwd)/shared/corpus
for f in alice29.txt bash-x86_64 kppkn.gtb fax-1728x2200.raw mixed.tar; do
  [ -r "$corpus/$f" ] && cp "$corpus/$f" "$work/in/corpus-$f"
done

. "$(dirname "$0")/measure.sh"
printf '%-22s %5s %9s %9s %6s %9s %9s %8s\n' file level bytes packed bpb 'KB/s in' 'KB/s out' 'peak MB'
for level in "${levels[@]}"; do
  for path in "$work"/in/*; do
    round_trip "$bin" "$level" "$path" "$work"
    print_round_trip 22 "$(basename "$path")" "$level"
  done
done
