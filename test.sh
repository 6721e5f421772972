#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds and runs the whole test suite twice: in a release build and in a build
# with AddressSanitizer and UndefinedBehaviorSanitizer; then the threaded tests
# (the library in two threads, a count waited on across threads, and the
# archives of several thread counts at levels 1 and 5, block archives among
# them, recompressed ones too, and the pipeline against one thread) once
# more under ThreadSanitizer;
# then a portable build, which has no x86 instruction in its library, against
# the pinned archives of every level; last, every fuzz target for a short
# while from its committed seeds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/setup.sh" test
jobs=$(nproc)
for variant in release sanitize; do
  dir="$here/build/test-$variant"
  flags=(-DCMAKE_BUILD_TYPE=Release)
  # The shared library is built and checked in the release build alone.
  # The sanitizer builds use GCC, the others the build's own choice (clang
  # where installed), so the suite runs under both compilers.
  [ "$variant" = sanitize ] && flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMRIK_SANITIZE=ON -DVEMRIK_SHARED=OFF -DCMAKE_CXX_COMPILER=g++)
  echo "== $variant build"
  cmake -S "$here" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  ninja -C "$dir"
  echo "== $variant tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
done
dir="$here/build/test-thread"
echo "== thread sanitizer build"
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMRIK_TSAN=ON -DVEMRIK_SHARED=OFF -DCMAKE_CXX_COMPILER=g++ >/dev/null
ninja -C "$dir"
echo "== thread sanitizer tests"
(cd "$dir" && ctest --output-on-failure -j "$jobs" -R '^(Library\.TwoThreads|Counter\.|Levels/Threads\..*/[15]$|Levels/BlockThreads\.|BlockArchive\.|Recompress\.EveryFile|PackAhead\.|Versions\.Committed|Predictor\.ThePipeline)')
dir="$here/build/test-portable"
echo "== portable build"
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMRIK_PORTABLE=ON -DVEMRIK_SHARED=OFF >/dev/null
ninja -C "$dir"
echo "== portable build tests"
(cd "$dir" && ctest --output-on-failure -j "$jobs" -R '^(EveryLevel/PinnedArchive\.|Levels/CommittedArchive\.|Samples/(Pinned|Committed)Sample\.|BackupArchive\.Committed|Versions\.Committed|Mixer)')
echo "== fuzz targets, 30 seconds each"
"$here/bench/fuzz.sh" 30
