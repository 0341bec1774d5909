#!/usr/bin/env bash
# ZIP extraction: `qel d x.zip -C out` against `unzip -q x.zip -d out`, side by
# side in one run, on (1) an archive of at least 20,000 small real files and
# (2) an archive whose one deflate entry is at least 200 MB; then qel's peak
# resident memory against its bound (the memory limit, plus the mapped archive,
# plus 64 MiB).
#
#   bench/extract_zip.sh [BUILD_DIR]
#
# BUILD_DIR holds qel (default: build). The archives are made on first use in
# /tmp (qel-extract-small.zip from /usr/share and /usr/include, qel-extract-big.zip
# from a tar of /usr/lib cut to BIG_BYTES, default 300 MB) and never committed.
# THREADS defaults to nproc, RUNS to 3. Every run extracts into a fresh
# directory that is removed outside the timing.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup qel /tmp/qel-extract-small.zip "$@"
bench_scratch qel-extract-zip
small=/tmp/qel-extract-small.zip
big=/tmp/qel-extract-big.zip

if [ ! -s "$small" ]; then
  (cd / && find usr/share usr/include -type f -size -256k 2>/dev/null | head -n 30000 | zip -q -@ "$small") || true
fi
if [ ! -s "$big" ]; then
  mkdir -p "$tmp/big"
  (cd / && tar cf - usr/lib 2>/dev/null | head -c "${BIG_BYTES:-300000000}") >"$tmp/big/lib.tar" || true
  (cd "$tmp/big" && zip -q "$big" lib.tar)
  rm -rf "$tmp/big"
fi

echo "qel extract vs unzip -q; $threads threads; load $(cut -d' ' -f1-3 /proc/loadavg)"
for archive in "$small" "$big"; do
  entries=$(unzip -Z1 "$archive" | wc -l)
  size=$(unzip -Zt "$archive" | awk '{ print $3 }')
  printf '%s: %s entries, %s bytes decoded, %s bytes archived\n' "$archive" "$entries" "$size" "$(stat -c %s "$archive")"
  tq=$(best_into "$tmp/out" "$bin" -q -P "$threads" d "$archive" -C "$tmp/out")
  tu=$(best_into "$tmp/out" unzip -q "$archive" -d "$tmp/out")
  printf '  qel d -P%s      %7.2f s (%7s MB/s)\n' "$threads" "$tq" "$(mbs "$tq")"
  target=''
  if [ "$archive" = "$big" ]; then target=' (target >= 4)'; fi
  printf '  unzip -q       %7.2f s (%7s MB/s)  unzip/qel x%s%s\n' "$tu" "$(mbs "$tu")" "$(ratio "$tu" "$tq")" "$target"
  # CPU seconds (user + system) of one run of each: on a shared machine the
  # wall times above depend on how many cores the others leave free.
  cq=$({ /usr/bin/time -f '%U %S' "$bin" -q -P "$threads" d "$archive" -C "$tmp/cpu" 2>&1 >/dev/null; } | tail -1)
  rm -rf "$tmp/cpu"
  cu=$({ /usr/bin/time -f '%U %S' unzip -q "$archive" -d "$tmp/cpu" 2>&1 >/dev/null; } | tail -1)
  rm -rf "$tmp/cpu"
  printf '  CPU seconds: qel %s, unzip %s (user system)\n' "$cq" "$cu"
  limit=1073741824
  rm -rf "$tmp/out"
  rss=$({ /usr/bin/time -f '%M' "$bin" -q -P "$threads" d "$archive" -C "$tmp/out" 2>&1 >/dev/null; } | tail -1)
  rm -rf "$tmp/out"
  bound=$(((limit + $(stat -c %s "$archive")) / 1024 + 65536))
  verdict=within
  if [ "$rss" -gt "$bound" ]; then verdict=OVER; fi
  printf '  qel peak RSS %8d KB (bound %8d KB: %s)\n' "$rss" "$bound" "$verdict"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
