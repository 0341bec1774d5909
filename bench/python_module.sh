#!/usr/bin/env bash
# The Python module against the standard library, side by side in one run:
# qel._core._decompress / _compress of a 200 MB corpus (bzip2 -9 and gzip -6
# forms) at THREADS threads against bz2 / gzip decompress and compress, then
# four Python threads decompressing at once against one.
#
#   bench/python_module.sh [BUILD_DIR] [CORPUS]
#
# BUILD_DIR holds python/qel (default: build). CORPUS defaults to a 200 MB tar
# of /usr/include, the Python standard library, /usr/share/perl and
# /usr/share/doc in /tmp, made on first use with its bzip2 -9 and gzip -6
# forms; none of it is ever committed. THREADS defaults to 8, RUNS to 2,
# PYTHON to /usr/bin/python3.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup python "/tmp/qel-python-corpus.tar" "$@"
threads=${THREADS:-8}
py=${PYTHON:-/usr/bin/python3}

bench_tar_corpus "$corpus" 200000000 usr/include 'usr/lib/python3*' usr/share/perl usr/share/doc
[ -s "$corpus.bz2" ] && [ "$corpus.bz2" -nt "$corpus" ] || bzip2 -9 -c "$corpus" >"$corpus.bz2"
[ -s "$corpus.gz" ] && [ "$corpus.gz" -nt "$corpus" ] || gzip -6 -c "$corpus" >"$corpus.gz"

echo "load before: $(uptime)"
PYTHONPATH="$bin" "$py" "$(dirname "${BASH_SOURCE[0]}")/python_module.py" "$corpus" "$threads" "${RUNS:-2}"
echo "load after: $(uptime)"
