#!/usr/bin/env bash
# The test command against everything that could stand in for it, side by side in
# one run at THREADS threads (default 8): per stream format `qel test` against
# `qel d -o -` into /dev/null (same decoder, output discarded by the kernel) and the peers'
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
# stream_format EXT PEER TARGET [EXTRA-PEER TARGET]: one stream format's rows.
stream_format() {
  local f=$corpus.$1
  echo "$1 ($(stat -c %s "$f") bytes; MB/s of decoded bytes):"
  alternate test="$q test $f" d="$q d $f -o -" list="$q list --json $f" peer="$2"
  row "qel test" "$t_test" ""
  row "qel d -o - >/dev/null" "$t_d" "(target >= 1)"
  row "${2% "$f"}" "$t_peer" "$3"
  if [ $# -gt 3 ]; then row "${4% "$f"}" "$(best $4)" "$5"; fi
  row "qel list --json" "$t_list" "(about 1)"
}
stream_format bz2 "lbzip2 -t -n $threads $corpus.bz2" "(target > 1)"
stream_format gz "pigz -t -p $threads $corpus.gz" "(target >= 4)" "gzip -t $corpus.gz" "(target >= 4)"
stream_format lz4 "lz4 -t $corpus.lz4" "(target > 1)"

size=$zip_decoded
echo "zip ($(stat -c %s "$zip_file") bytes, $zip_entries entries; MB/s of decoded bytes):"
alternate test="$q test $zip_file" list="$q list --json $zip_file" peer="unzip -tq $zip_file"
row "qel test" "$t_test" ""
row "unzip -tq" "$t_peer" "(target >= 3)"
row "qel list --json" "$t_list" "(about 1)"
