#!/usr/bin/env bash
# Small inputs through the Python module against the standard library, side by
# side in one run: per-call microseconds of qel._core._decompress, _test_bytes,
# _compress, _Reader (open + read to the end) and, for bzip2,
# _IndexedReader.from_bytes + one read, at threads=1 and at the default, for
# inputs of 100 B, 5 KB, 64 KB and 1 MiB in bzip2, gzip and LZ4 frames, against
# bz2, gzip and lz4.frame (python3-lz4).
#
#   bench/small_inputs.sh [BUILD_DIR] [SIZE...]
#
# BUILD_DIR holds python/qel (default: build). The inputs are made in memory and
# in a temporary directory; nothing is kept. RUNS (timeit runs, best taken)
# defaults to 5, PYTHON to /usr/bin/python3; FORMATS (say "bzip2 gzip") limits
# the run to those formats.
set -euo pipefail
build=${1:-build}
[ $# -gt 0 ] && shift
bin=$(cd "$build" && pwd)/python
[ -d "$bin/qel" ] || { echo "no $bin/qel: build the qel_python target first" >&2; exit 1; }
py=${PYTHON:-/usr/bin/python3}

echo "load before: $(uptime)"
PYTHONPATH="$bin" "$py" "$(dirname "${BASH_SOURCE[0]}")/small_inputs.py" "${RUNS:-5}" "$@"
echo "load after: $(uptime)"
