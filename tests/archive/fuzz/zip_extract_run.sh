#!/usr/bin/env bash
# Builds the ZIP extraction fuzz target (clang, libFuzzer, ASan, UBSan) and runs
# it for a bounded time: zip_extract_run.sh [seconds] [corpus-dir]. The seeds are
# the ZIP reader's; inputs that fail are kept in tests/archive/fixtures, which
# the fuzz replay test runs again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../support/fuzz.sh
. "$here/../../support/fuzz.sh"
# shellcheck source=seeds.sh
. "$here/seeds.sh"

fuzz_main archive fuzz_archive_zip_extract 16384 archive_zip_seeds "$@"
