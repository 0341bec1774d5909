#!/usr/bin/env bash
# ZIP reading: the library against unzip side by side, in one run.
#  1. One deflate entry of at least 200 MB written by `zip -6`, decoded at
#     THREADS threads into /dev/null, against `unzip -p` into /dev/null
#     (target: at least 4x faster).
#  2. An archive of 100,000 small entries read and checked as a whole, against
#     `unzip -l` (target: at least as fast).
# Prints wall seconds (best of RUNS), the ratios, and the machine's load.
#
#   bench/zip_read.sh [BUILD_DIR] [CORPUS]
#
# BUILD_DIR holds bench_zip_read (default: build). CORPUS defaults to a 250 MB
# tar of /usr/include, the Python standard library, /usr/share/perl and
# /usr/share/doc in /tmp, made on first use with its zip form and the
# 100,000-entry archive beside it; none of it is ever committed. THREADS
# defaults to 8, RUNS to 3.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
THREADS=${THREADS:-8}
bench_setup bench_zip_read /tmp/qel-zip-corpus.tar "$@"

bench_tar_corpus "$corpus" 250000000 usr/include 'usr/lib/python3*' usr/share/perl usr/share/doc
big="$corpus.zip"
many="$corpus.many.zip"
if ! [ -s "$big" ] || ! [ "$big" -nt "$corpus" ]; then
  rm -f "$big"
  (cd "$(dirname "$corpus")" && zip -q -6 "$big" "$(basename "$corpus")")
fi
if ! [ -s "$many" ]; then
  python3 - "$many" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(100000):
        z.writestr(f'd{i // 1000:03d}/file{i:06d}.txt', f'entry {i}\n' * (1 + i % 7))
PY
fi
size=$(stat -c %s "$corpus")
echo "corpus $corpus: $size bytes, $(stat -c %s "$big") bytes zipped; $threads threads"
echo "load before: $(uptime)"

u=$(best sh -c "unzip -p '$big' >/dev/null")
q=$(best "$bin" decode "$big" "$threads")
printf '== one deflate entry: qel %6.3f s (%7s MB/s) | unzip -p %6.3f s (%7s MB/s) | qel x%s of unzip -p (target >= 4)\n' \
  "$q" "$(mbs "$q")" "$u" "$(mbs "$u")" "$(ratio "$u" "$q")"
q1=$(best "$bin" decode "$big" 1)
printf '   1 thread: qel %6.3f s (%7s MB/s) | qel x%s of unzip -p | %s threads x%s of 1 thread\n' "$q1" "$(mbs "$q1")" \
  "$(ratio "$u" "$q1")" "$threads" "$(ratio "$q1" "$q")"

u=$(best sh -c "unzip -l '$many' >/dev/null")
q=$(best "$bin" parse "$many")
printf '== %s entries: qel parse %6.3f s | unzip -l %6.3f s | qel x%s of unzip -l (target >= 1)\n' \
  "$("$bin" parse "$many" | cut -d' ' -f3)" "$q" "$u" "$(ratio "$u" "$q")"
echo "load after: $(uptime)"
