#!/usr/bin/env bash
# Builds the LZ4 fuzz target with clang (libFuzzer, ASan, UBSan) and runs it for
# a bounded time: run.sh [seconds] [corpus-dir]. Crashing inputs are copied to
# tests/lz4/fixtures.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
seconds=${1:-60}
corpus=${2:-$(mktemp -d /tmp/qel-lz4-corpus.XXXXXX)}
out=$(mktemp -d /tmp/qel-lz4-fuzz.XXXXXX)
mkdir -p "$corpus"
. "$root/tests/support/fuzz.sh"
fuzz_build "$out/frame_fuzz" "$here/frame_fuzz.cpp" "$root"/src/lz4/*.cpp "$root"/src/core/*.cpp "$root"/src/lz77/*.cpp
if command -v lz4 >/dev/null && [ -z "$(ls -A "$corpus")" ]; then
  python3 -c "import random;r=random.Random(1);print(' '.join(r.choice(['ab','cd','efg','hij ','\n']) for _ in range(20000)))" > "$out/seed"
  for f in "-B4" "-B4 -BD" "-B4 -BX --content-size" "-B1024" "-9 -B4 -BD --no-frame-crc"; do
    lz4 -q -f $f "$out/seed" "$corpus/seed$(echo "$f" | tr -dc 'a-zA-Z0-9')"
  done
fi
fuzz_run "$out/frame_fuzz" "$seconds" 70000 "$corpus" "$here/../fixtures"
