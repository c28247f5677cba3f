import abc
import warnings

import numpy as np
import pytest

from vqk.models.optimize import localsearch
from vqk.models.optimize.localsearch import (
    LBFGSB,
    TNC,
    LocalSearch,
    NelderMead,
    Powell,
    ScipyOptions,
    ScipyResult,
)
from vqk.models.optimize.optimizer import OptimizerBase, OptimizerResult, registry
from vqk.pydantic import HashableBaseModelIO

METHODS = [LBFGSB, NelderMead, Powell, TNC]


def bowl(x, center=0.25):
    return float(np.sum((np.asarray(x) - center) ** 2))


@pytest.fixture(autouse=True)
def quiet_unknown_options():
    # every option in the shared dictionary reaches every method; scipy warns about the foreign ones
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


def test_registration():
    names = ["Scipy-LBFGSB", "Scipy-NelderMead", "Scipy-Powell", "Scipy-TNC"]
    assert [registry[n] for n in names] == METHODS
    assert list(registry)[:4] == names
    assert [c.method for c in METHODS] == ["L-BFGS-B", "Nelder-Mead", "Powell", "TNC"]
    assert LocalSearch not in registry.values()


def test_class_shape():
    assert LocalSearch.__bases__ == (OptimizerBase, abc.ABC)
    assert isinstance(LocalSearch, abc.ABCMeta)
    assert "method" not in vars(LocalSearch) and LocalSearch.__annotations__ == {"method": str}
    for cls in METHODS:
        assert cls.__bases__ == (LocalSearch,)
        assert "options" not in vars(cls)
        assert cls.options is OptimizerBase.options


def test_records():
    assert issubclass(ScipyResult, OptimizerResult)
    assert ScipyResult.__doc__.startswith("Represents the optimization result for scipy optimize algorithms")
    r = ScipyResult(x=[1.0], y=2.0)
    assert r.model_dump() == {
        "x": [1.0],
        "y": 2.0,
        "direc": [],
        "final_simplex": ([], []),
        "jac": [],
        "message": "",
        "success": False,
        "status": -1,
        "nit": -1,
        "njev": -1,
        "nfev": -1,
    }
    assert not issubclass(ScipyOptions, localsearch.OptimizerBase)
    assert ScipyOptions.__bases__ == (HashableBaseModelIO,)
    assert ScipyOptions().model_dump() == {"maxiter": 100, "maxfun": 1000, "maxfev": 1000, "disp": None}


@pytest.mark.parametrize(
    "record, fields",
    [
        ("LBFGSBOptions", ["maxcor", "ftol", "gtol", "eps", "iprint", "maxls", "finite_diff_rel_step"]),
        ("NelderMeadOptions", ["maxfev", "return_all", "initial_simplex", "xatol", "fatol", "adaptive"]),
        ("PowellOptions", ["maxfev", "direc", "tol"]),
        (
            "TNCOptions",
            ["eps", "scale", "offset", "maxCGit", "eta", "stepmx", "accuracy", "minfev", "ftol", "xtol", "gtol",
             "rescale", "finite_diff_rel_step"],
        ),
    ],
)
def test_option_records(record, fields):
    cls = getattr(localsearch, record)
    assert cls.__bases__ == (ScipyOptions,)
    base = ["maxiter", "maxfun", "maxfev", "disp"]
    assert list(cls.model_fields) == base + [f for f in fields if f not in base]
    own = [f for f in fields if f != "maxfev"]
    assert all(cls.model_fields[f].is_required() for f in own)


# Each step: (class, constructor keywords); then the shared dictionary afterwards.
@pytest.mark.parametrize(
    "steps, expected",
    [
        ([(TNC, {})], {"maxiter": 1000, "maxfun": 10000}),
        ([(LBFGSB, {"maxiter": 5, "maxfun": 7})], {"maxiter": 5, "maxfun": 7}),
        ([(NelderMead, {"maxfun": 200})], {"maxiter": 1000, "maxfun": 200, "maxfev": 200}),
        ([(NelderMead, {"maxfev": 50})], {"maxiter": 1000, "maxfun": 10000, "maxfev": 10000}),
        ([(Powell, {"maxfun": 30, "maxiter": 3})], {"maxiter": 3, "maxfun": 30, "maxfev": 30}),
        ([(LBFGSB, {"maxfev": 500, "maxfun": 7})], {"maxiter": 1000, "maxfun": 500, "maxfev": 500}),
        ([(TNC, {"maxfev": 20})], {"maxiter": 1000, "maxfun": 20, "maxfev": 20}),
        # an earlier optimizer's entries stay in effect for later ones
        ([(Powell, {}), (LBFGSB, {"maxfun": 50})], {"maxiter": 1000, "maxfun": 10000, "maxfev": 10000}),
        ([(NelderMead, {"maxfun": 300}), (TNC, {"maxfun": 40})], {"maxiter": 1000, "maxfun": 300, "maxfev": 300}),
        (
            [(LBFGSB, {"disp": False, "maxiter": 9}), (TNC, {})],
            {"maxiter": 1000, "maxfun": 10000, "disp": False},
        ),
        ([(LBFGSB, {"maxfev": 60}), (NelderMead, {"maxfun": 70})], {"maxiter": 1000, "maxfun": 70, "maxfev": 70}),
    ],
)
def test_setup_limits(empty_options, steps, expected):
    for cls, kwargs in steps:
        cls(bowl, np.array([0.5]), **kwargs)
    assert empty_options == expected
    assert OptimizerBase.options is empty_options


