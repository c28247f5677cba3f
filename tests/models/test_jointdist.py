import re
import subprocess
import sys
import threading
from collections.abc import Sequence
from types import SimpleNamespace

import cachetools
import numpy as np
import pandas as pd
import pydantic
import pytest
from scipy.stats import johnsonsb, johnsonsu, lognorm, norm

import vqk.models.jointdist as jd
from vqk.config import config
from vqk.io import ANNIO, DatabaseIO, HSSIO, JointdistIO, VariableIO, VQKIO
from vqk.models.jointdist import (DistributionResult, Jointdist, JointdistConditionalResult,
                                  JointdistDistributionalResult, JointdistDistributionalResults)


def make_project(keys, inputs, data, **settings):
    return VQKIO(database=DatabaseIO(
        inputs={k: VariableIO(name=k, unit="-", decimals=2) for k in keys},
        data=data, ann=ANNIO(equations={}), jointdist=JointdistIO(inputs=inputs, **settings),
        hss=HSSIO(inputs=[], outputs=[], parameters={})))


# Logs of (a, b) bivariate normal with known moments, one gap.
MU, SD, RHO = (1.0, 2.0), (0.5, 0.3), 0.7


def lognormal_pair(n, seed):
    cov = [[SD[0] ** 2, RHO * SD[0] * SD[1]], [RHO * SD[0] * SD[1], SD[1] ** 2]]
    z = np.random.default_rng(seed).multivariate_normal(MU, cov, size=n)
    return np.exp(z)


@pytest.fixture(scope="module")
def pair():
    data = lognormal_pair(2000, 3).tolist()
    data[5][1] = None
    return make_project(["a", "b"], ["log(a)", "log(b)"], data, bootstraps=200)


@pytest.fixture(scope="module")
def trio():
    """Keys a, b, c with c falling as -log(c) grows; inputs in another order than keys."""
    rng = np.random.default_rng(11)
    ab = lognormal_pair(800, 5)
    c = np.exp(-0.8 * np.log(ab[:, 0]) + rng.normal(0, 0.2, len(ab)))
    data = np.column_stack([ab, c]).tolist()
    data[0][0] = None
    data[7][2] = None
    return make_project(["a", "b", "c"], ["log(b)", "-log(c)", "log(a)"], data, bootstraps=100)


@pytest.fixture(autouse=True)
def fresh_caches():
    for cache in Jointdist.caches.values():
        cache.clear()
    yield


@pytest.fixture
def verbose():
    saved = vars(config).get("verbose", None)
    config.verbose = True
    yield
    if saved is None:
        del config.verbose
    else:
        config.verbose = saved


class FakeOptimizer:
    """Records its construction; 'optimizes' to z = 0.5."""

    made = []

    def __init__(self, objective_function, x0, bounds, args, **options):
        self.f, self.x0, self.bounds, self.args = objective_function, x0, bounds, args
        self.options = options
        FakeOptimizer.made.append(self)

    def optimize(self):
        return SimpleNamespace(x=[0.5], y=self.f(np.array([0.5]), *self.args))


@pytest.fixture
def fake_registry(monkeypatch):
    FakeOptimizer.made = []
    monkeypatch.setattr(jd, "registry", {"Fake": FakeOptimizer})
    return FakeOptimizer


def skewed(n=300, seed=1):
    return np.exp(np.random.default_rng(seed).normal(0, 0.5, n))


# --- module and records ---------------------------------------------------------------


def test_module_contents():
    names = [n for n in vars(jd) if not n.startswith("__")]
    assert names == [
        "inspect", "time", "Any", "ClassVar", "Dict", "List", "Tuple", "cachetools", "np", "pd",
        "johnsonsb", "johnsonsu", "lognorm", "rv_continuous", "Literal", "config",
        "corr_bootstrap", "timing", "hashkey", "HashableBaseModelIO", "PredictionBase", "Johnson",
        "Optimizers", "registry", "distributions", "DistributionResult",
        "JointdistConditionalResult", "JointdistDistributionalResult",
        "JointdistDistributionalResults", "Jointdist"]
    assert list(jd.distributions.items()) == [("su", johnsonsu), ("sb", johnsonsb),
                                              ("sl", lognorm)]


@pytest.mark.parametrize("cls,fields,doc", [
    (DistributionResult, ["rv", "args", "kwargs", "y", "y0", "pdf", "bounds", "pdf_bounds", "lb",
                          "ub", "mean"], "Result of a distribution prediction."),
    (JointdistConditionalResult, ["unconditioning", "conditioning", "conditioned_variables",
                                  "conditioned_values", "predicted_variables"], None),
    (JointdistDistributionalResult, ["variable", "statistic", "pvalue", "rv", "args", "kwargs",
                                     "type", "aX", "bX", "aY", "bY", "Y0", "Y", "X"], None),
    (JointdistDistributionalResults, ["dists", "corr"], None),
])
def test_record_declarations(cls, fields, doc):
    assert list(cls.model_fields) == fields
    assert all(f.is_required() for f in cls.model_fields.values())
    assert cls.__doc__ == doc


def marginal(X=(1.0, 2.0, 3.0), Y0=None, Y=None, type="sb", params=(1.0, 2.0, 3.0, 4.0)):
    return JointdistDistributionalResult(
        variable="v", statistic=0.1, pvalue=0.5, rv=johnsonsb, args=(1.0, 2.0),
        kwargs={"loc": 4.0, "scale": 3.0}, type=type, aX=params[0], bX=params[1],
        aY=params[2], bY=params[3], Y0=list(Y0 or X), Y=list(Y or X), X=list(X))


def test_dist_property_and_sample_matrices():
    assert marginal().dist == ("sb", 1.0, 2.0, 3.0, 4.0)
    r = JointdistDistributionalResults(
        dists={"p": marginal(X=[1, 2, 3]), "q": marginal(X=[4, np.nan, 6], Y0=[7, 8, 9])},
        corr=[[1.0, 0.3], [0.1, 1.0]])
    np.testing.assert_array_equal(r.X, [[1, 4], [2, np.nan], [3, 6]])
    np.testing.assert_array_equal(r.Y0, [[1, 7], [2, 8], [3, 9]])
    np.testing.assert_array_equal(r.Y, r.X)
    assert r.C.dtype == float and r.C.tolist() == [[1.0, 0.3], [0.1, 1.0]]
    empty = JointdistDistributionalResults(dists={}, corr=[])
    for m in (empty.C, empty.X, empty.Y0, empty.Y):
        assert isinstance(m, np.ndarray) and m.shape == (0,)


@pytest.mark.parametrize("build", [
    lambda: marginal(type="su2"),
    lambda: JointdistDistributionalResult(**{**dict(marginal()), "rv": norm.pdf}),
    lambda: DistributionResult(rv=norm, args=(), kwargs={}, y=[], y0=[], pdf=[], bounds=[],
                               pdf_bounds=[], lb=0.0, ub=1.0),
])
def test_invalid_records_are_refused(build):
    with pytest.raises(pydantic.ValidationError):
        build()


def test_records_hash_by_content_without_the_distribution_object():
    d = DistributionResult(rv=norm, args=(0.0,), kwargs={"loc": 0.0}, y=[1.0], y0=[1.0],
                           pdf=[0.5], bounds=[1.0], pdf_bounds=[0.5], lb=0.0, ub=2.0, mean=1.0)
    cond = JointdistConditionalResult(unconditioning=d, conditioning=d, conditioned_variables=[],
                                      conditioned_values={}, predicted_variables=["v"])
    results = JointdistDistributionalResults(dists={"k": marginal()}, corr=[[1.0]])
    for rec, other in [(d, d.model_copy(update={"mean": 1.5})),
                       (cond, cond.model_copy(update={"predicted_variables": ["w"]})),
                       (marginal(), marginal(X=[1.0, 2.0, 4.0])),
                       (results, results.model_copy(update={"corr": [[0.5]]}))]:
        assert hash(rec) == hash(rec.model_copy()) and hash(rec) != hash(other)
    assert d.exclude == {"rv"} and d.exclude is not d.exclude
    assert list(cond.toDict()) == list(JointdistConditionalResult.model_fields)


