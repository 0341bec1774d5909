#!/usr/bin/env bash
# bzip2 compression: qel's parallel encoder against bzip2, pbzip2 and lbzip2, side
# by side on one corpus in one run: speed at 1 thread and at N threads, size at
# level 9 against bzip2 -9, byte-identical output across thread counts, and peak
# memory per worker count.
#
#   bench/bzip2_encode.sh [BUILD_DIR] [CORPUS]
#
# BUILD_DIR holds bench_bzip2_encode (default: build). CORPUS defaults to a tar of
# /usr/include and the Python standard library in /tmp (at least 100 MB), made on
# first use; it is never committed. THREADS defaults to nproc, RUNS to 3.
set -euo pipefail
build=${1:-build}
corpus=${2:-/tmp/qel-bzip2-corpus.tar}
threads=${THREADS:-$(nproc)}
bin="$build/bench_bzip2_encode"
tmp=$(mktemp -d /tmp/qel-bzip2-bench-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

if [ ! -s "$corpus" ]; then
  (cd / && tar cf - usr/include usr/lib/python3* 2>/dev/null) >"$corpus" || true
fi
size=$(stat -c %s "$corpus")
echo "corpus $corpus: $size bytes; $threads threads; load $(cut -d' ' -f1-3 /proc/loadavg)"

# Wall seconds of a command (best of RUNS).
best() {
  local best_t=""
  for _ in $(seq "${RUNS:-3}"); do
    local t0 t1 t
    t0=$(date +%s.%N)
    "$@" 2>/dev/null
    t1=$(date +%s.%N)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    if [ -z "$best_t" ] || awk -v t="$t" -v b="$best_t" 'BEGIN { exit !(t < b) }'; then best_t=$t; fi
  done
  echo "$best_t"
}
mbs() { awk -v s="$size" -v t="$1" 'BEGIN { printf "%.1f", s / t / 1e6 }'; }

limit=1073741824
for n in 1 "$threads"; do
  q=$(best "$bin" file "$corpus" "$tmp/q$n.bz2" "$n" 9 "$limit")
  p=$(best sh -c "pbzip2 -9 -p$n -c '$corpus' > '$tmp/p.bz2'")
  l=$(best sh -c "lbzip2 -9 -n $n -c '$corpus' > '$tmp/l.bz2'")
  printf '%2s threads, level 9: qel %6.2f s (%6s MB/s) | pbzip2 %6.2f s (%6s MB/s) | lbzip2 %6.2f s (%6s MB/s) | qel x%.2f of pbzip2, x%.2f of lbzip2\n' \
    "$n" "$q" "$(mbs "$q")" "$p" "$(mbs "$p")" "$l" "$(mbs "$l")" \
    "$(awk -v p="$p" -v q="$q" 'BEGIN { print p / q }')" "$(awk -v l="$l" -v q="$q" 'BEGIN { print l / q }')"
done
cmp "$tmp/q1.bz2" "$tmp/q$threads.bz2" && echo "output identical at 1 and $threads threads"
bzip2 -t "$tmp/q$threads.bz2" && lbzip2 -t "$tmp/q$threads.bz2" && lbzip2 -dc "$tmp/q$threads.bz2" | cmp - "$corpus" &&
  echo "peers accept it and it decodes back to the corpus"
b=$(best sh -c "bzip2 -9 -c '$corpus' > '$tmp/b.bz2'")
qs=$(stat -c %s "$tmp/q$threads.bz2")
bs=$(stat -c %s "$tmp/b.bz2")
printf 'size, level 9: qel %d bytes, bzip2 -9 %d bytes (%.2f s, %s MB/s): ratio %.4f\n' "$qs" "$bs" "$b" "$(mbs "$b")" \
  "$(awk -v q="$qs" -v b="$bs" 'BEGIN { print q / b }')"

echo "peak memory, level 9, $threads threads:"
for limit in 28799392 100000000 1073741824; do
  rss=$( { /usr/bin/time -f '%M' "$bin" file "$corpus" "$tmp/m.bz2" "$threads" 9 "$limit" 2>&1 >/dev/null; } | tail -1)
  info=$("$bin" file "$corpus" "$tmp/m.bz2" "$threads" 9 "$limit" 2>&1 | grep workers || true)
  printf '  --memory-limit %10d: peak RSS %7d KB (%s)\n' "$limit" "$rss" "$info"
done
"$bin" --benchmark_filter='BM_(Transform|EncodeBlock|Feeder|BlockPeakHeap)' 2>/dev/null | grep BM_ || true
