"""The streaming reader _Reader: what the peers wrote, read to the end, in loops
of read and readinto; the buffers readinto takes; errors by kind and failures
that stay; a release in the middle of a stream, from another thread and at
interpreter exit; several threads on one reader."""

import array
import bz2
import ctypes
import glob
import gzip
import inspect
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import qel._core as core
from conftest import RELEASED_TURNS, index_records, seeded_noise, seeded_text, tool, turns_during

FLOOR = 46620004
MIB = 1 << 20
NO_BUFFER = "readinto() requires a writable, contiguous byte buffer"
# A generous bound for a thread that should finish: only a deadlock reaches it.
HANG = 300


def reader_threads():
    """Kernel names of this process's threads that belong to a streaming reader."""
    names = []
    for comm in glob.glob("/proc/self/task/*/comm"):
        try:
            with open(comm) as f:
                names.append(f.read().strip())
        except (FileNotFoundError, ProcessLookupError):  # a thread that ended meanwhile
            pass
    return [n for n in names if n == "qel-reader"]


def settled_reader_threads(count):
    """reader_threads() once it holds `count` names, or as it stands after HANG
    seconds. A joined thread can still be listed for a moment after the join
    returns, while the kernel finishes its exit, and on a loaded machine that
    moment is long enough to be seen."""
    deadline = time.monotonic() + HANG
    while len(names := reader_threads()) != count and time.monotonic() < deadline:
        time.sleep(0.01)
    return names


@pytest.fixture(scope="module")
def peer_files(text, noise, workdir):
    """(label, path, decoded bytes) of files the reference tools wrote."""
    half = len(text) // 2
    a, b = text[:half], text[half:]
    rows = [
        ("bzip2 -1", ".bz2", tool("bzip2", "-1", "-c", data=text), text),
        ("pbzip2 streams", ".bz2", tool("pbzip2", "-1", "-p2", "-c", data=text), text),
        ("lbzip2", ".bz2", tool("lbzip2", "-9", "-n2", "-c", data=text), text),
        ("bzip2 concatenated", ".bz2", tool("bzip2", "-c", data=a) + tool("bzip2", "-1", "-c", data=b), text),
        ("bzip2 noise", ".bz2", bz2.compress(noise), noise),
        ("gzip", ".gz", tool("gzip", "-c", data=text), text),
        ("pigz", ".gz", tool("pigz", "-p", "2", "-c", data=text), text),
        ("gzip members", ".gz", gzip.compress(a) + tool("gzip", "-1", "-c", data=b), text),
        ("gzip empty", ".gz", gzip.compress(b""), b""),
        ("lz4", ".lz4", tool("lz4", "-c", data=text), text),
        ("lz4 linked", ".lz4", tool("lz4", "-BD", "-BX", "-c", data=text), text),
        ("lz4 frames", ".lz4", tool("lz4", "-B4", "-c", data=a) + tool("lz4", "-BD", "-c", data=b), text),
        ("lz4 noise", ".lz4", tool("lz4", "-1", "-c", data=noise), noise),
    ]
    out = []
    for label, ext, packed, plain in rows:
        path = workdir / ("reader-" + label.replace(" ", "-") + ext)
        path.write_bytes(packed)
        out.append((label, str(path), plain))
    return out


def test_read_to_end(peer_files):
    for label, path, plain in peer_files:
        for threads in (1, 0):
            r = core._Reader.from_path(path, threads=threads)
            assert r.read(0) == b""
            assert r.read(-1) == plain, (label, threads)
            assert r.read(-1) == b"" and r.read(10) == b"" and r.read(0) == b""


def test_read_loops(peer_files):
    for label, path, plain in peer_files:
        r = core._Reader.from_path(path, format=None, threads=0)
        pieces = []
        while piece := r.read(1_000_000):
            assert len(piece) <= 1_000_000
            pieces.append(piece)
        assert b"".join(pieces) == plain, label
        # A huge size costs no more than what one read returns.
        r = core._Reader.from_path(path, threads=2)
        pieces = []
        while piece := r.read(1 << 62):
            pieces.append(piece)
        assert b"".join(pieces) == plain, label


def test_readinto_loops(peer_files):
    for label, path, plain in peer_files:
        r = core._Reader.from_path(path, threads=3)
        target = bytearray(4 * MIB)
        out = bytearray()
        while n := r.readinto(target):
            assert 0 < n <= MIB
            out += target[:n]
        assert out == plain, label
        assert r.readinto(target) == 0


