#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Updates of a block archive over a history of versions of a tree: what the
# archive costs as it grows by `vemrik -u`, against a full block archive of
# every version and against tar's incremental dumps compressed by xz -9,
# and whether every version comes back as it was (`vemrik -t` tests every
# version against its checksums; `vemrik -d --at=K` extracts those asked for,
# compared with the version as made).
#
# The history (bench/history.py, a fixed seed): version 1 is MIB MiB of
# this machine's system files (bench/systree.sh), the project's sources, a
# log and a database-like file of DB MiB; each later version changes about
# 1% of the files (edits, moves, deletions, new files, the log and a few
# database pages), each change with a time of its own, none from the clock.
# Every version is kept as a snapshot whose unchanged files are hard links
# to the version before, with a manifest (digest, size, time, mode of each
# file, link targets) that its extraction is compared with.
#
# Usage: bench/versions.sh [-n VERSIONS] [-l LEVEL] [-m MIB] [-b DB] [-T N]
#          [-c CPUS] [-f FULL] [-x CHECK] [-s SEED] [-w WORKDIR] [-G] path/to/vemrik
#   -n  versions (default 30)         -l  level (default 5)
#   -m  MiB of system files (60)      -b  MiB of the database file (16)
#   -T  threads given to vemrik and xz (6)
#   -c  processors everything runs on, for taskset (0-5)
#   -f  versions given a full block archive, comma-separated (default: the
#       first, the middle and the last); the sum over all versions is
#       estimated from their mean, and the ratios use the last one's
#   -x  versions extracted and compared, comma-separated, all (default),
#       or '' for none (each extraction decodes the whole version)
#   -w  work directory, kept afterwards; a history already there made with
#       the same -n, -m, -b and -s is used again, with its tar figures
#   -G  only make the history and tar's figures (with -w: to measure
#       several builds against one history)
# Without -w the work goes in a directory under ${TMPDIR:-/tmp}, removed at
# the end. Exits non-zero when anything fails or a version comes back wrong.
set -euo pipefail

