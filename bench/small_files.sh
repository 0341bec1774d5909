#!/usr/bin/env bash
# Many small files: `qel c` and `qel d` against pigz and gzip (gzip rows) and
# lbzip2 and bzip2 (bzip2 rows) over the same 300 files of 0.1-30 KB, side by
# side in one run. Each row gives the best
# wall time of RUNS (default 3) and the CPU time (user + system) of that run;
# every run starts from a fresh copy, made outside the timing.
#
#   bench/small_files.sh [BUILD_DIR] [FILES_DIR]
#
# FILES_DIR defaults to /tmp/qel-small-files, made on first use from a seeded
# text (see bench_text_files; never committed). THREADS (default nproc) is passed to qel and pigz.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup qel /tmp/qel-small-files "$@"
files=$corpus
bench_scratch qel-small-files-bench
qel=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

bench_text_files "$files" 300 100 30000 0 300

# timed SOURCE_GLOB COMMAND...: copies the files matching SOURCE_GLOB (relative
# to `from`) into a fresh directory, runs COMMAND on every copy there, and
# prints "wall cpu" of the best of RUNS runs.
timed() {
  local pattern=$1 best_wall="" best_cpu=""
  shift
  for _ in $(seq "${RUNS:-3}"); do
    rm -rf "$tmp/run"
    mkdir "$tmp/run"
    # shellcheck disable=SC2086
    (cd "$from" && cp $pattern "$tmp/run/")
    (cd "$tmp/run" && /usr/bin/time -f '%e %U %S' -o "$tmp/time" "$@" ./* >/dev/null 2>&1) || echo "failed: $*" >&2
    local wall cpu
    wall=$(awk '{ print $1 }' "$tmp/time")
    cpu=$(awk '{ printf "%.2f", $2 + $3 }' "$tmp/time")
    if [ -z "$best_wall" ] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
      best_wall=$wall
      best_cpu=$cpu
    fi
  done
  echo "$best_wall $best_cpu"
}

# row NAME QEL PARALLEL_PEER SERIAL_PEER: one line, each cell "wall s (cpu s)",
# then qel's ratios. The peers' names are in $ppeer and $speer.
row() {
  local name=$1 q=($2) p=($3) g=($4)
  printf '%-16s qel %5.2f s (cpu %5.2f) | %s %5.2f s (cpu %5.2f) | %s %5.2f s (cpu %5.2f) | qel x%s of %s, x%s of %s\n' \
    "$name" "${q[0]}" "${q[1]}" "$ppeer" "${p[0]}" "${p[1]}" "$speer" "${g[0]}" "${g[1]}" \
    "$(ratio "${p[0]}" "${q[0]}")" "$ppeer" "$(ratio "${g[0]}" "${q[0]}")" "$speer"
}

echo "uptime: $(uptime)"
echo "files $files: $(find "$files" -name '*.txt' | wc -l) files, $(cat "$files"/*.txt | wc -c) bytes; $threads threads"

# rows FORMAT EXT LEVEL PARALLEL_PEER PARALLEL_THREAD_FLAG SERIAL_PEER: the
# compress and decompress rows of one format. The peers take gzip's flags
# (-k, -d, -LEVEL) and the parallel one its thread count after its flag.
rows() {
  local format=$1 ext=$2 level=$3 pflag=$5
  ppeer=$4 speer=$6
  from=$files
  local q p g
  q=$(timed '*.txt' "$qel" -q -P "$threads" c --format "$format")
  p=$(timed '*.txt' "$ppeer" -k "-$level" "$pflag" "$threads")
  g=$(timed '*.txt' "$speer" -k "-$level")
  row "$format compress" "$q" "$p" "$g"
  # The decompression inputs are made once, by the serial peer, so all three
  # read the same.
  mkdir "$tmp/$ext"
  cp "$files"/*.txt "$tmp/$ext/"
  "$speer" "-$level" "$tmp/$ext"/*.txt
  from=$tmp/$ext
  q=$(timed "*.$ext" "$qel" -q -P "$threads" d)
  p=$(timed "*.$ext" "$ppeer" -k -d "$pflag" "$threads")
  g=$(timed "*.$ext" "$speer" -k -d)
  row "$format decompress" "$q" "$p" "$g"
}

rows gzip gz 6 pigz -p gzip
rows bzip2 bz2 9 lbzip2 -n bzip2

# qel's outputs must be what the peers read back.
rm -rf "$tmp/check"
mkdir "$tmp/check"
cp "$files"/*.txt "$tmp/check/"
"$qel" -q c --format gzip "$tmp/check"/*.txt
for f in "$tmp/check"/*.gz; do gzip -dc "$f" | cmp -s - "$files/$(basename "$f" .gz)" || echo "MISMATCH $f"; done
rm -f "$tmp/check"/*.gz
"$qel" -q c --format bzip2 "$tmp/check"/*.txt
for f in "$tmp/check"/*.bz2; do bzip2 -dc "$f" | cmp -s - "$files/$(basename "$f" .bz2)" || echo "MISMATCH $f"; done
echo "uptime: $(uptime)"
