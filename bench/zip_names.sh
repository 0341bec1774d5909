#!/usr/bin/env bash
# ZIP name tables under chosen names, side by side in one run: `qel test` of an
# archive of COUNT empty entries with ordinary names, and of one whose names
# were picked so that the standard library's fixed string hash sends them all
# to the first slots of a table sized for COUNT names (what an archive's maker
# can do against any table hashed with a fixed function). The two should cost
# about the same; `unzip -t` is timed on both as the reference.
#
#   bench/zip_names.sh [QEL] [COUNT]
#
# QEL defaults to build/qel, COUNT to 200000. RUNS (default 3) sets the runs;
# the best is printed. The archives are made in a scratch directory.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
qel=${1:-build/qel}
count=${2:-200000}
bench_scratch qel-zip-names

# The chooser hashes candidate names as libstdc++ does (std::hash of a
# string_view) and keeps those landing in the lowest 4096 slots of a
# power-of-two table at a load of a half.
cat >"$tmp/choose.cpp" <<'CPP'
#include <bit>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
int main(int argc, char** argv) {
  const uint64_t count = std::stoull(argv[1]);
  const uint64_t mask = std::bit_ceil(2 * count) - 1;
  uint64_t kept = 0;
  for (uint64_t i = 0; kept < count; ++i) {
    const std::string name = "d/entry-" + std::to_string(i);
    if ((std::hash<std::string_view>{}(name) & mask) < 4096) {
      std::printf("%s\n", name.c_str());
      ++kept;
    }
  }
}
CPP
g++ -O2 -std=c++20 "$tmp/choose.cpp" -o "$tmp/choose"
"$tmp/choose" "$count" >"$tmp/chosen.txt"
seq 0 $((count - 1)) | sed 's|^|d/entry-|' >"$tmp/ordinary.txt"
for kind in ordinary chosen; do
  python3 - "$tmp/$kind.txt" "$tmp/$kind.zip" <<'PY'
import sys, zipfile
with open(sys.argv[1]) as names, zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_STORED) as z:
    for name in names:
        z.writestr(name.rstrip('\n'), b'')
PY
done
echo "$count entries each; $(nproc) processors; load before: $(uptime)"
printf '%-10s %10s %10s\n' names "qel test" "unzip -t"
for kind in ordinary chosen; do
  printf '%-10s %9ss %9ss\n' "$kind" "$(best "$qel" test "$tmp/$kind.zip")" "$(best unzip -tqq "$tmp/$kind.zip")"
done