usage() {
  sed -n '/^# Usage:/,/^# Without/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
versions=30 level=5 mib=60 dbmib=16 threads=6 cpus=0-5 fulls= check=all seed=1 work= only_history=
while getopts n:l:m:b:T:c:f:x:s:w:Gh opt; do
  case $opt in
    n) versions=$OPTARG ;;
    l) level=$OPTARG ;;
    m) mib=$OPTARG ;;
    b) dbmib=$OPTARG ;;
    T) threads=$OPTARG ;;
    c) cpus=$OPTARG ;;
    f) fulls=$OPTARG ;;
    x) check=$OPTARG ;;
    s) seed=$OPTARG ;;
    w) work=$OPTARG ;;
    G) only_history=1 ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[[ $# -eq 1 ]] || usage
for v in "$versions" "$level" "$mib" "$dbmib" "$threads" "$seed"; do
  [[ $v =~ ^[0-9]+$ ]] || usage
done
((versions >= 2 && level <= 9)) || usage
bin=$(realpath "$1")
[[ -x $bin ]] || { echo "$0: $1 is not an executable" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
history=$here/history.py
[[ -z $fulls ]] && fulls="1,$(((versions + 1) / 2)),$versions"
fulls=$(tr , '\n' <<<"$fulls" | sort -n -u | tr '\n' ' ')
if [[ $check == all ]]; then check=$(seq 1 "$versions" | tr '\n' ' '); else check=$(tr , ' ' <<<"$check"); fi

# Heavy work on the processors given, so that a shared machine keeps the rest.
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$cpus")

if [[ -n $work ]]; then
  mkdir -p "$work"
  work=$(realpath "$work")
  trap 'rm -rf "$work/run/out"' EXIT
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/vemrik-versions-XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
hist=$work/hist tars=$work/tar run=$work/run
failed=0
fail() {
  echo "FAILED: $*" >&2
  failed=1
}

# Seconds and peak RSS (KiB) of a command into FILE; its output into LOG.
timed() {
  local file=$1 log=$2
  shift 2
  /usr/bin/time -f "%e %M" -o "$file" "${pin[@]}" "$@" </dev/null >"$log" 2>&1
}

# 1. The history, with tar's incremental dump of each version as it is made:
#    tar reads the live tree, whose change times only the edits moved.
params="versions=$versions mib=$mib db=$dbmib seed=$seed"
if [[ -f $hist/done && $(cat "$hist/done") == "$params" ]]; then
  echo "history: using the one in $hist ($params)"
else
  rm -rf "$hist" "$tars" "$work/live"
  mkdir -p "$hist" "$tars" "$work/live/tree"
  t0=$(date +%s.%N)
  "$here/systree.sh" "$work/live/tree/sys" "$mib"
  mkdir -p "$work/live/tree/project"
  for d in src include tests bench doc scripts; do
    [[ -d $repo/$d ]] && cp -r "$repo/$d" "$work/live/tree/project/"
  done
  python3 "$history" init "$work/live/tree" --seed "$seed" --db-mib "$dbmib"
  for ((k = 1; k <= versions; k++)); do
    if ((k > 1)); then python3 "$history" step "$work/live/tree" "$k" --seed "$seed" >>"$hist/changes"; fi
    tar --listed-incremental="$tars/snar" -cf "$tars/level_$k.tar" -C "$work/live" tree
    # xz on the side while the next version is made; -9 takes one thread
    # for all but the first dump anyway.
    (xz -9 -T"$threads" -c "$tars/level_$k.tar" >"$tars/level_$k.tar.xz" &&
      stat -c %s "$tars/level_$k.tar" >"$tars/$k.tar" &&
      stat -c %s "$tars/level_$k.tar.xz" >"$tars/$k.xz" && rm -f "$tars/level_$k.tar"*) &
    prev=()
    ((k > 1)) && prev=(--prev "$hist/$((k - 1))/tree" "$hist/$((k - 1)).manifest")
    mkdir -p "$hist/$k"
    python3 "$history" snapshot "$work/live/tree" "$hist/$k/tree" "$hist/$k.manifest" "${prev[@]}"
  done
  wait
  for ((k = 1; k <= versions; k++)); do
    [[ -f $tars/$k.xz ]] || { echo "tar or xz failed for version $k" >&2; exit 1; }
  done
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", b - a }' >"$hist/seconds"
  rm -rf "$work/live"
  echo "$params" >"$hist/done"
fi
echo "history: $versions versions made in $(cat "$hist/seconds") s (tar and xz included); disk $(du -sh "$hist" | cut -f1)"
head -n 5 "$hist/changes" | sed "s/^/  /"
((versions > 6)) && echo "  ..."
[[ -n $only_history ]] && exit 0

rm -rf "$run"
mkdir -p "$run"

# A full block archive of version $1: its time, peak and size.
full_archive() {
  local k=$1
  ((k >= 1 && k <= versions)) || return 0
  if (cd "$hist/$k" && timed "$run/full_$k.time" "$run/full_$k.log" "$bin" "-$level" -T"$threads" -B "$run/full_$k.vemrik" tree); then
    stat -c %s "$run/full_$k.vemrik" >"$run/full_$k.size"
    rm -f "$run/full_$k.vemrik"
    echo "full archive of version $k: $(cat "$run/full_$k.size") bytes, $(cut -d' ' -f1 "$run/full_$k.time") s"
  else
    rm -f "$run/full_$k.time"
    fail "full archive of version $k (log: $run/full_$k.log)"
  fi
}

# 2. The updates, one per version, into one archive: what the run is for,
#    so it comes first, each version's figures printed as it is done.
arc=$run/history.vemrik
updated=0
for ((k = 1; k <= versions; k++)); do
  if (cd "$hist/$k" && timed "$run/up_$k.time" "$run/up_$k.log" "$bin" "-$level" -T"$threads" -u "$arc" tree); then
    stat -c %s "$arc" >"$run/up_$k.size"
    updated=$k
    echo "update to version $k: $(cat "$run/up_$k.time") (s, KiB peak), archive $(cat "$run/up_$k.size") bytes"
  else
    rm -f "$run/up_$k.time"
    fail "update to version $k (log: $run/up_$k.log):"
    tail -n 5 "$run/up_$k.log" | sed 's/^/  /' >&2
    break
  fi
done

# 3. The full archive the ratios are taken against (the last one asked
#    for), then every version asked for extracted and compared with its
#    manifest, then the other full archives, for the estimate.
lastfull=$(tr ' ' '\n' <<<"$fulls" | awk '$1 >= 1 && $1 <= n' n="$versions" | tail -n 1)
[[ -n $lastfull ]] && full_archive "$lastfull"
checked=0 wrong=0
if ((updated == versions)); then
  # One pass over the data of every version, each file against its checksum:
  # cheaper than the extractions, and it covers the versions not extracted.
  if timed "$run/test.time" "$run/test.log" "$bin" -T"$threads" -t "$arc"; then
    echo "every version tested in $(cut -d' ' -f1 "$run/test.time") s: $(grep -i 'versions\? ok' "$run/test.log" || tail -n 1 "$run/test.log")"
  else
    rm -f "$run/test.time"
    fail "testing every version (log: $run/test.log)"
    tail -n 5 "$run/test.log" | sed 's/^/  /' >&2
  fi
  for k in $check; do
    ((k >= 1 && k <= versions)) || continue
    out=$run/out
    rm -rf "$out"
    mkdir -p "$out"
    if ! timed "$run/x_$k.time" "$run/x_$k.log" "$bin" -T"$threads" --at="$k" -d "$arc" "$out"; then
      rm -f "$run/x_$k.time"
      fail "extraction of version $k (log: $run/x_$k.log)"
      tail -n 5 "$run/x_$k.log" | sed 's/^/  /' >&2
      wrong=$((wrong + 1))
      continue
    fi
    checked=$((checked + 1))
    if [[ $(ls -A "$out") == tree ]] && python3 "$history" compare "$hist/$k.manifest" "$out/tree"; then
      echo "version $k extracted in $(cut -d' ' -f1 "$run/x_$k.time") s: the same as made"
    else
      fail "version $k extracted is not version $k"
      wrong=$((wrong + 1))
    fi
  done
  rm -rf "$run/out"
  echo
  echo "versions listed by vemrik:"
  "$bin" -l --versions "$arc" 2>&1 | sed 's/^/  /' || fail "listing the versions"
fi
for k in $fulls; do
  [[ $k == "$lastfull" ]] || full_archive "$k"
done

# 5. The figures.
# A figure of a file of figures (time's last line: it adds a line for a
# command that fails), or - where there is none.
num() { [[ -f $1 ]] && tail -n 1 "$1" | cut -d' ' -f"${2:-1}" || echo -; }
echo
printf '%4s %7s %9s %9s %8s %12s %10s %12s %12s\n' \
  version files "tree MB" "update s" "RSS MB" "archive" "+bytes" "tar.xz lvl" "tar.xz sum"
last=0 tarsum=0
for ((k = 1; k <= versions; k++)); do
  files=$(grep -c '^f' "$hist/$k.manifest")
  mb=$(awk -F'\t' '$1 == "f" { t += $4 } END { printf "%.1f", t / 1048576 }' "$hist/$k.manifest")
  size=$(num "$run/up_$k.size")
  grow=-
  [[ $size != - ]] && grow=$((size - last)) && last=$size
  tarsum=$((tarsum + $(cat "$tars/$k.xz")))
  rss=$(num "$run/up_$k.time" 2)
  [[ $rss != - ]] && rss=$((rss / 1024))
  printf '%4d %7d %9s %9s %8s %12s %10s %12d %12d\n' "$k" "$files" "$mb" "$(num "$run/up_$k.time")" "$rss" \
    "$size" "$grow" "$(cat "$tars/$k.xz")" "$tarsum"
done

echo
echo "full block archives (-$level -B -T$threads):"
fullsum=0 fulln=0 fulllast= fulltime=
for k in $fulls; do
  [[ -f $run/full_$k.size ]] || continue
  s=$(cat "$run/full_$k.size")
  printf '  version %3d: %12d bytes, %8s s, %6d MB peak\n' "$k" "$s" "$(num "$run/full_$k.time")" $(($(num "$run/full_$k.time" 2) / 1024))
  fullsum=$((fullsum + s)) fulln=$((fulln + 1)) fulllast=$s fulltime=$(num "$run/full_$k.time") fullk=$k
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b != "" && b + 0) printf "%.3f", a / b; else printf "-" }'; }
echo
echo "summary ($versions versions, level $level, $threads threads on processors $cpus):"
echo "  tar incremental, each dump xz -9: $tarsum bytes in all"
if ((fulln)); then
  est=$((versions * fullsum / fulln))
  echo "  a full block archive of every version: about $est bytes (estimated: $versions x the mean of versions $(tr ' ' , <<<"${fulls% }"))"
fi
if ((updated)); then
  final=$(cat "$run/up_$updated.size")
  echo "  the updated archive after version $updated: $final bytes"
  ((updated < versions)) && echo "  (the updates stopped there: no ratios to the last version)"
  ((updated == versions)) && [[ -n $fulllast ]] && echo "  against one full archive of version $fullk: $(ratio "$final" "$fulllast") (target at most 1.3)"
  ((updated == versions && fulln)) && echo "  against a full archive of every version: $(ratio "$final" "$est")"
  ((updated == versions)) && echo "  against tar's incremental dumps: $(ratio "$final" "$tarsum")"
  echo "  version 1 (the archive made): $(num "$run/up_1.time") s, $(($(num "$run/up_1.time" 2) / 1024)) MB peak"
  if ((updated >= 2)); then
    times=$(for ((k = 2; k <= updated; k++)); do num "$run/up_$k.time"; done | sort -g)
    med=$(awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }' <<<"$times")
    max=$(tail -n 1 <<<"$times")
    rss=$(for ((k = 2; k <= updated; k++)); do num "$run/up_$k.time" 2; done | sort -n | tail -n 1)
    echo "  updates 2-$updated: median $med s, max $max s, peak RSS $((rss / 1024)) MB"
    if ((updated == versions)) && [[ -n $fulltime ]]; then
      echo "  against the full archive's $fulltime s (version $fullk): median $(ratio "$med" "$fulltime"), max $(ratio "$max" "$fulltime") (target at most 0.05)"
    fi
  fi
fi
xs=$(for k in $check; do [[ -f $run/x_$k.time ]] && tail -n 1 "$run/x_$k.time" | cut -d' ' -f1; done | sort -g | tr '\n' ' ')
[[ -f $run/test.time ]] && echo "  every version tested against its checksums (-t): $(num "$run/test.time") s, $(($(num "$run/test.time" 2) / 1024)) MB peak"
echo "  versions extracted and compared: $checked ($(tr ' ' , <<<"${check% }")), wrong or failed: $wrong; extraction times (s): ${xs:-none}"
if ((failed)); then
  echo "SOMETHING FAILED (see above)" >&2
  exit 1
fi
