"""Timing of the joint-distribution model on the sample project, on a 12-fold
database and on one of 60,000 rows (the sample's rows repeated with a seeded
small jitter).

    PYTHONPATH=. venv/bin/python bench/jointdist.py [--skip-optimizers] [--maxiter N] [--rounds N] [NAME ...]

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

The budget of symbolic work (the requests that parse the variables and solve
the inverse system, sent to vqk.io's helper processes: fresh interpreters of
vqk._symbolic, one started at the import of vqk.io): the requests made during
the cold, the warm and the new-values predictions and during the
uninstrumented calls, counted as the envelopes vqk.io pickles for them and
checked against the helpers' reads (bench/budgetcost.py: a helper that waits
for a request reads nothing; a count of 0 while a helper read is an error).
Then, per database, fresh interpreters (--rounds N of each kind, default 5,
the kinds' order turned each round; medians): a cold prediction,
uninstrumented, right after the imports (vqk.io's first, as in a script: a
process that imported sympy before vqk.io starts the helper later, and a
prediction right after the import then waits for it up to its start-up,
about 150 ms), with the time of its first request
after vqk.io's import and whether that request waits for the helper still
starting; database.YX and database.XY cold through vqk.io, which is the cold
prediction's budgeted work (the variables parsed in one request, the inverse
system solved and printed in another); and the same sympy calls from Python in
the process itself (sympify of each variable with a Symbol per database key as
locals, sympy.solve of expr_i - Y<i> for the keys' symbols, str of each
solution's expressions), once as the process is and once with its objects of
the moment frozen out of the collector's way first (gc.freeze: the helper, a
small process that holds little besides sympy, has few objects for the
collector to go through). These three wait first until the helper started at
the import waits for a request, and time from vqk.io's import until then (a
thread looks every 2 ms). The budget's cost is vqk.io's time less the
in-process one (negative where the collector's work in this larger process
outweighs the requests); the requests' own cost (pickling, the pipes, the
helper's answer) is vqk.io's time less the frozen one; both include vqk.io's
checks of the texts and the building of its tables, so they are upper bounds;
printed with their shares of the cold prediction, the budget's cost again
with the cold prediction's wait for the helper added (what a prediction right
after the imports pays), and whether the sides' inverses print alike. Last,
the cost of one request with next to no work: the parse of "x" through vqk.io
(one request) less sympy's own, the median of 21 pairs after the cold work in
the vqk.io interpreters.
"""
import gc
import json
import math
import os
import signal
import subprocess
import sys
import time
from collections import defaultdict
from importlib.resources import files

import budgetcost
from budgetcost import Window, request_alone, wait_ready

# Before vqk.io's import, which comes first as in a script (the libraries
# loaded with it): its time, the start of its helper (watched by a thread in
# the interpreters of the budgeted work only) and the requests.
HELPER_START = budgetcost.HelperStart(watch=sys.argv[1:2] == ["--symbolic"] and sys.argv[2:3] != ["cold"])
from vqk.config import config  # noqa: E402
from vqk.hashkey import content_scope, hashkey  # noqa: E402
from vqk.io import DatabaseIO, VQKIO  # noqa: E402
from vqk.models.jointdist import Jointdist  # noqa: E402
from vqk.models.optimize.optimizer import registry  # noqa: E402