# --- the model object and its caches --------------------------------------------------


def test_model_declaration(pair):
    assert Jointdist.__doc__ == "Multivariate Distribution (Jointdist) model."
    assert list(Jointdist.model_fields) == ["io", "johnson"]
    assert list(Jointdist.caches) == ["optimize", "corr_bootstrap", "fit", "dist", "predict"]
    for cache in Jointdist.caches.values():
        assert type(cache) is cachetools.LRUCache and cache.maxsize == 128
    a, b = Jointdist(io=pair), Jointdist(io=make_project(["x"], ["x"], []))
    assert a.caches is b.caches is Jointdist.caches
    assert a.io is pair


@pytest.mark.parametrize("name,doc,annotations", [
    ("optimize", "Optimize the z-value for the Johnson distribution.",
     {"df": "pd.DataFrame", "method": "Optimizers"}),
    ("corr_bootstrap", "Calculate the correlation matrix.",
     {"X": "np.ndarray", "return": "np.ndarray"}),
    ("fit", "Fit the Johnson distribution to the data.\n\nReturns\n-------\nA tuple containing "
            "the distributions, the optimization results, the statistics, and the p-values.", {}),
    ("dist", "Get the distributional results.", {"return": "JointdistDistributionalResults"}),
    ("predict", None, {"inputs": "float", "return": "Dict[str, JointdistConditionalResult]"}),
])
def test_method_names_docs_and_declared_types(name, doc, annotations):
    method = getattr(Jointdist, name)
    assert method.__name__ == name and method.__qualname__ == f"Jointdist.{name}"
    assert method.__doc__ == doc and method.__module__ == "vqk.models.jointdist"
    assert method.__annotations__ == annotations


def test_tolerance_is_copied_into_the_fitter(pair):
    assert Jointdist(io=pair).johnson.tolerance == 0.01
    other = make_project(["x"], ["x"], [], tolerance=0.05)
    assert Jointdist(io=other).johnson.tolerance == 0.05
    # the class default record is left alone
    assert Jointdist.model_fields["johnson"].default.tolerance == 0.001


def test_cache_is_least_recently_used_and_keeps_failures_out(pair, monkeypatch):
    model = Jointdist(io=pair)
    arrays = [np.random.default_rng(i).normal(size=(10, 2)) for i in range(129)]
    first = [model.corr_bootstrap(x) for x in arrays[:128]]
    assert model.corr_bootstrap(arrays[0]) is first[0]      # now the most recent
    model.corr_bootstrap(arrays[128])                        # drops arrays[1]
    assert model.corr_bootstrap(arrays[2]) is first[2]
    again = model.corr_bootstrap(arrays[1])
    assert again is not first[1]
    np.testing.assert_array_equal(again, first[1])

    calls = []

    def failing(X, bootstraps):
        calls.append(bootstraps)
        raise RuntimeError("boom")
    monkeypatch.setattr(jd, "corr_bootstrap", failing)
    Jointdist.caches["corr_bootstrap"].clear()
    for _ in range(2):
        with pytest.raises(RuntimeError, match="boom"):
            model.corr_bootstrap(arrays[0])
    assert calls == [200, 200] and len(Jointdist.caches["corr_bootstrap"]) == 0


def test_concurrent_calls_share_one_result(pair):
    model = Jointdist(io=pair)
    x = np.random.default_rng(0).normal(size=(3000, 6))
    out = [None] * 8
    start = threading.Barrier(len(out))

    def run(i):
        start.wait()
        out[i] = model.corr_bootstrap(x)
    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(out))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(o is out[0] for o in out)


