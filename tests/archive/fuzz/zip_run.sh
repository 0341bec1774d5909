#!/usr/bin/env bash
# Builds the ZIP reader fuzz target (clang, libFuzzer, ASan, UBSan) and runs it
# for a bounded time: zip_run.sh [seconds] [corpus-dir]. The seeds are archives
# made by zip, bsdtar and Python; inputs that fail are kept in
# tests/archive/fixtures, which the mutation test replays.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../support/fuzz.sh
. "$here/../../support/fuzz.sh"
# shellcheck source=seeds.sh
. "$here/seeds.sh"

fuzz_main archive fuzz_archive_zip 16384 archive_zip_seeds "$@"
