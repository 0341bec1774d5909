#!/usr/bin/env bash
# Builds the two bzip2 fuzz targets (clang, libFuzzer, ASan, UBSan) and runs each
# for a bounded time: run.sh [seconds] [corpus-dir]. The decoder's seeds are made
# by the reference tools, and its failing inputs are kept in tests/bzip2/fixtures;
# the seek index target starts from the index the project builds for its source,
# and its failing inputs are kept in tests/bzip2/index-fixtures. A corpus folder
# given is the decoder's; the index target's corpus is always a fresh one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../support/fuzz.sh
. "$here/../../support/fuzz.sh"

# One and several blocks, several streams, long runs, incompressible bytes and
# the empty stream, from each tool.
seed() {
  local corpus=$1 tmp=$2
  fuzz_text 4000 1 >"$tmp/small"
  fuzz_text 250000 2 >"$tmp/blocks"
  {
    head -c 30000 /dev/zero
    fuzz_text 2000 3
    head -c 70000 /dev/zero | tr '\0' 'a'
  } >"$tmp/runs"
  fuzz_random 3000 4 >"$tmp/random"
  bzip2 -9 -c "$tmp/small" >"$corpus/bzip2-9-small.bz2"
  bzip2 -1 -c "$tmp/blocks" >"$corpus/bzip2-1-blocks.bz2"
  bzip2 -1 -c "$tmp/runs" >"$corpus/bzip2-1-runs.bz2"
  bzip2 -c "$tmp/random" >"$corpus/bzip2-random.bz2"
  bzip2 -c </dev/null >"$corpus/bzip2-empty.bz2"
  cat "$corpus/bzip2-9-small.bz2" "$corpus/bzip2-empty.bz2" "$corpus/bzip2-random.bz2" >"$corpus/bzip2-concat.bz2"
  lbzip2 -1 -n 2 -c "$tmp/blocks" >"$corpus/lbzip2-1-blocks.bz2"
  lbzip2 -9 -n 1 -c "$tmp/small" >"$corpus/lbzip2-9-small.bz2"
  pbzip2 -1 -b1 -p2 -c "$tmp/blocks" >"$corpus/pbzip2-b1-streams.bz2"
  pbzip2 -9 -p1 -c "$tmp/runs" >"$corpus/pbzip2-9-runs.bz2"
}

# The true index of the index target's source, written by the target itself.
seed_index() {
  local corpus=$1 bin
  bin=$(fuzz_build_target fuzz_bzip2_index)
  QEL_FUZZ_INDEX_SEED="$corpus/index.qel2i" "$bin"
}

rc=0
fuzz_main bzip2 fuzz_bzip2_stream 100000 seed "$@" || rc=1
fuzz_fixtures=index-fixtures fuzz_main bzip2 fuzz_bzip2_index 4096 seed_index "${1:-60}" || rc=1
exit $rc