def test_timing_wraps_the_cache_and_sees_hits():
    code = """
import numpy as np
import vqk.decorators as d
seen = []
plain = d.timing
def timing(f):
    inner = plain(f)
    def counting(*a, **k):
        seen.append(f.__name__)
        return inner(*a, **k)
    return counting
d.timing = timing
from vqk.io import ANNIO, DatabaseIO, HSSIO, JointdistIO, VariableIO, VQKIO
from vqk.models.jointdist import Jointdist
p = VQKIO(database=DatabaseIO(inputs={"x": VariableIO(name="x", unit="-", decimals=1)},
    ann=ANNIO(equations={}), jointdist=JointdistIO(inputs=["x"]),
    hss=HSSIO(inputs=[], outputs=[], parameters={})))
m = Jointdist(io=p)
x = np.ones((4, 2))
assert m.corr_bootstrap(x) is m.corr_bootstrap(x)
print(seen)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "['corr_bootstrap', 'corr_bootstrap']\n"


@pytest.mark.parametrize("call,text", [
    (lambda m: m.predict(1.0), "takes 1 positional argument but 2 were given"),
    (lambda m: m.fit(1), "takes 1 positional argument but 2 were given"),
    (lambda m: m.dist(x=1), "got an unexpected keyword argument 'x'"),
    (lambda m: m.corr_bootstrap(), "missing 1 required positional argument: 'X'"),
    (lambda m: m.optimize(pd.DataFrame()), "missing 1 required keyword-only argument: 'method'"),
    (lambda m: m.optimize(pd.DataFrame(), 1, method="x"), "takes 2 positional arguments"),
])
def test_wrong_calls(pair, call, text):
    with pytest.raises(TypeError, match=re.escape(text)):
        call(Jointdist(io=pair))


# --- calibration ------------------------------------------------------------------------


def report(label, options, f0):
    rule = "=" * (91 + len(label))
    return "\n".join([
        "\\", rule,
        f"Calibrating the z-value of the Johnson distribution for variable {label}, this may "
        "take a while...",
        rule, "Method: Fake", "Initials: [0.43]", "Bounds: [[0.01 1.  ]]",
        f"Initial objective: {f0:.4f}", f"Options: {options}"])


@pytest.mark.parametrize("label,kwargs,options", [
    ("abc", {}, ""),
    ("x", {"maxiter": 5}, "maxiter=5"),
    ("log(su)", {"maxiter": 5, "tol": 1e-08, "name": "n", "cb": None},
     "maxiter=5, tol=1e-08, name=n, cb=None"),
    ("σ'v", {"pop": [1, 2]}, "pop=[1, 2]"),
])
def test_calibration_report(pair, fake_registry, verbose, capsys, label, kwargs, options):
    model = Jointdist(io=pair)
    column = pd.Series(skewed())
    df = pd.DataFrame({label: column})
    results, statistics, pvalues = model.optimize(df, method="Fake", **kwargs)
    out = capsys.readouterr().out
    f0 = model.johnson(np.array([0.43]), column)
    s, p = model.johnson.kstest_statistic([0.5], column), model.johnson.kstest_pvalue([0.5], column)
    head = report(label, options, f0) + "\n"
    assert out.startswith(head)
    line = (f"Optimized z-value = 0.5000 for {label}, objective = {results[label].y:.4f}, "
            f"statistic = {s:.4f}, p = {p:.4f}, took ")
    tail = out[len(head):]
    assert tail.startswith(line) and re.fullmatch(r"\d+\.\d{4} seconds\.\n\n", tail[len(line):])
    assert statistics == {label: s} and pvalues == {label: p}
    assert len(fake_registry.made) == 1 and fake_registry.made[0].options == kwargs
    if label == "abc":
        assert len(out.splitlines()[1]) == 94


def test_calibration_without_verbose_and_cached(pair, fake_registry, capsys):
    model = Jointdist(io=pair)
    df = pd.DataFrame({"p": skewed(seed=2), "q": skewed(seed=3) + 2})
    first = model.optimize(df, method="Fake")
    assert capsys.readouterr().out == ""
    assert [list(d) for d in first] == [["p", "q"]] * 3
    assert all(isinstance(v, float) for d in first[1:] for v in d.values())
    assert model.optimize(df.copy(), method="Fake") is first
    assert len(fake_registry.made) == 2


def test_calibration_with_the_registry(pair):
    model = Jointdist(io=pair)
    col = pd.Series(skewed(500))
    results, statistics, pvalues = model.optimize(pd.DataFrame({"v": col}),
                                                  method="Scipy-LBFGSB")
    z = results["v"].x
    assert 0.01 <= z[0] <= 1.0 and statistics["v"] <= model.johnson([0.43], col)
    assert pvalues["v"] == model.johnson.kstest_pvalue(z, col)


def test_empty_table_looks_nothing_up(pair, verbose, capsys):
    assert Jointdist(io=pair).optimize(pd.DataFrame(), method="nope") == ({}, {}, {})
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("df,kwargs,exc,text", [
    (pd.DataFrame({"v": skewed()}), {"method": "nope"}, KeyError, "nope"),
    (pd.DataFrame({"c": np.full(50, 3.0)}), {"method": "Scipy-LBFGSB"}, AssertionError,
     "Initial guess is not a valid Johnson distribution for c"),
    (pd.DataFrame({"v": skewed()}), {"method": "Scipy-LBFGSB", "x0": 1}, TypeError,
     "got multiple values for keyword argument 'x0'"),
    (pd.DataFrame({0: skewed()}), {"method": "Scipy-LBFGSB"}, TypeError, "has no len"),
])
def test_calibration_failures_restore_float_errors(pair, df, kwargs, exc, text):
    before = np.geterr()
    with pytest.raises(exc, match=re.escape(text)):
        Jointdist(io=pair).optimize(df, **kwargs)
    assert np.geterr() == before
    assert len(Jointdist.caches["optimize"]) == 0


def test_calibration_uses_the_present_values(pair, fake_registry):
    model = Jointdist(io=pair)
    col = skewed()
    col[[3, 40]] = np.nan
    results, statistics, _ = model.optimize(pd.DataFrame({"v": col}), method="Fake")
    present = pd.Series(col).dropna()
    assert statistics["v"] == model.johnson.kstest_statistic([0.5], present) < 0.2
    np.testing.assert_array_equal(fake_registry.made[0].args[0], present)


# --- fitting, scores and distributional results -----------------------------------------


def test_fit_reads_the_settings(fake_registry):
    p = make_project(["a", "b"], ["log(b)", "log(a)"], lognormal_pair(300, 1).tolist(),
                     optimizer="Fake", optimizer_options={"maxiter": 7})
    model = Jointdist(io=p)
    dists, results, statistics, pvalues = model.fit()
    assert list(dists) == ["log(b)", "log(a)"] == list(results)
    assert [o.options for o in fake_registry.made] == [{"maxiter": 7}] * 2
    df = p.database.df_jointdist
    for key, fitted in dists.items():
        assert fitted == model.johnson.fit(df[key].dropna(), z=results[key].x[0])
    assert model.fit() is model.fit()


def test_fit_refuses_method_among_the_options():
    p = make_project(["a"], ["log(a)"], [[1.0], [2.0]], optimizer_options={"method": "x"})
    with pytest.raises(TypeError, match="multiple values for keyword argument 'method'"):
        Jointdist(io=p).fit()
    assert len(Jointdist.caches["optimize"]) == 0


@pytest.fixture(scope="module")
def trio_dist(trio):
    for cache in Jointdist.caches.values():
        cache.clear()
    seen = []
    real = jd.corr_bootstrap

    def recording(X, bootstraps):
        seen.append(np.array(X))
        return real(X, bootstraps=bootstraps)
    jd.corr_bootstrap = recording
    try:
        model = Jointdist(io=trio)
        return model, model.dist(), model.fit(), seen
    finally:
        jd.corr_bootstrap = real


@pytest.fixture
def trio_model(trio_dist):
    """The trio's model with its fitted chain back in the (cleared) caches."""
    model, result, fitted, _ = trio_dist
    Jointdist.caches["dist"][jd.hashkey(model)] = result
    Jointdist.caches["fit"][jd.hashkey(model)] = fitted
    return model


def test_dist_records(trio, trio_dist):
    model, result, (dists, _, statistics, pvalues), _ = trio_dist
    db = trio.database
    assert list(result.dists) == ["a", "b", "c"]
    df, dfj = db.df, db.df_jointdist
    for key, rec in result.dists.items():
        v = db.Y(key)
        assert rec.variable == v and rec.dist == dists[v]
        assert (rec.statistic, rec.pvalue) == (statistics[v], pvalues[v])
        rv, args, kwargs = model.johnson.dist(*dists[v])
        assert rec.rv is rv and rec.args == tuple(args) and rec.kwargs == kwargs
        np.testing.assert_array_equal(rec.Y0, df[key])
        np.testing.assert_array_equal(rec.Y, dfj[v])
    assert np.isnan(result.dists["a"].Y0[0]) and np.isnan(result.dists["c"].Y[7])


def test_scores_are_in_settings_order_with_gaps_as_nan(trio, trio_dist, trio_model):
    model, result, (dists, *_), seen = trio_dist
    dfj = trio.database.df_jointdist
    inputs = trio.database.jointdist.inputs
    expected = np.column_stack([model.johnson.Y2X(dfj[v].to_numpy(), *dists[v]) for v in inputs])
    np.testing.assert_allclose(result.X, expected, rtol=1e-12)
    gaps = np.isnan(expected).any(axis=1)
    assert gaps[0] and gaps[7]
    assert len(seen) == 1 and not np.isnan(seen[0]).any()
    np.testing.assert_array_equal(seen[0], expected[~gaps])
    C = result.C
    assert C.shape == (3, 3) and np.allclose(C, C.T) and np.all(np.diag(C) == 1.0)
    assert model.dist() is result


# --- prediction -------------------------------------------------------------------------


def numbers(d):
    return [d.y, d.y0, d.pdf, d.bounds, d.pdf_bounds, d.lb, d.ub, d.mean]


@pytest.mark.parametrize("given", [{}, {"zz": 1.0}])
def test_prediction_without_conditions(trio, trio_model, given):
    model = trio_model
    out = model.predict(**given)
    assert list(out) == ["b", "c", "a"]
    for key, r in out.items():
        assert type(r) is JointdistConditionalResult
        assert numbers(r.conditioning) == numbers(r.unconditioning)
        assert r.conditioned_variables == [] and r.conditioned_values == given
        assert r.predicted_variables == ["log(b)", "-log(c)", "log(a)"]


def test_prediction_given_everything_is_empty(trio, trio_model):
    assert trio_model.predict(a=2.0, b=7.0, c=0.5) == {}


def test_conditioned_prediction(trio, trio_model, verbose, capsys):
    model = trio_model
    out = model.predict(a=4.0, zz=3.0)
    assert capsys.readouterr().out == ""           # calibrated before, nothing printed
    assert set(out) == {"b", "c"}
    for key, r in out.items():
        assert r.conditioned_variables == ["log(a)"]
        assert r.conditioned_values == {"a": 4.0, "zz": 3.0}
        assert sorted(r.predicted_variables) == ["-log(c)", "log(b)"]
        for d in (r.unconditioning, r.conditioning):
            assert all(len(v) == 1000 for v in (d.y, d.y0, d.pdf, d.bounds, d.pdf_bounds))
            assert np.isfinite([d.lb, d.mean, d.ub]).all()
            assert min(d.lb, d.ub) < d.mean < max(d.lb, d.ub)
            assert d.bounds[0] == pytest.approx(d.lb) and d.bounds[-1] == pytest.approx(d.ub)
        width = [abs(d.ub - d.lb) for d in (r.unconditioning, r.conditioning)]
        assert width[1] < width[0]
    # c falls as -log(c) grows: its interval and grids run downwards
    c = out["c"].conditioning
    assert c.lb > c.mean > c.ub and c.y0[0] > c.y0[-1] and c.y[0] < c.y[-1]
    b = out["b"].unconditioning
    assert b.lb < b.mean < b.ub
    assert model.predict(a=4.0, zz=3.0) is out
    assert Jointdist(io=trio).predict(a=4.0, zz=3.0) is out


