#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what building (and, with "test", testing: the test framework, man,
# lintian and the packaging tools; with "compare", the other compressors the
# comparisons in bench/ run, and gnuplot) needs on a Debian machine when it
# is missing. Needs root (or sudo) only when something is missing.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
# The release build prefers clang, whose code runs faster; the tests build
# with both.
command -v clang++ >/dev/null || need+=(clang)
# zlib checks deflate streams (gzip, zip, PNG) before they are recompressed.
[ -f /usr/include/zlib.h ] || need+=(zlib1g-dev)
if [ "${1:-build}" = test ]; then
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  # The install test renders the manual page and checks the Debian package.
  command -v man >/dev/null || need+=(man-db)
  command -v lintian >/dev/null || need+=(lintian)
  command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
  # A program built against the installed library finds it with pkg-config.
  command -v pkg-config >/dev/null || need+=(pkg-config)
  command -v script >/dev/null || need+=(bsdutils)
fi
# The fuzz targets: clang's libFuzzer runtime.
if [ "${1:-build}" = test ] || [ "${1:-build}" = fuzz ]; then
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libfuzzer-14-dev)
fi
if [ "${1:-build}" = compare ]; then
  command -v xz >/dev/null || need+=(xz-utils)
  command -v zstd >/dev/null || need+=(zstd)
  command -v 7z >/dev/null || command -v 7za >/dev/null || command -v 7zr >/dev/null || need+=(p7zip-full)
  command -v gnuplot >/dev/null || need+=(gnuplot-nox)
fi
[ ${#need[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
if ! command -v apt-get >/dev/null; then
  echo "Please install: ${need[*]}" >&2
  exit 1
fi
echo "Installing ${need[*]}..." >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
