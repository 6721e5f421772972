#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs a build into a temporary prefix and checks that it holds the
# program and a manual page that man renders without a warning, with the
# program's version in its footer. With "deb" (a plain build), also builds a
# program outside the tree against the installed library, with pkg-config
# (shared, and static through vemrik-static) and with CMake, makes the Debian
# packages, checks what they install (the libraries in the multiarch
# directory, the ldconfig trigger and no maintainer script), builds against
# their files and has lintian check each for warnings.
#
# Usage: tests/install_test.sh build-dir [deb]
set -euo pipefail
build=${1:?usage: $0 build-dir [deb]}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vemrik-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
version=$("$tmp/prefix/bin/vemrik" -V)
echo "$version" | grep -qx 'vemrik [0-9][0-9.]*'
page=$tmp/prefix/share/man/man1/vemrik.1
man --warnings -l "$page" >"$tmp/page.txt" 2>"$tmp/warnings.txt"
if [ -s "$tmp/warnings.txt" ]; then
  echo "man warns about the page:" >&2
  cat "$tmp/warnings.txt" >&2
  exit 1
fi
for section in SYNOPSIS OPTIONS ENVIRONMENT 'EXIT STATUS' FILES; do
  grep -q "^$section" "$tmp/page.txt" || { echo "the page lacks $section" >&2; exit 1; }
done
tail -n 1 "$tmp/page.txt" | grep -q "^$version " || { echo "the page's footer does not say $version" >&2; exit 1; }
echo "installed: bin/vemrik, share/man/man1/vemrik.1 of $version"


# A sanitized library needs its sanitizer's run-time in every program that
# links it: the plain build alone is for others to build against.
[ "${2:-}" = deb ] || exit 0
# Builds tests/consumer against the library under root (a prefix) with
# pkg-config, the shared library where there is one, and runs it; then with
# vemrik-static, which must leave no need of the shared library.
consumer=$(cd "$(dirname "$0")/consumer" && pwd)
consume() {
  local root=$1 out=$2 static=
  local lib
  lib=$(dirname "$(find "$root" -name vemrik.pc | head -n 1)")/..
  [ -e "$lib/libvemrik.so" ] || static=--static
  export PKG_CONFIG_PATH=$lib/pkgconfig
  # shellcheck disable=SC2046  # pkg-config's words are meant to split
  c++ -std=c++17 -o "$out" "$consumer/consumer.cpp" $(pkg-config $static --cflags --libs vemrik)
  LD_LIBRARY_PATH=$lib "$out" | grep -q '^vemrik [0-9.]*: 3013 bytes in an archive of'
  # shellcheck disable=SC2046
  c++ -std=c++17 -o "$out-static" "$consumer/consumer.cpp" $(pkg-config --cflags --libs vemrik-static)
  if readelf -d "$out-static" | grep -q 'NEEDED.*libvemrik'; then
    echo "vemrik-static links the shared library" >&2
    exit 1
  fi
  "$out-static" | grep -q '^vemrik [0-9.]*: 3013 bytes in an archive of'
}
consume "$tmp/prefix" "$tmp/consumer-pc"
cmake -S "$consumer" -B "$tmp/consumer-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
ninja -C "$tmp/consumer-cmake" >/dev/null
"$tmp/consumer-cmake/consumer" | grep -q '^vemrik [0-9.]*: 3013 bytes'
echo "library: a program builds against it with pkg-config, shared and static, and with CMake"
(cd "$build" && cpack -G DEB -B "$tmp/package" >/dev/null)
deb=$(echo "$tmp"/package/vemrik_*.deb)
dpkg-deb -c "$deb" >"$tmp/contents.txt"
for path in ./usr/bin/vemrik ./usr/share/man/man1/vemrik.1.gz ./usr/share/doc/vemrik/copyright; do
  grep -q " $path\$" "$tmp/contents.txt" || { echo "the package lacks $path" >&2; exit 1; }
done
for package in "$tmp"/package/*.deb; do
  dpkg-deb -x "$package" "$tmp/root"
  lintian --fail-on warning "$package" >"$tmp/lintian.txt" 2>&1 || { cat "$tmp/lintian.txt" >&2; exit 1; }
done
# The shared library, where built: in the multiarch directory, loaded again
# by the ldconfig trigger rather than by maintainer scripts.
for lib in "$tmp"/package/libvemrik[0-9]*_*.deb; do
  [ -e "$lib" ] || continue
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  dpkg-deb -c "$lib" >"$tmp/contents.txt"
  grep -q " ./usr/lib/$multiarch/libvemrik\.so\.[0-9.]*\$" "$tmp/contents.txt" ||
    { echo "$lib has no libvemrik.so in /usr/lib/$multiarch" >&2; exit 1; }
  [ "$(dpkg-deb -I "$lib" triggers)" = "activate-noawait ldconfig" ] || { echo "$lib lacks the trigger" >&2; exit 1; }
  for script in preinst postinst prerm postrm; do
    if dpkg-deb -I "$lib" "$script" >/dev/null 2>&1; then
      echo "$lib has a $script" >&2
      exit 1
    fi
  done
done
if ls "$tmp"/package/libvemrik-dev_*.deb >/dev/null 2>&1; then
  consume "$tmp/root/usr" "$tmp/consumer-deb"
fi
echo "packaged: $(cd "$tmp/package" && echo *.deb), no lintian warnings"