def test_grids_equal_the_quantiles_and_densities_called_one_by_one(trio, trio_model):
    db = trio.database
    for key, r in trio_model.predict(a=4.0).items():
        v = db.Y(key)
        for d in (r.unconditioning, r.conditioning):
            ppf = lambda q: d.rv.ppf(q, *d.args, **d.kwargs)
            pdf = lambda x: d.rv.pdf(x, *d.args, **d.kwargs)
            y = np.linspace(ppf(0.001), ppf(0.999), 1000)
            b = np.linspace(ppf(0.025), ppf(0.975), 1000)
            lb, mean, ub = db.Xs(**{v: ppf([0.025, 0.5, 0.975])})[key]
            assert d.y == y.tolist() and d.pdf == pdf(y).tolist() and d.pdf_bounds == pdf(b).tolist()
            assert d.y0 == db.Xs(**{v: y})[key].tolist() and d.bounds == db.Xs(**{v: b})[key].tolist()
            assert (d.lb, d.mean, d.ub) == (lb, mean, ub)


def typed(value):
    """A value with the type of every part, records by their fields."""
    if isinstance(value, pydantic.BaseModel):
        return type(value), sorted(value.model_fields_set), value.__pydantic_extra__, \
            value.__pydantic_private__, [(k, typed(v)) for k, v in value.__dict__.items()]
    if isinstance(value, (list, tuple)):
        return type(value), [typed(v) for v in value]
    if isinstance(value, dict):
        return type(value), [(typed(k), typed(v)) for k, v in value.items()]
    if isinstance(value, float):
        return type(value), repr(value)
    return type(value), id(value)


@pytest.mark.parametrize("given", [{}, {"a": 4.0}, {"a": 4, "zz": np.float64(3.0)}, {"b": True}])
def test_result_records_hold_what_their_validation_makes_of_their_values(trio_model, given):
    out = trio_model.predict(**given)
    assert out
    for r in out.values():
        for rec in (r, r.unconditioning, r.conditioning):
            assert typed(rec) == typed(type(rec)(**dict(rec)))
        assert all(type(v) is float for v in r.conditioned_values.values())
    # each record has lists and dicts of its own
    own = [id(part) for r in out.values() for part in
           (r.conditioned_variables, r.conditioned_values, r.predicted_variables,
            *(getattr(d, f) for d in (r.unconditioning, r.conditioning)
              for f in ("kwargs", "y", "y0", "pdf", "bounds", "pdf_bounds")))]
    assert len(set(own)) == len(own)


@pytest.mark.parametrize("change", [
    lambda rv, args, kwargs: (rv, list(args), kwargs),
    lambda rv, args, kwargs: (rv, args, {k: np.float64(v) for k, v in kwargs.items()}),
    lambda rv, args, kwargs: (rv, tuple(args), {k: int(v) if k == "loc" else v for k, v in kwargs.items()}),
], ids=["args as a list", "numpy floats", "an int"])
def test_distributions_of_other_types_are_converted_as_the_records_declare(trio_model, monkeypatch,
                                                                            change):
    from vqk.models.johnson import Johnson
    real = Johnson.dist
    monkeypatch.setattr(Johnson, "dist", classmethod(lambda cls, *a, **k: change(*real(*a, **k))))
    for r in trio_model.predict(a=4.0).values():
        for d in (r.unconditioning, r.conditioning):
            assert typed(d) == typed(DistributionResult(**dict(d)))
            assert type(d.args) is tuple and all(type(v) is float for v in d.args)
            assert all(type(v) is float for v in d.kwargs.values())


@pytest.fixture
def own_dist(trio_model):
    """The trio's model with a copy of its distributional results cached, free to edit."""
    result = trio_model.dist().model_copy(deep=True)
    Jointdist.caches["dist"][jd.hashkey(trio_model)] = result
    return trio_model, result


def unconditioned_as_numpy_has_it(model, result, out):
    """Each result's unconditioned distribution against the one of the column
    means of the score matrix as numpy takes them now."""
    db = model.io.database
    inputs = db.jointdist.inputs
    means, C = np.nanmean(result.X, axis=0), result.C
    for key, r in out.items():
        j = inputs.index(db.Y(key))
        _, args, kwargs = model.johnson.dist(*result.dists[key].dist, mu=means[j], sigma=C[j, j])
        assert r.unconditioning.args == tuple(args) and r.unconditioning.kwargs == kwargs, key


@pytest.mark.parametrize("edit", [
    lambda res: res.dists["b"].X.__setitem__(3, res.dists["b"].X[3] + 0.5),
    lambda res: res.dists["a"].X.__setitem__(10, float("nan")),
    lambda res: res.dists["c"].X.__setitem__(3, 1),
    lambda res: setattr(res.dists["b"], "X", [x * 1.01 for x in res.dists["b"].X]),
    lambda res: setattr(res, "dists", dict(reversed(list(res.dists.items())))),
], ids=["a score", "a score made NaN", "an int", "a list assigned", "records reordered"])
def test_the_score_means_follow_every_edit_of_the_records(own_dist, edit):
    model, result = own_dist
    first = model.predict()
    unconditioned_as_numpy_has_it(model, result, first)
    edit(result)
    Jointdist.caches["predict"].clear()
    again = model.predict()
    unconditioned_as_numpy_has_it(model, result, again)
    params = lambda out: [(r.unconditioning.args, r.unconditioning.kwargs) for r in out.values()]
    assert params(again) != params(first)


def test_the_complete_rows_are_counted_anew_after_an_edit(own_dist):
    model, result = own_dist
    model.predict(a=4.0)
    scores = result.dists["b"].X
    scores[:10] = [float("nan")] * 10
    scores[13:] = [float("nan")] * (len(scores) - 13)
    Jointdist.caches["predict"].clear()
    with pytest.raises(ValueError, match="Only 3 database rows have a normal score for every "):
        model.predict(a=4.0)


def test_changed_project_is_predicted_anew(trio, trio_model):
    out = trio_model.predict(a=4.0)
    data = [list(r) for r in trio.database.data]
    data[1][1] *= 1.5
    changed = trio.model_copy(update={"database": trio.database.model_copy(update={"data": data})})
    other = Jointdist(io=changed).predict(a=4.0)
    assert other is not out and set(other) == set(out)


def small_project():
    data = lognormal_pair(200, 9).tolist()
    data[3][0] = None
    return make_project(["a", "b"], ["log(a)", "log(b)"], data, bootstraps=20, optimizer="Fake")


@pytest.mark.parametrize("edit", [
    lambda db: db.data[10].__setitem__(1, db.data[10][1] * 1.5),     # a cell, in place
    lambda db: db.data[3].__setitem__(0, 2.0),                        # a gap filled
    lambda db: db.data.append([2.0, 7.0]),
    lambda db: db.jointdist.optimizer_options.__setitem__("maxiter", 3),
    lambda db: setattr(db.jointdist, "bootstraps", 30),
    lambda db: setattr(db, "data", db.data[:-1]),
])
def test_an_edited_project_is_fitted_and_predicted_anew(fake_registry, edit):
    p = small_project()
    model = Jointdist(io=p)
    out = model.predict(a=3.0)
    made = len(fake_registry.made)
    assert model.predict(a=3.0) is out and len(fake_registry.made) == made
    edit(p.database)
    assert model.predict(a=3.0) is not out
    assert len(fake_registry.made) == 2 * made     # calibrated anew
    assert fake_registry.made[-1].options == p.database.jointdist.optimizer_options


