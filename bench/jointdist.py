"""Timing of the joint-distribution model on the sample project, on a 12-fold
database and on one of 60,000 rows (the sample's rows repeated with a seeded
small jitter).

    PYTHONPATH=. venv/bin/python bench/jointdist.py [--skip-optimizers] [--maxiter N] [NAME ...]

For each database, in a fresh interpreter so that nothing is cached yet:
a cold prediction (calibration through fitting and correlation) with each
stage's share, a warm one (the same call again: a cache hit) and predictions
with new given values on the fitted model (their mean). Then the ratios of
both databases side by side, and the calibration time per registry optimizer
on the sample (all registry names, or the NAMEs given; --maxiter caps every
optimizer's iterations, which the swarm methods need to finish in minutes).
Stage times are exclusive: a stage's own time without the stages it calls.
The input checks of a new-values prediction are replayed from Python (the
same numpy calls, so an upper bound of their share), and a prediction on the
sample is sent Ctrl-C during the calibration and during the bootstrap: the
time until it ends with KeyboardInterrupt is printed.

The checks at the model's edges, as shares of a new-values prediction: the
checks of the given values' scores and of the results' finiteness, replayed
from Python on arrays of the same sizes (an upper bound); the result cache's
work beyond the key (lookup, store, and the byte count of the result with the
bound on the bytes kept), measured side by side as a call through the cache
less the method's own work and the key; and, on the database with LL**2 in
place of LL (an inverse of two branches), the choice of the branch on the
data, measured as the inverse of LL**2 less that of PI**0.5 over the same
grid (in a content scope that has keyed the model, as in a prediction), times
the inverses a prediction of LL asks for.

Side by side with a plain numpy/scipy pipeline (PlainPipeline below: the same
fitted-model prediction, the conditional normal from the fitted marginals and
correlation, written directly, in two forms: with frozen scipy distributions,
scipy's usual form, and with the distribution methods called with the shape,
location and scale each time), without the stage instrumentation: the median
time of a prediction with new values, ours and both plain ones call for call
on the same values, and of a repeated prediction (a cache hit), with the
largest difference of the results.
"""
import json
import math
import os
import signal
import subprocess
import sys
import time
from collections import defaultdict
from importlib.resources import files

import numpy as np
import sympy as sp
from scipy.stats import johnsonsb, johnsonsu, lognorm

from vqk.config import config
from vqk.hashkey import content_scope, hashkey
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
FOLDS = {"sample": 1, "12-fold": 12, "60,000 rows": 100}

times = defaultdict(float)
stack = []
# The cached layer of predict and the method's own body, before instrument() wraps them.
CACHED_PREDICT = Jointdist.__dict__["predict"].__wrapped__
PREDICT_BODY = CACHED_PREDICT.__wrapped__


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
    """Wraps the stages; returns what undoes it."""
    saved = [(cls, name, cls.__dict__[name]) for cls, names in
             ((Jointdist, ("optimize", "fit", "corr_bootstrap", "dist", "predict")),
              (DatabaseIO, ("Y", "X", "Ys", "Xs", "df", "df_jointdist"))) for name in names]
    for name in ("optimize", "fit", "corr_bootstrap", "dist", "predict"):
        setattr(Jointdist, name, instrumented(Jointdist.__dict__[name], name))
    for name in ("Y", "X", "Ys", "Xs"):
        setattr(DatabaseIO, name, instrumented(DatabaseIO.__dict__[name], "io"))
    for name in ("df", "df_jointdist"):
        prop = DatabaseIO.__dict__[name]
        setattr(DatabaseIO, name, property(instrumented(prop.fget, "io")))

    def undo():
        for cls, name, value in saved:
            setattr(cls, name, value)
    return undo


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