import numpy as np  # noqa: E402
import sympy as sp  # noqa: E402
from scipy.stats import johnsonsb, johnsonsu, lognorm  # noqa: E402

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
    """Prints the mean time and the stages' shares; returns them and the
    requests made meanwhile."""
    times.clear()
    window = Window()
    start = time.perf_counter()
    for given in givens:
        model.predict(**given)
    total = time.perf_counter() - start
    made, _ = window.end()
    shares = {stage: times[stage] / total for stage in STAGES if times.get(stage)}
    total /= len(givens)
    print(f"{label:<28}{total * 1e3:40.1f} ms")
    for stage, share in shares.items():
        print(f"    {STAGES[stage]:<56}{share:8.1%}")
    return total, shares, made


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
    window = Window()
    for given in givens:
        out = {}
        for name, predict in runs.items():
            start = time.perf_counter()
            out[name] = predict(**given)
            took[name].append(time.perf_counter() - start)
        worst = max(worst, *(largest_difference(out["ours"], out[name]) for name in runs if name != "ours"))
    new_requests, _ = window.end()
    window = Window()
    for _ in range(REPEAT):
        start = time.perf_counter()
        model.predict(**givens[0])
        took.setdefault("repeated", []).append(time.perf_counter() - start)
    figures = {name: float(np.median(t)) for name, t in took.items()}
    figures.update(difference=worst, requests_ours=new_requests, requests_repeated=window.end()[0])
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
    cold, _, cold_requests = run("cold prediction", model, [GIVEN])
    warm, _, warm_requests = run("warm prediction (cache hit)", model, [GIVEN])
    new, shares, new_requests = run(f"new given values (mean of {len(NEW_GIVEN)})", model, NEW_GIVEN)
    top = max(shares, key=shares.get)
    print(f"dominant stage with new values: {STAGES[top]}\n", flush=True)
    checks = checks_replayed(model, NEW_GIVEN)
    edges = edge_checks_replayed(model, NEW_GIVEN)
    bookkeeping, bare = byte_count(model)
    branch = branch_choice(FOLDS[case])
    undo()
    return {"transforms": shares.get("io", 0.0), "new": new / cold, "warm": warm / cold,
            "checks": checks / new, "edges": edges / new, "bytes": bookkeeping / bare,
            "branch": branch, "rows": len(db.data), "requests_cold": cold_requests,
            "requests_warm": warm_requests, "requests_new": new_requests, **side_by_side_run(model)}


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
        ("requests to the helpers: cold prediction", "requests_cold", "", str),
        ("requests to the helpers: warm prediction", "requests_warm", "0", str),
        (f"requests to the helpers: new values (all {len(NEW_GIVEN)})", "requests_new", "0", str),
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
        (f"requests to the helpers: new values (all {REPEAT})", lambda f: str(f["requests_ours"]), "0"),
        (f"requests to the helpers: repeated (all {REPEAT})", lambda f: str(f["requests_repeated"]), "0"),
    ]
    for text, show, target in rows:
        print(f"{text:<48}" + "".join(f"{show(f):>12}" for f in figures.values()) + f"{target:>12}")


def replayed(db):
    """The sympy calls of database.YX and database.XY from Python: each
    variable parsed over the database keys, the inverse system solved, each
    solution printed. Returns the solutions' texts."""
    symbols = {key: sp.Symbol(key) for key in db.keys}
    exprs = [sp.sympify(text, locals=symbols) for text in db.jointdist.inputs]
    unknowns = [symbols[key] for key in db.keys]
    solved = sp.solve([expr - sp.Symbol(f"Y{i}") for i, expr in enumerate(exprs, 1)], unknowns)
    solutions = [[solved[u] for u in unknowns]] if isinstance(solved, dict) else solved
    return [[str(expr) for expr in solution] for solution in solutions]


SYMBOLIC = {
    "cold": "a cold prediction, uninstrumented, right after the imports",
    "budgeted": "database.YX and database.XY cold, through vqk.io",
    "in-process": "the same sympy calls from Python",
    "frozen": "the same sympy calls from Python, gc frozen first",
}
ROUNDS = 5


def symbolic_once(kind, case):
    """One SYMBOLIC kind on one database, in this fresh interpreter: seconds,
    the requests made and the helpers' reads, the inverses' texts, and the
    helper's start: for a cold prediction the time of its first request after
    vqk.io's import and how long it waits for the helper; else the time from
    vqk.io's import until the helper waits for a request, which the timed
    work waits for first."""
    config.verbose = False
    project = sample_project(FOLDS[case])
    db = project.database
    figures = {"texts": None}
    if kind != "cold":
        wait_ready()
        figures["ready"] = HELPER_START.ready_after()
    if kind == "frozen":
        gc.freeze()
    window = Window()
    start = time.perf_counter()
    if kind == "cold":
        Jointdist(io=project).predict(**GIVEN)
    elif kind == "budgeted":
        db.YX
        inverses = db.XY
    else:
        solutions = replayed(db)
    took = time.perf_counter() - start
    figures["requests"], figures["reads"] = window.end()
    figures["seconds"] = took
    if kind == "cold":
        figures.update(first=HELPER_START.first - HELPER_START.imported, waited=HELPER_START.waited)
    elif kind == "budgeted":
        figures.update(texts=[str(inverses[key][0]) for key in db.keys], alone=request_alone())
    else:
        figures["texts"] = solutions[0]
    return figures