def test_local_search_itself_has_no_method(empty_options):
    with pytest.raises(AttributeError):
        LocalSearch(bowl, np.array([0.5]), maxfun=5)
    assert empty_options == {"maxiter": 1000, "maxfun": 5}


@pytest.mark.parametrize("cls", METHODS)
@pytest.mark.parametrize(
    "x0, bounds, center",
    [
        ([0.9], [[0.0, 1.0]], 0.25),
        ([0.9, 0.1], [[0.0, 1.0], [0.0, 1.0]], np.array([0.25, 0.75])),
        ([3.0], None, -1.5),
    ],
)
def test_optimize_result(cls, x0, bounds, center):
    x0 = np.array(x0)
    opt = cls(bowl, x0, args=(center,), bounds=None if bounds is None else np.array(bounds))
    result = opt.optimize()
    assert type(result) is ScipyResult
    assert len(result.x) == len(x0) and all(type(v) is float for v in result.x)
    np.testing.assert_allclose(result.x, np.broadcast_to(center, x0.shape), atol=1e-4)
    assert result.y == pytest.approx(bowl(result.x, center), abs=1e-12)
    assert result.y < 1e-8
    assert "fun" not in ScipyResult.model_fields and not hasattr(result, "fun")
    assert result.success and result.nfev > 0 and result.message


def test_method_specific_fields():
    x0 = np.array([0.9, 0.1])
    nm = NelderMead(bowl, x0).optimize()
    vertices, values = nm.final_simplex
    assert len(vertices) == 3 and len(vertices[0]) == 2 and len(values) == 3
    assert nm.jac == [] and nm.njev == -1 and nm.direc == []
    powell = Powell(bowl, x0).optimize()
    assert len(powell.direc) == 2 and len(powell.direc[0]) == 2
    assert powell.final_simplex == ([], [])
    lbfgsb = LBFGSB(bowl, x0).optimize()
    assert len(lbfgsb.jac) == 2 and lbfgsb.njev > 0 and lbfgsb.nit > 0


@pytest.mark.parametrize("cls", METHODS)
def test_callback_reaches_user_callback(cls):
    seen = []
    cls(bowl, np.array([0.9]), callback=seen.append).optimize()
    assert seen
    assert all(isinstance(x, np.ndarray) and x.shape == (1,) for x in seen)


def test_minimizer_receives_the_shared_options(empty_options):
    def wavy(x):
        return bowl(x) + float(np.sum(np.cos(5 * x)))

    nm = NelderMead(wavy, np.array([0.9, 0.1]), maxfun=12).optimize()
    assert nm.nfev == 12 and not nm.success
    # the "maxfev" left by Nelder-Mead replaces a later L-BFGS-B's own maxfun
    lbfgsb = LBFGSB(wavy, np.array([0.9, 0.1]), maxfun=10**6).optimize()
    assert empty_options == {"maxiter": 1000, "maxfun": 12, "maxfev": 12}
    assert "EXCEEDS LIMIT" in lbfgsb.message and not lbfgsb.success


def test_options_read_at_optimize_time():
    opt = NelderMead(bowl, np.array([0.9]))
    first = opt.optimize()
    OptimizerBase.options["maxfev"] = 3
    second = opt.optimize()
    assert first.nfev > 3 and second.nfev <= 4
    assert first is not opt.optimize()


@pytest.mark.parametrize("cls", METHODS)
def test_errors_pass_through(cls):
    def failing(x):
        raise ZeroDivisionError("objective failed")

    with pytest.raises(ZeroDivisionError, match="objective failed"):
        cls(failing, np.array([0.5])).optimize()

    def stop(x):
        raise LookupError("callback failed")

    with pytest.raises(LookupError, match="callback failed"):
        cls(bowl, np.array([0.9]), callback=stop).optimize()


def test_fmin_runs_once():
    result = Powell.fmin(bowl, np.array([0.9]), args=(0.5,))
    assert result.x == pytest.approx([0.5], abs=1e-6)

