"""The random-access reader _IndexedReader: seeded random reads against what
bzip2 -dc gives, with the index built on the fly, read from a `qel index` file
and passed as bytes; seeks and reads at the edges; indexes that are stale,
damaged or lying; a failed read that leaves the position where it was; several
threads on one reader."""

import bz2
import inspect
import os
import random
import struct
import subprocess
import sys
import textwrap
import threading

import pytest

import qel._core as core
from conftest import RELEASED_TURNS, index_records, qel_program, seeded_noise, tool, turns_during

R = core._IndexedReader
FLOOR = 46620004
MIB = 1 << 20
# A generous bound for a thread that should finish: only a deadlock reaches it.
HANG = 300
OUTSIDE = "seek outside decompressed data"
OVERFLOW = "out of range integral type conversion attempted"
# Where the fields sit in an index file.
SOURCE_HASH = slice(20, 52)
HEADER = 76
STREAM_RECORD = 53
BLOCK_RECORD = 44


@pytest.fixture(scope="module")
def files(text, workdir):
    """name -> (path, decoded bytes as bzip2 -dc gives them, path of its qel index)."""
    d = workdir / "random-access"
    d.mkdir()
    third = len(text) // 3
    made = {
        "bzip2 -1": tool("bzip2", "-1", "-c", data=text),
        "pbzip2": tool("pbzip2", "-1", "-p2", "-c", data=text),
        "lbzip2": tool("lbzip2", "-2", "-n2", "-c", data=text),
        "streams": tool("bzip2", "-9", "-c", data=text[:third]) + bz2.compress(b"")
        + tool("bzip2", "-1", "-c", data=text[third:]),
    }
    out = {}
    for name, packed in made.items():
        path = d / (name.replace(" ", "") + ".bz2")
        path.write_bytes(packed)
        subprocess.run([qel_program(), "index", "--force", str(path)], check=True, capture_output=True)
        out[name] = (str(path), tool("bzip2", "-dc", data=packed), str(path) + ".qel2i")
    return out


def block_ends(raw_index):
    return [start + length for _, _, start, length, _, _ in index_records(raw_index)[1]]


def readers(path, plain_path_index, cache_limit):
    """The same file four ways: index built on the fly (from the file, and from
    its bytes on one thread), read from the qel index file, and given as bytes.
    Built from an input this small, the reader starts with the blocks the build
    decoded in its cache when they fit; with an index given, a read decodes
    its block."""
    packed = open(path, "rb").read()
    index = open(plain_path_index, "rb").read()
    return [
        ("built", R.from_path(path, cache_limit=cache_limit)),
        ("built from bytes", R.from_bytes(packed, threads=1, cache_limit=cache_limit)),
        ("index file", R.from_path(path, index_path=plain_path_index, cache_limit=cache_limit)),
        ("index bytes", R.from_bytes(packed, index=index, cache_limit=cache_limit)),
    ]


def test_random_reads_equal_the_reference(files):
    for name, (path, plain, index_path) in files.items():
        ends = block_ends(open(index_path, "rb").read())
        assert len(ends) >= 4, name
        for cache_limit, count in ((64 * MIB, 300), (0, 40)):
            for how, r in readers(path, index_path, cache_limit):
                assert r.size == len(plain)
                g = random.Random(f"{name} {cache_limit}")
                for _ in range(count):
                    at = g.randrange(len(plain) + 1)
                    n = g.choice((g.randrange(5000), g.randrange(400_000)))
                    assert r.seek(at) == at
                    got = r.read(n)
                    assert got == plain[at:at + n], (name, how, cache_limit, at, n)
                    assert r.tell() == at + len(got)
                # Across every block end: exactly what was asked.
                for end in ends[:-1]:
                    r.seek(end - 3)
                    assert r.read(5) == plain[end - 3:end + 2], (name, how, end)


