"""Fixtures shared by the whole suite."""
import os
import resource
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
