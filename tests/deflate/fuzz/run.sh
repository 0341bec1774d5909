#!/usr/bin/env bash
# Builds the gzip fuzz target (clang, libFuzzer, ASan, UBSan) and runs it for a
# bounded time: run.sh [seconds] [corpus-dir]. The seeds are made by the
# reference tools; inputs that fail are kept in tests/deflate/fixtures.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../support/fuzz.sh
. "$here/../../support/fuzz.sh"

# Every block kind, header fields, several members, and streams long enough to
# span several chunks of the speculative decoder, from each tool.
seed() {
  local corpus=$1 tmp=$2
  fuzz_text 3000 1 >"$tmp/small"
  fuzz_text 120000 2 >"$tmp/long"
  fuzz_random 20000 3 >"$tmp/random"
  gzip -9 -c "$tmp/small" >"$corpus/gzip-9-small.gz"
  gzip -1 -n -c "$tmp/long" >"$corpus/gzip-1-long.gz"
  gzip -6 -N -c "$tmp/long" >"$corpus/gzip-6-named.gz"
  gzip -c "$tmp/random" >"$corpus/gzip-stored.gz"
  gzip -c </dev/null >"$corpus/gzip-empty.gz"
  cat "$corpus/gzip-9-small.gz" "$corpus/gzip-empty.gz" "$corpus/gzip-9-small.gz" >"$corpus/gzip-members.gz"
  pigz -p 2 -b 32 -c "$tmp/long" >"$corpus/pigz-b32-long.gz"
  pigz -p 2 -i -b 32 -c "$tmp/long" >"$corpus/pigz-independent.gz"
  pigz -11 -c "$tmp/small" >"$corpus/pigz-11-small.gz"
  { head -c 20000 /dev/zero; cat "$tmp/small"; } | pigz -1 -c >"$corpus/pigz-1-runs.gz"
}

fuzz_main deflate fuzz_deflate_gzip 100000 seed "$@"