def symbolic_costs(rounds):
    """Each SYMBOLIC kind on each database in `rounds` fresh interpreters,
    the kinds' order turned by one each round."""
    kinds = list(SYMBOLIC)
    results = {case: defaultdict(list) for case in FOLDS}
    for r in range(rounds):
        for case in FOLDS:
            for kind in kinds[r % len(kinds):] + kinds[:r % len(kinds)]:
                out = subprocess.run([sys.executable, "-W", "ignore", __file__, "--symbolic", kind, case],
                                     capture_output=True, text=True, check=True).stdout
                line = next(line for line in out.splitlines() if line.startswith("SYMBOLIC "))
                results[case][kind].append(json.loads(line[len("SYMBOLIC "):]))
    return results


def symbolic_side_by_side(results, rounds):
    def median(case, kinds, name):
        return float(np.median([r[name] for kind in kinds for r in results[case][kind]]))

    seconds = {case: {kind: median(case, [kind], "seconds") for kind in by_kind} for case, by_kind in results.items()}

    def spread(kind, name):
        return lambda case: "/".join(str(n) for n in sorted({r[name] for r in results[case][kind]}))

    def alike(case):
        texts = {json.dumps(r["texts"]) for kind in ("budgeted", "in-process", "frozen")
                 for r in results[case][kind]}
        return "yes" if len(texts) == 1 else "no"

    def waits(case):
        waited = [r["waited"] for r in results[case]["cold"]]
        return f"{sum(w > 0 for w in waited)} of {len(waited)}"

    ms = lambda v: f"{v * 1e3:.1f} ms"
    cold = lambda case: seconds[case]["cold"]
    cost = lambda case, kind="in-process": seconds[case]["budgeted"] - seconds[case][kind]
    with_wait = lambda case: cost(case) + median(case, ["cold"], "waited")
    rows = [
        ("cold prediction (uninstrumented)", lambda c: ms(cold(c)), ""),
        ("  requests to the helpers", spread("cold", "requests"), ""),
        ("  its first request, after vqk.io's import", lambda c: ms(median(c, ["cold"], "first")), ""),
        ("  runs in which it waits for the helper", waits, ""),
        ("  its wait for the helper", lambda c: ms(median(c, ["cold"], "waited")), ""),
        ("the helper ready, after vqk.io's import",
         lambda c: ms(median(c, ["budgeted", "in-process", "frozen"], "ready")), ""),
        ("database.YX + .XY cold, through vqk.io", lambda c: ms(seconds[c]["budgeted"]), ""),
        ("  requests to the helpers", spread("budgeted", "requests"), ""),
        ("  the helpers' reads", spread("budgeted", "reads"), ""),
        ("  share of the cold prediction", lambda c: f"{seconds[c]['budgeted'] / cold(c):.1%}", ""),
        ("the same sympy calls in-process", lambda c: ms(seconds[c]["in-process"]), ""),
        ("  requests to the helpers", spread("in-process", "requests"), "0"),
        ("  gc frozen first, as the helper's few objects", lambda c: ms(seconds[c]["frozen"]), ""),
        ("  inverses alike (vqk.io, in-process)", alike, ""),
        ("budget's cost: vqk.io less in-process", lambda c: ms(cost(c)), ""),
        ("  share of the cold prediction", lambda c: f"{cost(c) / cold(c):.1%}", "< 10 %"),
        ("  with the wait for the helper, as a share", lambda c: f"{with_wait(c) / cold(c):.1%}", ""),
        ("requests' own cost: less in-process, gc frozen", lambda c: ms(cost(c, "frozen")), ""),
        ("  share of the cold prediction", lambda c: f"{cost(c, 'frozen') / cold(c):.1%}", ""),
        ("a request with next to no work (parsing \"x\")",
         lambda c: f"{median(c, ['budgeted'], 'alone') * 1e3:.2f} ms", ""),
    ]
    print(f"\nbudgeted symbolic work of a cold prediction, medians of {rounds} fresh interpreters each")
    print(f"{'':<48}" + "".join(f"{case:>12}" for case in results) + f"{'target':>12}")
    for text, show, target in rows:
        print(f"{text:<48}" + "".join(f"{show(case):>12}" for case in results) + f"{target:>12}")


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
    if args[:1] == ["--symbolic"]:
        print("SYMBOLIC " + json.dumps(symbolic_once(args[1], args[2])))
        return
    rounds = ROUNDS
    if "--rounds" in args:
        at = args.index("--rounds")
        rounds = int(args[at + 1])
        del args[at:at + 2]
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
    symbolic_side_by_side(symbolic_costs(rounds), rounds)
    interrupts()
    if "--skip-optimizers" not in args:
        calibration(args)


if __name__ == "__main__":
    main()
