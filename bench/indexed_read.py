"""Random access into a large bzip2 file through qel._core._IndexedReader,
beside a seeking bz2.BZ2File on the same offsets; driven by
bench/indexed_read.sh.

    indexed_read.py CORPUS THREADS RUNS OFFSETS BZ2_OFFSETS

CORPUS, CORPUS.bz2 and its index CORPUS.bz2.qel2i must exist. Prints the cost
of opening (with the index file, against one BLAKE3 pass over the source; and
building the index on the fly), the per-read time of OFFSETS random 4 KiB
reads cold (each decodes its block) and warm (from the cache), and the
per-read time of a seeking bz2.BZ2File on the first BZ2_OFFSETS of the same
offsets, which decodes from the start of the file for every backward seek.
Every read is checked against the corpus.
"""

import bz2
import random
import statistics
import struct
import subprocess
import sys
import time

import qel._core as core

PIECE = 4096


def seconds(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def best(runs, fn):
    return min(seconds(fn)[0] for _ in range(runs))


def per_read(reader, offsets, expected):
    times = []
    for at in offsets:
        def one():
            reader.seek(at)
            return reader.read(PIECE)

        dt, got = seconds(one)
        assert got == expected[at], at
        times.append(dt)
    return times


def rss_now():
    """Resident kB by kind, from /proc/self/status."""
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("RssAnon", "RssFile"):
                out[key] = int(value.split()[0])
    return out


def describe(times):
    ms = [t * 1e3 for t in times]
    return f"median {statistics.median(ms):9.3f} ms  mean {statistics.mean(ms):9.3f} ms  max {max(ms):9.3f} ms"


def main():
    corpus, threads, runs, count, bz2_count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), \
        int(sys.argv[5])
    bz, index_path = corpus + ".bz2", corpus + ".bz2.qel2i"
    g = random.Random(20261215)
    with open(corpus, "rb") as raw:
        raw.seek(0, 2)
        size = raw.tell()
        offsets = [g.randrange(size - PIECE) for _ in range(count)]
        expected = {}
        for at in offsets:
            raw.seek(at)
            expected[at] = raw.read(PIECE)
    print(f"{bz}: {size} bytes decoded; {count} random {PIECE}-byte reads; qel threads={threads}", flush=True)

    opened = best(runs, lambda: core._IndexedReader.from_path(bz, index_path=index_path))
    b3 = best(runs, lambda: subprocess.run(["b3sum", "--num-threads", "1", "--no-names", bz], check=True,
                                           capture_output=True))
    print(f"open with index file      {opened:8.3f} s | b3sum -1 thread over the source {b3:8.3f} s | "
          f"open/b3sum x{opened / b3:.2f}", flush=True)

    r = core._IndexedReader.from_path(bz, index_path=index_path)
    blocks = struct.unpack_from("<Q", r.index_bytes(), 68)[0]
    block = size // max(blocks, 1)
    cold = per_read(r, offsets, expected)
    warm = per_read(r, offsets, expected)
    print(f"qel cold 4 KiB read       {describe(cold)}", flush=True)
    print(f"qel warm 4 KiB read       {describe(warm)}", flush=True)
    # One block's worth of the corpus decoded whole by the standard library, for
    # scale: a cold read should cost about that.
    with open(corpus, "rb") as raw:
        raw.seek(size // 2)
        one = bz2.compress(raw.read(block), 9)
    single = best(runs, lambda: bz2.decompress(one))
    print(f"  {blocks} blocks, {block / 1e3:.0f} kB decoded per block on average; bz2.decompress of one such "
          f"block {single * 1e3:.3f} ms; cold read / that x{statistics.median(cold) / single:.2f}", flush=True)
    rss = rss_now()
    print(f"  resident now: {rss['RssAnon'] // 1024} MB anonymous (interpreter, 64 MiB cache limit, decoder), "
          f"{rss['RssFile'] // 1024} MB of mapped files (the source, hashed whole when opened)", flush=True)
    del r

    built, _ = seconds(lambda: core._IndexedReader.from_path(bz, threads=threads))
    print(f"open building the index   {built:8.3f} s ({size / built / 1e6:7.1f} MB/s decoded, {threads} threads)",
          flush=True)

    if bz2_count > 0:
        with bz2.BZ2File(bz) as f:
            stdlib = per_read(f, offsets[:bz2_count], expected)
        print(f"bz2.BZ2File 4 KiB read    {describe(stdlib)}  ({bz2_count} of the offsets)", flush=True)
        print(f"cold qel / BZ2File: x{statistics.mean(stdlib) / statistics.mean(cold[:bz2_count]):.0f} faster; "
              f"warm qel / BZ2File: x{statistics.mean(stdlib) / statistics.mean(warm[:bz2_count]):.0f} faster",
              flush=True)


if __name__ == "__main__":
    main()
