"""The one-shot functions against the reference tools and Python's own codecs:
round trips both ways at several thread counts, the bzip2 scan and CRC against
bzip2recover's view of a file, format selection for named inputs, and memory
that stays bounded when output is discarded."""

import bz2
import gzip
import os
import re
import subprocess
import sys
import textwrap
import threading
import zlib

import pytest

import qel._core as core
from conftest import index_records, qel_program, seeded_noise, seeded_text, tool

THREADS = [1, 2, 8, 0]
ZIP_MESSAGE = "ZIP archives do not have one decoded byte stream"


def zlib_gzip(data, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()


def gzip_with_name(data):
    import io

    out = io.BytesIO()
    with gzip.GzipFile(filename="named.txt", mode="wb", fileobj=out, mtime=1) as f:
        f.write(data)
    return out.getvalue()


@pytest.fixture(scope="module")
def encoded(text, noise):
    """(label, format, compressed bytes, decoded bytes) from every producer."""
    half = len(text) // 2
    a, b = text[:half], text[half:]
    rows = [
        ("bzip2 -1", "bzip2", tool("bzip2", "-1", "-c", data=text), text),
        ("bzip2 -9", "bzip2", tool("bzip2", "-9", "-c", data=text), text),
        ("pbzip2 streams", "bzip2", tool("pbzip2", "-1", "-p2", "-c", data=text), text),
        ("lbzip2", "bzip2", tool("lbzip2", "-1", "-n2", "-c", data=text), text),
        ("bz2 module", "bzip2", bz2.compress(text), text),
        ("bzip2 two streams", "bzip2", bz2.compress(a) + tool("bzip2", "-c", data=b), text),
        ("bzip2 empty", "bzip2", bz2.compress(b""), b""),
        ("bzip2 noise", "bzip2", bz2.compress(noise), noise),
        ("gzip tool", "gzip", tool("gzip", "-c", data=text), text),
        ("pigz", "gzip", tool("pigz", "-p", "2", "-c", data=text), text),
        ("gzip module", "gzip", gzip.compress(text), text),
        ("gzip named", "gzip", gzip_with_name(text), text),
        ("zlib wbits 31", "gzip", zlib_gzip(text, 9), text),
        ("gzip members", "gzip", gzip.compress(a) + tool("gzip", "-1", "-c", data=b), text),
        ("gzip empty", "gzip", gzip.compress(b""), b""),
        ("gzip noise", "gzip", zlib_gzip(noise, 1), noise),
        ("lz4 tool", "lz4", tool("lz4", "-c", data=text), text),
        ("lz4 linked", "lz4", tool("lz4", "-BD", "-c", data=text), text),
        ("lz4 checksums", "lz4", tool("lz4", "-BX", "-B4", "-c", data=text), text),
        ("lz4 content size", "lz4", tool("lz4", "--content-size", "-9", "-c", data=text), text),
        ("lz4 frames", "lz4", tool("lz4", "-c", data=a) + tool("lz4", "-BD", "-c", data=b), text),
        ("lz4 noise", "lz4", tool("lz4", "-1", "-c", data=noise), noise),
    ]
    return rows


def test_decode_what_the_peers_wrote(encoded, workdir):
    for label, fmt, packed, plain in encoded:
        path = workdir / ("peer-" + label.replace(" ", "-"))
        path.write_bytes(packed)
        for threads in THREADS:
            where = (label, threads)
            assert core._decompress(packed, threads=threads) == plain, where
            assert core._test_bytes(packed, threads=threads) is None, where
            assert core._test_path(str(path), threads=threads) is None, where
        assert core._decompress(packed, fmt, threads=2) == plain, label


def xxh32_short(data):
    """xxHash32 (seed 0) of fewer than 16 bytes: an LZ4 frame descriptor."""
    p1, p2, p3, p4, p5, m = 2654435761, 2246822519, 3266489917, 668265263, 374761393, 0xFFFFFFFF
    assert len(data) < 16
    h = (p5 + len(data)) & m
    at = 0
    for at in range(0, len(data) - 3, 4):
        h = (h + int.from_bytes(data[at:at + 4], "little") * p3) & m
        h = (((h << 17) | (h >> 15)) & m) * p4 & m
    for byte in data[len(data) // 4 * 4:]:
        h = (h + byte * p5) & m
        h = (((h << 11) | (h >> 21)) & m) * p1 & m
    h ^= h >> 15
    h = h * p2 & m
    h ^= h >> 13
    h = h * p3 & m
    return h ^ (h >> 16)


def test_a_declared_content_size_is_decoded_into_whatever_it_says(text, workdir):
    """An LZ4 frame that declares its content size is decoded straight into a
    bytes object of that size; a frame after it, or a size that lies, gives
    what decoding without the declaration gives: the bytes, or the error
    _test_bytes reports."""
    path = workdir / "declared"

    def framed(data):
        path.write_bytes(data)  # the tool declares the size of a file only
        return tool("lz4", "--content-size", "-c", str(path))

    small, big = text[:5000], text[:300_000]
    one = framed(big)
    assert one[4] & 0x08 and int.from_bytes(one[6:14], "little") == len(big)
    assert (xxh32_short(one[4:14]) >> 8) & 0xFF == one[14]

    def declaring(size):
        descriptor = one[4:6] + size.to_bytes(8, "little")
        return one[:4] + descriptor + bytes([(xxh32_short(descriptor) >> 8) & 0xFF]) + one[15:]

    rows = [(one, big), (framed(small) + framed(big), small + big), (framed(b"x") + one, b"x" + big)]
    for packed, plain in rows:
        for threads in (1, 0):
            assert core._decompress(packed, threads=threads) == plain
            assert core._decompress(packed, "lz4", threads) == plain
    for size in (len(big) - 1, len(big) + 1, 1, 9 << 20):
        lying = declaring(size)
        with pytest.raises(core.BadCompressedFile) as tested:
            core._test_bytes(lying)
        with pytest.raises(core.BadCompressedFile) as decoded:
            core._decompress(lying)
        assert str(decoded.value) == str(tested.value), size


def test_large_gzip_member_decodes_in_parallel():
    # A member with more than 16 MiB of deflate data takes the parallel path.
    plain = seeded_noise(3, 15_000_000) + seeded_text(4, 8_000_000)
    packed = zlib_gzip(plain, 1)
    assert len(packed) > (16 << 20)
    for threads in (1, 8):
        assert core._decompress(packed, threads=threads) == plain
    broken = bytearray(packed)
    broken[-6] ^= 0xFF  # the CRC-32 of the trailer
    with pytest.raises(core.BadCompressedFile, match="^invalid gzip stream: "):
        core._test_bytes(bytes(broken), threads=8)


def check_with_peers(fmt, packed, plain, workdir):
    if fmt == "bzip2":
        assert bz2.decompress(packed) == plain
        assert tool("bzip2", "-dc", data=packed) == plain
    elif fmt == "gzip":
        assert gzip.decompress(packed) == plain
        assert zlib.decompress(packed, 31) == plain
        assert tool("gzip", "-dc", data=packed) == plain
    else:
        assert tool("lz4", "-dc", data=packed) == plain
        path = workdir / "check.lz4"
        path.write_bytes(packed)
        tool("lz4", "-t", str(path))


def test_peers_decode_what_we_wrote(text, noise, workdir):
    for fmt in ("bzip2", "bzip2", "gzip", "lz4"):
        for plain in (b"", b"x", text, noise):
            for level in (1, 9, None):
                first = None
                for threads in (1, 8):
                    packed = core._compress(plain, fmt, threads, level=level)
                    # The output does not depend on the thread count.
                    if first is None:
                        first = packed
                        check_with_peers(fmt, packed, plain, workdir)
                        assert core._decompress(packed) == plain
                        assert core._decompress(packed, fmt) == plain
                    else:
                        assert packed == first, (fmt, len(plain), level)


def test_calls_on_several_python_threads_are_independent(text):
    packed = [
        core._compress(text, "bzip2", 2),
        core._compress(text, "gzip", 2),
        core._compress(text, "lz4", 2),
        gzip.compress(text[::-1]),
    ]
    expected = [text, text, text, text[::-1]]
    results = [None] * len(packed)

    def work(i):
        for _ in range(3):
            results[i] = core._decompress(packed[i], threads=2)

    workers = [threading.Thread(target=work, args=(i,)) for i in range(len(packed))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert results == expected


def bzip2recover_blocks(path):
    """[(first bit of the block magic, end bit)] as bzip2recover reports them."""
    out = subprocess.run(["bzip2recover", str(path)], capture_output=True, text=True, check=True)
    spans = re.findall(r"block (\d+) runs from (\d+) to (\d+)", out.stderr)
    # It reports from the bit after the magic to the last bit of the block.
    return [(int(a) - 48, int(b) + 1) for _, a, b in spans]


def test_scan_and_crc_against_bzip2recover(text, workdir):
    src = workdir / "scan.bz2"
    packed = tool("bzip2", "-1", "-c", data=text)
    src.write_bytes(packed)
    blocks = bzip2recover_blocks(src)
    assert len(blocks) >= 8
    headers, candidates, ends = core._scan(packed)
    assert headers == [(0, 1)]
    found = {c[0]: c for c in candidates}
    recovered = sorted(p for p in os.listdir(workdir) if p.startswith("rec") and p.endswith("scan.bz2"))
    assert len(recovered) == len(blocks)
    combined = 0
    for (start, end), name in zip(blocks, recovered):
        bit, crc, randomised, origin = found[start]
        assert randomised is False and 0 <= origin < 100000
        # The block CRC is the bzip2 CRC of the block's decoded bytes.
        decoded = tool("bzip2", "-dc", str(workdir / name))
        assert core.bz2_crc32(decoded) == crc
        combined = (((combined << 1) | (combined >> 31)) & 0xFFFFFFFF) ^ crc
    assert (blocks[-1][1], combined) in ends
    assert [c for c in candidates if c[0] in dict(blocks)] == [found[s] for s, _ in blocks]


def test_scan_of_concatenated_streams_lists_both():
    a = core._compress(seeded_text(8, 300_000), "bzip2", level=1)
    b = core._compress(b"second", "bzip2", level=9)
    headers, blocks, ends = core._scan(a + b)
    assert (0, 1) in headers and (len(a), 9) in headers
    assert len(ends) >= 2
    assert core._scan(b"BZh9") == ([(0, 9)], [], [])


def test_bz2_crc32_check_values():
    assert core.bz2_crc32(b"") == 0
    assert core.bz2_crc32(b"123456789") == 0xFC891918
    assert core.bz2_crc32(b"a") == 0x19939B6B


@pytest.fixture(scope="module")
def samples(text):
    small = text[:50_000]
    return {
        "bzip2": bz2.compress(small),
        "gzip": gzip.compress(small),
        "lz4": tool("lz4", "-c", data=small),
        "junk": b"neither magic nor anything else",
        "empty": b"",
        "zip": None,
    }


def test_format_selection_for_named_inputs(samples, workdir):
    d = workdir / "select"
    d.mkdir()
    zipped = d / "made.zip"
    (d / "member.txt").write_bytes(b"member")
    subprocess.run(["zip", "-q", "-j", str(zipped), str(d / "member.txt")], check=True)
    samples = dict(samples, zip=zipped.read_bytes())
    bad = core.BadCompressedFile
    rows = [
        # (file name, content, requested format, None for success or (exception, message or prefix*))
        ("x.bz2", "bzip2", None, None),
        ("x.bz2", "bzip2", "gzip", (bad, "invalid gzip stream: *")),
        ("x.gz", "bzip2", None, None),
        ("x.gz", "bzip2", "auto", None),
        ("x.gz", "bzip2", "bzip2", None),
        ("x.lz4", "gzip", None, None),
        ("noext", "lz4", None, None),
        ("x.gz", "lz4", "lz4", None),
        ("ARCHIVE.TGZ", "junk", None, (bad, "invalid gzip stream: *")),
        ("dump.tar.gz", "junk", None, (bad, "invalid gzip stream: *")),
        ("x.GZIP", "junk", None, (bad, "invalid gzip stream: *")),
        ("f.Lz4", "junk", None, (bad, "invalid LZ4 frame: *")),
        ("f.tbz2", "junk", None, (bad, None)),
        ("a.Zip", "junk", None, (bad, ZIP_MESSAGE)),
        ("real.bin", "zip", None, (bad, ZIP_MESSAGE)),
        ("real.gz", "zip", None, (bad, ZIP_MESSAGE)),
        ("real.gz", "zip", "gzip", (bad, "invalid gzip stream: *")),
        ("x.gz", "empty", None, (bad, "invalid gzip stream: input contains no gzip members")),
        ("x.lz4", "empty", None, (bad, "invalid LZ4 frame: input contains no LZ4 frames")),
        ("x.bz2", "empty", None, (bad, None)),
        ("README", "junk", None, "unknown"),
        (".gz", "junk", None, "unknown"),
        ("file.", "junk", None, "unknown"),
        ("x.gzİp", "junk", None, "unknown"),
        ("nothing", "empty", None, "unknown"),
    ]
    for name, content, request, expected in rows:
        path = d / name
        path.write_bytes(samples[content])
        where = (name, content, request)
        if expected is None:
            assert core._test_path(str(path), request) is None, where
            continue
        if expected == "unknown":
            expected = (bad, f"cannot determine compression format for {path}; "
                             "expected a bzip2, gzip, LZ4, or ZIP extension or magic")
        kind, message = expected
        with pytest.raises(Exception) as info:
            core._test_path(str(path), request)
        assert type(info.value) is kind, (where, repr(info.value))
        if message is None:
            continue
        if message.endswith("*"):
            assert str(info.value).startswith(message[:-1]), (where, str(info.value))
        else:
            assert str(info.value) == message, (where, str(info.value))


def test_path_names_pass_unchanged(samples, workdir, monkeypatch):
    d = workdir / "names"
    d.mkdir()
    raw = os.fsencode(str(d)) + b"/\xff.gz"
    with open(raw, "wb") as f:
        f.write(samples["gzip"])
    assert core._test_path(os.fsdecode(raw)) is None
    odd = os.fsencode(str(d)) + b"/a.\xff"
    with open(odd, "wb") as f:
        f.write(samples["junk"])
    with pytest.raises(core.BadCompressedFile) as info:
        core._test_path(os.fsdecode(odd))
    assert str(info.value).startswith(f"cannot determine compression format for {d}/a.\ufffd;")
    monkeypatch.chdir(d)
    (d / "LICENSE").write_bytes(samples["junk"])
    with pytest.raises(core.BadCompressedFile) as info:
        core._test_path("./LICENSE")
    assert "format for ./LICENSE;" in str(info.value)


def test_discarding_calls_keep_no_output(workdir):
    """Testing 256 MiB of decoded zeros keeps peak memory far below that."""
    script = textwrap.dedent(
        """
        import resource, sys, zlib
        import qel._core as core
        c = zlib.compressobj(1, zlib.DEFLATED, 31)
        chunk = bytes(1 << 20)
        packed = b"".join(c.compress(chunk) for _ in range(256)) + c.flush()
        path = sys.argv[1]
        open(path, "wb").write(packed)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        core._test_bytes(packed, threads=2)
        core._test_path(path, threads=2)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print((after - before) // 1024)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script, str(workdir / "zeros.gz")], env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) < 64, out.stdout


@pytest.fixture(scope="module")
def bzip2_files(text, noise, workdir):
    d = workdir / "indexed"
    d.mkdir()
    files = {
        "single.bz2": tool("bzip2", "-1", "-c", data=text),
        "streams.bz2": tool("pbzip2", "-1", "-p2", "-c", data=text),
        "two.bz2": bz2.compress(text[:1000]) + bz2.compress(b"") + tool("bzip2", "-9", "-c", data=text),
        "empty.bz2": bz2.compress(b""),
        "noise.bz2": bz2.compress(seeded_noise(9, 1_200_000)),  # over 1 MiB: the scan runs on the pool
    }
    paths = {}
    for name, data in files.items():
        (d / name).write_bytes(data)
        paths[name] = d / name
    assert len(files["noise.bz2"]) > (1 << 20)
    return paths


def test_build_index_matches_the_index_command(bzip2_files):
    for name, path in bzip2_files.items():
        expected = subprocess.run([qel_program(), "index", str(path), "-o", "-"], capture_output=True,
                                  check=True).stdout
        for threads in (1, 2, 0):
            raw = core._build_index(str(path), threads)
            assert raw == expected, (name, threads)
        streams, blocks = index_records(raw)
        assert raw[:8] == b"QEL2IDX\0"
        assert len(raw) == 108 + 53 * len(streams) + 44 * len(blocks)
        data = path.read_bytes()
        headers, candidates, ends = core._scan(data)
        for s in streams:
            assert (s[0], s[1]) in headers and (s[6], s[7]) in ends, name
        found = {c[0]: c for c in candidates}
        for start, end, decoded_start, decoded_bytes, crc, stream in blocks:
            assert found[start][1:3] == (crc, False), (name, start)
        if name == "single.bz2":
            assert [b[0] for b in blocks] == [start for start, _ in bzip2recover_blocks(path)]


def test_build_index_failures(bzip2_files, workdir):
    gz = workdir / "not-bzip2.gz"
    gz.write_bytes(gzip.compress(b"data"))
    trailing = workdir / "trailing.bz2"
    trailing.write_bytes(bzip2_files["single.bz2"].read_bytes() + b"\0")
    rows = [
        (str(gz), {}, core.BadCompressedFile, "input does not start with a bzip2 BZh1-BZh9 header"),
        (str(workdir / "missing.bz2"), {}, OSError, os.strerror(2) + " (os error 2)"),
        (str(bzip2_files["single.bz2"]), {"memory_limit": 46620003}, ValueError,
         "memory limit must be at least 46620004 bytes"),
        (str(trailing), {"threads": 2}, core.BadCompressedFile, None),
    ]
    for path, kwargs, kind, message in rows:
        with pytest.raises(Exception) as info:
            core._build_index(path, **kwargs)
        assert type(info.value) is kind, (path, repr(info.value))
        if message is not None:
            assert str(info.value) == message
    assert "unexpected end of bzip2 stream" in str(info.value)