class PlainPipeline:
    """A prediction from a fitted model in plain numpy/scipy. Built once from
    the fitted marginals, the correlation and the score means (after that no
    database row is read); each variable's transform and its inverse are
    compiled once. predict(**given) returns, per predicted database key, the
    unconditioned and the conditioned pass, each a dict of the density grid
    y (and y0 in the key's units), the interval grid (bounds), the densities,
    and lb, mean (the median) and ub in the key's units. With frozen, each
    pass freezes its distribution; else it calls the distribution's methods
    with the shape, location and scale, as the model does."""

    FAMILIES = {"su": johnsonsu, "sb": johnsonsb, "sl": lognorm}

    def __init__(self, fitted, variables, keys, frozen):
        self.frozen = frozen
        by_variable = {r.variable: r for r in fitted.dists.values()}
        self.variables = list(variables)
        self.marginals = [by_variable[v].dist for v in self.variables]
        self.C = np.array(fitted.corr, dtype=float)
        scores = np.column_stack([np.array(by_variable[v].X, dtype=float) for v in self.variables])
        self.means = np.nanmean(scores, axis=0)
        symbols = {k: sp.Symbol(k) for k in keys}
        y = sp.Symbol("y")
        self.key, self.forward, self.inverse = [], [], []
        for v in self.variables:
            expr = sp.sympify(v, locals=symbols)
            (key,) = expr.free_symbols
            self.key.append(str(key))
            self.forward.append(sp.lambdify(key, expr, "numpy"))
            self.inverse.append(sp.lambdify(y, sp.solve(expr - y, key)[0], "numpy"))

    def score(self, i, value):
        kind, aX, bX, aY, bY = self.marginals[i]
        u = (value - bY) / aY
        if kind == "su":
            return aX * np.arcsinh(u) + bX
        if kind == "sb":
            return aX * np.log(u / (1 - u)) + bX
        return aX * np.log(value - bY) + bX

    def distribution(self, i, mu, var):
        kind, aX, bX, aY, bY = self.marginals[i]
        sd = np.sqrt(var)
        if kind == "sl":
            return lognorm, (sd / aX,), {"loc": bY, "scale": np.exp(-(bX - mu) / aX)}
        return self.FAMILIES[kind], ((bX - mu) / sd, aX / sd), {"loc": bY, "scale": aY}

    def passes(self, i, mu, var):
        rv, args, kwargs = self.distribution(i, mu, var)
        if self.frozen:
            rv, args, kwargs = rv(*args, **kwargs), (), {}
        q = rv.ppf([0.001, 0.999, 0.025, 0.5, 0.975], *args, **kwargs)
        y = np.linspace(q[0], q[1], 1000)
        b = np.linspace(q[2], q[4], 1000)
        back = self.inverse[i]
        lb, mean, ub = back(q[2:])
        return {"y": y, "y0": back(y), "pdf": rv.pdf(y, *args, **kwargs), "bounds": back(b),
                "pdf_bounds": rv.pdf(b, *args, **kwargs), "lb": lb, "mean": mean, "ub": ub}

    def predict(self, **given):
        cond = [i for i, key in enumerate(self.key) if key in given]
        pred = [i for i in range(len(self.variables)) if i not in cond]
        x2 = np.array([self.score(i, self.forward[i](given[self.key[i]])) for i in cond])
        C = self.C
        K = C[np.ix_(pred, cond)] @ np.linalg.inv(C[np.ix_(cond, cond)])
        mu = self.means[pred] + K @ (x2 - self.means[cond])
        cov = C[np.ix_(pred, pred)] - K @ C[np.ix_(cond, pred)]
        return {self.key[i]: {"unconditioning": self.passes(i, self.means[i], C[i, i]),
                              "conditioning": self.passes(i, mu[j], cov[j, j])}
                for j, i in enumerate(pred)}


def largest_difference(ours, plain):
    """The largest relative difference of the intervals and medians."""
    worst = 0.0
    for key, passes in plain.items():
        for name, p in passes.items():
            d = getattr(ours[key], name)
            for field in ("lb", "mean", "ub"):
                worst = max(worst, abs(getattr(d, field) - p[field]) / abs(p[field]))
    return worst