def test_readinto_buffers(workdir):
    plain = seeded_text(11, 300_000)
    path = workdir / "buffers.gz"
    path.write_bytes(gzip.compress(plain))
    r = core._Reader.from_path(str(path))
    got = bytearray()

    def take(buffer, view=None):
        n = r.readinto(buffer)
        data = bytes(memoryview(view if view is not None else buffer).cast("B")[:n])
        got.extend(data)
        return n

    # Unsigned bytes, writable and contiguous: accepted.
    ba = bytearray(b"\xaa" * 5000)
    n = take(ba)
    assert 0 < n <= 5000 and ba[n:] == b"\xaa" * (5000 - n)
    assert take(bytearray()) == 0
    assert take(array.array("B", bytes(700))) > 0
    char_view = memoryview(bytearray(900)).cast("c")
    assert take(char_view) > 0
    assert take(memoryview(bytearray(1000))[100:600]) > 0
    assert take(memoryview(bytearray(24)).cast("B", (4, 6))) > 0
    refused = [
        (b"read-only bytes", TypeError, NO_BUFFER, False),
        (memoryview(bytearray(10))[::2], TypeError, NO_BUFFER, False),
        (memoryview(bytes(10)), TypeError, NO_BUFFER, False),
        (array.array("b", bytes(10)), BufferError, None, True),
        (array.array("H", bytes(10)), BufferError, None, True),
        (memoryview(bytearray(12)).cast("I"), BufferError, None, True),
        ("abc", TypeError, None, True),
        (12, TypeError, None, True),
        (None, TypeError, None, True),
    ]
    for value, kind, message, noted in refused:
        with pytest.raises(Exception) as info:
            r.readinto(value)
        e = info.value
        assert type(e) is kind, (repr(value), repr(e))
        if message is not None:
            assert str(e) == message
        assert getattr(e, "__notes__", None) == (["while processing 'buffer'"] if noted else None), repr(value)
    # Nothing was lost to the refused calls.
    got.extend(r.read(-1))
    assert bytes(got) == plain


def test_from_path_errors(workdir):
    missing = str(workdir / "missing.gz")
    zip_path = workdir / "archive.zip"
    zip_path.write_bytes(b"PK\x03\x04" + bytes(60))
    junk = workdir / "README"
    junk.write_bytes(seeded_noise(12, 300))
    cases = [
        ("format name", lambda: core._Reader.from_path(missing, "Gzip"), ValueError,
         "format must be 'bzip2', 'gzip', 'lz4', or None"),
        ("the floor before the file", lambda: core._Reader.from_path(missing, memory_limit=FLOOR - 1), ValueError,
         f"memory limit must be at least {FLOOR} bytes"),
        ("missing file", lambda: core._Reader.from_path(missing), OSError, os.strerror(2) + " (os error 2)"),
        ("directory", lambda: core._Reader.from_path(str(workdir)), OSError, os.strerror(21) + " (os error 21)"),
        ("zip", lambda: core._Reader.from_path(str(zip_path)), core.BadCompressedFile,
         "qel::Reader supports bzip2, gzip, and LZ4 streams"),
        ("zip asked as auto", lambda: core._Reader.from_path(str(zip_path), "auto"), core.BadCompressedFile,
         "qel::Reader supports bzip2, gzip, and LZ4 streams"),
        ("no format", lambda: core._Reader.from_path(str(junk)), core.BadCompressedFile,
         f"cannot determine compression format for {junk}; expected a bzip2, gzip, LZ4, or ZIP extension or magic"),
    ]
    for name, call, kind, message in cases:
        with pytest.raises(Exception) as info:
            call()
        e = info.value
        assert type(e) is kind, (name, repr(e))
        assert e.args == (message,), name
        if isinstance(e, OSError):
            assert e.errno is None, name
    assert settled_reader_threads(0) == []


