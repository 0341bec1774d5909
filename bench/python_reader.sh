#!/usr/bin/env bash
# The streaming reader qel._core._Reader against `qel d -o -` into /dev/null on one bzip2
# file of about 1 GiB decoded, side by side in one run at THREADS threads: the
# Python side reads the whole stream through read(1 << 20); then the peak
# resident memory of that loop at two memory limits against the bound "memory
# limit + 64 MiB" (and, for information, what the mapped input adds to it).
#
#   bench/python_reader.sh [BUILD_DIR] [CORPUS]
#
# BUILD_DIR holds qel and python/qel (default: build). CORPUS defaults to a tar
# of /usr/lib and /usr/share cut to 1 GiB in /tmp, made on first use together
# with its lbzip2 -9 form; neither is ever committed. THREADS defaults to nproc,
# RUNS to 3, PYTHON to /usr/bin/python3.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup qel /tmp/qel-reader-corpus.tar "$@"
py=${PYTHON:-/usr/bin/python3}
export PYTHONPATH="$build/python"

bench_tar_corpus "$corpus" 1073741824 usr/lib usr/share
bench_bzip2_form

# Reads the file to its end in pieces of 1 MiB and checks the length.
bench_scratch qel-reader-bench
cat >"$tmp/stream.py" <<'PY'
import sys
import qel._core as core
path, threads, limit, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
r = core._Reader.from_path(path, threads=threads, memory_limit=limit)
total = 0
while piece := r.read(1 << 20):
    total += len(piece)
if total != size:
    sys.exit(f"read {total} bytes, expected {size}")
PY
stream() { "$py" "$tmp/stream.py" "$bz" "$threads" "$1" "$size"; }

tr="" td=""
for _ in $(seq "${RUNS:-3}"); do
  tr=$(lower "$(seconds stream 1073741824)" "$tr")
  td=$(lower "$(seconds "$bin" -P "$threads" d "$bz" -o -)" "$td")
done
printf '_Reader read(1 MiB) loop   %6.2f s (%7s MB/s)\n' "$tr" "$(mbs "$tr")"
printf 'qel d -P%s -o - >/dev/null  %6.2f s (%7s MB/s)  reader/qel throughput x%s (target >= 0.80)\n' \
  "$threads" "$td" "$(mbs "$td")" "$(ratio "$td" "$tr")"

# The mapped input stays resident as it is read, so it adds to the decoder's
# share; below 1 GiB it can outweigh the limit itself.
for limit in 1073741824 268435456; do
  rss=$({ /usr/bin/time -f '%M' "$py" "$tmp/stream.py" "$bz" "$threads" "$limit" "$size" 2>&1 >/dev/null; } | tail -1)
  bound=$((limit / 1024 + 65536))
  with_input=$((bound + bz_size / 1024))
  verdict() { if [ "$rss" -gt "$1" ]; then echo OVER; else echo within; fi; }
  printf 'peak RSS at memory_limit %10d: %8d KB (limit + 64 MiB %8d KB: %s; + mapped input %8d KB: %s)\n' \
    "$limit" "$rss" "$bound" "$(verdict "$bound")" "$with_input" "$(verdict "$with_input")"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