def test_equal_projects_share_the_cached_results(fake_registry):
    out = Jointdist(io=small_project()).predict(a=3.0)
    made = len(fake_registry.made)
    assert Jointdist(io=small_project()).predict(a=3.0) is out
    assert len(fake_registry.made) == made


class Reads(Sequence):
    """An entry of the project's statistics that counts how often a key reads it."""

    count = 0

    def __len__(self):
        return 0

    def __getitem__(self, i):
        raise IndexError(i)

    def __iter__(self):
        Reads.count += 1
        return iter(())


def test_one_call_reads_the_project_once(fake_registry):
    p = small_project()
    p.database.stats["a"] = {"reads": Reads()}
    model = Jointdist(io=p)
    Reads.count = 0
    model.predict(a=3.0)            # predict, dist, fit, optimize and corr_bootstrap
    assert Reads.count == 1
    model.predict(a=4.0)            # new values: predict, then dist's hit
    assert Reads.count == 2
    model.predict(a=4.0)            # a hit
    assert Reads.count == 3


def test_bivariate_normal_matches_the_closed_form(pair):
    a = 4.5
    out = Jointdist(io=pair).predict(a=a)
    assert list(out) == ["b"]
    r = out["b"]
    z = 1.959963984540054
    m = MU[1] + RHO * SD[1] / SD[0] * (np.log(a) - MU[0])
    s = SD[1] * np.sqrt(1 - RHO ** 2)
    closed = {"conditioning": (m, s), "unconditioning": (MU[1], SD[1])}
    for name, (mean, sd) in closed.items():
        d = getattr(r, name)
        # in log units: the sampling error of 2000 rows is a few hundredths
        assert np.log(d.mean) == pytest.approx(mean, abs=0.03)
        assert np.log(d.lb) == pytest.approx(mean - z * sd, abs=0.05)
        assert np.log(d.ub) == pytest.approx(mean + z * sd, abs=0.05)


# --- the sample project -----------------------------------------------------------------


@pytest.fixture(scope="module")
def sample():
    from importlib.resources import files
    project = VQKIO.fromJson(path=str(files("vqk") / "data" / "clay.json"))
    for cache in Jointdist.caches.values():
        cache.clear()
    model = Jointdist(io=project)
    db = project.database
    given = {k: float(db.mean(k)) for k in ("LL", "sigma_v", "su")}
    out = model.predict(**given)
    return project, model, given, out, model.dist(), model.predict(**given)


def test_sample_project_prediction(sample):
    project, model, given, out, dist, again = sample
    db = project.database
    assert again is out
    assert sorted(out) == sorted(set(db.keys) - set(given))
    inputs = db.jointdist.inputs
    cond = [inputs.index(db.Y(k)) for k in given]
    for key, r in out.items():
        widths = []
        for d in (r.unconditioning, r.conditioning):
            assert np.isfinite([d.lb, d.mean, d.ub]).all() and d.lb < d.mean < d.ub
            widths.append(d.ub - d.lb)
        if np.abs(dist.C[inputs.index(db.Y(key)), cond]).max() > 0.5:
            assert widths[1] < widths[0], key


# --- interrupts -------------------------------------------------------------------------

INTERRUPTED = """
import json, sys, time
from importlib.resources import files
import vqk.models.jointdist as jd
from vqk.config import config
from vqk.io import VQKIO
from vqk.models.jointdist import Jointdist
phase = sys.argv[1]
sample = VQKIO.fromJson(path=str(files("vqk") / "data" / "clay.json"))
slow = sample.model_copy(deep=True)
real = jd.corr_bootstrap
if phase == "calibration":
    # a heuristic that runs for hours; its report tells when it has started
    slow.database.jointdist.optimizer = "SKO-GA"
    slow.database.jointdist.optimizer_options = {"maxiter": 10**6}
    config.verbose = True
else:
    slow.database.jointdist.bootstraps = 10**9
    def announced(X, bootstraps):
        print("Bootstrap", flush=True)
        return real(X, bootstraps=bootstraps)
    jd.corr_bootstrap = announced
given = json.loads(sys.argv[2])
try:
    Jointdist(io=slow).predict(**given)
except KeyboardInterrupt:
    print("interrupted", time.clock_gettime(time.CLOCK_MONOTONIC), flush=True)
config.verbose = False
jd.corr_bootstrap = real
print("cached", json.dumps({k: len(c) for k, c in Jointdist.caches.items()}), flush=True)
out = Jointdist(io=sample).predict(**given)
print("result", json.dumps({k: [r.conditioning.lb, r.conditioning.mean, r.conditioning.ub]
                            for k, r in out.items()}), flush=True)
"""


@pytest.mark.parametrize("phase,started", [("calibration", "Calibrating the z-value"),
                                           ("bootstrap", "Bootstrap")])
def test_ctrl_c_ends_a_prediction_at_once_and_leaves_nothing_behind(sample, phase, started):
    import json
    import os
    import signal
    import time
    project, model, given, out, *_ = sample
    import vqk
    # The child imports the package this run imports (the work tree or an install).
    root = os.path.dirname(os.path.dirname(os.path.abspath(vqk.__file__)))
    env = dict(os.environ, PYTHONPATH=root + os.pathsep + os.environ.get("PYTHONPATH", ""))
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, phase, json.dumps(given)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        for line in child.stdout:          # setup may be slow on a busy machine
            if line.startswith(started):
                break
        time.sleep(0.5)
        sent = time.clock_gettime(time.CLOCK_MONOTONIC)
        child.send_signal(signal.SIGINT)
        lines = {}
        for line in child.stdout:
            word, _, rest = line.partition(" ")
            lines[word] = rest
        assert child.wait(timeout=300) == 0, child.stderr.read()
    finally:
        child.kill()
    # The work left would take hours; the interrupt must end it within about a
    # second (a wide margin here for a loaded machine; bench/jointdist.py prints it).
    assert float(lines["interrupted"]) - sent < 10.0
    assert json.loads(lines["cached"]) == {
        "optimize": 0 if phase == "calibration" else 1, "corr_bootstrap": 0,
        "fit": 0 if phase == "calibration" else 1, "dist": 0, "predict": 0}
    expected = {k: [r.conditioning.lb, r.conditioning.mean, r.conditioning.ub]
                for k, r in out.items()}
    assert json.loads(lines["result"]) == expected


# --- bad calls and bad projects -----------------------------------------------------------


def cause(info):
    """The message of an exception with its notes."""
    return "\n".join([str(info.value)] + getattr(info.value, "__notes__", []))


@pytest.fixture(scope="module")
def sample_chain(sample):
    model = sample[1]
    return model, model.fit(), model.dist()


@pytest.fixture
def sample_model(sample_chain):
    """The sample's model with its fitted chain back in the (cleared) caches."""
    model, fitted, result = sample_chain
    Jointdist.caches["fit"][jd.hashkey(model)] = fitted
    Jointdist.caches["dist"][jd.hashkey(model)] = result
    return model


