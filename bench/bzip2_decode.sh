#!/usr/bin/env bash
# bzip2 decompression: qel against bzip2 -d (one thread) and lbzip2 -d -n N, side
# by side on one bzip2 -9 file in one run (output correctness is the tests' job).
#
#   bench/bzip2_decode.sh [BUILD_DIR] [CORPUS]
#
# BUILD_DIR holds bench_bzip2_decode (default: build). CORPUS defaults to a tar of
# /usr/include and the Python standard library in /tmp (at least 100 MB), made on
# first use together with its bzip2 -9 form; neither is ever committed. THREADS
# defaults to nproc, RUNS to 3.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup bench_bzip2_decode /tmp/qel-bzip2-corpus.tar "$@"

bench_tar_corpus "$corpus" 0 usr/include 'usr/lib/python3*'
if [ ! -s "$corpus.bz2" ] || [ "$corpus.bz2" -ot "$corpus" ]; then
  bzip2 -9 -c "$corpus" >"$corpus.bz2"
fi
size=$(stat -c %s "$corpus")
echo "corpus $corpus: $size bytes, $(stat -c %s "$corpus.bz2") bytes as bzip2 -9; $threads threads; load $(cut -d' ' -f1-3 /proc/loadavg)"

q1=$(best "$bin" file "$corpus.bz2" 1)
qn=$(best "$bin" file "$corpus.bz2" "$threads")
ln=$(best sh -c "lbzip2 -dc -n $threads '$corpus.bz2' >/dev/null")
c1=$(cpu_seconds "$bin" file "$corpus.bz2" 1)
cn=$(cpu_seconds "$bin" file "$corpus.bz2" "$threads")
cl=$(cpu_seconds sh -c "lbzip2 -dc -n $threads '$corpus.bz2' >/dev/null")
printf 'qel -P 1 %6.2f s (cpu %6s s) | qel -P %s %6.2f s (cpu %6s s) | lbzip2 -d -n %s %6.2f s (cpu %6s s)\n' \
  "$q1" "$c1" "$threads" "$qn" "$cn" "$threads" "$ln" "$cl"
printf '  qel -P %s: x%s the speed of qel -P 1 (target at least 5.5), %s the time of lbzip2 -d -n %s (target at most 0.45)\n' \
  "$threads" "$(ratio "$q1" "$qn")" "$(ratio "$qn" "$ln")" "$threads"
b1=$(best sh -c "bzip2 -dc '$corpus.bz2' >/dev/null")
l1=$(best sh -c "lbzip2 -dc -n 1 '$corpus.bz2' >/dev/null")
printf ' 1 thread : qel %6.2f s (%6s MB/s) | bzip2 -d %6.2f s (%6s MB/s) | lbzip2 -n1 %6.2f s (%6s MB/s) | qel x%s of bzip2\n' \
  "$q1" "$(mbs "$q1")" "$b1" "$(mbs "$b1")" "$l1" "$(mbs "$l1")" "$(ratio "$b1" "$q1")"
printf '%2s threads: qel %6.2f s (%6s MB/s) | lbzip2 -n%s %6.2f s (%6s MB/s)\n' \
  "$threads" "$qn" "$(mbs "$qn")" "$threads" "$ln" "$(mbs "$ln")"
qm=$(best "$bin" file "$corpus.bz2" "$threads" 46620004)
printf '%2s threads at the minimum memory limit: qel %6.2f s (%6s MB/s)\n' "$threads" "$qm" "$(mbs "$qm")"
