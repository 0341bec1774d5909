#!/usr/bin/env bash
# LZ4 decoding, qel against `lz4 -d`, side by side in one run on a corpus written
# by `lz4 -1` (kept in /tmp, never committed): first the library's decoder into
# a counting sink (Google Benchmark, 1 thread, the automatic count, 8 threads),
# then the whole program, `qel d FILE -o -` into /dev/null at the automatic
# worker count and at -P 8 against `lz4 -d -c FILE` into /dev/null, with the
# CPU time (user + system) of each.
#   bench/lz4_decode.sh [build-dir] [corpus]
# The corpus defaults to /tmp/qel-lz4-corpus, made on first use from system
# files cut to CORPUS_BYTES (default 480 MB); its .lz4 form sits beside it.
# RUNS (default 3) whole-program runs per command, alternating, best kept.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
build=${1:-build}
corpus=${2:-/tmp/qel-lz4-corpus}
if [ ! -s "$corpus.lz4" ]; then
  # Mixed real data: libraries and documentation of the system, then text.
  if [ ! -s "$corpus" ]; then
    { tar -cf - /usr/lib/x86_64-linux-gnu /usr/share /usr/bin /usr/include 2>/dev/null || true; } \
      | head -c "${CORPUS_BYTES:-480000000}" > "$corpus"
  fi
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

# Through the whole program. Wall seconds and CPU seconds of one run, output to
# /dev/null; the commands alternate run by run so that a change of load on a
# shared machine falls on all of them alike.
size=$(lz4 -q -d -c "$corpus.lz4" | wc -c)
run_once() { # COMMAND... -> "wall cpu"
  local t0 t1 cpu
  now
  t0=$REPLY
  cpu=$({ /usr/bin/time -f '%U %S' "$@" >/dev/null 2>/dev/null; } 2>&1 | tail -1)
  now
  t1=$REPLY
  awk -v a="$t0" -v b="$t1" -v c="$cpu" 'BEGIN { split(c, u, " "); printf "%.3f %.3f", b - a, u[1] + u[2] }'
}
declare -A wall cpu
names=(peer auto p8 p1)
cmds=("lz4 -q -d -c $corpus.lz4" "$build/qel d $corpus.lz4 -o -" "$build/qel -P 8 d $corpus.lz4 -o -"
  "$build/qel -P 1 d $corpus.lz4 -o -")
for _ in $(seq "${RUNS:-3}"); do
  for i in "${!names[@]}"; do
    read -r w c < <(eval "run_once ${cmds[$i]}")
    if [ -z "${wall[${names[$i]}]:-}" ] || awk -v a="$w" -v b="${wall[${names[$i]}]}" 'BEGIN { exit !(a < b) }'; then
      wall[${names[$i]}]=$w
      cpu[${names[$i]}]=$c
    fi
  done
done
echo "whole program, $size bytes decoded, best of ${RUNS:-3}; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-30s %7.3f s %8s MB/s  CPU %6.3f s\n' "lz4 -d -c > /dev/null" "${wall[peer]}" "$(mbs "${wall[peer]}")" "${cpu[peer]}"
for n in auto p8 p1; do
  case $n in auto) label="qel d -o - (automatic)" ;; p8) label="qel -P 8 d -o -" ;; p1) label="qel -P 1 d -o -" ;; esac
  printf '  %-30s %7.3f s %8s MB/s  CPU %6.3f s  x%s the speed of lz4 -d%s\n' "$label" "${wall[$n]}" \
    "$(mbs "${wall[$n]}")" "${cpu[$n]}" "$(ratio "${wall[peer]}" "${wall[$n]}")" \
    "$([ "$n" = p1 ] || echo ' (target >= 3)')"
done
