"""The module itself: identity, the exception class, the mapping of library
errors to Python exceptions, argument conversion and its messages, signatures,
and the interpreter lock released during the work."""

import gzip
import importlib
import inspect
import os
import pathlib
import pickle
import subprocess
import sys
import textwrap

import pytest

import qel
import qel._core as core
from conftest import HELD_TURNS, RELEASED_TURNS, VERSION, seeded_text, tool, turns_during

GIB = 1 << 30
FLOOR = 46620004
EXEC_ORDER = ["_scan", "bz2_crc32", "_decompress", "_compress", "_build_index", "_test_path", "_test_bytes",
              "_Reader", "_IndexedReader", "BadCompressedFile", "__version__"]


def test_identity():
    assert core.__version__ == VERSION
    assert qel.__version__ == VERSION
    assert core.__doc__ == ""
    exc = core.BadCompressedFile
    assert issubclass(exc, OSError) and exc is not OSError
    assert (exc.__module__, exc.__name__) == ("qel", "BadCompressedFile")
    assert exc.__doc__ is None
    assert qel.BadCompressedFile is exc
    public = [n for n in dir(core) if not n.startswith("_")]
    assert sorted(public) == ["BadCompressedFile", "bz2_crc32"]
    # The exec step adds the functions, then the classes, the exception and the version.
    added = [n for n in vars(core) if n not in ("__name__", "__doc__", "__package__", "__loader__", "__spec__",
                                                "__file__")]
    assert added == EXEC_ORDER


def test_reimport_shares_the_exception_class():
    first = sys.modules.pop("qel._core")
    try:
        again = importlib.import_module("qel._core")
        assert again is not first
        assert again.BadCompressedFile is first.BadCompressedFile
        assert again.__version__ == VERSION
    finally:
        sys.modules["qel._core"] = first


def test_exception_pickles_and_has_one_argument():
    e = core.BadCompressedFile("bad data")
    back = pickle.loads(pickle.dumps(e))
    assert type(back) is core.BadCompressedFile and back.args == ("bad data",)
    with pytest.raises(core.BadCompressedFile) as info:
        core._decompress(b"\x1f\x8b\x08\x00garbage")
    raised = info.value
    assert len(raised.args) == 1 and str(raised) == raised.args[0]
    assert raised.errno is None and raised.strerror is None and raised.filename is None
    assert pickle.loads(pickle.dumps(raised)).args == raised.args


@pytest.fixture(scope="module")
def valid():
    data = seeded_text(5, 20_000)
    return {
        "bzip2": tool("bzip2", "-c", data=data),
        "gzip": gzip.compress(data),
        "lz4": tool("lz4", "-c", data=data),
    }


ZIP_MESSAGE = "ZIP archives do not have one decoded byte stream"
NO_MAGIC = "cannot determine compression format; expected bzip2, gzip, or LZ4 magic, or an explicit DecodeFormat"
FORMAT_NAMES = "format must be 'bzip2', 'gzip', 'lz4', or None"


