#!/usr/bin/env bash
# Random access into a bzip2 file of over 1 GiB decoded through
# qel._core._IndexedReader, beside a seeking bz2.BZ2File on the same random
# offsets, in one run: opening with the index file against one BLAKE3 pass,
# opening with the index built on the fly, cold and warm 4 KiB reads.
#
#   bench/indexed_read.sh [BUILD_DIR] [CORPUS]
#
# BUILD_DIR holds python/qel and qel (default: build). CORPUS defaults to a tar
# of /usr/lib and /usr/share cut to CORPUS_BYTES (default 1.1 GB) in /tmp, made
# on first use with its lbzip2 -9 form and that file's qel index; none of it is
# ever committed. THREADS defaults to nproc, RUNS to 3, OFFSETS to 20 and
# BZ2_OFFSETS (how many of them the standard library reads, each a decode from
# the start of the file) to 20; PYTHON to /usr/bin/python3.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup qel /tmp/qel-indexed-corpus.tar "$@"
py=${PYTHON:-/usr/bin/python3}

bench_tar_corpus "$corpus" "${CORPUS_BYTES:-1100000000}" usr/lib usr/share
bench_bzip2_form
if [ ! -s "$bz.qel2i" ] || [ "$bz.qel2i" -ot "$bz" ]; then
  "$bin" -P "$threads" index --force "$bz"
fi
if [ "$size" -lt 1073741824 ]; then echo "note: the corpus is below 1 GiB; raise CORPUS_BYTES"; fi

echo "load before: $(uptime)"
PYTHONPATH="$build/python" "$py" "$(dirname "${BASH_SOURCE[0]}")/indexed_read.py" "$corpus" "$threads" \
  "${RUNS:-3}" "${OFFSETS:-20}" "${BZ2_OFFSETS:-20}"
echo "load after: $(uptime)"
