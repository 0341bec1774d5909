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

ppeer=pigz speer=gzip
from=$files
cq=$(timed '*.txt' "$qel" -q -P "$threads" c --format gzip)
cp_=$(timed '*.txt' pigz -k -6 -p "$threads")
cg=$(timed '*.txt' gzip -k -6)
row "gzip compress" "$cq" "$cp_" "$cg"

# The decompression inputs are made once, by gzip, so all three read the same.
mkdir "$tmp/gz"
cp "$files"/*.txt "$tmp/gz/"
gzip -6 "$tmp/gz"/*.txt
from=$tmp/gz
dq=$(timed '*.gz' "$qel" -q -P "$threads" d)
dp=$(timed '*.gz' pigz -k -d -p "$threads")
dg=$(timed '*.gz' gzip -k -d)
row "gzip decompress" "$dq" "$dp" "$dg"

ppeer=lbzip2 speer=bzip2
from=$files
cq=$(timed '*.txt' "$qel" -q -P "$threads" c --format bzip2)
cp_=$(timed '*.txt' lbzip2 -k -9 -n "$threads")
cg=$(timed '*.txt' bzip2 -k -9)
row "bzip2 compress" "$cq" "$cp_" "$cg"

mkdir "$tmp/bz2"
cp "$files"/*.txt "$tmp/bz2/"
bzip2 -9 "$tmp/bz2"/*.txt
from=$tmp/bz2
dq=$(timed '*.bz2' "$qel" -q -P "$threads" d)
dp=$(timed '*.bz2' lbzip2 -k -d -n "$threads")
dg=$(timed '*.bz2' bzip2 -k -d)
row "bzip2 decompress" "$dq" "$dp" "$dg"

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
