#!/usr/bin/env bash
# The test command against everything that could stand in for it, side by side in
# one run at THREADS threads (default 8): per stream format `qel test` against
# `qel d -o /dev/null` (same decoder, output discarded by the kernel) and the peers'
# own test modes (lbzip2 -t, pigz -t, gzip -t, lz4 -t); on a ZIP archive of many
# files `qel test` against `unzip -tq`; and `qel list --json` against `qel test` on
# each input (the listing should cost nothing on top of the check).
#
#   bench/test_list.sh [BUILD_DIR] [CORPUS]
#
# BUILD_DIR holds qel (default: build). CORPUS defaults to a tar of /usr/lib and
# /usr/share cut to CORPUS_BYTES (default 300 MB) in /tmp, made on first use with
# its lbzip2, pigz and lz4 forms; the ZIP archive holds /usr/include and
# /usr/share/doc. None of them is ever committed. RUNS (default 3) runs per
# command, best kept; commands compared with each other alternate run by run, so
# that a change of load on a shared machine falls on both alike.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup qel /tmp/qel-test-corpus.tar "$@"
threads=${THREADS:-8}

bench_tar_corpus "$corpus" "${CORPUS_BYTES:-300000000}" usr/lib usr/share
size=$(stat -c %s "$corpus")
for ext in bz2 gz lz4; do
  if [ ! -s "$corpus.$ext" ] || [ "$corpus.$ext" -ot "$corpus" ]; then
    case $ext in
      bz2) lbzip2 -9 -n "$threads" -c "$corpus" >"$corpus.$ext" ;;
      gz) pigz -6 -p "$threads" -c "$corpus" >"$corpus.$ext" ;;
      lz4) lz4 -q -1 -c "$corpus" >"$corpus.$ext" ;;
    esac
  fi
done
zip_file=/tmp/qel-test-many.zip
if [ ! -s "$zip_file" ]; then
  (cd / && zip -qr -6 "$zip_file" usr/include usr/share/doc 2>/dev/null) || true
fi
zip_entries=$(unzip -Z1 "$zip_file" | wc -l)
zip_decoded=$(unzip -Zt "$zip_file" | awk '{ print $3 }')

echo "corpus $corpus: $size bytes; ZIP $zip_file: $zip_entries entries, $zip_decoded bytes decoded"
echo "$threads threads, best of ${RUNS:-3}; load $(cut -d' ' -f1-3 /proc/loadavg)"

seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
lower() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

# alternate NAME=COMMAND...: runs the commands in turn RUNS times; sets t_NAME to
# each one's best time.
alternate() {
  local spec name
  for spec in "$@"; do eval "t_${spec%%=*}=''"; done
  for _ in $(seq "${RUNS:-3}"); do
    for spec in "$@"; do
      name=${spec%%=*}
      eval "t_$name=\$(lower \"\$(seconds ${spec#*=})\" \"\$t_$name\")"
    done
  done
}
row() { # LABEL SECONDS REFERENCE-SECONDS TARGET
  printf '  %-28s %7.2f s %8s MB/s   test faster x%-6s %s\n' "$1" "$2" "$(mbs "$2")" "$(ratio "$2" "$t_test")" "$3"
}

q="$bin -P $threads"
f=$corpus.bz2
echo "bzip2 ($(stat -c %s "$f") bytes):"
alternate test="$q test $f" d="$q d $f -o /dev/null" list="$q list --json $f" peer="lbzip2 -t -n $threads $f"
row "qel test" "$t_test" ""
row "qel d -o /dev/null" "$t_d" "(target >= 1)"
row "lbzip2 -t -n$threads" "$t_peer" "(target > 1)"
row "qel list --json" "$t_list" "(about 1)"

f=$corpus.gz
echo "gzip ($(stat -c %s "$f") bytes):"
alternate test="$q test $f" d="$q d $f -o /dev/null" list="$q list --json $f" peer="pigz -t -p $threads $f"
t_gzip=$(best gzip -t "$f")
row "qel test" "$t_test" ""
row "qel d -o /dev/null" "$t_d" "(target >= 1)"
row "pigz -t -p$threads" "$t_peer" "(target >= 4)"
row "gzip -t" "$t_gzip" "(target >= 4)"
row "qel list --json" "$t_list" "(about 1)"

f=$corpus.lz4
echo "lz4 ($(stat -c %s "$f") bytes):"
alternate test="$q test $f" d="$q d $f -o /dev/null" list="$q list --json $f" peer="lz4 -t $f"
row "qel test" "$t_test" ""
row "qel d -o /dev/null" "$t_d" "(target >= 1)"
row "lz4 -t" "$t_peer" "(target > 1)"
row "qel list --json" "$t_list" "(about 1)"

size=$zip_decoded
echo "zip ($(stat -c %s "$zip_file") bytes, $zip_entries entries; MB/s of decoded bytes):"
alternate test="$q test $zip_file" list="$q list --json $zip_file" peer="unzip -tq $zip_file"
row "qel test" "$t_test" ""
row "unzip -tq" "$t_peer" "(target >= 3)"
row "qel list --json" "$t_list" "(about 1)"
