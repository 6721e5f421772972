#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# How modelling on several threads pays: the release of a git revision (by
# default 7eaf436, the last one before the engine was reorganised) beside a
# given build, which runs with each count given (by default 1, 2 and 8) at
# each level, compressing and extracting the same files. Prints
# bench/versus.sh's table for every pair: median wall seconds of each and
# the ratio new/old (below 1 is faster). A slower machine or one whose
# cores are busy shows what the threads give up when they do not pay.
#
# Usage: bench/threads.sh [-r REV] [-n RUNS] [-t 'COUNTS'] [-l 'LEVELS'] path/to/vemrik file...
set -euo pipefail
rev=7eaf436
runs=3
counts="1 2 8"
levels="1 5 8"
while getopts r:n:t:l: opt; do
  case $opt in
    r) rev=$OPTARG ;;
    n) runs=$OPTARG ;;
    t) counts=$OPTARG ;;
    l) levels=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
new=${1:?usage: $0 [-r REV] [-n RUNS] [-t COUNTS] [-l LEVELS] vemrik file...}
shift
here=$(cd "$(dirname "$0")" && pwd)
for n in $counts; do
  for level in $levels; do
    echo "== VEMRIK_THREADS=$n, level $level, against $rev"
    "$here/versus.sh" -r "$rev" -n "$runs" -e "VEMRIK_THREADS=$n" "$new" "$level" "$@"
  done
done
