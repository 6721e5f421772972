#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Files that hold deflate streams, made here from the shared corpus by the
# producers found on such files: zip archives from Python's zipfile, from
# Info-ZIP's zip -9 and from 7-Zip's zip writer at -mx=9; documents laid out
# as .docx and .odt are (XML parts deflated, the mimetype stored); PNG files
# of the corpus' images (netpbm's pnmtopng); gzip -9 -n files; and the
# corpus' PDF. For each set: its bytes, its deflate data and the share of it
# vemrik recompressed (-v), and its size in a vemrik block archive at each
# level asked for, against xz -9 and 7-Zip -mx=9 of the same files in a tar.
#
# Usage: bench/deflate_sets.sh [-l 'LEVELS'] CORPUS path/to/vemrik
set -euo pipefail
levels="1 5"
while getopts l: opt; do
  case $opt in
    l) levels=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
corpus=$(realpath "${1:?usage: $0 [-l LEVELS] CORPUS vemrik}")
bin=$(realpath "${2:?usage: $0 [-l LEVELS] CORPUS vemrik}")
for tool in zip 7z xz pnmtopng bmptopnm tifftopnm python3 gzip; do
  command -v $tool >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vemrik-deflate-XXXXXX")
trap 'rm -rf "$work"' EXIT
texts="alice29.txt asyoulik.txt lcet10.txt plrabn12.txt html freedesktop.org.xml urls.10K kppkn.gtb geo.protodata bash-x86_64"

mkdir -p "$work/src" "$work/sets"/{zipfile,infozip,7zip,documents,png,gzip,pdf}
for f in $texts; do cp "$corpus/$f" "$work/src/"; done
(cd "$work/src" && python3 - "$work/sets/zipfile/corpus.zip" $texts <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for name in sys.argv[2:]:
        z.write(name)
EOF
)
(cd "$work/src" && zip -q -9 "$work/sets/infozip/corpus.zip" $texts)
(cd "$work/src" && 7z a -bd -tzip -mx=9 "$work/sets/7zip/corpus.zip" $texts >/dev/null)
# Documents: a word-processing one of each text, its parts deflated by
# zipfile at level 6, as office suites write them.
python3 - "$work/sets/documents" "$corpus" <<'EOF'
import sys, zipfile, html
out, corpus = sys.argv[1], sys.argv[2]
for name in ["alice29.txt", "lcet10.txt", "plrabn12.txt", "asyoulik.txt"]:
    text = open(f"{corpus}/{name}", encoding="latin-1").read()
    paras = "".join(f"<w:p><w:r><w:t>{html.escape(p)}</w:t></w:r></w:p>" for p in text.split("\n\n"))
    body = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:document xmlns:w="http://schemas.'
            'openxmlformats.org/wordprocessingml/2006/main"><w:body>' + paras + "</w:body></w:document>")
    with zipfile.ZipFile(f"{out}/{name}.docx", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types/>')
        z.writestr("word/document.xml", body)
    ps = "".join(f"<text:p>{html.escape(p)}</text:p>" for p in text.split("\n\n"))
    with zipfile.ZipFile(f"{out}/{name}.odt", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.text", zipfile.ZIP_STORED)
        z.writestr("content.xml", '<?xml version="1.0"?><office:document-content><office:body><office:text>' + ps +
                   "</office:text></office:body></office:document-content>")
EOF
bmptopnm "$corpus/bythewater-1024x640-8bit.bmp" 2>/dev/null | pnmtopng >"$work/sets/png/bythewater.png" 2>/dev/null
bmptopnm "$corpus/eveningglow-1024x640-24bit.bmp" 2>/dev/null | pnmtopng >"$work/sets/png/eveningglow.png" 2>/dev/null
tifftopnm "$corpus/astronaut-512x512.tif" 2>/dev/null | pnmtopng >"$work/sets/png/astronaut.png" 2>/dev/null
pnmtopng "$corpus/onestandsout-1024x640.pgm" >"$work/sets/png/onestandsout.png" 2>/dev/null
for f in $texts; do gzip -9 -n -c "$corpus/$f" >"$work/sets/gzip/$f.gz"; done
cp "$corpus/paper-100k.pdf" "$work/sets/pdf/"

# The deflate data of a set's files: zip entries of method 8, PNG IDAT data
# less the zlib header and check, gzip members less header and trailer, the
# streams of a .pdf whose dictionary names FlateDecode (the corpus' PDF is
# a piece cut from the middle of one).
deflateBytes() {
  python3 - "$1" <<'PY'
import os, re, struct, sys, zipfile
total = 0
for root, _, names in os.walk(sys.argv[1]):
    for n in names:
        path = os.path.join(root, n)
        data = open(path, "rb").read()
        if data[:4] == b"PK\3\4":
            total += sum(i.compress_size for i in zipfile.ZipFile(path).infolist() if i.compress_type == 8)
        elif data[:8] == b"\x89PNG\r\n\x1a\n":
            at, idat = 8, 0
            while at + 8 <= len(data):
                length, kind = struct.unpack(">I4s", data[at:at + 8])
                idat += length if kind == b"IDAT" else 0
                at += 12 + length
            total += idat - 6
        elif data[:2] == b"\x1f\x8b":
            total += len(data) - 18
        elif path.endswith(".pdf"):
            for m in re.finditer(rb"FlateDecode.{0,400}?stream\r?\n", data, re.S):
                end = data.find(b"endstream", m.end())
                total += max(0, end - m.end() - 6)
print(total)
PY
}

size() { stat -c %s "$1"; }
printf '%-10s %10s %10s %24s' set bytes deflate recompressed
for level in $levels; do printf ' %10s' "vemrik -$level"; done
printf ' %10s %10s %8s %8s\n' "xz -9" "7-Zip" "vs xz" "vs 7-Zip"
for set in zipfile infozip 7zip documents png gzip pdf; do
  dir=$work/sets/$set
  bytes=$(find "$dir" -type f -printf '%s\n' | awk '{ t += $1 } END { print t }')
  tar -cf "$work/$set.tar" -C "$dir" .
  xz -9 -T1 -c "$work/$set.tar" >"$work/$set.tar.xz"
  7z a -bd -mx=9 "$work/$set.7z" "$work/$set.tar" >/dev/null
  printf '%-10s %10s %10s' "$set" "$bytes" "$(deflateBytes "$dir")"
  first=
  for level in $levels; do
    log=$("$bin" -$level -B -v "$work/$set-$level" "$dir" </dev/null)
    "$bin" -t "$work/$set-$level.vemrik" >/dev/null || echo "vemrik -$level $set: the test failed" >&2
    if [[ -z $first ]]; then
      first=$(size "$work/$set-$level.vemrik")
      line=$(echo "$log" | grep 'deflate streams' || echo "0 deflate streams, 0 bytes")
      printf ' %24s' "$(echo "$line" | awk '{ printf "%d streams, %d B", $1, $4 }')"
    fi
    last=$(size "$work/$set-$level.vemrik")
    printf ' %10s' "$last"
  done
  xz=$(size "$work/$set.tar.xz")
  seven=$(size "$work/$set.7z")
  printf ' %10s %10s %8s %8s\n' "$xz" "$seven" "$(awk -v a="$last" -v b="$xz" 'BEGIN { printf "%+.1f%%", 100 * (a / b - 1) }')" \
    "$(awk -v a="$last" -v b="$seven" 'BEGIN { printf "%+.1f%%", 100 * (a / b - 1) }')"
done