REPEAT = 40


def side_by_side_run(model, seed=7):
    """Median times (s) of a new-values prediction, ours and both plain ones
    (call for call on the same values), and of a repeated one; the largest
    difference of the results."""
    rng = np.random.default_rng(seed)
    givens = [{"sigma_v": float(s), "w": float(w)}
              for s, w in zip(rng.uniform(60.0, 150.0, REPEAT), rng.uniform(40.0, 70.0, REPEAT))]
    db = model.io.database
    fitted, inputs, keys = model.dist(), db.jointdist.inputs, db.keys
    runs = {"ours": model.predict, "frozen": PlainPipeline(fitted, inputs, keys, True).predict,
            "unfrozen": PlainPipeline(fitted, inputs, keys, False).predict}
    took = {name: [] for name in runs}
    worst = 0.0
    for given in givens:
        out = {}
        for name, predict in runs.items():
            start = time.perf_counter()
            out[name] = predict(**given)
            took[name].append(time.perf_counter() - start)
        worst = max(worst, *(largest_difference(out["ours"], out[name]) for name in runs if name != "ours"))
    for _ in range(REPEAT):
        start = time.perf_counter()
        model.predict(**givens[0])
        took.setdefault("repeated", []).append(time.perf_counter() - start)
    figures = {name: float(np.median(t)) for name, t in took.items()}
    figures["difference"] = worst
    return figures


def checks_replayed(model, givens, repeat=200):
    """Mean time of what the input checks add to a prediction with new values."""
    db = model.io.database
    X = model.dist().X
    keys = db.keys
    per_given = [db.Ys(**given) for given in givens]
    start = time.perf_counter()
    for _ in range(repeat):
        for given, ys in zip(givens, per_given):
            for key, value in given.items():
                x = float(value)
                if key in keys and not math.isfinite(x):
                    raise ValueError(key)
            for _scores in range(2):      # the transforms, then the scores, quietly
                old = np.seterr(all="ignore")
                np.seterr(**old)
            for value in ys.values():
                c = complex(value)
                if not (math.isfinite(c.real) and c.imag == 0.0):
                    raise ValueError(value)
                old = np.seterr(all="ignore")
                np.seterr(**old)
            int(np.isfinite(X).all(axis=1).sum())
    return (time.perf_counter() - start) / repeat / len(givens)


def edge_checks_replayed(model, givens, repeat=50):
    """Mean time of the checks at the marginals' ends in a new-values prediction:
    each given value's score as a numpy float against the far bound, and every
    predicted key's bounds, median and grids tested finite in both passes."""
    db = model.io.database
    out = model.predict(**givens[0])
    grids = [np.asarray(g) for r in out.values() for d in (r.unconditioning, r.conditioning)
             for g in (d.y, d.y0, d.bounds)]
    ends = [np.array([d.lb, d.mean, d.ub]) for r in out.values()
            for d in (r.unconditioning, r.conditioning)]
    marginals = {r.variable: r.dist for r in model.dist().dists.values()}
    scored = [[(value, model.johnson.Y2X(value, *marginals[v])) for v, value in db.Ys(**g).items()]
              for g in givens]
    far = 0
    start = time.perf_counter()
    for _ in range(repeat):
        for values in scored:
            for value, score in values:
                np.float64(complex(value).real)
                far += abs(float(score)) > 5.0
            for a in ends + grids:
                if not np.isfinite(a).all():
                    raise ValueError(a)
    took = (time.perf_counter() - start) / repeat / len(givens)
    assert far == 0
    return took


