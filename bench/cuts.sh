#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Cuts archives short at many lengths and extracts each cut one, counting what
# a user could be misled by: runs that exit 0 with a file wrong or missing,
# and wrong files left on disk whatever the exit status.
#
# Usage: bench/cuts.sh VEMRIK [LEVELS]   (default levels: 0 1 2 3 4 5)
# For each level and each of 4 small generated inputs: every cut of 1 to 84
# bytes (the trailer of one file and more), and 24 cuts spread over the rest of
# the archive, the header included.
set -euo pipefail
vemrik=$(realpath "${1:?usage: $0 VEMRIK [LEVELS]}")
levels=${2:-"0 1 2 3 4 5"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir inputs
seq 1 2500 >inputs/text
awk 'BEGIN { srand(7); for (i = 0; i < 3000; i++) printf "%c", int(rand() * 256) }' >inputs/noise
head -c 4000 /dev/zero >inputs/zeros
awk 'BEGIN { for (i = 0; i < 400; i++) printf "record %05d|%-20s|%08x\n", i, "name" i % 37, i * 2654435761 % 4294967296 }' \
  >inputs/records
cases=0 silent=0 leftWrong=0
for level in $levels; do
  for input in text noise zeros records; do
    rm -rf in && mkdir in && cp "inputs/$input" in/f
    "$vemrik" "-$level" arc in >/dev/null
    size=$(stat -c %s arc.vemrik)
    cuts=$(seq 1 84)
    for k in $(seq 1 24); do cuts="$cuts $((size * k / 25))"; done
    for cut in $cuts; do
      [ "$cut" -lt "$size" ] || continue
      head -c $((size - cut)) arc.vemrik >cut.vemrik
      rm -rf out
      status=0
      "$vemrik" -d cut.vemrik out </dev/null >/dev/null 2>&1 || status=$?
      cases=$((cases + 1))
      if [ -e out/in/f ] && ! cmp -s out/in/f in/f; then
        leftWrong=$((leftWrong + 1))
        [ "$status" -eq 0 ] && silent=$((silent + 1))
      elif [ ! -e out/in/f ] && [ "$status" -eq 0 ]; then
        silent=$((silent + 1))
      fi
    done
  done
done
echo "levels $levels: $cases cut archives, $silent extracted with exit 0 and a wrong or missing file," \
  "$leftWrong left a wrong file on disk"
