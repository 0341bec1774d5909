#!/usr/bin/env bash
# Seek index building: `qel index` against the decompression whose decoder it shares
# (`qel d -o -` into /dev/null) and against lbzip2 -t, side by side on one bzip2 file
# of at least 200 MB in one run, then the peak resident memory of `qel index` at
# three memory limits against its bound: the limit, plus the mapped input, plus 64 MiB.
#
#   bench/index.sh [BUILD_DIR] [CORPUS]
#
# BUILD_DIR holds qel (default: build). CORPUS defaults to a tar of /usr/lib and
# /usr/share cut to CORPUS_BYTES (default 700 MB) in /tmp, made on first use together
# with its lbzip2 -9 form; neither is ever committed. THREADS defaults to nproc,
# RUNS to 3.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup qel /tmp/qel-index-corpus.tar "$@"

bench_tar_corpus "$corpus" "${CORPUS_BYTES:-700000000}" usr/lib usr/share
bench_bzip2_form
if [ "$bz_size" -lt 200000000 ]; then echo "note: the bzip2 file is below 200 MB; raise CORPUS_BYTES"; fi

ti="" td=""
for _ in $(seq "${RUNS:-3}"); do
  ti=$(lower "$(seconds "$bin" -P "$threads" index "$bz" -o -)" "$ti")
  td=$(lower "$(seconds "$bin" -P "$threads" d "$bz" -o -)" "$td")
done
tl=$(best lbzip2 -t -n "$threads" "$bz")
printf 'qel index -P%s   %6.2f s (%6s MB/s decoded)\n' "$threads" "$ti" "$(mbs "$ti")"
printf 'qel d -P%s -o -  %6.2f s (%6s MB/s)  index/d      x%s (target <= 1.10)\n' \
  "$threads" "$td" "$(mbs "$td")" "$(ratio "$ti" "$td")"
printf 'lbzip2 -t -n%s   %6.2f s (%6s MB/s)  index/lbzip2 x%s (target < 1)\n' \
  "$threads" "$tl" "$(mbs "$tl")" "$(ratio "$ti" "$tl")"

for limit in 1073741824 268435456 46620004; do
  rss=$({ /usr/bin/time -f '%M' "$bin" -P "$threads" --memory-limit "$limit" index "$bz" -o - 2>&1 >/dev/null; } | tail -1)
  bound=$(((limit + bz_size) / 1024 + 65536))
  verdict=within
  if [ "$rss" -gt "$bound" ]; then verdict=OVER; fi
  printf 'peak RSS at --memory-limit %10d: %8d KB (bound %8d KB: %s)\n' "$limit" "$rss" "$bound" "$verdict"
done
