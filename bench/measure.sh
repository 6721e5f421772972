# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the whole-run benchmarks: one round trip of a file through the
# real program, checked with cmp, and the figures it gives.
#
# round_trip BIN LEVEL PATH WORK: compresses PATH at LEVEL in WORK/run and
# extracts it again; exits on a failed round trip. Sets bytes, packed, peak
# (the memory the program reports), seconds_in, seconds_out, and log (what
# compression printed).
round_trip() {
  local bin=$1 level=$2 path=$3 run=$4/run name t0 t1 t2
  name=$(basename "$path")
  rm -rf "$run"
  mkdir -p "$run/out"
  cp "$path" "$run/$name"
  t0=$(date +%s.%N)
  log=$(cd "$run" && "$bin" "-$level" arc "$name" </dev/null)
  t1=$(date +%s.%N)
  (cd "$run" && "$bin" -d arc.vemrik out </dev/null) >"$run/extract.log"
  t2=$(date +%s.%N)
  cmp -s "$path" "$run/out/$name" || { echo "ROUND TRIP FAILED: $name at level $level" >&2; exit 1; }
  bytes=$(stat -c %s "$path")
  packed=$(stat -c %s "$run/arc.vemrik")
  peak=$(echo "$log" | sed -n 's/.*used \([0-9]*\) bytes of memory.*/\1/p')
  seconds_in=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  seconds_out=$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')
}

# The row of one round trip: name, level, sizes, bits per byte, KB/s both
# ways and peak MB, the name padded to WIDTH; EXTRA goes last.
print_round_trip() {
  awk -v w="$1" -v n="$2" -v l="$3" -v b="$bytes" -v p="$packed" -v si="$seconds_in" -v so="$seconds_out" \
    -v m="$peak" -v extra="${4:-}" 'BEGIN {
      printf "%-*s %5d %9d %9d %6.3f %9.1f %9.1f %8.1f%s\n", w, n, l, b, p, 8 * p / b,
        b / 1024 / si, b / 1024 / so, m / 1048576, extra == "" ? "" : "  " extra }'
}
