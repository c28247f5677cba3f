"""What the benches share to show the cost of the budget of symbolic work (a
helper, not a bench): the count of this process's forks, the resident size,
and the cost of one budgeted copy with next to no work.

The budget forks each copy between the interpreter's fork hooks, so the
after-fork hook below counts every copy, once, whatever else runs on the
machine (sampling /proc/self/task/*/children would miss a copy that ends
between two samples, and the pid counter moves with every process of the
machine). Only the standard library's os is imported here, so that importing
this module changes no start-up figure.
"""
import os
import time

_forks = [0]
os.register_at_fork(after_in_parent=lambda: _forks.__setitem__(0, _forks[0] + 1))


def forks():
    """The forks of this process so far."""
    return _forks[0]


def resident_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def copy_alone(repeat=21):
    """Median seconds of a budgeted copy with next to no work: the parse of
    "x" through vqk.io (one copy) less the same parse in this process."""
    import statistics
    import sympy as sp
    from vqk.io import _sympify
    differences = []
    for _ in range(repeat):
        start = time.perf_counter()
        _sympify("x")
        budgeted = time.perf_counter() - start
        start = time.perf_counter()
        sp.sympify("x")
        differences.append(budgeted - (time.perf_counter() - start))
    return statistics.median(differences)
