"""Fixtures shared by the whole suite."""
import math
import os
import resource
import struct
import subprocess
import sys

import pytest

import vqk

# The work tree (or install) this run imports the package from.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(vqk.__file__)))


def _run_python(code, *args, timeout=60, memory=None, env=None, cwd=None, prefix=()):
    """Runs `code` (or, where it is None, the interpreter with `args`) in a
    child interpreter that imports the package this run imports, killed after
    `timeout` seconds; `memory` limits its address space (bytes), so that a
    refusal that fails shows as a MemoryError, not as a machine out of memory;
    `env` adds variables to the environment and `prefix` comes before the
    command (setpriv ...). Returns the CompletedProcess (text output)."""
    environment = {**os.environ, **(env or {})}
    environment["PYTHONPATH"] = ROOT + os.pathsep + environment.get("PYTHONPATH", "")
    # One BLAS thread: the thread pools' stacks would take much of a small limit.
    environment.setdefault("OPENBLAS_NUM_THREADS", "1")

    def limit():
        if memory:
            resource.setrlimit(resource.RLIMIT_AS, (memory, memory))

    command = [*prefix, sys.executable, *(() if code is None else ("-c", code)), *args]
    return subprocess.run(command, capture_output=True, text=True, env=environment, cwd=cwd or ROOT,
                          timeout=timeout, preexec_fn=limit)


@pytest.fixture
def run_python():
    return _run_python


class _Recording:
    """Stands in for a module, recording the names looked up on it."""

    def __init__(self, module, used):
        self._module, self._used = module, used

    def __getattr__(self, name):
        self._used.append(name)
        return getattr(self._module, name)


@pytest.fixture
def recording():
    """`wrap, used`: wrap(module) looks names up on module and lists them in used."""
    used = []
    return (lambda module: _Recording(module, used)), used


# A digest of columns of doubles that an earlier cache keyed by: two lanes of
# multiply-rotate steps over the values' bits (a gap as the canonical NaN) after
# the column's length. Both steps are invertible, which lets two columns with one
# digest be built in closed form.
_MASK = (1 << 64) - 1
_C1, _C2, _C3, _C4, _C5 = (0x87c37b91114253d5, 0x4cf5ad432745937f, 0x9e3779b97f4a7c15,
                           0xbf58476d1ce4e5b9, 0x52dce729)
_START = (0x243f6a8885a308d3, 0x13198a2e03707344)


def _rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & _MASK


def _inverse(c):
    return pow(c, -1, 1 << 64)


def _bits(v):
    return struct.unpack("<Q", struct.pack("<d", math.nan if v is None else v))[0]


def _double(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def _mix(state, word):
    a, b = state
    return (_rotl(a ^ (word * _C1 & _MASK), 31) * _C2 & _MASK,
            (_rotl((b + word * _C3) & _MASK, 27) * _C4 + _C5) & _MASK)


def fast_digest(column):
    state = _mix(_START, len(column))
    for v in column:
        state = _mix(state, _bits(v))
    return state


def _colliding(first, second, candidates, fits_first, fits_second):
    """first + [x1, x2] and second + [y1, y2], of one fast_digest: x1 from `candidates`,
    y1 makes the second's lane a the complement of the first's, x2 and y2 then meet in
    both lanes (possible where the lanes' b differ by an odd number: some x1 in two
    gives that). fits_first(x2) and fits_second(y1), fits_second(y2) must hold."""
    assert len(first) == len(second)
    states = []
    for column in (first, second):
        state = _mix(_START, len(column) + 2)
        for v in column:
            state = _mix(state, _bits(v))
        states.append(state)
    for x1 in candidates:
        a1, b1 = _mix(states[0], _bits(x1))
        y1 = ((_rotl((~a1 & _MASK) * _inverse(_C2) & _MASK, 33) ^ states[1][0])
              * _inverse(_C1) & _MASK)
        a1y, b1y = _mix(states[1], y1)
        difference = (b1y - b1) & _MASK
        if not difference & 1:
            continue
        # x2*C1 = X, y2*C1 = ~X: lane a meets; lane b asks ~X - X = -C1 (b1y - b1) / C3.
        target = -_C1 * _inverse(_C3) * difference & _MASK
        for top in (0, 1 << 63):
            x = (((-1 - target) & _MASK) >> 1) | top
            x2, y2 = _double(x * _inverse(_C1) & _MASK), _double((~x & _MASK) * _inverse(_C1) & _MASK)
            ends = (x2, _double(y1), y2)
            if all(map(math.isfinite, ends)) and fits_first(x2) and fits_second(ends[1]) \
                    and fits_second(y2):
                one, two = first + [x1, x2], second + [ends[1], y2]
                assert fast_digest(one) == fast_digest(two)
                return one, two
    raise AssertionError("no candidate gives colliding columns")


@pytest.fixture
def colliding_columns():
    """colliding_columns(first, second, candidates, fits_first, fits_second): two columns,
    first and second with two values each appended, of one fast_digest."""
    return _colliding
