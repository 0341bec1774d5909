# Sourced by the fuzz scripts tests/<dir>/fuzz/*.sh (not run on its own).
#
# fuzz_main and its helpers build a fuzz target in the fuzz build (clang with
# libFuzzer, address and undefined-behaviour sanitizers), seed its corpus with
# files the reference tools make, run it for a bounded time and keep every input
# it failed on in tests/<dir>/fixtures, where the normal test suite replays it.
#
# Environment: QEL_FUZZ_BUILD (default build-fuzz in the repository),
# QEL_WERROR=ON to treat compiler warnings as errors (scripts/test sets it),
# CMAKE_BUILD_PARALLEL_LEVEL for the build's jobs.

fuzz_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# fuzz_text BYTES SEED: word-like text, the same for the same arguments.
fuzz_text() {
  python3 -c "
import random, sys
r = random.Random(int(sys.argv[2]))
words = ['block', 'stream', 'the', 'of', 'and', 'qel', 'decode', 'index', 'crc', 'run', 'zero', 'tree', '\n']
out = []
n = 0
while n < int(sys.argv[1]):
    w = r.choice(words) if r.random() < 0.9 else str(r.randrange(100000))
    out.append(w)
    n += len(w) + 1
sys.stdout.write(' '.join(out)[:int(sys.argv[1])])" "$1" "$2"
}

# fuzz_random BYTES SEED: incompressible bytes, the same for the same arguments.
fuzz_random() {
  python3 -c "
import random, sys
sys.stdout.buffer.write(random.Random(int(sys.argv[2])).randbytes(int(sys.argv[1])))" "$1" "$2"
}

# fuzz_build_target TARGET: builds the fuzz target in the fuzz build and prints
# the path of its program.
fuzz_build_target() {
  local build=${QEL_FUZZ_BUILD:-$fuzz_root/build-fuzz}
  if ! command -v clang++ >/dev/null; then
    echo "fuzz: clang++ is not installed (scripts/setup installs it)" >&2
    return 1
  fi
  cmake -S "$fuzz_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DQEL_FUZZ=ON -DQEL_BUILD_BENCH=OFF -DQEL_WERROR="${QEL_WERROR:-OFF}" >/dev/null ||
    return 1
  cmake --build "$build" --target "$1" >&2 || return 1
  echo "$build/$1"
}

# fuzz_run_target DIR TARGET SECONDS CORPUS MAX_LEN SEED_FUNCTION: builds fuzz target
# TARGET of tests/DIR, fills an empty CORPUS by calling SEED_FUNCTION CORPUS
# SCRATCH, and fuzzes for SECONDS. Fails when the target failed on an input,
# after copying that input to tests/DIR/fixtures (or the folder of tests/DIR that
# fuzz_fixtures names, for a second target of DIR whose inputs mean something else).
fuzz_run_target() {
  local dir=$1 target=$2 seconds=$3 corpus=$4 max_len=$5 seed=$6
  local bin work rc log fixtures kept=0
  bin=$(fuzz_build_target "$target") || return 1
  work=$(mktemp -d "/tmp/qel-$target.XXXXXX")
  mkdir -p "$corpus"
  if [ -z "$(ls -A "$corpus")" ]; then
    mkdir -p "$work/seed"
    "$seed" "$corpus" "$work/seed"
    rm -rf "$work/seed"
  fi
  log="$work/fuzz.log"
  echo "fuzz: $target for ${seconds}s on $(ls "$corpus" | wc -l) inputs" >&2
  set +e
  (cd "$work" && "$bin" -max_total_time="$seconds" -max_len="$max_len" -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$work/" "$corpus") >"$log" 2>&1
  rc=$?
  set -e
  fixtures="$fuzz_root/tests/$dir/${fuzz_fixtures:-fixtures}"
  for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -e "$f" ] || continue
    mkdir -p "$fixtures"
    cp "$f" "$fixtures/fuzz-$(basename "$f")"
    echo "fuzz: $target failed on an input, kept as tests/$dir/${fuzz_fixtures:-fixtures}/fuzz-$(basename "$f")" >&2
    kept=1
  done
  if [ "$rc" != 0 ] || ((kept)); then
    grep -v -E '^#[0-9]+' "$log" | tail -n 60 >&2
    echo "fuzz: $target FAILED (log: $log)" >&2
    return 1
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' "$log" | tr '\n' ' ' >&2
  echo >&2
  rm -rf "$work"
}

# fuzz_main DIR TARGET MAX_LEN SEED_FUNCTION [SECONDS] [CORPUS]: what a run.sh
# does with its arguments. A corpus given on the command line is kept (and
# seeded only when empty); otherwise a fresh one is made and removed.
fuzz_main() {
  local dir=$1 target=$2 max_len=$3 seed=$4 seconds=${5:-60} corpus=${6:-}
  local rc=0
  if [ -z "$corpus" ]; then
    corpus=$(mktemp -d "/tmp/qel-$target-corpus.XXXXXX")
    fuzz_run_target "$dir" "$target" "$seconds" "$corpus" "$max_len" "$seed" || rc=1
    rm -rf "$corpus"
  else
    fuzz_run_target "$dir" "$target" "$seconds" "$corpus" "$max_len" "$seed" || rc=1
  fi
  return $rc
}
