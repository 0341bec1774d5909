#!/usr/bin/env bash
# Builds the compressed-tar extraction fuzz target (clang, libFuzzer, ASan,
# UBSan) and runs it for a bounded time: tar_extract_run.sh [seconds]
# [corpus-dir]. An input is a mode byte and then a tar archive, plain or
# compressed by gzip, bzip2 or lz4 (see extract.hpp); inputs that fail are kept
# in tests/archive/fixtures, which the fuzz replay test runs again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../support/fuzz.sh
. "$here/../../support/fuzz.sh"
# shellcheck source=seeds.sh
. "$here/seeds.sh"

# Each tar plain (written in pieces of two sizes, into a missing and into an
# existing destination) and compressed by each tool (decoded on one and on
# two threads), with its small files written on the reading thread and by two
# workers.
seed() {
  local corpus=$1 tmp=$2 f name
  mkdir -p "$tmp/tars" "$tmp/scratch"
  archive_tar_seeds "$tmp/tars" "$tmp/scratch"
  for f in "$tmp"/tars/*.tar; do
    name=$(basename "$f" .tar)
    { printf '\000'; cat "$f"; } >"$corpus/$name-plain"
    { printf '\236'; cat "$f"; } >"$corpus/$name-plain-pieces-existing"
    { printf '\001'; gzip -c "$f"; } >"$corpus/$name.gz"
    { printf '\203'; bzip2 -c "$f"; } >"$corpus/$name.bz2-2-existing"
    { printf '\003'; lz4 -q -c "$f"; } >"$corpus/$name.lz4-2"
    { printf '\100'; cat "$f"; } >"$corpus/$name-plain-workers"
    { printf '\101'; gzip -c "$f"; } >"$corpus/$name.gz-workers"
  done
}

fuzz_main archive fuzz_archive_tar_extract 70000 seed "$@"
