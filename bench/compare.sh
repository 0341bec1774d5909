#!/usr/bin/env bash
# Times `qel` against the reference tools on one corpus in one run and prints the
# ratios: decompression (bzip2, lbzip2, gzip, pigz, lz4), compression (lbzip2,
# pbzip2, pigz, lz4) with output sizes, and peak resident memory of `qel d`.
#
#   bench/compare.sh [--threads N] [--size-mib M] [--runs R] [--build-dir DIR] [--work-dir DIR]
#
# The corpus (M MiB, at least 256 by default: generated text plus binary files of
# the system) and its peer-compressed forms are kept in the work directory and
# reused by later runs.
set -euo pipefail

threads=4
size_mib=256
runs=3
here="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${here}/build-bench"
work_dir="${TMPDIR:-/tmp}/qel-bench"
while (($#)); do
  case "$1" in
    --threads) threads="$2"; shift 2 ;;
    --size-mib) size_mib="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    --work-dir) work_dir="$2"; shift 2 ;;
    *) echo "usage: $0 [--threads N] [--size-mib M] [--runs R] [--build-dir DIR] [--work-dir DIR]" >&2; exit 2 ;;
  esac
done

for tool in hyperfine bzip2 lbzip2 pbzip2 gzip pigz lz4 python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is missing (run scripts/setup)" >&2; exit 1; }
done

qel="${build_dir}/qel"
if [ ! -x "$qel" ] || [ -n "${QEL_REBUILD:-}" ]; then
  cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build_dir" -j"${threads}" qel >/dev/null
fi

mkdir -p "$work_dir"
cd "$work_dir"
corpus="corpus-${size_mib}M"
if [ ! -s "$corpus" ]; then
  echo "building a ${size_mib} MiB corpus in ${work_dir} ..." >&2
  python3 - "$corpus" "$size_mib" <<'PY'
import os, random, sys, glob
path, mib = sys.argv[1], int(sys.argv[2])
total = mib << 20
binary_share = total // 4
rng = random.Random(12345)
words = ("the of and to in is that for it with as was on be by this are from at or an but not have which "
         "stream block frame index archive compress parallel decode encode memory budget worker thread pool "
         "qel bzip2 gzip lz4 deflate huffman symbol window history offset length checksum").split()
with open(path, "wb") as out:
    written = 0
    # Binary part: shared libraries and programs of the system, cut to length.
    for f in sorted(glob.glob("/usr/lib/x86_64-linux-gnu/*.so*")) + sorted(glob.glob("/usr/bin/*")):
        if written >= binary_share:
            break
        try:
            if not os.path.isfile(f) or os.path.islink(f):
                continue
            data = open(f, "rb").read()[: binary_share - written]
        except OSError:
            continue
        out.write(data)
        written += len(data)
    # Text part: word salad with numbers and punctuation, generated in 4 MiB pieces.
    while written < total:
        n = min(4 << 20, total - written)
        parts, size = [], 0
        while size < n:
            line = " ".join(rng.choice(words) for _ in range(rng.randint(4, 16)))
            if rng.random() < 0.3:
                line += " %d" % rng.randint(0, 10**6)
            line += ".\n"
            parts.append(line)
            size += len(line)
        piece = "".join(parts).encode()[:n]
        out.write(piece)
        written += len(piece)
PY
fi
[ -s "$corpus.bz2" ] || lbzip2 -9 -n "$threads" -c "$corpus" > "$corpus.bz2"
[ -s "$corpus.gz" ] || pigz -6 -p "$threads" -c "$corpus" > "$corpus.gz"
[ -s "$corpus.lz4" ] || lz4 -1 -q -c "$corpus" > "$corpus.lz4"

echo "qel benchmark: corpus $(stat -c %s "$corpus") bytes, threads ${threads}, runs ${runs}, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo

json_dir="$(mktemp -d)"
trap 'rm -rf "$json_dir" "$work_dir"/out.*' EXIT

