#!/usr/bin/env bash
# Every codec against its peer, side by side in one run, at several thread
# counts (THREADS_LIST, default "2 4 8"), so that a user of a small machine
# knows what to expect and the targets at the largest count can be checked:
# decoding (bzip2, gzip written by gzip and by pigz, LZ4) against our own one
# thread and the peers, compression (gzip -6, LZ4 -1, bzip2 -9) with sizes, the
# LZ4 levels' sizes against lz4 -9, and many small files.
#
#   bench/speed.sh [BUILD_DIR] [CORPUS]
#
# BUILD_DIR holds qel (default: build). CORPUS defaults to a 256 MiB tar of
# /usr/lib and /usr/share in /tmp, made on first use with its peer-made forms
# (lbzip2 -9, gzip -6, pigz -6, lz4 -1); none of it is ever committed. RUNS
# (default 3) runs per command, the best kept. A row's "target" column is the
# goal at 8 threads; at other counts it is printed for comparison only.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup qel /tmp/qel-speed-corpus.tar "$@"
qel=$bin
bench_scratch qel-speed
RUNS=${RUNS:-3}
list=${THREADS_LIST:-2 4 8}

for tool in lbzip2 gzip pigz lz4; do
  command -v "$tool" >/dev/null || { echo "speed.sh: $tool is missing (run scripts/setup)" >&2; exit 1; }
