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
  printf 'level %d: qel %6.2f s %11d bytes (%6.1f MB/s) | pigz %6.2f s %11d bytes | qel speed x%.2f of pigz\n' \
    "$level" "$q" "$qs" "$(awk -v s="$size" -v t="$q" 'BEGIN { print s / t / 1e6 }')" "$p" "$ps" "$(awk -v p="$p" -v q="$q" 'BEGIN { print p / q }')"
done

echo "round trip of the level-6 file (its member is over 16 MiB, so our decoder runs in parallel):"
"$bin" file "$corpus" "$tmp/q.gz" "$threads" 6 1073741824 2>/dev/null
gzip -dc "$tmp/q.gz" | cmp - "$corpus" && echo "  gzip -dc: identical"
"$bin" verify "$tmp/q.gz" "$corpus" "$threads" || echo "  our parallel decoder failed on it"

echo "peak memory (level 6, $threads threads):"
bench_peak_memory "$tmp/m.gz" 6 16777216 67108864 1073741824