def byte_count(model, rounds=40, block=4):
    """Mean time the result cache adds to a new-values prediction beyond its
    key: a call through the cache (lookup, store with the byte count of the
    result and the bound kept) less the method's own work and the key, each
    on fresh values, in interleaved blocks: the median of the rounds'
    differences. The results of a block are freed after its time is taken."""
    from vqk.hashkey import hashkey
    differences, bare = [], []
    base = 80.0
    for _ in range(rounds):
        took = {}
        for name, call in (("through", CACHED_PREDICT), ("bare", PREDICT_BODY), ("key", hashkey)):
            base += 0.01
            kept = []
            start = time.perf_counter()
            for i in range(block):
                kept.append(call(model, sigma_v=base + 0.001 * i, w=55.0))
            took[name] = (time.perf_counter() - start) / block
            Jointdist.caches["predict"].clear()
            del kept
        differences.append(took["through"] - took["bare"] - took["key"])
        bare.append(took["bare"])
    median = lambda v: sorted(v)[len(v) // 2]
    return max(0.0, median(differences)), median(bare)


def branch_choice(folds, repeat=200):
    """Share of a new-values prediction of LL that the choice of the branch of
    LL**2's inverse takes, on the database with LL**2 in place of LL."""
    project = sample_project(folds)
    db = project.database
    db.jointdist.inputs = ["LL**2" if v == "LL" else v for v in db.jointdist.inputs]
    model = Jointdist(io=project)
    givens = [{"w": 40.0 + 0.5 * i} for i in range(5)]
    model.predict(**givens[0])
    real, asked = DatabaseIO.Xs, []

    def counted(self, **ys):
        asked.extend(v for v in ys if v == "LL**2")
        return real(self, **ys)
    DatabaseIO.Xs = counted
    try:
        model.predict(**givens[1])
    finally:
        DatabaseIO.Xs = real
    start = time.perf_counter()
    for given in givens[2:]:
        model.predict(**given)
    prediction = (time.perf_counter() - start) / len(givens[2:])
    grid = np.linspace(1.0, 2.0, 1000)
    took = {}
    # In a content scope that has keyed the model, as a prediction's layers have.
    with content_scope():
        hashkey(model)
        for v in ("LL**2", "PI**0.5"):
            start = time.perf_counter()
            for _ in range(repeat):
                db.Xs(**{v: grid})
            took[v] = (time.perf_counter() - start) / repeat
    return max(0.0, took["LL**2"] - took["PI**0.5"]) * len(asked) / prediction


def measure(case):
    """One database in this interpreter: prints its stages, returns the figures."""
    config.verbose = False
    project = sample_project(FOLDS[case])
    db = project.database
    undo = instrument()
    model = Jointdist(io=project)
    print(f"{case}: {len(db.data)} rows, {len(db.keys)} keys, given {GIVEN}\n")
    cold, _ = run("cold prediction", model, [GIVEN])
    warm, _ = run("warm prediction (cache hit)", model, [GIVEN])
    new, shares = run(f"new given values (mean of {len(NEW_GIVEN)})", model, NEW_GIVEN)
    top = max(shares, key=shares.get)
    print(f"dominant stage with new values: {STAGES[top]}\n", flush=True)
    checks = checks_replayed(model, NEW_GIVEN)
    edges = edge_checks_replayed(model, NEW_GIVEN)
    bookkeeping, bare = byte_count(model)
    branch = branch_choice(FOLDS[case])
    undo()
    return {"transforms": shares.get("io", 0.0), "new": new / cold, "warm": warm / cold,
            "checks": checks / new, "edges": edges / new, "bytes": bookkeeping / bare,
            "branch": branch, "rows": len(db.data), **side_by_side_run(model)}


def side_by_side(figures):
    rows = [
        ("transforms' share of a new-values prediction", "transforms", "< 15 %", lambda v: f"{v:.1%}"),
        ("new values / cold", "new", "< 1/30", lambda v: f"1/{1 / v:.0f}"),
        ("warm / cold", "warm", "< 1/100", lambda v: f"1/{1 / v:.0f}"),
        ("input checks' share of a new-values prediction", "checks", "< 5 %", lambda v: f"{v:.1%}"),
        ("edge checks' share (scores, finite results)", "edges", "", lambda v: f"{v:.1%}"),
        ("result cache's share beyond its key (byte count)", "bytes", "", lambda v: f"{v:.1%}"),
        ("branch choice's share (LL**2, predicting LL)", "branch", "", lambda v: f"{v:.1%}"),
        ("  all three together", "edge_total", "< 5 %", lambda v: f"{v:.1%}"),
    ]
    for f in figures.values():
        f["edge_total"] = f["edges"] + f["bytes"] + f["branch"]
    print(f"{'':<48}" + "".join(f"{case:>12}" for case in figures) + f"{'target':>12}")
    for text, name, target, show in rows:
        print(f"{text:<48}" + "".join(f"{show(f[name]):>12}" for f in figures.values()) + f"{target:>12}")
    ms = lambda v: f"{v * 1e3:.2f} ms"
    print(f"\nuninstrumented, median of {REPEAT} calls; rows:")
    print(f"{'':<48}" + "".join(f"{f['rows']:>12,}" for f in figures.values()) + f"{'target':>12}")
    rows = [
        ("new values: ours", lambda f: ms(f["ours"]), ""),
        ("new values: plain, frozen distributions", lambda f: ms(f["frozen"]), ""),
        ("new values: plain, unfrozen calls", lambda f: ms(f["unfrozen"]), ""),
        ("new values: ours / plain frozen", lambda f: f"{f['ours'] / f['frozen']:.2f}", "<= 1"),
        ("new values: ours / plain unfrozen", lambda f: f"{f['ours'] / f['unfrozen']:.2f}", ""),
        ("repeated prediction (cache hit)", lambda f: ms(f["repeated"]), "< 10 ms"),
        ("largest relative difference ours vs plain", lambda f: f"{f['difference']:.1e}", ""),
    ]
    for text, show, target in rows:
        print(f"{text:<48}" + "".join(f"{show(f):>12}" for f in figures.values()) + f"{target:>12}")


INTERRUPTED = """
import sys, time
from importlib.resources import files
import vqk.models.jointdist as jd
from vqk.config import config
from vqk.io import VQKIO
from vqk.models.jointdist import Jointdist
project = VQKIO.fromJson(path=str(files("vqk") / "data" / "clay.json"))
settings = project.database.jointdist
if sys.argv[1] == "calibration":
    settings.optimizer, settings.optimizer_options = "SKO-GA", {"maxiter": 10**6}
    config.verbose = True                   # its report marks the start
else:
    settings.bootstraps = 10**9
    real = jd.corr_bootstrap
    def announced(X, bootstraps):
        print("Bootstrap", flush=True)
        return real(X, bootstraps=bootstraps)
    jd.corr_bootstrap = announced
try:
    Jointdist(io=project).predict(w=55.0)
except KeyboardInterrupt:
    print("interrupted", time.clock_gettime(time.CLOCK_MONOTONIC), flush=True)
"""


def interrupt_latency(phase, started):
    """Seconds from Ctrl-C (SIGINT) to the KeyboardInterrupt of a prediction."""
    child = subprocess.Popen([sys.executable, "-W", "ignore", "-c", INTERRUPTED, phase],
                             stdout=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        for line in child.stdout:
            if line.startswith(started):
                break
        time.sleep(0.5)
        sent = time.clock_gettime(time.CLOCK_MONOTONIC)
        child.send_signal(signal.SIGINT)
        for line in child.stdout:
            if line.startswith("interrupted "):
                return float(line.split()[1]) - sent
    finally:
        child.kill()
        child.wait()
    return math.inf


def interrupts():
    print(f"\n{'Ctrl-C during a prediction on the sample, until KeyboardInterrupt':<60}{'target':>12}")
    for phase, started in (("calibration", "Calibrating"), ("bootstrap", "Bootstrap")):
        took = interrupt_latency(phase, started)
        print(f"    {'during the ' + phase:<44}{took * 1e3:9.1f} ms{'< 1 s':>15}", flush=True)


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
    interrupts()
    if "--skip-optimizers" not in args:
        calibration(args)


if __name__ == "__main__":
    main()
