# Sourced by the benchmark scripts (not run on its own): their arguments, the
# corpus made on first use and the timing helpers. The helpers read the caller's
# `size` (corpus bytes), `bin`, `corpus` and `threads`.

# bench_setup PROGRAM DEFAULT_CORPUS [BUILD_DIR] [CORPUS]: sets `build` (default
# build), `corpus`, `threads` (THREADS, default nproc) and `bin`, the benchmark
# PROGRAM in the build directory.
bench_setup() {
  build=${3:-build}
  corpus=${4:-$2}
  threads=${THREADS:-$(nproc)}
  bin="$build/$1"
}

# bench_scratch NAME: sets `tmp` to a fresh directory removed when the script exits.
bench_scratch() {
  tmp=$(mktemp -d "/tmp/$1-XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
}

# bench_tar_corpus CORPUS MAX_BYTES PATH...: when CORPUS is missing or empty, a
# tar of the PATHs (relative to /, globs expanded there), cut to MAX_BYTES (0:
# whole). Unreadable files are left out; the corpus is never committed.
bench_tar_corpus() {
  local corpus=$1 max=$2
  shift 2
  if [ -s "$corpus" ]; then return 0; fi
  # The PATHs stay unquoted so that their globs expand inside /.
  # shellcheck disable=SC2048,SC2086
  if [ "$max" -gt 0 ]; then
    (cd / && tar cf - $* 2>/dev/null | head -c "$max") >"$corpus" || true
  else
    (cd / && tar cf - $* 2>/dev/null) >"$corpus" || true
  fi
}

# The clock is read from bash itself: a `date` started to read it put its own
# start (6 to 9 ms on a small virtual machine) inside every timed span, a
# tenth of a fast decoder's time. The decimal separator follows the locale.
now() { REPLY=${EPOCHREALTIME/[!0-9]/.}; }

# Wall seconds of a command (best of RUNS).
best() {
  local best_t=""
  for _ in $(seq "${RUNS:-3}"); do
    local t0 t1 t
    now
    t0=$REPLY
    "$@" >/dev/null 2>&1
    now
    t1=$REPLY
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    if [ -z "$best_t" ] || awk -v t="$t" -v b="$best_t" 'BEGIN { exit !(t < b) }'; then best_t=$t; fi
  done
  echo "$best_t"
}
# bench_bzip2_form: sets `bz` to the lbzip2 -9 form of `corpus` (made when it is
# missing or older than the corpus), `size` and `bz_size`; prints the corpus line.
bench_bzip2_form() {
  bz=$corpus.bz2
  if [ ! -s "$bz" ] || [ "$bz" -ot "$corpus" ]; then
    lbzip2 -9 -n "$threads" -c "$corpus" >"$bz"
  fi
  size=$(stat -c %s "$corpus")
  bz_size=$(stat -c %s "$bz")
  echo "corpus $corpus: $size bytes, $bz_size bytes as bzip2; $threads threads; load $(cut -d' ' -f1-3 /proc/loadavg)"
}

# Wall seconds of one run of a command, its output dropped; a failure is named
# on standard error. With `lower`, the best of runs that alternate between two
# commands, so that a change of load on a shared machine falls on both alike.
seconds() {
  local t0 t1
  now
  t0=$REPLY
  "$@" >/dev/null 2>&1 || echo "failed: $*" >&2
  now
  t1=$REPLY
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
lower() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

# best_into DIR COMMAND...: the best of RUNS for a command that writes into DIR,
# which is made empty before each run and removed after it, outside the timing.
best_into() {
  local dir=$1 best_t=""
  shift
  for _ in $(seq "${RUNS:-3}"); do
    rm -rf "$dir"
    mkdir "$dir"
    sync
    best_t=$(lower "$(seconds "$@")" "$best_t")
  done
  rm -rf "$dir"
  echo "$best_t"
}

# best_to FILE COMMAND...: the best of RUNS for a command that writes FILE
# (through a shell redirect, say), the file removed and the disks synced before
# each run, outside the timing: a run then writes a new file, as a user's does,
# instead of truncating the previous run's output and waiting for its writeback.
best_to() {
  local file=$1 best_t=""
  shift
  for _ in $(seq "${RUNS:-3}"); do
    rm -f "$file"
    sync
    best_t=$(lower "$(seconds "$@")" "$best_t")
  done
  echo "$best_t"
}

# CPU seconds (user + system, children included) of one run of a command, its
# output dropped.
cpu_seconds() {
  { /usr/bin/time -f '%U %S' "$@" 2>&1 >/dev/null; } | tail -1 | awk '{ printf "%.2f", $1 + $2 }'
}

mbs() { awk -v s="$size" -v t="$1" 'BEGIN { printf "%.1f", s / t / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# bench_peak_memory OUT LEVEL LIMIT...: peak resident memory of the file mode of
# `bin` at each memory limit, with the worker line it prints.
bench_peak_memory() {
  local out=$1 level=$2
  shift 2
  local limit rss info
  for limit in "$@"; do
    rss=$( { /usr/bin/time -f '%M' "$bin" file "$corpus" "$out" "$threads" "$level" "$limit" 2>&1 >/dev/null; } | tail -1)
    info=$("$bin" file "$corpus" "$out" "$threads" "$level" "$limit" 2>&1 | grep workers || true)
    printf '  --memory-limit %10d: peak RSS %7d KB (%s)\n' "$limit" "$rss" "$info"
  done
}

# bench_text_files DIR COUNT MIN MAX DIRS SEED: when DIR is not complete, makes
# COUNT files of MIN-MAX bytes of text-like data, each a different slice of a
# text seeded by SEED, spread over DIRS directories (0: all in DIR itself).
bench_text_files() {
  local dir=$1
  if [ ! -e "$dir/.done" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    python3 - "$@" <<'EOF'
import os, random, sys
root, count, low, high, dirs, seed = sys.argv[1], *map(int, sys.argv[2:])
rng = random.Random(seed)
words = [w.encode() for w in "the of and to in is that for it as was with be by on not he this are or his from at which but have an they you were her she there would their we him been has when who will more no if out so said what up its about into than them can only other new some could time these two may then do first any my now such like our over man me even most made after also did many before must through back years where much your way well down should because each just those people how too little state good very make world still own see men work long here get both between life being under never day same another know while last might us great old year off come since against go came right used take three".split()]
base = bytearray()
while len(base) < (8 << 20):
    base += rng.choice(words) + (b"\n" if rng.random() < 0.08 else b" ")
for d in range(dirs):
    os.makedirs(os.path.join(root, f"d{d:03d}"))
for i in range(count):
    size = rng.randint(low, high)
    start = rng.randint(0, len(base) - size)
    folder = os.path.join(root, f"d{i % dirs:03d}") if dirs else root
    with open(os.path.join(folder, f"f{i:05d}.txt"), "wb") as f:
        f.write(base[start:start + size])
open(os.path.join(root, ".done"), "w").close()
EOF
  fi
}

# bench_small_files_tree DIR: when DIR is not complete, makes 50,000 files of
# 1-64 KiB of text-like data in 500 directories (about 1.6 GB; never committed).
bench_small_files_tree() { bench_text_files "$1" 50000 1024 65536 500 42; }
