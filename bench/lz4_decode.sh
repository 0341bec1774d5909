#!/usr/bin/env bash
# LZ4 decoding, qel against `lz4 -d`, side by side in one run on a corpus of at
# least 200 MB written by `lz4 -1` (kept in /tmp, never committed).
#   bench/lz4_decode.sh [build-dir]
set -euo pipefail
build=${1:-build}
corpus=/tmp/qel-lz4-corpus
if [ ! -s "$corpus.lz4" ]; then
  # Mixed real data: libraries and documentation of the system, then text.
  { tar -cf - /usr/lib/x86_64-linux-gnu /usr/share /usr/bin /usr/include 2>/dev/null || true; } \
    | head -c 480000000 > "$corpus"
  lz4 -q -f -1 "$corpus" "$corpus.lz4"
fi
ls -l "$corpus.lz4"
QEL_LZ4_BENCH_FILE="$corpus.lz4" "$build/bench_lz4_decode" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_format=console 2>&1 | tee /tmp/qel-lz4-bench.txt
python3 - <<'PY'
import re
t = {}
for line in open('/tmp/qel-lz4-bench.txt'):
    m = re.match(r'(\S+)_median\s+([\d.]+) ms.*?cpu_ms=([\d.]+)(k?)', line)
    if m:
        cpu = float(m.group(3)) * (1000 if m.group(4) else 1)
        t[m.group(1)] = (float(m.group(2)), cpu)
peer = next((v for name, v in t.items() if name.startswith('BM_lz4_tool')), None)
if peer:
    for name, (ms, cpu) in t.items():
        if not name.startswith('BM_lz4_tool'):
            print(f"{name}: {ms:.0f} ms, {peer[0] / ms:.2f}x the speed of lz4 -d ({peer[0]:.0f} ms); "
                  f"CPU {cpu:.0f} ms against {peer[1]:.0f} ms")
PY
