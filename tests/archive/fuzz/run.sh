#!/usr/bin/env bash
# Builds the tar reader fuzz target with clang (libFuzzer, ASan, UBSan) and runs
# it for a bounded time: run.sh [seconds] [corpus-dir]. Crashing inputs are
# copied to tests/archive/fixtures.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
seconds=${1:-60}
corpus=${2:-$(mktemp -d /tmp/qel-tar-corpus.XXXXXX)}
out=$(mktemp -d /tmp/qel-tar-fuzz.XXXXXX)
mkdir -p "$corpus"
srcs=("$root"/src/archive/tar_reader.cpp "$root"/src/core/*.cpp)
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" "$here/tar_fuzz.cpp" "${srcs[@]}" -lfmt -lxxhash -lz -lpthread -o "$out/tar_fuzz"
if [ -z "$(ls -A "$corpus")" ]; then
  seed="$out/seed"
  mkdir -p "$seed/d/$(printf 'n%.0s' $(seq 120))"
  printf 'hello\n' > "$seed/d/f"
  printf 'x' > "$seed/d/$(printf 'n%.0s' $(seq 120))/$(printf 'm%.0s' $(seq 90))"
  ln -s "$(printf 't%.0s' $(seq 130))" "$seed/d/long-link"
  ln "$seed/d/f" "$seed/d/hard"
  for f in gnu pax ustar; do
    tar -C "$seed" --format=$f -cf "$corpus/seed-$f.tar" d 2>/dev/null || true
  done
  command -v bsdtar >/dev/null && bsdtar -C "$seed" -cf "$corpus/seed-bsdtar.tar" d
fi
cd "$out"
./tar_fuzz -max_total_time="$seconds" -max_len=70000 -timeout=10 -print_final_stats=1 "$corpus" || true
mkdir -p "$here/../fixtures"
for f in crash-* leak-* timeout-* oom-*; do
  [ -e "$f" ] && cp "$f" "$here/../fixtures/fuzz-$f" && echo "kept $f"
done
echo "fuzz work dir: $out"
