"""Times qel._core against Python's own bz2 and gzip modules on one corpus, side
by side in one run; driven by bench/python_module.sh.

    python_module.py CORPUS THREADS RUNS

CORPUS, CORPUS.bz2 and CORPUS.gz must exist. Prints wall seconds (best of RUNS),
MB/s of uncompressed data and the ratio stdlib / qel for decompression and
compression, then four Python threads decompressing at once against one.
"""

import bz2
import gzip
import sys
import threading
import time

import qel._core as core


def best(runs, fn):
    t = None
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        dt = time.perf_counter() - t0
        t = dt if t is None else min(t, dt)
    return t


def main():
    corpus, threads, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    raw = open(corpus, "rb").read()
    size = len(raw)
    packed = {"bzip2": open(corpus + ".bz2", "rb").read(), "gzip": open(corpus + ".gz", "rb").read()}
    stdlib_decompress = {"bzip2": bz2.decompress, "gzip": gzip.decompress}
    # The same levels on both sides: bzip2 9, gzip 6.
    stdlib_compress = {
        "bzip2": lambda d: bz2.compress(d, 9),
        "gzip": lambda d: gzip.compress(d, compresslevel=6),
    }
    levels = {"bzip2": 9, "gzip": 6}

    def line(what, q, s):
        print(f"{what:<24} qel {q:7.3f} s ({size / q / 1e6:7.1f} MB/s) | stdlib {s:7.3f} s "
              f"({size / s / 1e6:7.1f} MB/s) | qel x{s / q:.2f}", flush=True)

    print(f"corpus {corpus}: {size} bytes; qel threads={threads}; best of {runs}", flush=True)
    for fmt in ("bzip2", "gzip"):
        data = packed[fmt]
        assert core._decompress(data, threads=threads) == raw
        q = best(runs, lambda: core._decompress(data, threads=threads))
        s = best(runs, lambda: stdlib_decompress[fmt](data))
        line(f"decompress {fmt}", q, s)
    for fmt in ("bzip2", "gzip"):
        q = best(runs, lambda: core._compress(raw, fmt, threads, level=levels[fmt]))
        s = best(runs, lambda: stdlib_compress[fmt](raw))
        line(f"compress {fmt} -{levels[fmt]}", q, s)

    # Four Python threads, each decoding the whole input on one library thread:
    # with the interpreter lock released they overlap.
    for fmt in ("gzip", "bzip2"):
        data = packed[fmt]
        one = best(runs, lambda: core._decompress(data, threads=1))

        def four():
            workers = [threading.Thread(target=core._decompress, args=(data,), kwargs={"threads": 1}) for _ in range(4)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()

        t4 = best(runs, four)
        print(f"4 Python threads {fmt:<6}  one call {one:7.3f} s | four at once {t4:7.3f} s | "
              f"throughput x{4 * one / t4:.2f} of one (ideal 4)", flush=True)


if __name__ == "__main__":
    main()