def test_argument_conversions(workdir):
    path = workdir / "args.gz"
    path.write_bytes(gzip.compress(b"abc" * 1000))
    r = core._Reader.from_path(str(path))
    calls = [
        (lambda: core._Reader.from_path(b"x.gz"), TypeError, "path"),
        (lambda: core._Reader.from_path(str(path), 1), TypeError, "format"),
        (lambda: core._Reader.from_path(str(path), threads=None), TypeError, "threads"),
        (lambda: core._Reader.from_path(str(path), threads=-1), OverflowError, "threads"),
        (lambda: core._Reader.from_path(str(path), memory_limit=2**64), OverflowError, "memory_limit"),
        # Every argument converts before the format name is read.
        (lambda: core._Reader.from_path(str(path), "Gzip", memory_limit=1.0), TypeError, "memory_limit"),
        (lambda: r.read("1"), TypeError, "size"),
        (lambda: r.read(None), TypeError, "size"),
        (lambda: r.read(2**63), OverflowError, "size"),
        (lambda: r.read(-(2**63) - 1), OverflowError, "size"),
    ]
    for call, kind, param in calls:
        with pytest.raises(Exception) as info:
            call()
        assert type(info.value) is kind, (param, repr(info.value))
        assert info.value.__notes__ == [f"while processing '{param}'"]
    assert r.read(size=3) == b"abc"
    assert r.read(-(2**63)) == b"abc" * 999
    assert core._Reader.from_path(path=str(path), format="gzip", threads=1, memory_limit=FLOOR).read(-1) == \
        b"abc" * 1000


SIGNATURES = {
    "from_path": "(path, format=None, threads=0, memory_limit=...)",
    "read": "($self, size)",
    "readinto": "($self, buffer)",
}


class _Reader:
    """A twin written in Python: its call errors are the wording to match."""

    @staticmethod
    def from_path(path, format=None, threads=0, memory_limit=1 << 30):
        pass

    def read(self, size):
        pass

    def readinto(self, buffer):
        pass


def test_class_surface(workdir):
    cls = core._Reader
    assert (cls.__module__, cls.__qualname__) == ("qel._core", "_Reader")
    for name, text in SIGNATURES.items():
        member = getattr(cls, name)
        assert member.__text_signature__ == text, name
        assert member.__doc__ is None, name
    assert str(inspect.signature(cls.from_path)) == "(path, format=None, threads=0, memory_limit=Ellipsis)"
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)
    with pytest.raises(TypeError):
        cls.read = None
    path = workdir / "surface.gz"
    path.write_bytes(gzip.compress(b"xyz"))
    ours, twin = cls.from_path(str(path)), _Reader()
    calls = [
        ("read", (), {}),
        ("read", (1, 2), {}),
        ("read", (1,), {"size": 2}),
        ("read", (), {"no_such_parameter": 2}),
        ("readinto", (), {}),
        ("readinto", (bytearray(1), 2), {}),
        ("from_path", (), {}),
        ("from_path", ("a", None, 0, 1, 2), {}),
        ("from_path", ("a",), {"path": "b"}),
        ("from_path", (), {"threads": 1, "memory_limit": 2}),
        ("from_path", ("a",), {"no_such_parameter": 1}),
    ]
    for name, args, kwargs in calls:
        with pytest.raises(TypeError) as expected:
            getattr(twin, name)(*args, **kwargs)
        with pytest.raises(TypeError) as got:
            getattr(ours, name)(*args, **kwargs)
        assert str(got.value) == str(expected.value), (name, args, kwargs)
    assert ours.read(-1) == b"xyz"


