#!/usr/bin/env bash
# Builds the tar reader fuzz target (clang, libFuzzer, ASan, UBSan) and runs it
# for a bounded time: run.sh [seconds] [corpus-dir]. The seeds are tar archives
# made by tar, bsdtar and Python; inputs that fail are kept in
# tests/archive/fixtures.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../support/fuzz.sh
. "$here/../../support/fuzz.sh"
# shellcheck source=seeds.sh
. "$here/seeds.sh"

fuzz_main archive fuzz_archive_tar 70000 archive_tar_seeds "$@"
