#!/usr/bin/env bash
# Compressed-tar extraction: `qel d x.tar.{gz,bz2,lz4} -C out` against GNU tar
# with each peer decompressor (`tar -I pigz -xf`, `tar -xzf`, `tar -I lbzip2
# -xf`, `tar -I lz4 -xf`), side by side in one run on a tar of at least 1 GiB
# of real files; then qel's peak resident memory on the whole archive and on
# its first half, against the bound (memory limit + mapped input + 64 MiB):
# it must stay flat as the archive grows.
#
#   bench/extract_tar.sh [BUILD_DIR] [CORPUS]
#
# BUILD_DIR holds qel (default: build). CORPUS defaults to /tmp/qel-extract.tar,
# made on first use from whole files of /usr/lib and /usr/share up to
# CORPUS_BYTES (default 1.1 GB), with its pigz, lbzip2 and lz4 forms beside it;
# none is ever committed. THREADS defaults to nproc, RUNS to 3. Every run
# extracts into a fresh directory that is removed outside the timing.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup qel /tmp/qel-extract.tar "$@"
bench_scratch qel-extract-tar

if [ ! -s "$corpus" ]; then
  # Whole files only: the names in a cut stream, archived again from the disk.
  (cd / && tar cf - usr/lib usr/share 2>/dev/null | head -c "${CORPUS_BYTES:-1100000000}" |
    tar tf - 2>/dev/null | grep -v '/$' >"$tmp/names") || true
  (cd / && tar cf "$corpus" --no-recursion -T "$tmp/names" 2>/dev/null) || true
fi
half=${corpus%.tar}-half.tar
if [ ! -s "$half" ]; then
  (cd / && head -n $(($(tar tf "$corpus" | wc -l) / 2)) < <(tar tf "$corpus") >"$tmp/half-names" &&
    tar cf "$half" --no-recursion -T "$tmp/half-names" 2>/dev/null) || true
fi
for t in "$corpus" "$half"; do
  [ -s "$t.gz" ] && [ "$t.gz" -nt "$t" ] || pigz -p "$threads" -c "$t" >"$t.gz"
  [ -s "$t.bz2" ] && [ "$t.bz2" -nt "$t" ] || lbzip2 -n "$threads" -c "$t" >"$t.bz2"
  [ -s "$t.lz4" ] && [ "$t.lz4" -nt "$t" ] || lz4 -q -c "$t" >"$t.lz4"
done
size=$(stat -c %s "$corpus")
echo "corpus $corpus: $size bytes, $(tar tf "$corpus" | wc -l) entries; $threads threads; load $(cut -d' ' -f1-3 /proc/loadavg)"

# row FORMAT_SUFFIX PEER_LABEL PEER_COMMAND...: qel and one peer on one archive.
row() {
  local ext=$1 label=$2
  shift 2
  local tq tp
  tq=$(best_into "$tmp/out" "$bin" -q -P "$threads" d "$corpus.$ext" -C "$tmp/out")
  tp=$(best_into "$tmp/out" "$@")
  printf '.tar.%-4s qel %7.2f s (%6s MB/s)  %-22s %7.2f s (%6s MB/s)  peer/qel x%s\n' \
    "$ext" "$tq" "$(mbs "$tq")" "$label" "$tp" "$(mbs "$tp")" "$(ratio "$tp" "$tq")"
}
row gz "tar -I pigz -xf" tar -I "pigz -p $threads" -xf "$corpus.gz" -C "$tmp/out"
row gz "tar -xzf" tar -xzf "$corpus.gz" -C "$tmp/out"
row bz2 "tar -I lbzip2 -xf" tar -I "lbzip2 -n $threads" -xf "$corpus.bz2" -C "$tmp/out"
row lz4 "tar -I lz4 -xf" tar -I lz4 -xf "$corpus.lz4" -C "$tmp/out"

limit=1073741824
for ext in gz bz2 lz4; do
  for t in "$half" "$corpus"; do
    rm -rf "$tmp/out"
    rss=$({ /usr/bin/time -f '%M' "$bin" -q -P "$threads" d "$t.$ext" -C "$tmp/out" 2>&1 >/dev/null; } | tail -1)
    bound=$(((limit + $(stat -c %s "$t.$ext")) / 1024 + 65536))
    verdict=within
    if [ "$rss" -gt "$bound" ]; then verdict=OVER; fi
    printf 'peak RSS .tar.%-4s %11d-byte tar: %8d KB (bound %8d KB: %s)\n' "$ext" "$(stat -c %s "$t")" "$rss" "$bound" "$verdict"
  done
done
rm -rf "$tmp/out"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
