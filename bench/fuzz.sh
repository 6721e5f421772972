#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs every fuzz target for SECONDS each (in parallel, JOBS workers each)
# from the committed seeds, and reports executions, coverage and findings.
# New inputs go to build/fuzz-work/<target>; crashes, leaks and timeouts to
# build/fuzz-work/findings-<target>/.
#
# Usage: bench/fuzz.sh SECONDS [JOBS]
set -euo pipefail
seconds=${1:?usage: $0 SECONDS [JOBS]}
jobs=${2:-1}
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" fuzz
build="$here/build/fuzz"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMRIK_FUZZ=ON \
  -DVEMRIK_TESTS=OFF >/dev/null
ninja -C "$build" fuzz_roundtrip fuzz_extract fuzz_segments fuzz_models fuzz_deflate >/dev/null
work="$here/build/fuzz-work"
pids=()
for target in roundtrip extract segments models deflate; do
  mkdir -p "$work/$target" "$work/findings-$target"
  (
    cd "$work/findings-$target"
    args=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1)
    if [ "$jobs" -gt 1 ]; then
      args+=(-fork="$jobs" -ignore_crashes=1)
    fi
    "$build/fuzz_$target" "${args[@]}" "$work/$target" "$here/fuzz/corpus/$target" >"$work/$target.log" 2>&1 || true
  ) &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
status=0
for target in roundtrip extract segments models deflate; do
  log="$work/$target.log"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  [ -n "$execs" ] || execs=$(grep -o '#[0-9]*' "$log" | tail -1 | tr -d '#')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo '?')
  findings=$(find "$work/findings-$target" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  printf '%-10s %8s s  executions %10s  coverage %6s  findings %s\n' "$target" "$seconds" "${execs:-?}" "$cov" "$findings"
  [ "$findings" -eq 0 ] || status=1
done
exit $status
