#!/usr/bin/env bash
# Builds the ZIP fuzz target with clang (libFuzzer, ASan, UBSan) and runs it for
# a bounded time: zip_run.sh [seconds] [corpus-dir]. The corpus starts from small
# archives written by zip, bsdtar and Python. Crashing inputs are copied to
# tests/archive/fixtures.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
seconds=${1:-60}
corpus=${2:-$(mktemp -d /tmp/qel-zip-corpus.XXXXXX)}
out=$(mktemp -d /tmp/qel-zip-fuzz.XXXXXX)
mkdir -p "$corpus"
. "$root/tests/support/fuzz.sh"
fuzz_build "$out/zip_fuzz" "$here/zip_fuzz.cpp" "$root"/src/archive/*.cpp "$root"/src/core/*.cpp \
  "$root"/src/deflate/*.cpp "$root"/src/lz77/*.cpp
if [ -z "$(ls -A "$corpus")" ]; then
  tree="$out/seed"
  mkdir -p "$tree/t/empty" "$tree/t/sub"
  printf 'hello\n' >"$tree/t/a.txt"
  python3 -c "import random;r=random.Random(1);print(' '.join(r.choice(['ab','cd','efg','hij ','\n']) for _ in range(800)))" >"$tree/t/sub/w.txt"
  ln -s a.txt "$tree/t/link"
  (
    cd "$tree"
    if command -v zip >/dev/null; then
      zip -qry "$corpus/zip.zip" t
      zip -qry0 "$corpus/stored.zip" t
      zip -qry -fz "$corpus/zip64.zip" t
      zip -qr -z "$corpus/comment.zip" t/a.txt <<<"a comment"
    fi
    if command -v bsdtar >/dev/null; then bsdtar --format zip -cf "$corpus/bsdtar.zip" t; fi
    python3 - "$corpus/python.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('\u00e9t\u00e9/x.txt', 'utf-8 name')
    with z.open('big', 'w', force_zip64=True) as f:
        f.write(b'data ' * 100)
PY
  )
fi
fuzz_run "$out/zip_fuzz" "$seconds" 16384 "$corpus" "$here/../fixtures"
