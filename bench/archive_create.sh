#!/usr/bin/env bash
# Archive creation against the peers, side by side in one run at THREADS
# threads (default 8): a tree of real files (at least 1 GiB) as .tar.gz, .tar.bz2
# and .tar.lz4 against tar with pigz, lbzip2 and lz4; a tree of 50,000 files of
# 1-64 KiB as ZIP against zip -qr -6, with both sizes. Peak RSS of every qel run
# is printed beside the memory limit.
#
#   bench/archive_create.sh [BUILD_DIR] [TREE] [SMALL_TREE]
#
# TREE defaults to /tmp/qel-create-tree: the first 1.2 GB of a tar of
# /usr/lib/x86_64-linux-gnu, /usr/share and /usr/bin, unpacked with hard links
# as separate files (made on first use). SMALL_TREE defaults to /tmp/qel-prepare-tree (see bench_small_files_tree).
# Neither is ever committed. RUNS (default 1) runs per command, the best kept.
# ZIP_ONLY=1 runs only the ZIP row (and never makes TREE): on a shared machine,
# with a smaller SMALL_TREE of the same kind of files.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup qel /tmp/qel-create-tree "$@"
tree=$corpus
small_tree=${3:-/tmp/qel-prepare-tree}
threads=${THREADS:-8}
RUNS=${RUNS:-1}
limit=$((1 << 30))

zip_only=${ZIP_ONLY:-0}
if [ "$zip_only" != 1 ] && [ ! -e "$tree/.done" ]; then
  rm -rf "$tree"
  mkdir -p "$tree"
  # Hard links become separate files: qel archives each path with its data,
  # tar would store a link, and the two archives would not hold the same.
  (cd / && tar --hard-dereference -cf - usr/lib/x86_64-linux-gnu usr/share usr/bin 2>/dev/null |
    head -c 1288490188 | tar -xf - -C "$tree" 2>/dev/null) || true
  touch "$tree/.done"
fi
bench_small_files_tree "$small_tree"
bench_scratch qel-archive-create-bench
qel=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")

# rss COMMAND...: peak resident set of one run, in MiB.
rss() {
  /usr/bin/time -f '%M' -o "$tmp/rss" "$@" >/dev/null 2>&1
  awk '{ printf "%.0f", $1 / 1024 }' "$tmp/rss"
}
size_of() { stat -c %s "$1"; }

# side NAME EXT PEER_COMPRESSOR PARENT BASE: qel and tar with the peer on one tree.
side() {
  local name=$1 ext=$2 peer=$3 parent=$4 base=$5
  local q p
  q=$(best sh -c "cd '$parent' && '$qel' -P $threads --memory-limit $limit c '$base' -o '$tmp/q.$ext' -f")
  p=$(best sh -c "rm -f '$tmp/p.$ext' && tar -C '$parent' -I '$peer' -cf '$tmp/p.$ext' '$base'")
  local r
  r=$(cd "$parent" && rss "$qel" -P "$threads" --memory-limit "$limit" c "$base" -o "$tmp/q.$ext" -f)
  printf '%-8s qel %7.2f s | tar -I "%s" %7.2f s | qel x%s faster | sizes %d / %d (x%s) | qel peak RSS %d MiB (limit %d MiB)\n' \
    "$name" "$q" "$peer" "$p" "$(ratio "$p" "$q")" "$(size_of "$tmp/q.$ext")" "$(size_of "$tmp/p.$ext")" \
    "$(ratio "$(size_of "$tmp/q.$ext")" "$(size_of "$tmp/p.$ext")")" "$r" $((limit >> 20))
  if [ "$name" = tar.gz ]; then
    awk -v q="$q" -v p="$p" -v a="$(size_of "$tmp/q.$ext")" -v b="$(size_of "$tmp/p.$ext")" 'BEGIN {
      printf "  target: faster than tar with pigz, size x%.4f of its: %s\n", a / b, q < p ? "met" : "NOT met" }'
  fi
  rm -f "$tmp/q.$ext" "$tmp/p.$ext"
}

echo "uptime: $(uptime)"
if [ "$zip_only" != 1 ]; then
  parent=$(dirname "$tree")
  base=$(basename "$tree")
  echo "tree $tree: $(du -s --apparent-size -B1 "$tree" | cut -f1) bytes in $(find "$tree" | wc -l) paths; threads $threads"
  tar -cf - -C "$parent" "$base" >/dev/null # warm the page cache
  side tar.gz tar.gz "pigz -6 -p $threads" "$parent" "$base"
  side tar.bz2 tar.bz2 "lbzip2 -9 -n $threads" "$parent" "$base"
  side tar.lz4 tar.lz4 "lz4 -1" "$parent" "$base"
fi

sparent=$(dirname "$small_tree")
sbase=$(basename "$small_tree")
echo "small tree $small_tree: $(du -s --apparent-size -B1 "$small_tree" | cut -f1) bytes in $(find "$small_tree" -type f | wc -l) files"
tar -cf - -C "$sparent" "$sbase" >/dev/null
q=$(best sh -c "cd '$sparent' && '$qel' -P $threads c '$sbase' -o '$tmp/q.zip' -f")
q1=$(best sh -c "cd '$sparent' && '$qel' -P 1 c '$sbase' -o '$tmp/q1.zip' -f")
z=$(best sh -c "rm -f '$tmp/z.zip' && cd '$sparent' && zip -qr -6 '$tmp/z.zip' '$sbase'")
r=$(cd "$sparent" && rss "$qel" -P "$threads" c "$sbase" -o "$tmp/q.zip" -f)
printf 'zip      qel -P %d %7.2f s | qel -P 1 %7.2f s | zip -qr -6 %7.2f s | qel x%s faster | sizes %d / %d (x%s) | qel peak RSS %d MiB\n' \
  "$threads" "$q" "$q1" "$z" "$(ratio "$z" "$q")" "$(size_of "$tmp/q.zip")" "$(size_of "$tmp/z.zip")" \
  "$(ratio "$(size_of "$tmp/q.zip")" "$(size_of "$tmp/z.zip")")" "$r"
cmp -s "$tmp/q.zip" "$tmp/q1.zip" && echo "zip bytes identical at -P 1 and -P $threads" || echo "zip bytes DIFFER between -P 1 and -P $threads"
echo "uptime: $(uptime)"
