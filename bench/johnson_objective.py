"""Calibration objective: calls per second of Johnson's native path and of the library path.

The library path is forced by a subclass whose fit is the base class's own fit, so every score
runs numpy's percentile, the transform through numpy and scipy's kstest. The error state is the
one the joint-distribution model calibrates under (divide and invalid ignored).

    PYTHONPATH=. python bench/johnson_objective.py [seconds per measurement]
"""

import sys
import time

import numpy as np

from vqk.models.johnson import Johnson


class LibraryJohnson(Johnson):
    def fit(self, data, z):
        return Johnson.fit(self, data, z)


def calls_per_second(objective, z, data, seconds):
    objective(z, data)
    calls, start = 0, time.perf_counter()
    while True:
        for _ in range(10):
            objective(z, data)
        calls += 10
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return calls / elapsed


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    rng = np.random.default_rng(2024)
    native, library = Johnson(), LibraryJohnson()
    print(f"{'n':>7} {'native calls/s':>15} {'library calls/s':>16} {'ratio':>8}")
    with np.errstate(divide="ignore", invalid="ignore"):
        for n in (100, 1_000, 10_000):
            data = rng.lognormal(0.0, 0.6, n)
            z = np.array([0.43])
            a, b = native(z, data), library(z, data)
            assert abs(a - b) <= 1e-12, (a, b)
            fast = calls_per_second(native, z, data, seconds)
            slow = calls_per_second(library, z, data, seconds)
            print(f"{n:>7} {fast:>15.0f} {slow:>16.0f} {fast / slow:>7.1f}x")


if __name__ == "__main__":
    main()