def test_the_index_is_the_same_however_it_came(files):
    for name, (path, plain, index_path) in files.items():
        expected = open(index_path, "rb").read()
        for threads in (1, 2, 0):
            assert R.from_path(path, threads=threads).index_bytes() == expected, (name, threads)
        for how, r in readers(path, index_path, 0):
            assert r.index_bytes() == expected, (name, how)


def test_ends_and_whole_reads(files):
    path, plain, _ = files["streams"]
    r = R.from_path(path)
    size = len(plain)
    assert r.size == size and r.tell() == 0
    assert r.read(0) == b""
    assert r.seek(0, 2) == size
    assert r.read(10) == b"" and r.read(-1) == b"" and r.tell() == size
    assert r.seek(0) == 0
    assert r.read(-1) == plain and r.tell() == size
    assert r.seek(-7, 2) == size - 7 and r.read(2**63 - 1) == plain[-7:]
    r.seek(5)
    assert r.read(-(2**63)) == plain[5:]
    empty = R.from_bytes(bz2.compress(b""))
    assert empty.size == 0 and empty.read(-1) == b"" and empty.seek(0, 2) == 0


def test_seek_table(files):
    path, plain, _ = files["bzip2 -1"]
    size = len(plain)
    r = R.from_path(path)
    rows = [
        # (start, args, exception type or new position, text)
        (9, (-1,), OSError, "negative absolute seek"),
        (9, (0, 3), OSError, "invalid whence"),
        (9, (0, -1), OSError, "invalid whence"),
        (9, (1, 2), OSError, OUTSIDE),
        (9, (size + 1,), OSError, OUTSIDE),
        (9, (-10, 1), OSError, OUTSIDE),
        (9, (-(2**63), 1), OSError, OUTSIDE),
        (9, (2**63 - 1, 1), OSError, OUTSIDE),
        (9, (2**63 - 1, 2), OSError, OUTSIDE),
        (9, (-(2**63), 2), OSError, OUTSIDE),
        (5, (-2, 1), 3, None),
        (5, (0, 2), size, None),
        (5, (-size, 2), 0, None),
        (5, (size,), size, None),
    ]
    for start, args, expect, message in rows:
        assert r.seek(start) == start
        if isinstance(expect, int):
            assert r.seek(*args) == expect, args
            assert r.tell() == expect
            continue
        with pytest.raises(Exception) as info:
            r.seek(*args)
        assert type(info.value) is expect and str(info.value) == message, (args, repr(info.value))
        assert r.tell() == start, args


def test_argument_conversions(files):
    path, _, _ = files["bzip2 -1"]
    r = R.from_path(path)
    r.seek(11)
    rows = [
        (r.seek, (0,), {"whence": 2**40}, OverflowError, OVERFLOW, "whence"),
        (r.seek, (0,), {"whence": -(2**31) - 1}, OverflowError, OVERFLOW, "whence"),
        (r.seek, (0, 2**70), {}, OverflowError, None, "whence"),
        (r.seek, (2**63,), {}, OverflowError, None, "offset"),
        (r.seek, ("0",), {}, TypeError, None, "offset"),
        (r.seek, (0, None), {}, TypeError, None, "whence"),
        (r.read, (2**63,), {}, OverflowError, None, "size"),
        (r.read, (None,), {}, TypeError, None, "size"),
        (R.from_path, (path,), {"cache_limit": -1}, OverflowError, None, "cache_limit"),
        (R.from_path, (path,), {"cache_limit": None}, TypeError, None, "cache_limit"),
        (R.from_path, (path,), {"index_path": b"x"}, TypeError, "'bytes' object is not an instance of 'str'",
         "index_path"),
        (R.from_bytes, (b"BZh9",), {"index": bytearray(b"x")}, TypeError,
         "'bytearray' object is not an instance of 'bytes'", "index"),
        (R.from_bytes, (bytearray(b"BZh9"),), {}, TypeError, "'bytearray' object is not an instance of 'bytes'",
         "data"),
    ]
    for call, args, kwargs, kind, message, param in rows:
        with pytest.raises(Exception) as info:
            call(*args, **kwargs)
        e = info.value
        assert type(e) is kind, (param, repr(e))
        if message is not None:
            assert str(e) == message
        assert e.__notes__ == [f"while processing '{param}'"]
    assert r.tell() == 11
    # Signature mistakes are worded as for a function written in Python.
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        r.tell(1)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'size'"):
        r.read()


