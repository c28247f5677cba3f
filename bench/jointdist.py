"""Timing of the joint-distribution model on the sample project.

    PYTHONPATH=. venv/bin/python bench/jointdist.py [--skip-optimizers] [--maxiter N] [NAME ...]

Prints a cold prediction (calibration through fitting and correlation) with
each stage's share, a warm one (the same call again: a cache hit), one with new
given values on the fitted model, and the calibration time per registry
optimizer (all registry names, or the NAMEs given; --maxiter caps every
optimizer's iterations, which the swarm methods need to finish in minutes).
Stage times are exclusive: a stage's own time without the stages it
calls.
"""
import sys
import time
from collections import defaultdict
from importlib.resources import files

from vqk.config import config
from vqk.io import DatabaseIO, VQKIO
from vqk.models.jointdist import Jointdist
from vqk.models.optimize.optimizer import registry

STAGES = {
    "optimize": "calibration (optimizer runs)",
    "fit": "marginal fits",
    "corr_bootstrap": "bootstrap correlation",
    "dist": "normal scores and records",
    "predict": "conditional normal and results (a hit: key and lookup)",
    "io": "symbolic transforms and tables (vqk.io)",
}

times = defaultdict(float)
stack = []


def instrumented(fn, stage):
    def wrapper(*args, **kwargs):
        start = time.perf_counter()
        stack.append(0.0)
        try:
            return fn(*args, **kwargs)
        finally:
            took = time.perf_counter() - start
            inner = stack.pop()
            times[stage] += took - inner
            if stack:
                stack[-1] += took
    return wrapper


def instrument():
    for name in ("optimize", "fit", "corr_bootstrap", "dist", "predict"):
        setattr(Jointdist, name, instrumented(Jointdist.__dict__[name], name))
    for name in ("Y", "X", "Ys", "Xs"):
        setattr(DatabaseIO, name, instrumented(DatabaseIO.__dict__[name], "io"))
    for name in ("df", "df_jointdist"):
        prop = DatabaseIO.__dict__[name]
        setattr(DatabaseIO, name, property(instrumented(prop.fget, "io")))


def run(label, model, given):
    times.clear()
    start = time.perf_counter()
    model.predict(**given)
    total = time.perf_counter() - start
    print(f"{label:<28}{total * 1e3:40.1f} ms")
    for stage, text in STAGES.items():
        if times.get(stage):
            print(f"    {text:<56}{times[stage] / total:8.1%}")
    return total


def main():
    config.verbose = False
    project = VQKIO.fromJson(path=str(files("vqk") / "data" / "clay.json"))
    db = project.database
    instrument()
    model = Jointdist(io=project)
    given = {"sigma_v": 80.0, "w": 55.0}
    print(f"sample project: {len(db.data)} rows, {len(db.keys)} keys, given {given}\n")
    cold = run("cold prediction", model, given)
    warm = run("warm prediction (cache hit)", model, given)
    new = run("new given values", model, {"sigma_v": 120.0, "w": 48.0})
    print(f"\nwarm / cold = 1/{cold / warm:.0f} (target < 1/100)")
    print(f"new values / cold = {new / cold:.3f}")
    top = max((s for s in STAGES if s in times), key=lambda s: times[s])
    print(f"dominant stage with new values: {STAGES[top]}")
    start = time.perf_counter()
    db.XY
    print(f"one DatabaseIO.XY (the inverse system, solved by Y and Xs at each call): "
          f"{(time.perf_counter() - start) * 1e3:.0f} ms")

    args = sys.argv[1:]
    if "--skip-optimizers" in args:
        return
    options = {}
    if "--maxiter" in args:
        at = args.index("--maxiter")
        options["maxiter"] = int(args[at + 1])
        del args[at:at + 2]
    names = [a for a in args if not a.startswith("--")] or list(registry)
    print(f"\ncalibration of all variables per optimizer, options {options}")
    df = db.df_jointdist
    for name in names:
        Jointdist.caches["optimize"].clear()
        start = time.perf_counter()
        results, statistics, _ = model.optimize(df, method=name, **options)
        took = time.perf_counter() - start
        worst = max(statistics.values())
        print(f"    {name:<20}{took:10.2f} s   largest KS statistic {worst:.4f}", flush=True)


if __name__ == "__main__":
    main()