def mapping_cases(valid, tmp):
    """(name, call, exact exception type, message or message prefix ending in '*')."""
    missing = str(tmp / "does-not-exist.gz")
    cases = []
    for fmt, data in valid.items():
        cases += [
            (f"floor {fmt}", lambda d=data: core._decompress(d, memory_limit=1000), ValueError,
             f"memory limit must be at least {FLOOR} bytes"),
            (f"floor test {fmt}", lambda d=data: core._test_bytes(d, memory_limit=FLOOR - 1), ValueError,
             f"memory limit must be at least {FLOOR} bytes"),
            (f"truncated {fmt}", lambda d=data: core._decompress(d[: len(d) // 2]), core.BadCompressedFile, None),
        ]
    cases += [
        ("corrupt gzip", lambda: core._decompress(valid["gzip"][:10] + b"\xff" * 40), core.BadCompressedFile,
         "invalid gzip stream: *"),
        ("corrupt lz4", lambda: core._decompress(valid["lz4"][:7] + b"\xff" * 40), core.BadCompressedFile,
         "invalid LZ4 frame: *"),
        ("corrupt bzip2", lambda: core._decompress(valid["bzip2"][:30] + b"\x00" * 400, threads=1),
         core.BadCompressedFile, "bzip2 decode error at bit *"),
        ("gzip asked as bzip2", lambda: core._decompress(valid["gzip"], "bzip2"), core.BadCompressedFile, None),
        ("no magic", lambda: core._decompress(b""), core.BadCompressedFile, NO_MAGIC),
        ("no magic test", lambda: core._test_bytes(b"plain text"), core.BadCompressedFile, NO_MAGIC),
        ("zip bytes", lambda: core._decompress(b"PK\x03\x04" + b"\0" * 60), core.BadCompressedFile, ZIP_MESSAGE),
        ("format name", lambda: core._decompress(valid["gzip"], "Gzip"), ValueError, FORMAT_NAMES),
        ("format spaces", lambda: core._test_bytes(valid["gzip"], " gzip"), ValueError, FORMAT_NAMES),
        ("format before open", lambda: core._test_path(missing, "GZIP"), ValueError, FORMAT_NAMES),
        ("missing file", lambda: core._test_path(missing), OSError, os.strerror(2) + " (os error 2)"),
        ("directory", lambda: core._test_path(str(tmp)), OSError, os.strerror(21) + " (os error 21)"),
        ("compress auto", lambda: core._compress(b"x", "auto"), ValueError, "format must be 'bzip2', 'gzip', or 'lz4'"),
        ("compress level 0", lambda: core._compress(b"x", "gzip", level=0), ValueError,
         "compression level must be between 1 and 9"),
        ("compress level 10", lambda: core._compress(b"x", "bzip2", level=10), ValueError,
         "compression level must be between 1 and 9"),
        ("compress limit 0", lambda: core._compress(b"x", "lz4", memory_limit=0), ValueError,
         "compression memory limit must be greater than zero"),
        ("scan short", lambda: core._scan(b"BZh"), ValueError, "input does not start with a bzip2 BZh1-BZh9 header"),
        ("scan level 0", lambda: core._scan(b"BZh0" + b"\0" * 20), ValueError,
         "input does not start with a bzip2 BZh1-BZh9 header"),
    ]
    return cases


def test_threads_beyond_any_pool_are_bounded_by_the_memory_limit(valid):
    # No decoder starts more workers than its memory limit can hold, so an
    # absurd thread count decodes like any other.
    plain = seeded_text(5, 20_000)
    for fmt, data in valid.items():
        assert core._decompress(data, threads=2**64 - 1) == plain, fmt


def test_error_mapping_table(valid, tmp_path):
    for name, call, kind, message in mapping_cases(valid, tmp_path):
        with pytest.raises(Exception) as info:
            call()
        e = info.value
        assert type(e) is kind, (name, repr(e))
        assert len(e.args) == 1, name
        if isinstance(e, OSError):
            assert e.errno is None, name
        if message is None:
            continue
        if message.endswith("*"):
            assert str(e).startswith(message[:-1]), (name, str(e))
        else:
            assert str(e) == message, (name, str(e))


def test_auto_and_none_agree(valid):
    for data in valid.values():
        assert core._decompress(data, "auto") == core._decompress(data, None) == core._decompress(data)
        assert core._test_bytes(data, format="auto") is None


def test_corrupt_input_is_caught_as_oserror(valid):
    try:
        core._decompress(valid["gzip"][:-3])
    except OSError as e:
        assert isinstance(e, core.BadCompressedFile)
    else:
        pytest.fail("truncated gzip decoded")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class SubBytes(bytes):
    pass


# Every function's parameters, with a valid value for each.
def functions(tmp):
    plain = seeded_text(6, 1000)
    packed = gzip.compress(plain)
    path = tmp / "valid.gz"
    path.write_bytes(packed)
    indexed = tmp / "valid.bz2"
    indexed.write_bytes(core._compress(plain, "bzip2"))
    return {
        core._scan: ["data"],
        core.bz2_crc32: ["data"],
        core._decompress: ["data", "format", "threads", "memory_limit"],
        core._compress: ["data", "format", "threads", "memory_limit", "level"],
        core._test_path: ["path", "format", "threads", "memory_limit"],
        core._test_bytes: ["data", "format", "threads", "memory_limit"],
        core._build_index: ["path", "threads", "memory_limit"],
    }, {
        (core._scan, "data"): b"BZh9",
        (core.bz2_crc32, "data"): b"123",
        (core._compress, "format"): "gzip",
        (core._compress, "data"): plain,
        (core._test_path, "path"): str(path),
        (core._build_index, "path"): str(indexed),
        "data": packed,
        "format": None,
        "threads": 1,
        "memory_limit": GIB,
        "level": None,
    }


def bad_values(param, fn):
    """(value, exception type, exact message or None) for one parameter."""
    if param == "data":
        return [
            (bytearray(b"x"), TypeError, "'bytearray' object is not an instance of 'bytes'"),
            (memoryview(b"x"), TypeError, "'memoryview' object is not an instance of 'bytes'"),
            ("text", TypeError, "'str' object is not an instance of 'bytes'"),
            (None, TypeError, "'None' is not an instance of 'bytes'"),
        ]
    if param == "path":
        return [
            (b"x.gz", TypeError, "'bytes' object is not an instance of 'str'"),
            (pathlib.Path("x.gz"), TypeError, "'PosixPath' object is not an instance of 'str'"),
            (None, TypeError, "'None' is not an instance of 'str'"),
            ("x\0.gz", ValueError, "embedded null byte"),
        ]
    if param == "format":
        rows = [
            (b"gzip", TypeError, "'bytes' object is not an instance of 'str'"),
            (1, TypeError, "'int' object is not an instance of 'str'"),
        ]
        if fn is core._compress:
            rows.append((None, TypeError, "'None' is not an instance of 'str'"))
        return rows
    if param == "level":
        return [
            (-1, OverflowError, "out of range integral type conversion attempted"),
            (256, OverflowError, "out of range integral type conversion attempted"),
            (-(2**63), OverflowError, "out of range integral type conversion attempted"),
            (2**63, OverflowError, None),
            (1.0, TypeError, None),
            ("9", TypeError, None),
        ]
    return [
        (None, TypeError, None),
        (1.5, TypeError, None),
        ("1", TypeError, None),
        (-1, OverflowError, None),
        (2**64, OverflowError, None),
    ]


def call_with(fn, params, values, **override):
    kwargs = {}
    for p in params:
        if p in override:
            kwargs[p] = override[p]
        else:
            kwargs[p] = values[(fn, p)] if (fn, p) in values else values[p]
    return fn(**kwargs)


def test_conversion_table(tmp_path):
    table, values = functions(tmp_path)
    for fn, params in table.items():
        call_with(fn, params, values)  # the valid base call
        for param in params:
            for value, kind, message in bad_values(param, fn):
                with pytest.raises(Exception) as info:
                    call_with(fn, params, values, **{param: value})
                e = info.value
                where = (fn.__name__, param, repr(value))
                assert type(e) is kind, (where, repr(e))
                if message is not None:
                    assert str(e) == message, where
                assert e.__notes__ == [f"while processing '{param}'"], where


def test_integer_conversions_accept_index_bool_and_full_range(tmp_path):
    data = gzip.compress(b"abc" * 1000)
    assert core._decompress(data, None, Index(2), Index(2**64 - 1)) == b"abc" * 1000
    assert core._decompress(data, threads=True) == b"abc" * 1000
    assert core._decompress(SubBytes(data)) == b"abc" * 1000
    assert core.bz2_crc32(SubBytes(b"123456789")) == 0xFC891918
    assert core._scan(SubBytes(b"BZh9")) == ([(0, 9)], [], [])
    packed = core._compress(SubBytes(b"xyz" * 100), "gzip", Index(1), Index(GIB), Index(9))
    assert gzip.decompress(packed) == b"xyz" * 100
    path = tmp_path / "pos.gz"
    path.write_bytes(data)
    assert core._test_path(str(path), "gzip", 1, GIB) is None


def test_arguments_converted_in_order_before_any_is_interpreted():
    with pytest.raises(TypeError) as info:
        core._decompress(b"", format="Gzip", threads=None)
    assert info.value.__notes__ == ["while processing 'threads'"]
    with pytest.raises(OverflowError) as info:
        core._compress(b"x", "auto", level=300)
    assert info.value.__notes__ == ["while processing 'level'"]
    with pytest.raises(TypeError) as info:
        core._test_path(b"/nonexistent", "Gzip", -1)
    assert info.value.__notes__ == ["while processing 'path'"]
    with pytest.raises(OverflowError) as info:
        core._test_bytes(b"", "nonsense", 1, -5)
    assert info.value.__notes__ == ["while processing 'memory_limit'"]


SIGNATURES = {
    "_scan": "(data)",
    "bz2_crc32": "(data)",
    "_compress": "(data, format, threads=0, memory_limit=..., level=None)",
    "_decompress": "(data, format=None, threads=0, memory_limit=...)",
    "_test_bytes": "(data, format=None, threads=0, memory_limit=...)",
    "_test_path": "(path, format=None, threads=0, memory_limit=...)",
    "_build_index": "(path, threads=0, memory_limit=...)",
}


def test_signatures():
    for name, text in SIGNATURES.items():
        fn = getattr(core, name)
        assert fn.__text_signature__ == text, name
        assert fn.__doc__ is None, name
        params = inspect.signature(fn).parameters
        assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params.values()), name
        assert ", ".join(params) == text[1:-1].replace("=...", "").replace("=None", "").replace("=0", ""), name


def python_twin(name):
    """A function written in Python with the same parameters."""
    params = SIGNATURES[name][1:-1].replace("...", str(GIB))
    scope = {}
    exec(f"def {name}({params}):\n    pass", scope)
    return scope[name]


def test_call_errors_read_like_a_python_function():
    calls = [
        ((), {}),
        ((b"a", "b", 1, 2, 3, 4), {}),
        ((b"a",), {"data": b"b"}),
        ((), {"format": "gzip"}),
        ((b"a",), {"no_such_parameter": 1}),
        ((b"a", 1, 2, 3, 4, 5, 6), {"no_such_parameter": 1}),
        ((b"a", "gzip", 1, 2, 3, 4), {"data": b"x"}),
        ((), {"threads": 1, "memory_limit": 2}),
    ]
    for name in SIGNATURES:
        ours, twin = getattr(core, name), python_twin(name)
        for args, kwargs in calls:
            with pytest.raises(TypeError) as expected:
                twin(*args, **kwargs)
            with pytest.raises(TypeError) as got:
                ours(*args, **kwargs)
            assert str(got.value) == str(expected.value), (name, args, kwargs)
            assert not getattr(got.value, "__notes__", None)


def test_lock_released_while_a_file_call_blocks():
    """A call reading a FIFO can only finish if this thread writes into it while
    the call waits inside the library; in a child process, so that a lock that
    stayed taken ends in a timeout instead of a hang."""
    script = textwrap.dedent(
        """
        import gzip, os, sys, tempfile, threading
        import qel._core as core
        d = tempfile.mkdtemp()
        fifo = os.path.join(d, "in.gz")
        os.mkfifo(fifo)
        result = []
        def work(call):
            try:
                result.append(type(call(fifo, threads=2)).__name__)
            except Exception as e:
                result.append(e)
        for call, data in ((core._test_path, gzip.compress(b"data" * 100000)),
                           (core._build_index, core._compress(b"data" * 100000, "bzip2"))):
            t = threading.Thread(target=work, args=(call,))
            t.start()
            with open(fifo, "wb") as w:  # opens once the call has opened its end
                w.write(data)
            t.join()
        print(result)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['NoneType', 'bytes']"


def test_lock_released_while_bytes_calls_work(text):
    """Each call does 50 ms or more of work on one thread; another Python thread
    takes turns meanwhile. The control: _scan and bz2_crc32 keep the lock by
    design, and over as long a time the harness sees no turn."""
    data = text
    packed = tool("bzip2", "-9", "-c", data=data) * 2  # two streams, 3 MB decoded
    released = {
        "_decompress": lambda: core._decompress(packed, threads=1),
        "_test_bytes": lambda: core._test_bytes(packed, threads=1),
        "_compress": lambda: core._compress(data[:600_000], "bzip2", 1),
    }
    for name, call in released.items():
        turns, result = turns_during(call)
        assert turns > RELEASED_TURNS, name
        assert result is None or len(result) > 0, name
    streams, long_text = packed * 8, data * 16
    held = {
        "_scan": lambda: [core._scan(streams) for _ in range(4)],
        "bz2_crc32": lambda: [core.bz2_crc32(long_text) for _ in range(10)],
    }
    for name, call in held.items():
        turns, _ = turns_during(call)
        assert turns <= HELD_TURNS, name