def test_class_surface(files):
    path, _, _ = files["bzip2 -1"]
    r = R.from_path(path)
    assert R.__module__ == "qel._core" and R.__name__ == "_IndexedReader"
    assert str(inspect.signature(R.from_path)) == (
        "(path, threads=0, memory_limit=Ellipsis, index_path=None, cache_limit=Ellipsis)")
    assert str(inspect.signature(R.from_bytes)) == (
        "(data, threads=0, memory_limit=Ellipsis, index=None, cache_limit=Ellipsis)")
    assert str(inspect.signature(r.read)) == "(size)"
    assert str(inspect.signature(r.seek)) == "(offset, whence=0)"
    assert str(inspect.signature(r.tell)) == "()"
    assert str(inspect.signature(r.index_bytes)) == "()"
    with pytest.raises(TypeError):
        R()
    with pytest.raises(AttributeError):
        r.size = 3


def resigned(payload):
    """An index file whose trailer is written again over a changed payload, as a
    careless or hostile writer would."""
    return payload + blake3(payload)


def blake3(data):
    return bytes.fromhex(tool("b3sum", "--no-names", "-", data=data).split()[0].decode())


def test_constructor_failures(files, workdir):
    path, plain, index_path = files["bzip2 -1"]
    packed = open(path, "rb").read()
    index = open(index_path, "rb").read()
    other = tool("bzip2", "-1", "-c", data=plain[:50000])
    other_index = R.from_bytes(other).index_bytes()
    empty_file = workdir / "empty.qel2i"
    empty_file.write_bytes(b"")
    missing = str(workdir / "missing")
    flipped = bytearray(index)
    flipped[100] ^= 1
    not_bzip2 = workdir / "plain.txt"
    not_bzip2.write_bytes(b"just text")
    no_file = os.strerror(2) + " (os error 2)"
    rows = [
        (R.from_bytes, (packed,), {"index": other_index}, ValueError, "source identity mismatch"),
        (R.from_bytes, (packed,), {"index": bytes(flipped)}, ValueError, "payload checksum mismatch"),
        (R.from_bytes, (packed,), {"index": b""}, ValueError, "truncated header"),
        (R.from_path, (path,), {"index_path": str(empty_file)}, ValueError, "truncated header"),
        (R.from_path, (path,), {"index_path": missing}, OSError, no_file),
        # The input is opened first: with both unusable its failure is the one raised.
        (R.from_path, (missing,), {"index_path": str(empty_file)}, OSError, no_file),
        (R.from_path, (str(not_bzip2),), {}, core.BadCompressedFile,
         "input does not start with a bzip2 BZh1-BZh9 header"),
        (R.from_bytes, (packed,), {"memory_limit": FLOOR - 1}, ValueError,
         f"memory limit must be at least {FLOOR} bytes"),
        (R.from_path, (path,), {"memory_limit": FLOOR - 1, "index_path": None}, ValueError,
         f"memory limit must be at least {FLOOR} bytes"),
        (R.from_bytes, (packed[:-10],), {}, core.BadCompressedFile, None),
    ]
    for call, args, kwargs, kind, message in rows:
        with pytest.raises(Exception) as info:
            call(*args, **kwargs)
        assert type(info.value) is kind, (kwargs, repr(info.value))
        if message is not None:
            assert str(info.value) == message, kwargs
    # With an index nothing is built, so the floor does not apply.
    r = R.from_bytes(packed, memory_limit=FLOOR - 1, index=index)
    assert r.read(-1) == plain
    r = R.from_path(path, memory_limit=0, index_path=index_path)
    assert r.size == len(plain)


