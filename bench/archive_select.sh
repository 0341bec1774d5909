#!/usr/bin/env bash
# Archive input selection against `find TREE | wc -l` on a tree of 200,000 files
# (with and without ignore files), then ZIP entry preparation of 50,000 files of
# 1-64 KiB at 1 thread and at THREADS threads (default 8), with pigz's scaling
# on the same machine at the same time as a reference.
#
#   bench/archive_select.sh [BUILD_DIR] [SELECT_TREE] [PREPARE_TREE]
#
# BUILD_DIR holds bench_archive_select (default: build). The trees default to
# /tmp/qel-select-tree and /tmp/qel-prepare-tree, made on first use (about 0.8 GB
# and 1.6 GB of file data); they are never committed.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup bench_archive_select /tmp/qel-select-tree "$@"
select_tree=$corpus
prepare_tree=${3:-/tmp/qel-prepare-tree}
threads=${THREADS:-8}

# 20 x 100 directories of 100 files each; each top directory ignores its *.tmp
# files and its build/ directories (so --ignore has rules to apply everywhere).
if [ ! -e "$select_tree/.done" ]; then
  rm -rf "$select_tree"
  python3 - "$select_tree" <<'EOF'
import os, sys
root = sys.argv[1]
for t in range(20):
    top = os.path.join(root, f"top{t:02d}")
    os.makedirs(top)
    with open(os.path.join(top, ".gitignore"), "w") as f:
        f.write("*.tmp\nbuild/\n!keep.tmp\n")
    for m in range(100):
        d = os.path.join(top, "build" if m == 0 else f"dir{m:03d}")
        os.makedirs(d)
        for i in range(100):
            name = f"f{i:03d}.tmp" if i % 10 == 0 else f"f{i:03d}.txt"
            open(os.path.join(d, name), "w").close()
open(os.path.join(root, ".done"), "w").close()
EOF
fi

bench_small_files_tree "$prepare_tree"

echo "uptime: $(uptime)"
# Warm the page and inode caches so both sides read the same memory.
find "$select_tree" >/dev/null
"$bin" select "$select_tree" >/dev/null

count=$("$bin" select "$select_tree")
count_ignore=$("$bin" select "$select_tree" --ignore)
echo "select tree $select_tree: $(find "$select_tree" | wc -l) paths from find; qel selects $count, $count_ignore with --ignore"
f=$(best sh -c "find '$select_tree' | wc -l")
q=$(best "$bin" select "$select_tree")
qi=$(best "$bin" select "$select_tree" --ignore)
printf 'select: find | wc -l %6.3f s | qel %6.3f s (x%s of find) | qel --ignore %6.3f s (x%s of find)\n' \
  "$f" "$q" "$(ratio "$q" "$f")" "$qi" "$(ratio "$qi" "$f")"

echo "prepare tree $prepare_tree: $(du -sh "$prepare_tree" | cut -f1)"
"$bin" prepare "$prepare_tree" 1 >/dev/null  # warm the page cache
prepare_seconds() { "$@" | sed -E 's/.*seconds ([0-9.]+).*/\1/'; }
p1=$(prepare_seconds "$bin" prepare "$prepare_tree" 1)
pn=$(prepare_seconds "$bin" prepare "$prepare_tree" "$threads")
printf 'prepare (level 6): 1 thread %7.2f s | %d threads %7.2f s | scaling x%s\n' "$p1" "$threads" "$pn" \
  "$(ratio "$p1" "$pn")"
# The segment encoder sets up and frees its match tables for every file; with
# the allocator's default thresholds those pages go back to the system after
# each file and fault in again for the next. The same run with the thresholds
# raised shows what that costs.
tuned="glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=33554432"
t1=$(GLIBC_TUNABLES=$tuned prepare_seconds "$bin" prepare "$prepare_tree" 1)
tn=$(GLIBC_TUNABLES=$tuned prepare_seconds "$bin" prepare "$prepare_tree" "$threads")
printf 'prepare, allocator keeps freed pages: 1 thread %7.2f s | %d threads %7.2f s | scaling x%s\n' "$t1" \
  "$threads" "$tn" "$(ratio "$t1" "$tn")"
"$bin" prepare "$prepare_tree" "$threads"
# What the machine gives a peer right now: pigz on 2,000 of the same files, one
# stream, at 1 and at THREADS threads.
bench_scratch qel-archive-select-bench
find "$prepare_tree" -name '*.txt' | sort | sed -n '1,2000p' | xargs cat >"$tmp/probe.txt"
g1=$(best pigz -6 -p 1 -c "$tmp/probe.txt")
gn=$(best pigz -6 -p "$threads" -c "$tmp/probe.txt")
printf 'reference: pigz -6 on %s bytes: -p 1 %6.2f s | -p %d %6.2f s | scaling x%s\n' "$(stat -c %s "$tmp/probe.txt")" \
  "$g1" "$threads" "$gn" "$(ratio "$g1" "$gn")"
echo "uptime: $(uptime)"
