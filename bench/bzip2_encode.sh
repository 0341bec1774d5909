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
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup bench_bzip2_encode /tmp/qel-bzip2-corpus.tar "$@"
bench_scratch qel-bzip2-bench

bench_tar_corpus "$corpus" 0 usr/include 'usr/lib/python3*'
size=$(stat -c %s "$corpus")
echo "corpus $corpus: $size bytes; $threads threads; load $(cut -d' ' -f1-3 /proc/loadavg)"

limit=1073741824
for n in 1 "$threads"; do
  q=$(best "$bin" file "$corpus" "$tmp/q$n.bz2" "$n" 9 "$limit")
  p=$(best sh -c "pbzip2 -9 -p$n -c '$corpus' > '$tmp/p.bz2'")
  l=$(best sh -c "lbzip2 -9 -n $n -c '$corpus' > '$tmp/l.bz2'")
  printf '%2s threads, level 9: qel %6.2f s (%6s MB/s) | pbzip2 %6.2f s (%6s MB/s) | lbzip2 %6.2f s (%6s MB/s) | qel x%.2f of pbzip2, x%.2f of lbzip2\n' \
    "$n" "$q" "$(mbs "$q")" "$p" "$(mbs "$p")" "$l" "$(mbs "$l")" \
    "$(awk -v p="$p" -v q="$q" 'BEGIN { print p / q }')" "$(awk -v l="$l" -v q="$q" 'BEGIN { print l / q }')"
  if [ "$n" = 1 ]; then q1=$q; else qn=$q ln=$l; fi
done
c1=$(cpu_seconds "$bin" file "$corpus" "$tmp/c.bz2" 1 9 "$limit")
cn=$(cpu_seconds "$bin" file "$corpus" "$tmp/c.bz2" "$threads" 9 "$limit")
cl=$(cpu_seconds sh -c "lbzip2 -9 -n $threads -c '$corpus' > '$tmp/l.bz2'")
printf 'level 9: qel -P 1 %6.2f s (cpu %6s s) | qel -P %s %6.2f s (cpu %6s s) | lbzip2 -9 -n %s %6.2f s (cpu %6s s)\n' \
  "$q1" "$c1" "$threads" "$qn" "$cn" "$threads" "$ln" "$cl"
printf '  qel -P %s: %s the time of lbzip2 -9 -n %s (target at most 0.5), x%s the speed of qel -P 1, cpu x%s of -P 1\n' \
  "$threads" "$(ratio "$qn" "$ln")" "$threads" "$(ratio "$q1" "$qn")" "$(ratio "$cn" "$c1")"
cmp "$tmp/q1.bz2" "$tmp/q$threads.bz2" && echo "output identical at 1 and $threads threads"
bzip2 -t "$tmp/q$threads.bz2" && lbzip2 -t "$tmp/q$threads.bz2" && lbzip2 -dc "$tmp/q$threads.bz2" | cmp - "$corpus" &&
  echo "peers accept it and it decodes back to the corpus"
b=$(best sh -c "bzip2 -9 -c '$corpus' > '$tmp/b.bz2'")
qs=$(stat -c %s "$tmp/q$threads.bz2")
bs=$(stat -c %s "$tmp/b.bz2")
printf 'size, level 9: qel %d bytes, bzip2 -9 %d bytes (%.2f s, %s MB/s): ratio %.4f\n' "$qs" "$bs" "$b" "$(mbs "$b")" \
  "$(awk -v q="$qs" -v b="$bs" 'BEGIN { print q / b }')"

echo "peak memory, level 9, $threads threads:"
bench_peak_memory "$tmp/m.bz2" 9 28799392 100000000 1073741824
"$bin" --benchmark_filter='BM_(Transform|EncodeBlock|Feeder|BlockPeakHeap)' 2>/dev/null | grep BM_ || true