@pytest.mark.parametrize("given,exc,text", [
    ({"w": "55"}, TypeError, "The value given for 'w' is not a number: '55' (str)"),
    ({"w": ""}, TypeError, "The value given for 'w' is not a number: '' (str)"),
    ({"w": 55 + 1j}, TypeError, "The value given for 'w' is not a number: (55+1j) (complex)"),
    ({"w": [55.0]}, TypeError, "is not a number: [55.0] (list)"),
    ({"w": np.nan}, ValueError, "The value given for 'w' is not a finite number: nan"),
    ({"w": -np.inf}, ValueError, "The value given for 'w' is not a finite number: -inf"),
    # the transform PI**0.5 of a negative value is complex
    ({"PI": -4.0}, ValueError, "PI = -4.0 gives the joint-distribution variable 'PI**0.5' the value "
                               "(1.2246467991473532e-16+2j), which is not a finite real number"),
    ({"su": 0.0}, ValueError, "su = 0.0 gives the joint-distribution variable 'log(su)' the value "
                              "-inf, which is not a finite real number"),
    ({"su": -3.0}, ValueError, "the value nan, which is not a finite real number"),
    # inside the data's own range, outside the fitted marginal
    ({"sigma_v": 250.0}, ValueError,
     "sigma_v = 250.0 lies outside the fitted marginal of the joint-distribution variable "
     "'log(sigma_v)': log(sigma_v) = 5.52146, but the marginal covers only 2.32234 to 5.48442 "
     "(sigma_v from 10.1995 to 240.909)"),
    ({"LL": 1000.0}, ValueError, "but the marginal covers only 14.9904 to 113.365"),
])
def test_bad_given_values_are_refused(sample, sample_model, given, exc, text):
    assert sample[0].database.max("sigma_v") > 250.0
    with pytest.raises(exc) as info:
        sample_model.predict(**given)
    assert text in cause(info)
    assert len(Jointdist.caches["predict"]) == 0


@pytest.mark.parametrize("raised", [ValueError("no branch"), TypeError("complex"), ZeroDivisionError(),
                                    KeyError("sigma_v"), KeyboardInterrupt(), RuntimeError("a fault")])
def test_a_failing_inverse_leaves_the_keys_range_out_and_nothing_else_is_swallowed(
        sample_model, monkeypatch, raised):
    def failing(self, **ys):
        raise raised
    monkeypatch.setattr(DatabaseIO, "Xs", failing)
    expected = ValueError if isinstance(raised, (ValueError, TypeError, ArithmeticError, KeyError)) \
        else type(raised)
    with pytest.raises(expected) as info:
        sample_model.predict(sigma_v=250.0)
    if expected is ValueError:
        assert cause(info).endswith("'log(sigma_v)': log(sigma_v) = 5.52146, but the marginal covers "
                                    "only 2.32234 to 5.48442")
    else:
        assert info.value is raised
    assert len(Jointdist.caches["predict"]) == 0


def test_unknown_names_are_warned_of(sample, sample_model):
    with pytest.warns(UserWarning, match="'sigma' is not a database key: its value takes no part"):
        out = sample_model.predict(w=55.0, sigma=np.nan)
    assert out["LL"].conditioned_variables == ["w"]
    assert out["LL"].conditioned_values == {"w": 55.0, "sigma": pytest.approx(np.nan, nan_ok=True)}


def test_values_outside_the_marginals_are_counted(sample, sample_model):
    Jointdist.caches["dist"].clear()
    with pytest.warns(UserWarning) as seen:
        result = sample_model.dist()
    counts = {key: int((np.isfinite(r.Y) & ~np.isfinite(r.X)).sum())
              for key, r in result.dists.items()}
    parts = [f"{k} ({result.dists[k].variable}) in {n} row" + ("s" if n > 1 else "")
             for k, n in counts.items() if n]
    assert len(parts) >= 2
    assert [str(w.message) for w in seen] == [
        "Database values outside their fitted marginals get no normal score and take no part "
        "in the correlation: " + ", ".join(parts)]


def two_keys(inputs, data=None, **settings):
    rows = lognormal_pair(300, 8).tolist() if data is None else data
    return make_project(["a", "b"], inputs, rows, **settings)


def sparse_rows():
    """a and b each in 150 rows, both only in two."""
    ab = lognormal_pair(300, 9).tolist()
    return [[a, None] if i < 150 else [None, b] for i, (a, b) in enumerate(ab)] + ab[:2]


@pytest.mark.parametrize("project,exc,text", [
    (lambda: two_keys([]), IndexError,
     "The joint-distribution variables have no solution for the database keys: the settings list "
     "no joint-distribution variable (JointdistIO.inputs is empty)"),
    (lambda: two_keys(["log(a)"]), ValueError,
     "No joint-distribution variable carries the database key 'b' (its inverse is b): the "
     "database key 'b' is used by no joint-distribution variable"),
    (lambda: two_keys(["log(a)", "a**2"]), IndexError,
     "the database key 'a' is used by 2 joint-distribution variables: log(a), a**2"),
    (lambda: two_keys(["log(a)", "log(c)"]), KeyError,
     "The joint-distribution variable 'log(c)' uses c, which is not a database key (keys: a, b)"),
    (lambda: two_keys(["log(a)", "log(a)"]), ValueError,
     "the joint-distribution variable 'log(a)' is listed more than once"),
    (lambda: two_keys(["log(a) + b", "log(b)"]), AssertionError,
     "Only one variable is expected\nThe inverse of the database key 'a' uses"),
    (lambda: two_keys(["log(a)", "1/0"]), ValueError,
     "Cannot evaluate the joint-distribution variable '1/0': it is zoo, not a finite number"),
    (lambda: two_keys(["log(a)", "log(-1)"]), ValueError,
     "The joint-distribution variable 'log(-1)' uses no database key; its value "
     "3.141592653589793j is not a finite real number"),
    (lambda: two_keys(["log(a)", "log(-b)"]), ValueError,
     "The joint-distribution variable 'log(-b)' has no finite real value in any database row, "
     "so it cannot be fitted"),
    (lambda: two_keys(["log(a)", "log(b)"], [[r[0], None] for r in lognormal_pair(50, 1)]),
     ValueError, "The database key 'b' has no values (null in every row), so the "
                 "joint-distribution variable 'log(b)' cannot be fitted"),
    (lambda: two_keys(["log(a)", "log(b)"], []), ValueError, "The database key 'a' has no values"),
    (lambda: two_keys(["log(a)", "log(b)"], sparse_rows()), ValueError,
     "Only 2 database rows have a normal score for every joint-distribution variable; the "
     "correlation of 2 variables needs at least 3"),
    (lambda: two_keys(["log(a)", "log(b)"], optimizer="Scipy-BFGS"), KeyError,
     "'Scipy-BFGS'\nUnknown optimizer 'Scipy-BFGS'; the registered ones are Scipy-LBFGSB, "
     "Scipy-NelderMead, Scipy-Powell, Scipy-TNC"),
])
def test_bad_projects_fail_with_their_cause(project, exc, text):
    with pytest.raises(exc) as info:
        Jointdist(io=project()).predict(a=3.0)
    assert text in cause(info)
    assert len(Jointdist.caches["predict"]) == 0


def test_a_project_without_variables_predicts_nothing():
    with pytest.warns(UserWarning, match="'a' is not a database key"):
        assert Jointdist(io=make_project([], [], [])).predict(a=1.0) == {}


# --- the sample project, edited: transforms and marginals at their edges ------------------


def edited_sample(edit):
    from importlib.resources import files
    project = VQKIO.fromJson(path=str(files("vqk") / "data" / "clay.json"))
    edit(project.database)
    return project


def variable(key, text):
    def edit(db):
        db.jointdist.inputs = [text if v == key else v for v in db.jointdist.inputs]
    return edit


def set_values(key, value, rows):
    """`key` = `value` in the first `rows` rows that hold a value of it."""
    def edit(db):
        j, done = db.keys.index(key), 0
        for row in db.data:
            if done < rows and row[j] is not None:
                row[j], done = value, done + 1
    return edit


def present(project, key):
    return sum(r[project.database.keys.index(key)] is not None for r in project.database.data)


class warnings_seen:
    """The texts of the warnings raised inside, all of them shown; none may be
    a RuntimeWarning of numpy's."""

    def __enter__(self):
        import warnings
        self.catch = warnings.catch_warnings(record=True)
        self.log = self.catch.__enter__()
        warnings.simplefilter("always")
        self.texts = []
        return self.texts

    def __exit__(self, *exc):
        self.texts.extend(str(w.message) for w in self.log)
        assert not any(w.category is RuntimeWarning for w in self.log), self.texts
        return self.catch.__exit__(*exc)


