#!/usr/bin/env bash
# gzip decompression: qel against `pigz -d` side by side, in one run, on one
# corpus written by `gzip -6` and by `pigz -6` (output correctness is the
# tests' job). Prints wall seconds (best of RUNS), MB/s of decoded output,
# the ratios, and qel's per-stream chunk counters (speculative / fallback);
# then the whole program (`qel d -o -` into /dev/null) against `pigz -dc`, and
# the peak resident memory of `qel d` at two memory limits and thread counts
# (the mapped input counts in it).
#
#   bench/gzip_decode.sh [BUILD_DIR] [CORPUS]
#
# BUILD_DIR holds bench_gzip_decode (default: build). CORPUS defaults to a
# 300 MB tar of /usr/include, the Python standard library, /usr/share/perl and
# /usr/share/doc in /tmp, made on first use with its gzip -6 and pigz -6 forms;
# none of it is ever committed. THREADS defaults to nproc, RUNS to 3.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup bench_gzip_decode /tmp/qel-gzip-corpus.tar "$@"

bench_tar_corpus "$corpus" 300000000 usr/include 'usr/lib/python3*' usr/share/perl usr/share/doc
[ -s "$corpus.gz" ] && [ "$corpus.gz" -nt "$corpus" ] || gzip -6 -c "$corpus" >"$corpus.gz"
[ -s "$corpus.pigz.gz" ] && [ "$corpus.pigz.gz" -nt "$corpus" ] || pigz -6 -c "$corpus" >"$corpus.pigz.gz"
size=$(stat -c %s "$corpus")
echo "corpus $corpus: $size bytes; $threads threads; load $(cut -d' ' -f1-3 /proc/loadavg)"

for form in gz pigz.gz; do
  f="$corpus.$form"
  echo "== $f ($(stat -c %s "$f") bytes)"
  p=$(best sh -c "pigz -dc '$f' >/dev/null")
  q1=$(best "$bin" file "$f" 1)
  printf ' 1 thread : qel %6.3f s (%7s MB/s) | pigz -d %6.3f s (%7s MB/s) | qel x%s of pigz -d\n' \
    "$q1" "$(mbs "$q1")" "$p" "$(mbs "$p")" "$(ratio "$p" "$q1")"
  qn=$(best "$bin" file "$f" "$threads")
  printf '%2s threads: qel %6.3f s (%7s MB/s) | qel x%s of pigz -d (target >= 7), x%s of qel serial (target >= %s)\n' \
    "$threads" "$qn" "$(mbs "$qn")" "$(ratio "$p" "$qn")" "$(ratio "$q1" "$qn")" \
    "$(awk -v n="$threads" 'BEGIN { printf "%.1f", 0.6 * n }')"
  echo "   counters: $("$bin" file "$f" "$threads" | sed 's/^[^,]*, [^,]*, //')"
done

qel="$build/qel"
if [ -x "$qel" ]; then
  f="$corpus.gz"
  echo "== whole program on $f"
  p=$(best sh -c "pigz -dc '$f' >/dev/null")
  q=$(best sh -c "'$qel' -q -P $threads d -o - '$f' >/dev/null")
  printf '%2s threads: qel d %6.3f s | pigz -dc %6.3f s | qel x%s of pigz -d (target >= 7)\n' "$threads" "$q" "$p" \
    "$(ratio "$p" "$q")"
  for t in "$threads" $((4 * threads)); do
    for limit in 64M 1G; do
      rss=$( { /usr/bin/time -f '%M' "$qel" -q -P "$t" --memory-limit "$limit" d -o - "$f" 2>&1 >/dev/null; } | tail -1)
      printf '  -P %3s --memory-limit %4s: peak RSS %7d KB\n' "$t" "$limit" "$rss"
    done
  done
fi
