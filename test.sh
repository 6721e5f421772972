#!/usr/bin/env bash
# Builds and runs the whole test suite twice: in a release build and in a build
# with AddressSanitizer and UndefinedBehaviorSanitizer; then the threaded tests
# (the library in two threads, context maps drawing across threads, a count
# waited on across threads, and the archives of several thread counts at
# levels 1 and 5) once more under ThreadSanitizer; last, every fuzz target for
# a short while from its committed seeds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/setup.sh" test
jobs=$(nproc)
for variant in release sanitize; do
  dir="$here/build/test-$variant"
  flags=(-DCMAKE_BUILD_TYPE=Release)
  [ "$variant" = sanitize ] && flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMRIK_SANITIZE=ON)
  echo "== $variant build"
  cmake -S "$here" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  ninja -C "$dir"
  echo "== $variant tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
done
dir="$here/build/test-thread"
echo "== thread sanitizer build"
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMRIK_TSAN=ON >/dev/null
ninja -C "$dir"
echo "== thread sanitizer tests"
(cd "$dir" && ctest --output-on-failure -j "$jobs" -R '^(Library\.TwoThreads|Counter\.|Levels/Threads\..*/[15]$)')
echo "== fuzz targets, 30 seconds each"
"$here/bench/fuzz.sh" 30
