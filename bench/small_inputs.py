"""Per-call cost of small inputs: qel._core against the standard library (bz2,
gzip) and python3-lz4 (lz4.frame), side by side in one run; driven by
bench/small_inputs.sh.

    small_inputs.py [RUNS] [SIZE...]

FORMATS in the environment (say "bzip2 gzip") limits the run to those formats.

For each size (default 100 B, 5 KB, 64 KB and 1 MiB of mixed text), format
and call (_decompress, _test_bytes, _compress, _Reader open + read to the end,
and for bzip2 _IndexedReader.from_bytes + one read) at threads=1 and at the
default, prints qel's microseconds per call, the reference call's and their
ratio qel / reference (under 2 is the aim). Each figure is the best of RUNS
timeit runs, each long enough to take a few tens of milliseconds.
"""

import bz2
import gzip
import os
import random
import sys
import tempfile
import timeit

import qel._core as core

try:
    import lz4.frame as lz4frame
except ImportError:  # python3-lz4 missing: its rows are skipped
    lz4frame = None


def text(size, seed=45):
    """Words from a small vocabulary: compresses like ordinary records."""
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(400)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
    return bytes(out[:size])


def per_call_us(fn, runs):
    """Microseconds per call: best of `runs` timeit runs of ~20 ms or more."""
    number, elapsed = 1, 0.0
    while True:
        elapsed = timeit.timeit(fn, number=number)
        if elapsed >= 0.02 or number >= 1 << 20:
            break
        number *= 2 if elapsed > 0.002 else 10
    best = elapsed
    for _ in range(runs - 1):
        best = min(best, timeit.timeit(fn, number=number))
    return best / number * 1e6


def read_all(f):
    with f:
        while f.read(1 << 20):
            pass


def qel_read_all(path, fmt, threads):
    r = core._Reader.from_path(path, fmt, threads)
    while r.read(1 << 20):
        pass


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    sizes = [int(s) for s in sys.argv[2:]] or [100, 5000, 64 << 10, 1 << 20]
    formats = {
        "bzip2": (lambda d: bz2.compress(d, 9), bz2.decompress, bz2.open, 9),
        "gzip": (lambda d: gzip.compress(d, 6), gzip.decompress, gzip.open, 6),
    }
    if lz4frame is not None:
        formats["lz4"] = (lz4frame.compress, lz4frame.decompress, lz4frame.open, 1)
    else:
        print("lz4.frame not importable (apt-get install python3-lz4): lz4 rows skipped", flush=True)
    wanted = os.environ.get("FORMATS", "").split()
    if wanted:
        formats = {k: v for k, v in formats.items() if k in wanted}
    print(f"best of {runs} runs; us per call; ratio = qel / reference", flush=True)
    print(f"{'call':<38} {'size':>8} {'thr':>4} {'qel us':>11} {'ref us':>11} {'ratio':>7}", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        for size in sizes:
            raw = text(size)
            for fmt, (ref_compress, ref_decompress, ref_open, level) in formats.items():
                packed = ref_compress(raw)
                path = os.path.join(tmp, f"in.{fmt}")
                with open(path, "wb") as f:
                    f.write(packed)
                calls = [
                    ("_decompress", lambda t: core._decompress(packed, fmt, t), lambda: ref_decompress(packed)),
                    ("_test_bytes", lambda t: core._test_bytes(packed, fmt, t), lambda: ref_decompress(packed)),
                    ("_compress", lambda t: core._compress(raw, fmt, t, level=level), lambda: ref_compress(raw)),
                    ("_Reader open+read all", lambda t: qel_read_all(path, fmt, t),
                     lambda: read_all(ref_open(path, "rb"))),
                ]
                if fmt == "bzip2":
                    calls.append(("_IndexedReader.from_bytes+read",
                                  lambda t: core._IndexedReader.from_bytes(packed, t).read(size),
                                  lambda: ref_decompress(packed)))
                assert core._decompress(packed, fmt, 1) == raw and core._decompress(packed, fmt, 0) == raw
                for name, ours, ref in calls:
                    r = per_call_us(ref, runs)
                    for threads, label in ((1, "1"), (0, "def")):
                        q = per_call_us(lambda: ours(threads), runs)
                        print(f"{fmt + ' ' + name:<38} {size:>8} {label:>4} {q:>11.1f} {r:>11.1f} {q / r:>7.2f}",
                              flush=True)


if __name__ == "__main__":
    main()
