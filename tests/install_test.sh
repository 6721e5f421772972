#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks that it holds the
# program and a manual page that man renders without a warning. With "deb",
# also makes the Debian package, checks what it installs and has lintian
# check it for errors.
#
# Usage: tests/install_test.sh build-dir [deb]
set -euo pipefail
build=${1:?usage: $0 build-dir [deb]}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vemrik-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
"$tmp/prefix/bin/vemrik" -V | grep -qx 'vemrik [0-9][0-9.]*'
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
echo "installed: bin/vemrik, share/man/man1/vemrik.1"

[ "${2:-}" = deb ] || exit 0
(cd "$build" && cpack -G DEB -B "$tmp/package" >/dev/null)
deb=$(echo "$tmp"/package/vemrik_*.deb)
dpkg-deb -c "$deb" >"$tmp/contents.txt"
for path in ./usr/bin/vemrik ./usr/share/man/man1/vemrik.1.gz ./usr/share/doc/vemrik/copyright; do
  grep -q " $path\$" "$tmp/contents.txt" || { echo "the package lacks $path" >&2; exit 1; }
done
lintian --fail-on error "$deb" >"$tmp/lintian.txt" 2>&1 || { cat "$tmp/lintian.txt" >&2; exit 1; }
echo "packaged: $(basename "$deb"), no lintian errors"
