#!/usr/bin/env bash
# gzip compression: qel's parallel gzip writer against pigz, side by side on one
# corpus in one run, then peak memory under several memory limits.
#
#   bench/gzip_encode.sh [BUILD_DIR] [CORPUS]
#
# BUILD_DIR holds bench_gzip_encode (default: build). CORPUS defaults to a
# 256 MiB tar of /usr/include and /usr/lib in /tmp, made on first use; it is
# never committed.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup bench_gzip_encode /tmp/qel-enc-corpus.tar "$@"
bench_scratch qel-gzip-bench

bench_tar_corpus "$corpus" 268435456 /usr/include /usr/lib/x86_64-linux-gnu
size=$(stat -c %s "$corpus")
echo "corpus $corpus: $size bytes; $threads threads; load $(cut -d' ' -f1-3 /proc/loadavg)"

for level in 1 6 9; do
  q=$(best "$bin" file "$corpus" "$tmp/q.gz" "$threads" "$level" 1073741824)
  p=$(best sh -c "pigz -$level -p $threads -c '$corpus' > '$tmp/p.gz'")
  qs=$(stat -c %s "$tmp/q.gz")
  ps=$(stat -c %s "$tmp/p.gz")
  gzip -t "$tmp/q.gz"
  pigz -t "$tmp/q.gz"
  printf 'level %d: qel %6.2f s %11d bytes (%6.1f MB/s) | pigz %6.2f s %11d bytes | qel time x%.2f of pigz, size x%.4f\n' \
    "$level" "$q" "$qs" "$(awk -v s="$size" -v t="$q" 'BEGIN { print s / t / 1e6 }')" "$p" "$ps" \
    "$(awk -v p="$p" -v q="$q" 'BEGIN { print q / p }')" "$(awk -v a="$qs" -v b="$ps" 'BEGIN { print a / b }')"
  if [ "$level" = 6 ]; then
    awk -v p="$p" -v q="$q" -v a="$qs" -v b="$ps" 'BEGIN {
      ok = q <= 0.6 * p && a <= 1.01 * b
      printf "  target at level 6: time <= x0.60 of pigz, size <= x1.01 of pigz: %s\n", ok ? "met" : "NOT met" }'
  fi
done

# cpu COMMAND...: user + system seconds of one run.
cpu() {
  /usr/bin/time -f '%U %S' -o "$tmp/cpu" "$@" >/dev/null 2>&1
  awk '{ printf "%.2f", $1 + $2 }' "$tmp/cpu"
}
mb=$(awk -v s="$size" 'BEGIN { print s / 1e6 }')
q1=$(cpu "$bin" file "$corpus" "$tmp/q1.gz" 1 6 1073741824)
qn=$(cpu "$bin" file "$corpus" "$tmp/qn.gz" "$threads" 6 1073741824)
p1=$(cpu sh -c "pigz -6 -p 1 -c '$corpus' > '$tmp/p1.gz'")
g1=$(cpu sh -c "gzip -6 -c '$corpus' > '$tmp/g1.gz'")
printf 'CPU time at level 6 (user + sys): qel -P 1 %.2f s (%.1f ms/MB), -P %d %.2f s | pigz -p 1 %.2f s (%.1f ms/MB) | gzip -6 %.2f s (%.1f ms/MB) %d bytes\n' \
  "$q1" "$(awk -v t="$q1" -v m="$mb" 'BEGIN { print t * 1000 / m }')" "$threads" "$qn" \
  "$p1" "$(awk -v t="$p1" -v m="$mb" 'BEGIN { print t * 1000 / m }')" \
  "$g1" "$(awk -v t="$g1" -v m="$mb" 'BEGIN { print t * 1000 / m }')" "$(stat -c %s "$tmp/g1.gz")"
cmp -s "$tmp/q1.gz" "$tmp/qn.gz" && echo "  identical bytes at -P 1 and -P $threads" || echo "  bytes DIFFER between -P 1 and -P $threads"

echo "round trip of the level-6 file (its member is over 16 MiB, so our decoder runs in parallel):"
"$bin" file "$corpus" "$tmp/q.gz" "$threads" 6 1073741824 2>/dev/null
gzip -dc "$tmp/q.gz" | cmp - "$corpus" && echo "  gzip -dc: identical"
"$bin" verify "$tmp/q.gz" "$corpus" "$threads" || echo "  our parallel decoder failed on it"

echo "peak memory (level 6, $threads threads):"
bench_peak_memory "$tmp/m.gz" 6 16777216 67108864 1073741824
