#!/usr/bin/env bash
# LZ4 compression: qel's parallel LZ4 frame encoder against lz4 (single-threaded), side by side on one
# corpus in one run, then peak memory under several memory limits.
#
#   bench/lz4_encode.sh [BUILD_DIR] [CORPUS]
#
# BUILD_DIR holds bench_lz4_encode and qel (default: build). CORPUS defaults to a
# 256 MiB tar of /usr/include and /usr/lib in /tmp, made on first use; it is
# never committed.
set -euo pipefail
build=${1:-build}
corpus=${2:-/tmp/qel-enc-corpus.tar}
threads=${THREADS:-$(nproc)}
bin="$build/bench_lz4_encode"
tmp=$(mktemp -d /tmp/qel-lz4-bench-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_tar_corpus "$corpus" 268435456 /usr/include /usr/lib/x86_64-linux-gnu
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

for level in 1 9; do
  q=$(best "$bin" file "$corpus" "$tmp/q.lz4" "$threads" "$level" 1073741824)
  p=$(best sh -c "lz4 -$level -q -c '$corpus' > '$tmp/p.lz4'")
  qs=$(stat -c %s "$tmp/q.lz4")
  ps=$(stat -c %s "$tmp/p.lz4")
  lz4 -t "$tmp/q.lz4" 2>/dev/null
  lz4 -dc "$tmp/q.lz4" | cmp - "$corpus"
  printf 'level %d: qel %6.2f s %11d bytes (%6.1f MB/s) | lz4 %6.2f s %11d bytes | qel speed x%.2f of lz4\n' \
    "$level" "$q" "$qs" "$(awk -v s="$size" -v t="$q" 'BEGIN { print s / t / 1e6 }')" "$p" "$ps" "$(awk -v p="$p" -v q="$q" 'BEGIN { print p / q }')"
done

# The whole program, as a user runs it: the compress command (reading 128 KiB
# at a time into the encoder, writing a file) against `lz4 -1` writing a file.
if [ -x "$build/qel" ]; then
  q=$(RUNS=${RUNS:-5} best "$build/qel" c --format lz4 -l 1 -P "$threads" "$corpus" -o "$tmp/c.lz4" -f)
  p=$(RUNS=${RUNS:-5} best lz4 -1 -q -f "$corpus" "$tmp/cp.lz4")
  lz4 -dc "$tmp/c.lz4" | cmp - "$corpus"
  printf 'command, level 1: qel c -P %d %6.2f s %11d bytes | lz4 -1 %6.2f s %11d bytes | qel speed x%.2f of lz4\n' \
    "$threads" "$q" "$(stat -c %s "$tmp/c.lz4")" "$p" "$(stat -c %s "$tmp/cp.lz4")" \
    "$(awk -v p="$p" -v q="$q" 'BEGIN { print p / q }')"
fi

echo "peak memory (level 1, $threads threads):"
for limit in 16777216 67108864 1073741824; do
  rss=$( { /usr/bin/time -f '%M' "$bin" file "$corpus" "$tmp/m.lz4" "$threads" 1 "$limit" 2>&1 >/dev/null; } | tail -1)
  info=$("$bin" file "$corpus" "$tmp/m.lz4" "$threads" 1 "$limit" 2>&1 | grep workers || true)
  printf '  --memory-limit %10d: peak RSS %7d KB (%s)\n' "$limit" "$rss" "$info"
done