# hyperfine one group; the first command is qel, the others are peers.
compare() {
  local title="$1"; shift
  local json="$json_dir/$(echo "$title" | tr -c 'a-z0-9' '_').json"
  hyperfine --style none --runs "$runs" --warmup 0 --export-json "$json" "$@" >/dev/null 2>&1 || {
    echo "$title: a command failed" >&2; hyperfine --runs 1 "$@" >&2; return 1; }
  python3 - "$title" "$json" "$qel" <<'PY'
import json, sys
title, path, qel_path = sys.argv[1], sys.argv[2], sys.argv[3]
res = json.load(open(path))["results"]
qel = res[0]["mean"]
print(f"{title}")
for r in res:
    cmd = r["command"]
    short = cmd.split(" >")[0].split(" |")[0].replace(qel_path, "qel")
    ratio = r["mean"] / qel
    tag = "" if r is res[0] else f"   qel is {ratio:.2f}x as fast"
    print(f"  {r['mean']:8.3f} s ± {r['stddev'] or 0:.3f}  {short}{tag}")
PY
  echo
}

P="$threads"
compare "decompress bzip2" \
  "$qel d -P $P $corpus.bz2 -o - > /dev/null" \
  "bzip2 -dc $corpus.bz2 > /dev/null" \
  "lbzip2 -dc -n $P $corpus.bz2 > /dev/null"
compare "decompress gzip" \
  "$qel d -P $P $corpus.gz -o - > /dev/null" \
  "gzip -dc $corpus.gz > /dev/null" \
  "pigz -dc -p $P $corpus.gz > /dev/null"
compare "decompress lz4" \
  "$qel d -P $P $corpus.lz4 -o - > /dev/null" \
  "lz4 -dc $corpus.lz4 > /dev/null"

compare "compress bzip2 (level 9)" \
  "$qel c -P $P --format bzip2 $corpus -o - > out.qel.bz2" \
  "lbzip2 -9 -n $P -c $corpus > out.lbzip2.bz2" \
  "pbzip2 -9 -p$P -c $corpus > out.pbzip2.bz2"
compare "compress gzip (level 6)" \
  "$qel c -P $P --format gzip $corpus -o - > out.qel.gz" \
  "pigz -6 -p $P -c $corpus > out.pigz.gz"
compare "compress lz4 (level 1)" \
  "$qel c -P $P --format lz4 $corpus -o - > out.qel.lz4" \
  "lz4 -1 -q -c $corpus > out.lz4.lz4"

echo "compressed sizes (bytes; ratio = qel size / peer size)"
for pair in "out.qel.bz2 out.lbzip2.bz2" "out.qel.bz2 out.pbzip2.bz2" "out.qel.gz out.pigz.gz" "out.qel.lz4 out.lz4.lz4"; do
  set -- $pair
  a=$(stat -c %s "$1"); b=$(stat -c %s "$2")
  python3 -c "print(f'  {\"$1\":16s} {$a:>12d}   {\"$2\":18s} {$b:>12d}   ratio {$a/$b:.4f}')"
done
bzip2 -t out.qel.bz2 && gzip -t out.qel.gz && lz4 -qt out.qel.lz4 && echo "  (qel outputs pass bzip2 -t, gzip -t, lz4 -t)"
echo

echo "peak resident memory of qel d (limit check: memory limit + mapped input + 64 MiB)"
input_bytes=$(stat -c %s "$corpus.bz2")
for limit in 64M default; do
  args=(); bound_limit=$((1 << 30))
  if [ "$limit" != default ]; then args=(--memory-limit "$limit"); bound_limit=$((64 << 20)); fi
  for f in "$corpus.bz2" "$corpus.gz" "$corpus.lz4"; do
    size=$(stat -c %s "$f")
    kib=$( { /usr/bin/time -f '%M' "$qel" -P "$P" "${args[@]}" d "$f" -o - > /dev/null; } 2>&1 | tail -1)
    bound=$(( (bound_limit + size + (64 << 20)) / 1024 ))
    verdict=$([ "$kib" -le "$bound" ] && echo within || echo EXCEEDS)
    printf '  --memory-limit %-8s %-22s peak %8d KiB   bound %8d KiB  %s\n' "$limit" "$(basename "$f")" "$kib" "$bound" "$verdict"
  done
done
