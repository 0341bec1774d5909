"""Shared fixtures of the qel._core tests: seeded data, the reference tools and
files they write. Run with PYTHONPATH pointing at the built package
(build/python); nothing here is committed data."""

import pathlib
import random
import re
import shutil
import struct
import subprocess
import sys
import threading
import time

import pytest

import qel._core as core  # import failures show at collection

# The project's version, written once in CMakeLists.txt.
VERSION = re.search(r"project\(qel VERSION ([0-9.]+)",
                    (pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()).group(1)

WORDS = [b"alpha", b"beta", b"gamma", b"delta", b"qel", b"stream", b"block", b"\n", b"zeta", b"omega"]


def seeded_text(seed, size):
    """Compressible word text of exactly `size` bytes."""
    r = random.Random(seed)
    parts = []
    total = 0
    while total < size:
        w = r.choice(WORDS) + str(r.randrange(10**6)).encode() + b" "
        parts.append(w)
        total += len(w)
    return b"".join(parts)[:size]


def seeded_noise(seed, size):
    return random.Random(seed).randbytes(size)


def tool(*args, data=None):
    """Runs a reference tool, feeding `data` on standard input; returns its output."""
    if shutil.which(args[0]) is None:
        pytest.fail(f"reference tool {args[0]} is missing; run scripts/setup")
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout


def qel_program():
    """The qel program of the build whose package is imported."""
    program = pathlib.Path(core.__file__).resolve().parents[2] / "qel"
    if not program.exists():
        pytest.fail(f"{program} is missing; build the qel target")
    return str(program)


def index_records(raw):
    """The stream and block records of a seek index file."""
    streams, blocks = struct.unpack_from("<QQ", raw, 60)
    stream_records = [struct.unpack_from("<QBQQQQQI", raw, 76 + 53 * i) for i in range(streams)]
    base = 76 + 53 * streams
    block_records = [struct.unpack_from("<QQQQIQ", raw, base + 44 * k) for k in range(blocks)]
    return stream_records, block_records


def turns_during(call):
    """Runs call() on this thread while a second thread takes turns, each turn
    one pass of Python code (which needs the interpreter lock) ended by a short
    sleep (which gives it up); returns the number of turns taken while the call
    ran and the call's result.

    A turn counts only when it finds the flag set, and this thread sets it right
    before the call and clears it right after, holding the lock. The switch
    interval is raised for the measure, so the waiting thread never asks this
    one to give the lock up: a call that keeps the lock lets no turn in, where
    with the usual 5 ms the call's return would hand the lock over before the
    flag is cleared, and a loaded machine could then leave this thread waiting
    while the other takes turn after turn. A call that gives the lock up for its
    work lets the other thread take a turn every sleep."""
    state = {"running": False, "stop": False, "turns": 0}

    def other():
        while not state["stop"]:
            if state["running"]:
                state["turns"] += 1
            time.sleep(0.0002)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(60.0)
    t = threading.Thread(target=other, daemon=True)
    t.start()
    try:
        state["running"] = True
        result = call()
        state["running"] = False
    finally:
        state["stop"] = True
        t.join()
        sys.setswitchinterval(interval)
    return state["turns"], result


# A call that keeps the interpreter lock shows no turn; this leaves a margin.
HELD_TURNS = 2
# A call that gives it up shows more than this. The calls measured last 50 ms
# or more and a turn comes every fraction of a millisecond on an idle machine;
# on a loaded one the other thread waits a few milliseconds for a core.
RELEASED_TURNS = 5


@pytest.fixture(scope="session")
def text():
    """About 1.5 MB: several blocks at bzip2 level 1."""
    return seeded_text(1, 1_500_000)


@pytest.fixture(scope="session")
def noise():
    return seeded_noise(2, 300_000)


@pytest.fixture(scope="session")
def workdir(tmp_path_factory):
    return tmp_path_factory.mktemp("qel-python")
