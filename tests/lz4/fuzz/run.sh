#!/usr/bin/env bash
# Builds the LZ4 fuzz target (clang, libFuzzer, ASan, UBSan) and runs it for a
# bounded time: run.sh [seconds] [corpus-dir]. The seeds are made by the lz4
# tool; inputs that fail are kept in tests/lz4/fixtures.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../support/fuzz.sh
. "$here/../../support/fuzz.sh"

# Independent and linked blocks, block and content checksums, content sizes and
# every block size code.
seed() {
  local corpus=$1 tmp=$2 f
  fuzz_text 100000 1 >"$tmp/text"
  for f in "-B4" "-B4 -BD" "-B4 -BX --content-size" "-B5 -BD -BX" "-B1024" "-9 -B4 -BD --no-frame-crc"; do
    # shellcheck disable=SC2086
    lz4 -q -f $f "$tmp/text" "$corpus/lz4$(echo "$f" | tr -dc 'a-zA-Z0-9')"
  done
  fuzz_random 3000 2 | lz4 -q -B4 -BX >"$corpus/lz4-random"
}

fuzz_main lz4 fuzz_lz4_frame 70000 seed "$@"