done
bench_tar_corpus "$corpus" 268435456 usr/lib usr/share
for form in "bz2:lbzip2 -9 -n $(nproc) -c" "gz:gzip -6 -c" "pigz.gz:pigz -6 -c" "lz4:lz4 -1 -q -c"; do
  ext=${form%%:*}
  if [ ! -s "$corpus.$ext" ] || [ "$corpus.$ext" -ot "$corpus" ]; then
    ${form#*:} "$corpus" >"$corpus.$ext"
  fi
done
size=$(stat -c %s "$corpus")
echo "corpus $corpus: $size bytes; best of $RUNS; $(nproc) processors; load $(cut -d' ' -f1-3 /proc/loadavg)"

# row LABEL SECONDS [NOTE]: one timed line with MB/s of the corpus.
row() { printf '  %-34s %8.3f s %8.1f MB/s   %s\n' "$1" "$2" "$(mbs "$2")" "${3:-}"; }
# verdict VALUE OP LIMIT: "met" or "NOT met" for VALUE OP LIMIT (OP: ge or le).
verdict() {
  awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN { ok = (op == "ge") ? v >= l : v <= l; print ok ? "met" : "NOT met" }'
}
sz() { stat -c %s "$1"; }

# Serial figures do not depend on the thread count: measured once.
serial_bz=$(best "$qel" d -P 1 "$corpus.bz2" -o -)
serial_gz=$(best "$qel" d -P 1 "$corpus.gz" -o -)
serial_pgz=$(best "$qel" d -P 1 "$corpus.pigz.gz" -o -)
lz4_d=$(best lz4 -dc "$corpus.lz4")
# Compression writes its output to a new file on both sides, as in every
# compress row below: the peer's side must not skip the cost of writing that
# file, and neither side pays for truncating the last run's.
lz4_c=$(best_to "$tmp/p1.lz4" sh -c "lz4 -1 -q -c '$corpus' >'$tmp/p1.lz4'")
qel_lz4_auto=$(best "$qel" d "$corpus.lz4" -o -)

for t in $list; do
  echo
  echo "== $t threads"
  echo "decode (MB/s of decoded bytes):"
  q=$(best "$qel" d -P "$t" "$corpus.bz2" -o -)
  p=$(best lbzip2 -dc -n "$t" "$corpus.bz2")
  row "qel d bzip2 -P 1" "$serial_bz"
  row "qel d bzip2 -P $t" "$q" "x$(ratio "$serial_bz" "$q") of one thread (target >= 5.5: $(verdict "$(ratio "$serial_bz" "$q")" ge 5.5))"
  row "lbzip2 -d -n $t" "$p" "qel takes x$(ratio "$q" "$p") of its time (target <= 0.45: $(verdict "$(ratio "$q" "$p")" le 0.45))"
  for form in gz pigz.gz; do
    case $form in gz) serial=$serial_gz writer="gzip -6" ;; *) serial=$serial_pgz writer="pigz -6" ;; esac
    q=$(best "$qel" d -P "$t" "$corpus.$form" -o -)
    p=$(best pigz -dc -p "$t" "$corpus.$form")
    row "qel d gzip ($writer) -P 1" "$serial"
    row "qel d gzip ($writer) -P $t" "$q" "x$(ratio "$serial" "$q") of one thread (target >= $(awk -v t="$t" 'BEGIN { print 0.6 * t }'): $(verdict "$(ratio "$serial" "$q")" ge "$(awk -v t="$t" 'BEGIN { print 0.6 * t }')"))"
    row "pigz -d -p $t ($writer)" "$p" "qel x$(ratio "$p" "$q") faster (target >= 7: $(verdict "$(ratio "$p" "$q")" ge 7))"
  done
  q=$(best "$qel" d -P "$t" "$corpus.lz4" -o -)
  row "qel d lz4 (automatic threads)" "$qel_lz4_auto" "x$(ratio "$lz4_d" "$qel_lz4_auto") faster than lz4 -d (target >= 3: $(verdict "$(ratio "$lz4_d" "$qel_lz4_auto")" ge 3))"
  row "qel d lz4 -P $t" "$q" "x$(ratio "$lz4_d" "$q") faster than lz4 -d (target >= 3: $(verdict "$(ratio "$lz4_d" "$q")" ge 3))"
  row "lz4 -d" "$lz4_d"

  echo "compress (MB/s of input bytes):"
  q=$(best_to "$tmp/q.gz" sh -c "'$qel' c -P $t --format gzip -l 6 '$corpus' -o - >'$tmp/q.gz'")
  p=$(best_to "$tmp/p.gz" sh -c "pigz -6 -p $t -c '$corpus' >'$tmp/p.gz'")
  row "qel c gzip -6 -P $t" "$q" "x$(ratio "$q" "$p") of pigz's time (target <= 0.6: $(verdict "$(ratio "$q" "$p")" le 0.6))"
  row "pigz -6 -p $t" "$p" "size qel/pigz x$(ratio "$(sz "$tmp/q.gz")" "$(sz "$tmp/p.gz")") (target <= 1.01: $(verdict "$(ratio "$(sz "$tmp/q.gz")" "$(sz "$tmp/p.gz")")" le 1.01))"
  q=$(best_to "$tmp/q.lz4" sh -c "'$qel' c -P $t --format lz4 -l 1 '$corpus' -o - >'$tmp/q.lz4'")
  row "qel c lz4 -1 -P $t" "$q" "x$(ratio "$lz4_c" "$q") faster than lz4 -1 (target >= 5: $(verdict "$(ratio "$lz4_c" "$q")" ge 5))"
  row "lz4 -1" "$lz4_c" "size qel/lz4 x$(ratio "$(sz "$tmp/q.lz4")" "$(sz "$tmp/p1.lz4")")"
  q=$(best_to "$tmp/q.bz2" sh -c "'$qel' c -P $t --format bzip2 -l 9 '$corpus' -o - >'$tmp/q.bz2'")
  p=$(best_to "$tmp/p.bz2" sh -c "lbzip2 -9 -n $t -c '$corpus' >'$tmp/p.bz2'")
  row "qel c bzip2 -9 -P $t" "$q" "x$(ratio "$q" "$p") of lbzip2's time (target <= 0.5: $(verdict "$(ratio "$q" "$p")" le 0.5))"
  row "lbzip2 -9 -n $t" "$p" "size qel/lbzip2 x$(ratio "$(sz "$tmp/q.bz2")" "$(sz "$tmp/p.bz2")")"
done

echo
echo "LZ4 sizes by level (each level at least as small as the one below; level 9 within 5% of lz4 -9):"
lz4 -9 -q -c "$corpus" >"$tmp/peer9.lz4"
prev=""
for level in 1 2 3 4 5 6 7 8 9; do
  "$qel" c --format lz4 -l "$level" "$corpus" -o - >"$tmp/l.lz4"
  s=$(sz "$tmp/l.lz4")
  note=""
  if [ -n "$prev" ] && [ "$s" -gt "$prev" ]; then note="LARGER than level $((level - 1))"; fi
  printf '  level %d %12d bytes   x%s of lz4 -9 %s\n' "$level" "$s" "$(ratio "$s" "$(sz "$tmp/peer9.lz4")")" "$note"
  prev=$s
done
printf '  lz4 -9  %12d bytes   (level 9 target <= x1.05: %s)\n' "$(sz "$tmp/peer9.lz4")" "$(verdict "$(ratio "$s" "$(sz "$tmp/peer9.lz4")")" le 1.05)"

# Many small files: the cost of starting work per input, not of coding.
small="$(dirname "${BASH_SOURCE[0]}")/small_files.sh"
if [ -x "$small" ]; then
  echo
  "$small" "$build"
fi
