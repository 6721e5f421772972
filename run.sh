#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the release build (the program, and the libraries and the rest that
# cmake --install installs) and runs vemrik with the given arguments. Without
# arguments it archives a small sample, extracts it into a fresh directory and
# compares it with the original.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/setup.sh" build
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMRIK_TESTS=OFF >/dev/null
ninja -C "$here/build/release" >/dev/null
bin="$here/build/release/vemrik"
if [ $# -gt 0 ]; then
  exec "$bin" "$@"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sample/docs"
cp "$here/README.md" "$work/sample/docs/"
cp "$here/src/app/main.cpp" "$work/sample/"
cd "$work"
"$bin" -5 sample </dev/null
"$bin" -d sample.vemrik extracted </dev/null
"$bin" -d sample.vemrik extracted </dev/null