@pytest.fixture(scope="module")
def corrupt_second_block(workdir):
    """(path, plain, CRC of the first block) of bzip2 -1 data whose second block
    no longer decodes."""
    plain = seeded_text(13, 500_000)
    packed = tool("bzip2", "-1", "-c", data=plain)
    _, blocks, _ = core._scan(packed)
    assert len(blocks) >= 3
    broken = bytearray(packed)
    broken[blocks[1][0] // 8 + 20] ^= 0x55  # past the magic and the CRC
    path = workdir / "second-block.bz2"
    path.write_bytes(bytes(broken))
    return str(path), plain, blocks[0][1]


def test_failure_after_the_first_block(corrupt_second_block):
    path, plain, first_crc = corrupt_second_block
    for threads in (1, 4):
        r = core._Reader.from_path(path, threads=threads)
        got = b""
        with pytest.raises(core.BadCompressedFile) as info:
            while piece := r.read(1 << 16):
                got += piece
        # Exactly the first block came out before the failure.
        assert 0 < len(got) < len(plain) and plain.startswith(got)
        assert core.bz2_crc32(got) == first_crc
        message = str(info.value)
        assert message.startswith("bzip2 decode error at bit "), message
        assert settled_reader_threads(0) == []
        # The failure stays, a new exception with the same text each time.
        for call in (lambda: r.read(10), lambda: r.read(-1), lambda: r.readinto(bytearray(10))):
            with pytest.raises(core.BadCompressedFile) as again:
                call()
            assert again.value is not info.value and str(again.value) == message
        assert r.read(0) == b"" and r.readinto(bytearray()) == 0
    # Read to the end, the good bytes are dropped with the failure.
    with pytest.raises(core.BadCompressedFile):
        core._Reader.from_path(path).read(-1)


def flip(data, bit):
    """`data` with one bit flipped, counted from the first byte's top bit."""
    out = bytearray(data)
    out[bit // 8] ^= 0x80 >> (bit % 8)
    return bytes(out)


@pytest.fixture(scope="module")
def damaged_files(workdir):
    """(label, path, plain, good, only_good) of damaged files: the reader returns
    the first `good` bytes of `plain` before it raises, and for bzip2 nothing
    more: a block carries its CRC, so every block before the damage checks and
    none after it comes out. (A gzip member's bytes come out as they are
    decoded; its CRC is checked at its end.) The small bzip2 file is decoded
    when it is opened, the large one (more than 1 MiB) by the reader's thread;
    both hold more than two blocks, which several threads decode on a pool, as
    they do the first LZ4 frame's blocks. The gzip file is decoded on one
    thread at any count (that takes 16 MiB)."""
    text = seeded_text(53, 450_000)
    packed = tool("bzip2", "-1", "-c", data=text)
    # The same first blocks, in a file of more than 1 MiB.
    large_plain = text + seeded_noise(54, 900_000)
    large = tool("bzip2", "-1", "-c", data=large_plain)
    assert len(packed) < MIB < len(large)
    rows = []

    def add(label, data, plain, good, only_good=True):
        path = workdir / ("damaged-" + label.replace(" ", "-").replace("'", "") + ".bin")
        path.write_bytes(data)
        rows.append((label, str(path), plain, good, only_good))

    undamaged = workdir / "undamaged.bz2"
    undamaged.write_bytes(packed)
    streams, blocks = index_records(core._build_index(str(undamaged), 1))
    assert len(streams) == 1 and len(blocks) >= 5
    block_bit, block_end, before = blocks[3][:3]
    assert core._scan(large)[1][3][0] == block_bit
    eos_bit = streams[0][6]
    add("bzip2, a block's magic", flip(packed, block_bit + 5), text, before)
    add("bzip2, the end-of-stream magic", flip(packed, eos_bit + 5), text, len(text))
    add("bzip2, the stream CRC", flip(packed, eos_bit + 48 + 5), text, len(text))
    add("bzip2, a block's CRC", flip(packed, block_bit + 48 + 5), text, before)
    # The lowest bit of the origin pointer: the block decodes, to other bytes.
    add("bzip2, a block's origin pointer", flip(packed, block_bit + 104), text, before)
    add("bzip2 cut in a block's magic", packed[: block_bit // 8 + 3], text, before)
    add("bzip2 cut in a block", packed[: (block_bit + block_end) // 16], text, before)
    add("large bzip2, a block's magic", flip(large, block_bit + 5), large_plain, before)

    members = [gzip.compress(text[k : k + 100_000]) for k in range(0, 400_000, 100_000)]
    head = b"".join(members[:2])
    gz = head + b"".join(members[2:])
    add("gzip, a member's magic", flip(gz, 8 * len(head) + 3), text, 200_000, False)
    add("gzip, the middle of a member", flip(gz, 8 * len(head) + 4 * len(members[2])), text, 200_000, False)
    # The first frame holds enough blocks for the workers.
    lz_plain = seeded_text(55, 1_200_000) + text[:300_000]
    first = tool("lz4", "-B4", "-c", data=lz_plain[:1_200_000])
    lz = first + tool("lz4", "-B4", "-c", data=lz_plain[1_200_000:])
    add("lz4, a frame's magic", flip(lz, 8 * len(first) + 9), lz_plain, 1_200_000, False)
    return rows


def test_damage_returns_the_same_good_bytes_at_every_thread_count(damaged_files):
    differ = []  # (label, threads, bytes returned, error): every row is tried
    for label, path, plain, good, only_good in damaged_files:
        first = None
        for threads in (1, 2, 8):
            r = core._Reader.from_path(path, threads=threads)
            got = b""
            with pytest.raises(core.BadCompressedFile) as info:
                while piece := r.read(1 << 16):
                    got += piece
            del r
            if first is None:
                assert len(got) == good if only_good else len(got) >= good, (label, len(got))
                assert got[:good] == plain[:good], label
                first = got, str(info.value)
            elif (got, str(info.value)) != first:
                differ.append((label, threads, len(got), str(info.value)))
        if differ and differ[-1][0] == label:
            differ.append((label, 1, len(first[0]), first[1]))
    assert not differ, "\n".join(map(repr, differ))
    assert settled_reader_threads(0) == []


def test_read_errors_by_kind(workdir, text):
    empty = workdir / "x.gz"
    empty.write_bytes(b"")
    packed = gzip.compress(text)
    truncated = workdir / "truncated.gz"
    truncated.write_bytes(packed[: len(packed) // 2])
    # Longer than one scan chunk compressed: a shorter input starts no more
    # workers than it has blocks, which any system can start.
    bzipped = workdir / "pool.bz2"
    bzipped.write_bytes(tool("bzip2", "-1", "-c", data=seeded_noise(45, 1_200_000)))
    cases = [
        ("empty gzip", str(empty), {}, core.BadCompressedFile, "invalid gzip stream: input contains no gzip members"),
        ("truncated gzip", str(truncated), {}, core.BadCompressedFile, "invalid gzip stream: "),
        ("gzip read as lz4", str(truncated), {"format": "lz4"}, core.BadCompressedFile, "invalid LZ4 frame: "),
        # The decoder's own configuration failure is invalid input (workers are
        # bounded by the memory limit, so the limit must allow them all).
        ("pool that cannot be built", str(bzipped), {"threads": 2**64 - 1, "memory_limit": 2**62}, ValueError,
         os.strerror(11)),
    ]
    for name, path, kwargs, kind, prefix in cases:
        r = core._Reader.from_path(path, **kwargs)
        with pytest.raises(Exception) as info:
            r.read(-1)
        e = info.value
        assert type(e) is kind, (name, repr(e))
        assert str(e).startswith(prefix) and len(e.args) == 1, (name, str(e))
        if isinstance(e, OSError):
            assert e.errno is None
        assert settled_reader_threads(0) == []


@pytest.fixture(scope="module")
def big_bz2(workdir):
    """About 20 MB of words as bzip2 -1: many blocks, long enough to stop midway."""
    plain = seeded_text(14, 20_000_000)
    path = workdir / "big.bz2"
    path.write_bytes(tool("lbzip2", "-1", "-n2", "-c", data=plain))
    return str(path), plain


def test_release_mid_stream(big_bz2):
    path, plain = big_bz2
    r = core._Reader.from_path(path, threads=0)
    assert r.read(1000) == plain[:1000]
    assert settled_reader_threads(1) == ["qel-reader"]
    del r
    assert settled_reader_threads(0) == []


def test_release_mid_stream_on_another_thread(big_bz2):
    """One thread reads a reader to the end while another drops its own reader
    midway; both finish and no reader thread is left."""
    path, plain = big_bz2
    shared = core._Reader.from_path(path, threads=2)
    results = {}

    def read_all():
        pieces = []
        while piece := shared.read(4096 * 16):
            pieces.append(piece)
        results["reader"] = b"".join(pieces) == plain

    def drop_midway():
        own = core._Reader.from_path(path, threads=2)
        head = own.read(5000)
        results["head"] = len(head) > 0 and plain.startswith(head)
        del own
        results["dropped"] = True

    workers = [threading.Thread(target=read_all), threading.Thread(target=drop_midway)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(HANG)
        assert not w.is_alive(), "a reader call hung"
    assert results == {"reader": True, "head": True, "dropped": True}
    del shared
    assert settled_reader_threads(0) == []


def test_threads_on_one_reader_get_contiguous_pieces(big_bz2):
    """Calls from several threads are serialised: each takes a contiguous piece,
    and each thread's pieces follow each other in the stream."""
    path, plain = big_bz2
    r = core._Reader.from_path(path, threads=0)
    per_thread = [[] for _ in range(4)]

    def work(k):
        sizes = [64, 4096, 100_000, MIB, 1 << 40]
        buffer = bytearray(300_000)
        i = k
        while True:
            if k == 3:
                n = r.readinto(buffer)
                piece = bytes(buffer[:n])
            else:
                piece = r.read(sizes[i % len(sizes)])
            i += 1
            if not piece:
                return
            per_thread[k].append(piece)

    workers = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(HANG)
        assert not w.is_alive(), "a reader call hung"
    assert sum(len(p) for pieces in per_thread for p in pieces) == len(plain)
    assert interleaves(per_thread, plain)


def interleaves(lists, whole):
    """Whether the lists' pieces, each list kept in order, concatenate to `whole`
    in some interleaving (a search with backtracking over the list heads)."""
    stack = [(0, (0,) * len(lists))]
    seen = set()
    while stack:
        pos, heads = stack.pop()
        if pos == len(whole):
            return True
        if heads in seen:
            continue
        seen.add(heads)
        for k, pieces in enumerate(lists):
            if heads[k] < len(pieces) and whole.startswith(pieces[heads[k]], pos):
                nxt = heads[:k] + (heads[k] + 1,) + heads[k + 1:]
                stack.append((pos + len(pieces[heads[k]]), nxt))
    return False


def run_script(script, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args], env=env, capture_output=True,
                          text=True, timeout=HANG)


def test_interpreter_exit_mid_stream(big_bz2):
    path, _ = big_bz2
    out = run_script(
        """
        import sys
        import qel._core as core
        kept = core._Reader.from_path(sys.argv[1], threads=2)
        kept.read(100)
        print("read")
        """,
        path,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "read"


def test_lock_released_while_opening():
    """Opening a FIFO finishes only if this thread can write into it while
    from_path waits."""
    out = run_script(
        """
        import gzip, os, tempfile, threading
        import qel._core as core
        d = tempfile.mkdtemp()
        fifo = os.path.join(d, "in.gz")
        os.mkfifo(fifo)
        data = b"data" * 100000
        result = []
        def work():
            try:
                result.append(core._Reader.from_path(fifo, threads=2).read(-1) == data)
            except Exception as e:
                result.append(e)
        t = threading.Thread(target=work)
        t.start()
        with open(fifo, "wb") as w:  # opens once from_path has opened its end
            w.write(gzip.compress(data))
        t.join()
        print(result)
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[True]"


def test_lock_released_while_reading(text, workdir):
    """read and readinto wait for a serial decoder without the interpreter lock:
    a level 9 block takes tens of milliseconds to decode, and another Python
    thread takes turns meanwhile (the harness and its control are in
    test_module). readinto returns a block at a time, so three in a row are
    measured. The file is over 1 MiB: a smaller one is decoded when it is
    opened, and its reads wait for nothing."""
    stream = tool("bzip2", "-9", "-c", data=text)
    copies = max(2, (1 << 20) // len(stream) + 1)
    data = text * copies
    path = workdir / "lock-release.bz2"
    path.write_bytes(stream * copies)
    r = core._Reader.from_path(str(path), threads=1)
    turns, got = turns_during(lambda: r.read(-1))
    assert got == data
    assert turns > RELEASED_TURNS
    r = core._Reader.from_path(str(path), threads=1)
    buffer = bytearray(1 << 20)

    def three_reads():
        pieces = []
        for _ in range(3):
            n = r.readinto(buffer)
            pieces.append(bytes(buffer[:n]))
        return b"".join(pieces)

    turns, got = turns_during(three_reads)
    assert len(got) > 0 and got == data[:len(got)]
    assert turns > RELEASED_TURNS


# A file that shrinks under a reader (log rotation truncates in place) is an
# OSError naming it; the interpreter, which a bus error would end, lives on.
# Each case runs in a subprocess of its own, so that the old failure shows as a
# status instead of ending the test run.
SHRINK_CASES = {
    "indexed reader": """
        r = core._IndexedReader.from_path(path, index_path=index_path)
        os.truncate(path, 1000)
        r.seek(r.seek(0, 2) // 2)
        r.read(1000)
    """,
    "streaming reader": """
        r = core._Reader.from_path(path, threads=1)
        r.read(100)
        os.truncate(path, 1000)
        r.read(-1)
    """,
}


@pytest.mark.parametrize("case", sorted(SHRINK_CASES))
def test_an_input_that_shrinks_while_read_is_an_oserror(big_bz2, tmp_path, case):
    source, _ = big_bz2
    path = tmp_path / "shrinks.bz2"
    path.write_bytes(open(source, "rb").read())
    index_path = tmp_path / "shrinks.bz2.qel2i"
    index_path.write_bytes(core._build_index(str(path)))
    script = "import os, sys\nimport qel._core as core\npath, index_path = sys.argv[1:]\ntry:\n" + \
        textwrap.indent(textwrap.dedent(SHRINK_CASES[case]), "    ") + \
        "    print('no error')\nexcept OSError as e:\n    print('OSError:', e)\nprint('alive')\n"
    out = run_script(script, str(path), str(index_path))
    assert out.returncode == 0, f"status {out.returncode}: {out.stderr}"
    assert out.stdout.splitlines() == [f"OSError: {path}: input changed while it was read", "alive"], out.stdout


def test_a_reader_keeps_its_file_mapped_instead_of_copying_it(big_bz2):
    # A reader is long-lived: a private copy of its input would be memory
    # beyond the limit it was given, held for as long as the caller keeps it.
    path, plain = big_bz2
    assert os.path.getsize(path) >= 4 * MIB  # large enough that a copy would pay off
    r = core._Reader.from_path(path, threads=4)
    with open("/proc/self/maps") as maps:
        mapped = [line for line in maps if line.rstrip("\n").endswith(os.path.realpath(path))]
    assert mapped, "the reader holds no map of its file"
    assert r.read(1000) == plain[:1000]


def test_a_read_cut_by_an_internal_fault_poisons_the_reader(big_bz2):
    """An exception inside a read (nothing in a read throws, so the module's
    test seam puts one there) may leave the reader half changed: that read
    raises it, and every later read and readinto raises "reader lock
    poisoned", also once the fault is gone."""
    seam = ctypes.CDLL(core.__file__).qel_test_reader_read_throws
    path, plain = big_bz2
    r = core._Reader.from_path(path, threads=1)
    assert r.read(10) == plain[:10]
    seam(1)
    try:
        with pytest.raises(RuntimeError, match="injected reader read fault"):
            r.read(10)
    finally:
        seam(0)
    for call in (lambda: r.read(10), lambda: r.readinto(bytearray(10))):
        with pytest.raises(OSError, match="reader lock poisoned"):
            call()
    fresh = core._Reader.from_path(path, threads=1)
    assert fresh.read(10) == plain[:10]



@pytest.fixture(scope="module")
def zeros_bz2(workdir):
    """100,000,000 zeros as bzip2 -9: two blocks of 45 MB each from a few bytes
    and a short one."""
    path = workdir / "zeros.bz2"
    path.write_bytes(tool("bzip2", "-9", "-c", data=bytes(100_000_000)))
    return str(path)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="a sanitized interpreter's shadow memory and quarantine are not its own")
@pytest.mark.parametrize("chunk", [MIB, 16 * MIB])
def test_a_reader_of_large_blocks_stays_within_its_memory_limit(zeros_bz2, chunk):
    """Reading at memory_limit 64 MiB, the process grows by at most the limit,
    the read's own two copies (its temporary and the bytes it returns) and the
    two chunks of at most 8 MiB the pipe holds. The decoder's 45 MB blocks once
    went into the pipe whole, outside its limit, while it decoded the next:
    reads of 1 MiB grew by 99 MiB, reads of 16 MiB by 128 MiB."""
    out = run_script(
        """
        import sys
        import qel._core as core
        path, chunk = sys.argv[1], int(sys.argv[2])
        # The peak of this process's own memory: ru_maxrss holds the parent's
        # too, kept across the exec.
        def status(key):
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))
        before = status("VmRSS")
        r = core._Reader.from_path(path, memory_limit=64 << 20)
        total = 0
        while n := len(r.read(chunk)):
            total += n
        print(total, status("VmHWM") - before)
        """,
        zeros_bz2, str(chunk),
    )
    assert out.returncode == 0, out.stderr
    total, grown_kib = map(int, out.stdout.split())
    assert total == 100_000_000
    assert grown_kib * 1024 <= 64 * MIB + 2 * chunk + 16 * MIB, f"grew by {grown_kib // 1024} MiB"
