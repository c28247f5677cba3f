"""Timing of the joint-distribution model on the sample project and on a
12-fold database (the sample's rows repeated with a seeded small jitter).

    PYTHONPATH=. venv/bin/python bench/jointdist.py [--skip-optimizers] [--maxiter N] [NAME ...]

For each database, in a fresh interpreter so that nothing is cached yet:
a cold prediction (calibration through fitting and correlation) with each
stage's share, a warm one (the same call again: a cache hit) and predictions
with new given values on the fitted model (their mean). Then the ratios of
both databases side by side, and the calibration time per registry optimizer
on the sample (all registry names, or the NAMEs given; --maxiter caps every
optimizer's iterations, which the swarm methods need to finish in minutes).
Stage times are exclusive: a stage's own time without the stages it calls.
"""
import json
import subprocess
import sys
import time
from collections import defaultdict
from importlib.resources import files

import numpy as np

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
GIVEN = {"sigma_v": 80.0, "w": 55.0}
NEW_GIVEN = [{"sigma_v": 120.0, "w": 48.0}, {"sigma_v": 60.0, "w": 70.0}, {"sigma_v": 95.0, "w": 52.5},
             {"sigma_v": 150.0, "w": 40.0}, {"sigma_v": 70.0, "w": 62.0}]
FOLDS = {"sample": 1, "12-fold": 12}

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


def sample_project(folds=1, seed=0):
    """The sample project; with folds > 1 its rows again folds - 1 times, each
    value scaled by 1 + 0.01 N(0, 1) (gaps stay gaps)."""
    project = VQKIO.fromJson(path=str(files("vqk") / "data" / "clay.json"))
    db = project.database
    rng = np.random.default_rng(seed)
    rows = [list(r) for r in db.data]
    for _ in range(folds - 1):
        for r in db.data:
            rows.append([None if v is None else v * (1.0 + 0.01 * rng.standard_normal()) for v in r])
    db.data = rows
    return project


def run(label, model, givens):
    times.clear()
    start = time.perf_counter()
    for given in givens:
        model.predict(**given)
    total = time.perf_counter() - start
    shares = {stage: times[stage] / total for stage in STAGES if times.get(stage)}
    total /= len(givens)
    print(f"{label:<28}{total * 1e3:40.1f} ms")
    for stage, share in shares.items():
        print(f"    {STAGES[stage]:<56}{share:8.1%}")
    return total, shares


def measure(case):
    """One database in this interpreter: prints its stages, returns the figures."""
    config.verbose = False
    project = sample_project(FOLDS[case])
    db = project.database
    instrument()
    model = Jointdist(io=project)
    print(f"{case}: {len(db.data)} rows, {len(db.keys)} keys, given {GIVEN}\n")
    cold, _ = run("cold prediction", model, [GIVEN])
    warm, _ = run("warm prediction (cache hit)", model, [GIVEN])
    new, shares = run(f"new given values (mean of {len(NEW_GIVEN)})", model, NEW_GIVEN)
    top = max(shares, key=shares.get)
    print(f"dominant stage with new values: {STAGES[top]}\n", flush=True)
    return {"transforms": shares.get("io", 0.0), "new": new / cold, "warm": warm / cold}


def side_by_side(figures):
    rows = [
        ("transforms' share of a new-values prediction", "transforms", "< 15 %", lambda v: f"{v:.1%}"),
        ("new values / cold", "new", "< 1/30", lambda v: f"1/{1 / v:.0f}"),
        ("warm / cold", "warm", "< 1/100", lambda v: f"1/{1 / v:.0f}"),
    ]
    print(f"{'':<48}" + "".join(f"{case:>12}" for case in figures) + f"{'target':>12}")
    for text, name, target, show in rows:
        print(f"{text:<48}" + "".join(f"{show(f[name]):>12}" for f in figures.values()) + f"{target:>12}")


def calibration(args):
    options = {}
    if "--maxiter" in args:
        at = args.index("--maxiter")
        options["maxiter"] = int(args[at + 1])
        del args[at:at + 2]
    names = [a for a in args if not a.startswith("--")] or list(registry)
    config.verbose = False
    project = sample_project()
    model = Jointdist(io=project)
    print(f"\ncalibration of all variables per optimizer on the sample, options {options}")
    df = project.database.df_jointdist
    for name in names:
        Jointdist.caches["optimize"].clear()
        start = time.perf_counter()
        results, statistics, _ = model.optimize(df, method=name, **options)
        took = time.perf_counter() - start
        worst = max(statistics.values())
        print(f"    {name:<20}{took:10.2f} s   largest KS statistic {worst:.4f}", flush=True)


def main():
    args = sys.argv[1:]
    if args[:1] == ["--case"]:
        print("FIGURES " + json.dumps(measure(args[1])))
        return
    figures = {}
    for case in FOLDS:
        out = subprocess.run([sys.executable, "-W", "ignore", __file__, "--case", case],
                             capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            if line.startswith("FIGURES "):
                figures[case] = json.loads(line[len("FIGURES "):])
            else:
                print(line)
    side_by_side(figures)
    if "--skip-optimizers" not in args:
        calibration(args)


if __name__ == "__main__":
    main()
