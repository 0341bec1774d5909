#!/usr/bin/env bash
# Decoding from a pipe against decoding the same file: `cat F | qel d - -o -`
# next to `qel d F -o -`, and next to `gzip -dc` / `lz4 -dc` reading the same
# pipe, in one run on one corpus, with wall seconds (best of RUNS), the ratios
# and the peak resident memory of each (a piped input is held in memory whole,
# so qel's peak is the input plus a few MiB; a file is mapped).
#
#   bench/piped_decode.sh [BUILD_DIR] [CORPUS]
#
# BUILD_DIR holds qel (default: build). CORPUS defaults to a 300 MB tar of
# /usr/include, the Python standard library, /usr/share/perl and /usr/share/doc
# in /tmp, made on first use with its gzip -6 and lz4 forms; none of it is ever
# committed. THREADS defaults to nproc, RUNS to 3.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup qel /tmp/qel-gzip-corpus.tar "$@"

bench_tar_corpus "$corpus" 300000000 usr/include 'usr/lib/python3*' usr/share/perl usr/share/doc
[ -s "$corpus.gz" ] && [ "$corpus.gz" -nt "$corpus" ] || gzip -6 -c "$corpus" >"$corpus.gz"
[ -s "$corpus.lz4" ] && [ "$corpus.lz4" -nt "$corpus" ] || lz4 -q -c "$corpus" >"$corpus.lz4"
size=$(stat -c %s "$corpus")
echo "corpus $corpus: $size bytes; $threads threads; load $(cut -d' ' -f1-3 /proc/loadavg)"

# Peak resident memory of one command reading its input from a file descriptor
# (standard input redirected, so qel reads it as a stream).
peak() { { /usr/bin/time -f '%M' sh -c "$1" 2>&1 >/dev/null; } | tail -1; }

for form in gz lz4; do
  f="$corpus.$form"
  peer=$([ "$form" = gz ] && echo "gzip -dc" || echo "lz4 -dc")
  echo "== $f ($(stat -c %s "$f") bytes)"
  file=$(best sh -c "'$bin' d -P $threads '$f' -o - >/dev/null")
  piped=$(best sh -c "cat '$f' | '$bin' d -P $threads - -o - >/dev/null")
  cat_only=$(best sh -c "cat '$f' >/dev/null")
  peer_t=$(best sh -c "cat '$f' | $peer >/dev/null")
  printf '  qel file  %6.3f s (%7s MB/s)\n' "$file" "$(mbs "$file")"
  printf '  qel pipe  %6.3f s (%7s MB/s) | x%s of file, reading the pipe alone %6.3f s\n' \
    "$piped" "$(mbs "$piped")" "$(ratio "$file" "$piped")" "$cat_only"
  printf '  %-9s %6.3f s (%7s MB/s) | qel pipe x%s of it\n' "${peer%% *}" "$peer_t" "$(mbs "$peer_t")" \
    "$(ratio "$peer_t" "$piped")"
  printf '  peak RSS: qel file %s KB, qel pipe %s KB (input %s KB), %s %s KB\n' \
    "$(peak "'$bin' d -P $threads '$f' -o -")" "$(peak "'$bin' d -P $threads - -o - < '$f'")" \
    "$(( $(stat -c %s "$f") / 1024 ))" "${peer%% *}" "$(peak "$peer < '$f'")"
done
