#!/usr/bin/env bash
# LZ4 compression: qel's parallel LZ4 frame encoder against lz4 (single-threaded), side by side on one
# corpus in one run, then peak memory under several memory limits.
#
#   bench/lz4_encode.sh [BUILD_DIR] [CORPUS]
#
# BUILD_DIR holds bench_lz4_encode and qel (default: build). CORPUS defaults to a
# 256 MiB tar of /usr/include and /usr/lib in /tmp, made on first use; it is
# never committed. RUNS (default 3) runs of each command, the best one counts;
# THREADS (default nproc) is qel's -P.
#
# Rows, all through the whole program (`qel c --format lz4 -l L -P N FILE -o OUT`
# against `lz4 -L FILE OUT`), each qel output checked by `lz4 -dc`:
#   level 1, 7, 9: wall seconds and CPU (user+sys) of both, qel's speed as a
#     multiple of lz4's at the same level, and the size of each against
#     `lz4 -9`'s. Targets: level 1 at least 5 x lz4 -1's speed; level 9 at
#     most 1.05 x lz4 -9's size; no level larger than the one before it.
#   level 1 at -P 1: the serial speed, for scaling.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup bench_lz4_encode /tmp/qel-enc-corpus.tar "$@"
bench_scratch qel-lz4-bench
bench_tar_corpus "$corpus" 268435456 /usr/include /usr/lib/x86_64-linux-gnu
size=$(stat -c %s "$corpus")
echo "corpus $corpus: $size bytes; $threads threads; load $(cut -d' ' -f1-3 /proc/loadavg)"

# CPU seconds (user + sys) of one run of a command.
cpu() {
  /usr/bin/time -f '%U %S' -o "$tmp/cpu" "$@" >/dev/null 2>&1
  awk '{ printf "%.2f", $1 + $2 }' "$tmp/cpu"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

lz4 -9 -q -f "$corpus" "$tmp/p9.lz4"
p9=$(stat -c %s "$tmp/p9.lz4")
echo "lz4 -9 size: $p9 bytes"
verdicts=()
prev_size=""
for level in 1 7 9; do
  q=$(best "$build/qel" c --format lz4 -l "$level" -P "$threads" "$corpus" -o "$tmp/q.lz4" -f)
  qc=$(cpu "$build/qel" c --format lz4 -l "$level" -P "$threads" "$corpus" -o "$tmp/q.lz4" -f)
  p=$(best lz4 "-$level" -q -f "$corpus" "$tmp/p.lz4")
  pc=$(cpu lz4 "-$level" -q -f "$corpus" "$tmp/p.lz4")
  qs=$(stat -c %s "$tmp/q.lz4")
  ps=$(stat -c %s "$tmp/p.lz4")
  lz4 -dc "$tmp/q.lz4" | cmp - "$corpus"
  speed=$(ratio "$p" "$q")
  vs9=$(ratio "$qs" "$p9")
  printf 'level %d: qel %6.2f s (cpu %6.2f) %11d bytes | lz4 -%d %6.2f s (cpu %6.2f) %11d bytes | qel speed x%s of lz4 -%d | size x%s of lz4 -9 | load %s\n' \
    "$level" "$q" "$qc" "$qs" "$level" "$p" "$pc" "$ps" "$speed" "$level" "$vs9" "$(cut -d' ' -f1 /proc/loadavg)"
  if [ "$level" = 1 ]; then
    verdicts+=("level 1 speed x$speed of lz4 -1 (target >= 5): $(awk -v s="$speed" 'BEGIN { print (s >= 5 ? "met" : "NOT met") }')")
  fi
  if [ "$level" = 9 ]; then
    verdicts+=("level 9 size x$vs9 of lz4 -9 (target <= 1.05): $(awk -v s="$vs9" 'BEGIN { print (s <= 1.05 ? "met" : "NOT met") }')")
  fi
  if [ -n "$prev_size" ] && [ "$qs" -gt "$prev_size" ]; then
    verdicts+=("level $level larger than the level before it: NOT met")
  fi
  prev_size=$qs
done
q1=$(best "$build/qel" c --format lz4 -l 1 -P 1 "$corpus" -o "$tmp/q.lz4" -f)
q1c=$(cpu "$build/qel" c --format lz4 -l 1 -P 1 "$corpus" -o "$tmp/q.lz4" -f)
printf 'level 1 at -P 1: qel %6.2f s (cpu %6.2f); -P %d is x%s of -P 1\n' "$q1" "$q1c" "$threads" \
  "$(ratio "$q1" "$(best "$build/qel" c --format lz4 -l 1 -P "$threads" "$corpus" -o "$tmp/q.lz4" -f)")"
printf '%s\n' "${verdicts[@]}"
rss=$( { /usr/bin/time -f '%M' "$build/qel" c --format lz4 -l 1 -P "$threads" "$corpus" -o "$tmp/q.lz4" -f 2>&1 >/dev/null; } | tail -1)
echo "peak RSS of qel c -l 1 -P $threads: $rss KB"

echo "peak memory (library, level 1, $threads threads):"
for limit in 16777216 67108864 1073741824; do
  rss=$( { /usr/bin/time -f '%M' "$bin" file "$corpus" "$tmp/m.lz4" "$threads" 1 "$limit" 2>&1 >/dev/null; } | tail -1)
  info=$("$bin" file "$corpus" "$tmp/m.lz4" "$threads" 1 "$limit" 2>&1 | grep workers || true)
  printf '  --memory-limit %10d: peak RSS %7d KB (%s)\n' "$limit" "$rss" "$info"
done