def interval(key, low, high, falling=False):
    """The prediction of `key` lies between low and high, in order (downwards
    for a variable that falls as its key grows)."""
    def check(out, seen):
        for d in (out[key].unconditioning, out[key].conditioning):
            ends = (d.ub, d.mean, d.lb) if falling else (d.lb, d.mean, d.ub)
            assert low < ends[0] < ends[1] < ends[2] < high, (d.lb, d.mean, d.ub)
    return check


def warned(text):
    def check(out, seen):
        assert any(text in t for t in seen), seen
    return check


DOMAIN = ("Database values outside the domain of their transform give their joint-distribution "
          "variable no value and take no part in the fit or the correlation: ")


@pytest.mark.parametrize("edit,given,check", [
    # the branch of the inverse that gives the data back
    (variable("LL", "LL**2"), {"w": 40.0}, interval("LL", 15.0, 115.0)),
    # one that falls as the variable grows, read as any falling transform
    (variable("w", "(w - 100)**2"), {"LL": 50.0}, interval("w", 15.0, 80.0, falling=True)),
    # rows outside a transform's domain are counted and named, the rest fitted
    (set_values("PI", -4.0, 60), {"w": 40.0},
     warned(DOMAIN + "PI (PI**0.5) in 60 rows (first: row 0, PI = -4.0). Database values "
                     "outside their fitted marginals")),
    (set_values("su", 0.0, 60), {"w": 40.0},
     warned(DOMAIN + "su (log(su)) in 60 rows (first: row 0, su = 0.0). Database values "
                     "outside their fitted marginals")),
    (lambda db: (set_values("su", 0.0, 60)(db), set_values("PI", -4.0, 60)(db)), {"w": 40.0},
     warned(DOMAIN + "PI (PI**0.5) in 60 rows (first: row 0, PI = -4.0), su (log(su)) in 60 "
                     "rows (first: row 0, su = 0.0).")),
])
def test_edited_sample_predicts_soundly(edit, given, check):
    project = edited_sample(edit)
    with warnings_seen() as seen:
        out = Jointdist(io=project).predict(**given)
    for r in out.values():
        for d in (r.unconditioning, r.conditioning):
            assert np.isfinite([d.lb, d.mean, d.ub] + d.y0 + d.bounds).all()
    check(out, seen)


def test_a_variable_without_the_datas_branch_is_refused_where_it_is_predicted():
    project = edited_sample(variable("w", "(w - 40)**2"))
    model = Jointdist(io=project)
    with pytest.raises(ValueError) as info:
        model.predict(LL=50.0)
    assert ("No branch of the inverse of the joint-distribution variable '(w - 40)**2' (Y8) maps "
            "the database's values of w back onto themselves: w = 40.0 - sqrt(Y8) returns ") in cause(info)
    # given, it needs no inverse
    with warnings_seen():
        out = model.predict(w=55.0)
    assert "w" not in out and all(np.isfinite(r.conditioning.mean) for r in out.values())


def below_40(db):
    j = db.keys.index("w")
    for row in db.data:
        if row[j] is not None:
            row[j] = min(row[j], 80.0 - row[j])


NUMBER = r"(-?[\d.]+(?:e[-+]\d+)?)"


DENSITY_GRID_UNMAPPED = (
    r"The prediction of w is not a finite number: (\d+) of the 1000 points of the density grid "
    r"of the unconditioned distribution \('exp\(-w/10\)' from its 0.001 quantile N to its 0.999 "
    r"quantile N\) get no finite value of w: the inverse of 'exp\(-w/10\)' gives nan from "
    r"'exp\(-w/10\)' = N to N, where the fitted marginal covers N to N and the database's "
    r"values of 'exp\(-w/10\)' lie from N to N; w would get N at the 0.025 quantile, N at the "
    r"0.975 quantile and the median N$")


@pytest.mark.parametrize("edits, given, pattern", [
    # the fitted marginal reaches below 0, where w = -10*log(Y8) has no value
    ([variable("w", "exp(-w/10)")], {"LL": 50.0}, DENSITY_GRID_UNMAPPED),
    # the same: the unconditioned pass does not depend on a given value far out
    ([variable("w", "exp(-w/10)")], {"LL": 113.3}, DENSITY_GRID_UNMAPPED),
    # the interval's lower end lies there, below 0, where w = 40 - sqrt(Y8) has none
    ([variable("w", "(w - 40)**2"), below_40], {"LL": 50.0},
     r"The prediction of w is not a finite number: the inverse of '\(w - 40\)\*\*2' gives w no "
     r"finite value at the 0.025 quantile N of the unconditioned distribution \(it gives nan\), "
     r"where the fitted marginal covers N to N and the database's values of '\(w - 40\)\*\*2' lie "
     r"from N to N; w would get nan at the 0.025 quantile, N at the 0.975 quantile and the median N$"),
])
def test_a_prediction_that_the_inverse_cannot_map_says_where_and_why(edits, given, pattern):
    project = edited_sample(lambda db: [edit(db) for edit in edits])
    import warnings
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with pytest.raises(ValueError) as info:
            Jointdist(io=project).predict(**given)
    assert not any(w.category is RuntimeWarning for w in seen)
    match = re.match(pattern.replace("N", NUMBER), str(info.value))
    assert match, str(info.value)
    numbers = [float(x) for x in match.groups()]
    if len(numbers) == 12:     # the density grid: its points without a value are the ones below 0
        count, start, end, first, last, low, high, data_low = numbers[:8]
        assert 0 < count < 1000 and start == first < last < 0 < end and low < 0 < data_low
        lower, upper, median = numbers[9:]
        assert lower > median > upper  # a falling inverse: each value named by its quantile
    else:                      # the lower quantile is below 0, the interval's other end and median not
        quantile, low, high, data_low, data_high, upper, median = numbers
        assert quantile < 0 and low < 0 <= data_low and 0 < upper < median < 40


def test_projects_of_colliding_columns_predict_as_they_do_alone(colliding_columns):
    # (w - 100)**2 in place of w, and the sample's values of w in one project, mirrored
    # above 100 in the other, so that the variable is the same in both: their columns
    # collide under a fast 128-bit digest of their values (two rows added, whose values
    # of w give the variable none). Each predicts w on its own side, as alone.
    base = edited_sample(variable("w", "(w - 100)**2"))
    keys = base.database.keys
    j = keys.index("w")
    column = [row[j] for row in base.database.data]

    def huge(v):
        return abs(v) > 1e155

    columns = colliding_columns(column, [None if v is None else 200.0 - v for v in column],
                                [-1e200 * (1 + k / 1000) for k in range(5000)], huge, huge)
    medians = []
    for values in columns:
        project = base.model_copy(deep=True)
        project.database.data.extend([None] * len(keys) for _ in range(2))
        for row, v in zip(project.database.data, values):
            row[j] = v
        with warnings_seen():
            out = Jointdist(io=project).predict(LL=50.0)
        medians.append(out["w"].conditioning.mean)
    assert medians[0] < 100.0 < medians[1]
    assert medians[0] + medians[1] == pytest.approx(200.0, rel=1e-6)


@pytest.mark.parametrize("edit,given,text", [
    (set_values("su", 0.0, 10**6), {"w": 40.0},
     "The joint-distribution variable 'log(su)' has no finite real value in any database row, "
     "so it cannot be fitted: su lies outside the domain of the transform in "),
    (lambda db: set_values("su", 0.0, present(edited_sample(lambda d: None), "su") - 5)(db),
     {"w": 40.0},
     "Only 5 rows of the database give 'log(su)' a value, too few to fit its marginal: su lies "
     "outside the domain of the transform in "),
])
def test_edited_sample_is_refused_before_calibrating(edit, given, text, fake_registry):
    project = edited_sample(edit)
    project.database.jointdist.optimizer = "Fake"
    with pytest.raises(ValueError) as info:
        Jointdist(io=project).predict(**given)
    assert text in cause(info)
    assert fake_registry.made == [] and all(len(c) == 0 for c in Jointdist.caches.values())