def damaged(files, k):
    """bzip2 -1's file with a byte inside block k flipped, and its index bound to
    the damaged bytes."""
    path, plain, index_path = files["bzip2 -1"]
    good = open(path, "rb").read()
    index = open(index_path, "rb").read()
    _, blocks = index_records(index)
    bad = bytearray(good)
    bad[blocks[k][0] // 8 + 20] ^= 0x10
    bad = bytes(bad)
    payload = bytearray(index[:-32])
    payload[SOURCE_HASH] = blake3(bad)
    return bad, resigned(bytes(payload)), blocks, plain


def fold_crcs(block_crcs):
    """A bzip2 stream CRC: the block CRCs folded in order."""
    combined = 0
    for c in block_crcs:
        combined = (((combined << 1) | (combined >> 31)) & 0xFFFFFFFF) ^ c
    return combined


def block_field(payload, raw, k, offset, fmt, value):
    streams, _ = struct.unpack_from("<QQ", raw, 60)
    struct.pack_into(fmt, payload, HEADER + STREAM_RECORD * streams + BLOCK_RECORD * k + offset, value)


def test_a_failed_read_leaves_the_position_and_the_reader_usable(files):
    k = 2
    bad, index, blocks, plain = damaged(files, k)
    r = R.from_bytes(bad, index=index)
    start = blocks[k - 1][2]
    length = blocks[k - 1][3]
    for _ in range(2):
        r.seek(start + 10)
        with pytest.raises(OSError) as info:
            r.read(length)  # runs into block k
        assert type(info.value) is OSError
        assert str(info.value).startswith("bzip2 decode error at bit "), str(info.value)
        assert r.tell() == start + 10
    # What lies before the damage still reads, from the cache or not.
    assert r.read(length - 10) == plain[start + 10:start + length]
    assert r.tell() == start + length
    r.seek(blocks[k + 1][2])
    assert r.read(1000) == plain[blocks[k + 1][2]:blocks[k + 1][2] + 1000]


def test_records_that_lie(files):
    path, plain, index_path = files["bzip2 -1"]
    packed = open(path, "rb").read()
    raw = open(index_path, "rb").read()
    _, blocks = index_records(raw)
    k = 3
    # A block CRC that lies, with the stream CRC made to agree with it (alone it
    # no longer opens).
    crc = bytearray(raw[:-32])
    block_field(crc, raw, k, 32, "<I", blocks[k][4] ^ 1)
    with pytest.raises(ValueError, match="^block CRCs do not combine to the stream CRC$"):
        R.from_bytes(packed, index=resigned(bytes(crc)))
    struct.pack_into("<I", crc, HEADER + 49, fold_crcs(b[4] ^ (i == k) for i, b in enumerate(blocks)))
    length = bytearray(raw[:-32])
    block_field(length, raw, k, 24, "<Q", blocks[k][3] - 1)
    block_field(length, raw, k + 1, 16, "<Q", blocks[k + 1][2] - 1)
    block_field(length, raw, k + 1, 24, "<Q", blocks[k + 1][3] + 1)
    rows = [
        (crc, f"bzip2 decode error at bit {blocks[k][0]}: invalid bzip2 block structure"),
        (length, "invalid qel index: decoded block length does not match index"),
    ]
    for payload, message in rows:
        r = R.from_bytes(packed, index=resigned(bytes(payload)))
        r.seek(blocks[k][2] - 5)
        for _ in range(2):
            with pytest.raises(OSError) as info:
                r.read(10)
            assert type(info.value) is OSError and str(info.value) == message
            assert r.tell() == blocks[k][2] - 5
        assert r.read(5) == plain[blocks[k][2] - 5:blocks[k][2]]


def reindexed(raw, streams, blocks):
    """An index file of `raw`'s header with other records: the counts, the total
    and every decoded offset follow the records, the trailer is written again."""
    streams = [list(s) for s in streams]
    blocks = [list(b) for b in blocks]
    at = 0
    for b in blocks:
        b[2] = at
        at += b[3]
    first = decoded = 0
    for i, s in enumerate(streams):
        mine = [b for b in blocks if b[5] == i]
        s[2], s[3], s[4], s[5] = first, len(mine), decoded, sum(b[3] for b in mine)
        first += len(mine)
        decoded += s[5]
    payload = bytearray(raw[:52]) + struct.pack("<QQQ", at, len(streams), len(blocks))
    for s in streams:
        payload += struct.pack("<QBQQQQQI", *s)
    for b in blocks:
        payload += struct.pack("<QQQQIQ", *b)
    return resigned(bytes(payload))


def test_forged_block_layouts_are_refused_as_invalid_indexes(files, workdir):
    """Indexes of real files whose records leave out, repeat or move blocks, with
    every decoded offset made consistent again and the trailer rewritten (the
    source's length and digest are public, so the binding holds). Once, leaving a
    block out was accepted: the reader reported a smaller size and returned the
    next block's bytes at the missing block's offsets."""
    def edited(name, change):
        raw = open(files[name][2], "rb").read()
        streams, blocks = index_records(raw)
        streams, blocks = [list(s) for s in streams], [list(b) for b in blocks]
        change(streams, blocks)
        return reindexed(raw, streams, blocks)

    def drop_stream(s):
        def change(streams, blocks):
            del streams[s]
            blocks[:] = [b[:5] + [b[5] - (b[5] > s)] for b in blocks if b[5] != s]
        return change

    def move(field, k, by):
        def change(streams, blocks):
            blocks[k][field] += by
        return change

    def swap(streams, blocks):
        blocks[1], blocks[2] = blocks[2], blocks[1]

    def swap_contents(streams, blocks):
        # The bit ranges stay; the lengths and CRCs of blocks 1 and 2 trade places.
        for f in (3, 4):
            blocks[1][f], blocks[2][f] = blocks[2][f], blocks[1][f]

    def stream_field(field, value):
        def change(streams, blocks):
            streams[0][field] = value(streams[0][field])
        return change

    chain = "block does not start where the previous block ends"
    first = "first block does not follow its stream header"
    eos = "end-of-stream marker is not where the last block ends"
    crc = "block CRCs do not combine to the stream CRC"
    order = "block compressed offsets are not increasing"
    stream = "stream does not start where the previous stream ends"
    rows = [
        ("bzip2 -1", "a block left out", lambda s, b: b.pop(2), chain),
        ("bzip2 -1", "the first block left out", lambda s, b: b.pop(0), first),
        ("bzip2 -1", "the last block left out", lambda s, b: b.pop(), eos),
        # Refused already by the order of the start bits.
        ("bzip2 -1", "a block repeated", lambda s, b: b.insert(3, b[2]), order),
        ("bzip2 -1", "two blocks swapped", swap, order),
        ("bzip2 -1", "two blocks' contents swapped", swap_contents, crc),
        ("bzip2 -1", "a first block one byte after its header", move(0, 0, 8), first),
        ("bzip2 -1", "a block ending short of the next", move(1, 3, -1), chain),
        ("bzip2 -1", "an end-of-stream marker past the last block", stream_field(6, lambda v: v + 8), eos),
        ("bzip2 -1", "a stream CRC that does not combine", stream_field(7, lambda v: v ^ 1), crc),
        ("streams", "the first stream left out", drop_stream(0), stream),
        ("streams", "the empty stream left out", drop_stream(1), stream),
        ("streams", "the last stream left out", drop_stream(2), "streams do not end at the end of the source"),
    ]
    forged_path = workdir / "forged.qel2i"
    for name, what, change, message in rows:
        path = files[name][0]
        forged = edited(name, change)
        forged_path.write_bytes(forged)
        for how, call in (("bytes", lambda: R.from_bytes(open(path, "rb").read(), index=forged)),
                          ("file", lambda: R.from_path(path, index_path=str(forged_path)))):
            with pytest.raises(ValueError) as info:
                call()
            assert type(info.value) is ValueError and str(info.value) == message, (what, how, repr(info.value))
    # Every index `qel index` wrote (one stream, pbzip2's many, lbzip2's blocks,
    # streams of other levels with an empty one) opens, and the same rewriting
    # without a change gives it back.
    for name, (path, plain, index_path) in files.items():
        assert R.from_path(path, index_path=index_path).size == len(plain), name
        assert edited(name, lambda s, b: None) == open(index_path, "rb").read(), name


def test_absurd_sizes_fail_on_the_decode_or_as_memory_error(files):
    """An index that passes its checksum but claims a last block of 2^60 bytes."""
    path, plain, index_path = files["bzip2 -1"]
    packed = open(path, "rb").read()
    raw = open(index_path, "rb").read()
    streams, blocks = index_records(raw)
    assert len(streams) == 1
    huge = 1 << 60
    last = len(blocks) - 1
    grow = huge - blocks[last][3]
    payload = bytearray(raw[:-32])
    struct.pack_into("<Q", payload, 52, len(plain) + grow)  # the total
    struct.pack_into("<Q", payload, HEADER + 33, streams[0][5] + grow)  # the stream's length
    block_field(payload, raw, last, 24, "<Q", huge)
    r = R.from_bytes(packed, index=resigned(bytes(payload)))
    assert r.size == len(plain) + grow
    with pytest.raises(MemoryError):
        r.read(-1)
    assert r.tell() == 0
    r.seek(blocks[last][2])
    with pytest.raises(OSError, match="decoded block length does not match index"):
        r.read(100)
    assert r.tell() == blocks[last][2]
    r.seek(0)
    assert r.read(1000) == plain[:1000]


def test_threads_sharing_one_reader_get_whole_slices(files):
    path, plain, _ = files["pbzip2"]
    r = R.from_path(path, cache_limit=2 * MIB)
    piece = 4096
    chunks = [[] for _ in range(4)]

    def drain(mine):
        while got := r.read(piece):
            mine.append(got)

    threads = [threading.Thread(target=drain, args=(c,)) for c in chunks]
    for t in threads:
        t.start()
    for t in threads:
        t.join(HANG)
        assert not t.is_alive()
    got = sorted(c for mine in chunks for c in mine)
    expected = sorted(plain[at:at + piece] for at in range(0, len(plain), piece))
    assert got == expected


def test_own_readers_in_parallel_threads(files):
    failures = []

    def check(name, seed):
        path, plain, index_path = files[name]
        r = R.from_path(path, index_path=index_path, cache_limit=seed % 2 * 8 * MIB)
        g = random.Random(seed)
        for _ in range(40):
            at = g.randrange(len(plain))
            n = g.randrange(200_000)
            r.seek(at)
            if r.read(n) != plain[at:at + n]:
                failures.append((name, seed, at, n))

    threads = [threading.Thread(target=check, args=(name, seed)) for seed, name in enumerate(sorted(files) * 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(HANG)
        assert not t.is_alive()
    assert failures == []


def test_readers_opened_at_once_as_a_process_first_hashes(tmp_path):
    """Four threads opening indexed readers at once, each building its index
    and hashing the file as the first hashes of a fresh interpreter: the hash
    library's one-time set-up must be over before any of them. scripts/test
    also runs this under the thread sanitizer, where a race there is an
    error."""
    path = tmp_path / "first.bz2"
    plain = bytes(random.Random(5).getrandbits(8) for _ in range(60_000)) * 3
    path.write_bytes(bz2.compress(plain, 1))
    script = textwrap.dedent("""
        import sys, threading
        import qel._core as core
        got = [None] * 4
        def open_and_read(i):
            got[i] = len(core._IndexedReader.from_path(sys.argv[1]).read(-1))
        threads = [threading.Thread(target=open_and_read, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(got)
    """)
    done = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=HANG)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str([len(plain)] * 4)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's own mappings fail under an address-space cap")
def test_a_read_cut_by_running_out_of_memory_poisons_the_reader():
    """Memory runs out inside a read (the address space is capped at what is
    mapped just before it, so the block's buffers cannot be had): the read
    raises MemoryError and, since the reader may be half changed, every later
    call raises ValueError, also once memory is back. Run in a child process:
    the cap holds for the whole process."""
    script = textwrap.dedent(
        """
        import bz2, ctypes, random, resource
        import qel._core as core
        data = random.Random(3).randbytes(1 << 20)
        r = core._IndexedReader.from_bytes(bz2.compress(data, 9), threads=1, cache_limit=0)
        ctypes.CDLL(None).malloc_trim(0)  # freed heap memory would serve the block
        limits = resource.getrlimit(resource.RLIMIT_AS)
        mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (mapped, limits[1]))
        try:
            r.read(10)
            outcome = "read"
        except MemoryError:
            outcome = "MemoryError"
        finally:
            resource.setrlimit(resource.RLIMIT_AS, limits)
        print(outcome)
        for name, call in (("read", lambda: r.read(10)), ("seek", lambda: r.seek(0)), ("tell", r.tell),
                           ("size", lambda: r.size), ("index_bytes", r.index_bytes)):
            try:
                call()
                print(name, "answered")
            except ValueError as e:
                print(name, e)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=HANG)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["MemoryError"] + [
        f"{name} reader lock poisoned" for name in ("read", "seek", "tell", "size", "index_bytes")
    ]


def test_lock_released_while_building_and_reading(text, workdir):
    """Building the index and a cold read each decode for 50 ms or more on one
    thread while another Python thread takes turns (the harness and its control
    are in test_module)."""
    packed = tool("bzip2", "-9", "-c", data=text) * 2  # two streams
    path = workdir / "lock-release-indexed.bz2"
    path.write_bytes(packed)
    for how, make in (("from_bytes", lambda: R.from_bytes(packed, threads=1, cache_limit=0)),
                      ("from_path", lambda: R.from_path(str(path), threads=1, cache_limit=0))):
        turns, r = turns_during(make)
        assert turns > RELEASED_TURNS, how
        turns, got = turns_during(lambda: r.read(-1))
        assert got == text * 2, how
        assert turns > RELEASED_TURNS, how


def test_queries_never_wait_behind_reads_holding_the_interpreter_lock():
    """tell, size and index_bytes asked while another thread's read holds the
    reader wait for that read without the interpreter lock: they answer with
    where the read left the position, and a third Python thread takes turns
    while they wait. A round whose query found the reader free (before the read
    took it, or after it ended) shows the old position or a finished read, and
    is tried again."""
    data = seeded_noise(21, 3 * MIB)
    r = R.from_bytes(bz2.compress(data, 1), threads=1, cache_limit=0)
    for _ in range(5):
        r.seek(0)
        reading = threading.Event()
        got = []

        def read():
            reading.set()
            got.append(r.read(-1))

        t = threading.Thread(target=read)
        t.start()
        reading.wait()
        turns, (ended, position, size, index) = turns_during(lambda: (len(got), r.tell(), r.size, r.index_bytes()))
        t.join(HANG)
        assert not t.is_alive()
        assert got == [data]
        assert size == len(data) and index[:8] == b"QEL2IDX\0"
        if not ended and position == len(data):
            assert turns > RELEASED_TURNS
            return
    pytest.fail("no query met a read in flight")
