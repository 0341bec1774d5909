# Sourced by the fuzz scripts (tests/*/fuzz/run.sh), not run on its own.

# fuzz_build OUT TARGET_SOURCE SOURCES...: builds a libFuzzer target with clang
# and the address and undefined-behaviour sanitizers into OUT. Reads `root`.
fuzz_build() {
  local out=$1 target=$2
  shift 2
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/src" "$target" "$@" -lfmt -lxxhash -lz -lpthread -o "$out"
}

# fuzz_run BINARY SECONDS MAX_LEN CORPUS FIXTURES: runs the target for a bounded
# time in its own directory and copies every crashing input into FIXTURES.
fuzz_run() {
  local bin=$1 seconds=$2 max_len=$3 corpus=$4 fixtures=$5 f
  (
    cd "$(dirname "$bin")"
    "./$(basename "$bin")" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -print_final_stats=1 "$corpus" ||
      true
    mkdir -p "$fixtures"
    for f in crash-* leak-* timeout-* oom-*; do
      if [ -e "$f" ]; then cp "$f" "$fixtures/fuzz-$f" && echo "kept $f"; fi
    done
  )
  echo "fuzz work dir: $(dirname "$bin")"
}
