"""Readers in a child made by fork. The child gets a copy of every reader but
none of the threads that were using it: a streaming reader's decoding thread,
and any thread of the parent that was inside a call on a reader. Each case runs
in a fresh interpreter that opens a reader, reads a little, forks, lets the
child call the reader and drop it, and reads on in the parent. The child must
answer at once (a streaming reader refuses, an indexed reader reads, or refuses
when a call of another thread was under way at the fork); one that is still
running after CHILD_BOUND seconds is killed and reported as hung."""

import hashlib
import os
import subprocess
import sys
import textwrap

import pytest

import qel._core as core
from conftest import tool

# A child's calls take milliseconds; only a hang comes near this.
CHILD_BOUND = 30
# Bounds the interpreter running a case, beyond the child's bound and the parent's reads.
SCRIPT_BOUND = 300
# A streaming reader decodes on a thread only what decodes to more than 8 MiB;
# under the smallest limit that thread waits on the pipe, at the pace of the
# reads, when the process forks.
MEMORY_LIMIT = 46620004

REFUSED_THREAD = ("OSError: reader cannot be used after fork: a streaming reader decodes on a thread of the "
                  "process that opened it; open the file again in this process")
REFUSED_MID_CALL = ("OSError: reader cannot be used after fork: another thread was in a call on it when the "
                    "process forked; open the file again in this process")


@pytest.fixture(scope="module")
def big(text, workdir):
    """10 MB as bzip2 -1, its decoded bytes and its seek index file: ten pieces
    of 100 KB of words, each followed by 900 KB of zeros, which are cheap to
    decode."""
    plain = b"".join(text[k * 100_000:(k + 1) * 100_000] + bytes(900_000) for k in range(10))
    path = workdir / "fork.bz2"
    path.write_bytes(tool("lbzip2", "-1", "-n2", "-c", data=plain))
    index_path = workdir / "fork.bz2.qel2i"
    index_path.write_bytes(core._build_index(str(path), threads=2))
    return str(path), str(index_path), plain


# The interpreter of one case. Every call the child makes prints one line: what
# it returned (bytes as their digest) or the exception; then "dropped" once
# dropping the reader returned. The parent prints "child hung" when it had to
# kill the child (or the status of one that did not end well), then the digest
# of everything it read.
SCRIPT = r"""
import hashlib, multiprocessing, os, signal, sys, threading, time, warnings
import qel._core as core
warnings.simplefilter("ignore")  # fork in a process with threads warns from 3.12 on

kind, busy, via, path, index_path, bound = sys.argv[1:]
busy, bound = busy == "busy", float(bound)

def outcome(call):
    try:
        got = call()
    except Exception as e:
        return f"{type(e).__name__}: {e}"
    if isinstance(got, bytes):
        return "bytes " + hashlib.sha256(got).hexdigest()
    return repr(got)

if kind == "streaming":
    r = core._Reader.from_path(path, threads=2, memory_limit=MEMORY_LIMIT)
    calls = [("read", lambda: r.read(1 << 20)), ("readinto", lambda: r.readinto(bytearray(4096))),
             ("read to the end", lambda: r.read(-1))]
else:
    r = core._IndexedReader.from_path(path, index_path=index_path, cache_limit=0)
    calls = [("seek", lambda: r.seek(4_000_000)), ("read", lambda: r.read(100_000)), ("tell", r.tell),
             ("size", lambda: r.size)]
pieces = [r.read(10)]

def read_on():
    if kind == "streaming":
        while piece := r.read(4096):
            pieces.append(piece)
            reading.set()
    else:
        # Reads the rest again and again (each read decodes for a while),
        # until the fork is over.
        while True:
            r.seek(10)
            reading.set()
            rest = r.read(-1)
            if forked.is_set():
                pieces.append(rest)
                return

# With `busy`, a thread of the parent is in a call on the reader, nearly
# always, when the process forks.
reading, forked = threading.Event(), threading.Event()
worker = threading.Thread(target=read_on)
if busy:
    worker.start()
    reading.wait()
    time.sleep(0.02)

def in_child():
    lines = [f"{name}: {outcome(call)}" for name, call in calls]
    return lines

if via == "fork":
    pid = os.fork()
    if pid == 0:
        lines = in_child()
        del r
        lines.append("dropped")
        os.write(1, ("\n".join(lines) + "\n").encode())
        os._exit(0)
    deadline = time.monotonic() + bound
    while (waited := os.waitpid(pid, os.WNOHANG)) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print("child hung")
            break
        time.sleep(0.01)
    else:
        if waited[1] != 0:
            print(f"child ended with status {waited[1]:#x}")
else:
    # What a pool of the fork start method does with a reader opened before it.
    with multiprocessing.get_context("fork").Pool(1) as pool:
        try:
            print("\n".join(pool.apply_async(in_child).get(timeout=bound)))
        except multiprocessing.TimeoutError:
            print("child hung")
        pool.terminate()
sys.stdout.flush()

forked.set()
if busy:
    worker.join()
else:
    read_on()
print("parent: bytes " + hashlib.sha256(b"".join(pieces)).hexdigest())
""".replace("MEMORY_LIMIT", str(MEMORY_LIMIT))


def digest(data):
    return "bytes " + hashlib.sha256(data).hexdigest()


def expected_child_lines(kind, plain):
    if kind == "streaming":
        return [f"{call}: {REFUSED_THREAD}" for call in ("read", "readinto", "read to the end")]
    return ["seek: 4000000", f"read: {digest(plain[4_000_000:4_100_000])}", "tell: 4100000", f"size: {len(plain)}"]


CASES = [
    ("streaming", "idle", "fork"),
    ("streaming", "busy", "fork"),
    ("indexed", "idle", "fork"),
    ("indexed", "busy", "fork"),
    ("streaming", "idle", "pool"),
    ("indexed", "idle", "pool"),
]


@pytest.mark.parametrize("kind,busy,via", CASES)
def test_a_reader_in_a_forked_child_answers_at_once(big, kind, busy, via):
    path, index_path, plain = big
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT), kind, busy, via, path, index_path,
                          str(CHILD_BOUND)], env=env, capture_output=True, text=True, timeout=SCRIPT_BOUND)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    child, parent = lines[:-1], lines[-1]
    expected = expected_child_lines(kind, plain)
    if kind == "indexed" and busy == "busy":
        # Should the parent's thread have been between two calls when the
        # process forked, the copy was idle and reads as one.
        refused = [f"{line.split(':')[0]}: {REFUSED_MID_CALL}" for line in expected]
        expected = refused if child[0].endswith(REFUSED_MID_CALL) else expected
    if via == "fork":
        expected = expected + ["dropped"]
    assert child == expected
    assert parent == "parent: " + digest(plain)