def sweep(rec, db, key):
    """Values of `key` from end to end of its fitted marginal, the ends and the
    values a rounding step inside them included, and past its data for SU."""
    lo, hi = {"sb": (rec.bY, rec.bY + rec.aY), "sl": (rec.bY, np.inf),
              "su": (-np.inf, np.inf)}[rec.type]
    present_ = [v for v in rec.Y if np.isfinite(v)]
    lo_, hi_ = max(lo, min(present_) - 3 * np.ptp(present_)), min(hi, max(present_) + 3 * np.ptp(present_))
    ys = list(np.linspace(lo_, hi_, 25))
    for end, inward in ((lo, hi_), (hi, lo_)):
        if np.isfinite(end):
            ys += [end, np.nextafter(end, inward)]
            ys += [end + (inward - end) * f for f in (1e-15, 1e-12, 1e-9, 1e-6, 1e-3)]
    v = db.Y(key)
    return sorted({float(x) for x in np.asarray(db.Xs(**{v: np.array(ys)})[key], dtype=float)
                   if np.isfinite(x)})


def test_every_accepted_value_of_each_marginal_gives_finite_results(sample, sample_model):
    import warnings
    db = sample[0].database
    dist = sample_model.dist()
    refused = {"outside": 0, "near": 0, "far": 0}
    for key, rec in dist.dists.items():
        for value in sweep(rec, db, key):
            with warnings.catch_warnings(record=True) as seen:
                warnings.simplefilter("always")
                try:
                    out = sample_model.predict(**{key: value})
                except ValueError as e:
                    text = str(e)
                    assert f"{key} = {value!r} lies " in text, text
                    if "lies outside the fitted marginal" in text:
                        refused["outside"] += 1
                    else:
                        assert "lies too near the end of the fitted marginal" in text, text
                        refused["near"] += 1
                    continue
            assert not any(w.category is RuntimeWarning for w in seen)
            refused["far"] += any("lies far out" in str(w.message) for w in seen)
            for r in out.values():
                for d in (r.unconditioning, r.conditioning):
                    assert np.isfinite([d.lb, d.mean, d.ub] + d.y + d.y0 + d.bounds).all(), (key, value)
    assert min(refused.values()) > 0, refused
    Jointdist.caches["predict"].clear()


@pytest.mark.parametrize("given,exc,text", [
    # the cases: an exact upper end divided by zero, just inside it gave inf
    (lambda rec: {"LL": rec.bY + rec.aY}, ValueError,
     "lies outside the fitted marginal of the joint-distribution variable 'LL': LL = 113.365, "
     "but the marginal covers only 14.9904 to 113.365"),
    (lambda rec: {"LL": rec.bY}, ValueError, "lies outside the fitted marginal"),
    (lambda rec: {"qt": float(np.exp(rec.bY + rec.aY)) - 1e-9}, ValueError,
     "lies too near the end of the fitted marginal of the joint-distribution variable 'log(qt)' "
     "for a finite prediction: its normal score is "),
])
def test_values_at_a_marginals_end_are_refused(sample, sample_model, given, exc, text):
    key = list(given(SimpleNamespace(bY=0.0, aY=0.0)))[0]
    rec = sample_model.dist().dists[key]
    with pytest.raises(exc) as info:
        sample_model.predict(**given(rec))
    assert text in cause(info)
    assert len(Jointdist.caches["predict"]) == 0


def test_far_out_values_are_warned_of(sample, sample_model):
    rec = sample_model.dist().dists["qt"]
    qt = float(np.exp(rec.bY + rec.aY)) * (1 - 5e-4)
    scores = [x for x in rec.X if np.isfinite(x)]
    with pytest.warns(UserWarning) as seen:
        out = sample_model.predict(qt=qt)
    texts = [str(w.message) for w in seen if "far out" in str(w.message)]
    low, high = sample[0].database.min("qt"), sample[0].database.max("qt")
    assert texts == [
        f"qt = {qt!r} lies far out in the fitted marginal of the joint-distribution variable "
        f"'log(qt)': its normal score is {sample_model.johnson.Y2X(np.log(qt), *rec.dist):.3g}, "
        f"where the database's values of qt ({low:.6g} to {high:.6g}) score from "
        f"{min(scores):.2f} to {max(scores):.2f}, so the prediction extrapolates far past the data"]
    assert np.isfinite(out["su"].conditioning.mean)
    # a value the data reach gets no warning, however far out its score
    within = max(x for x, s in zip(rec.Y0, rec.X) if np.isfinite(s))
    with warnings_seen() as seen:
        sample_model.predict(qt=within)
    assert not any("far out" in t for t in seen)


# --- the bytes the caches hold --------------------------------------------------------------


@pytest.fixture
def byte_bound():
    """Sets config.cache_bytes for the test; restores it after."""
    saved = vars(config).get("_cache_bytes")

    def bound(n):
        config.cache_bytes = n
    yield bound
    if saved is None:
        vars(config).pop("_cache_bytes", None)
    else:
        config.cache_bytes = saved


def test_the_caches_drop_least_recently_used_entries_past_their_byte_bound(
        sample, sample_model, byte_bound):
    import gc
    import tracemalloc
    import weakref
    assert config.cache_bytes == 10**9
    # the fit and the correlation, which the model's dist() entry made
    sample_model.fit()
    sample_model.corr_bootstrap(np.eye(3))
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        values = [30.0 + 2 * i for i in range(6)]
        refs = {}
        for w in values:
            out = sample_model.predict(w=w)
            refs[w] = weakref.ref(out["LL"])
        del out
        held = tracemalloc.get_traced_memory()[0] - start
        entry = held / len(values)                      # about 2 MB each
        assert len(Jointdist.caches["predict"]) == len(values) and entry > 1e6
        sample_model.predict(w=values[0])               # now the most recently used
        # room for the model's chain and four predictions, the new one among them
        byte_bound(int(4.5 * entry))
        sample_model.predict(w=80.0)
        gc.collect()
        returned = held + entry - (tracemalloc.get_traced_memory()[0] - start)
    finally:
        tracemalloc.stop()
    kept = [w for w in values if refs[w]() is not None]
    assert kept == [values[0], values[-2], values[-1]], (kept, entry)
    assert len(Jointdist.caches["predict"]) == 4        # the three and the new one
    # the fit, its calibration and the correlation were used before any of them
    assert [len(Jointdist.caches[n]) for n in ("optimize", "fit", "corr_bootstrap", "dist")] == \
        [0, 0, 0, 1]
    assert returned > 0.9 * (len(values) - len(kept)) * entry
    # a hit of a kept entry is the stored object; a dropped one is computed anew
    assert sample_model.predict(w=values[-1])["LL"] is refs[values[-1]]()
    assert sample_model.predict(w=values[1])["LL"] is not None


def test_a_value_larger_than_the_byte_bound_is_not_stored(sample, sample_model, byte_bound):
    byte_bound(10**6)                                   # a prediction takes about 2 MB
    first = sample_model.predict(w=45.0)
    assert len(Jointdist.caches["predict"]) == 0
    assert sample_model.predict(w=45.0) is not first
    assert len(Jointdist.caches["dist"]) == 1           # the model's chain still fits
    byte_bound(0)
    Jointdist.caches["dist"].clear()
    assert sample_model.dist() is not sample_model.dist()


def test_entries_stored_by_hand_count_too(sample, sample_model, byte_bound):
    Jointdist.caches["predict"]["by hand"] = list(np.arange(10**5, dtype=float))  # 3.2 MB
    byte_bound(3 * 10**6)
    sample_model.predict(w=45.0)
    assert "by hand" not in Jointdist.caches["predict"]
    assert len(Jointdist.caches["predict"]) == 1
