import math
import subprocess
import sys
import typing
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from vqk.models import johnson
from vqk.models.johnson import Johnson
from vqk.pydantic import HashableBaseModelIO

FAMILIES = ["su", "sb", "sl"]
SCORING = ["__call__", "fitness", "kstest_statistic", "kstest_pvalue"]


class LibraryJohnson(Johnson):
    """Overrides fit with the base behaviour: scores take the library path."""

    def fit(self, data, z):
        return Johnson.fit(self, data, z)


def quantiles(ppf, n=1001):
    return ppf((np.arange(n) + 0.5) / n)


LOGNORMAL = np.exp(quantiles(stats.norm.ppf))
NORMAL = quantiles(stats.norm.ppf)
THIRTEEN = [-50, -20, -10, -5, -2, -1, 0, 1, 2, 5, 10, 20, 50]


def percentile_D(data, z):
    """D = m n / p^2 of the percentile fit, with the fit's own operations."""
    y = [np.percentile(np.asarray(data), stats.norm.cdf(k * z) * 100) for k in (-3.0, -1.0, 1.0, 3.0)]
    m, n, p = y[3] - y[2], y[1] - y[0], y[2] - y[1]
    return m * n / p**2


def python_frames(fn, *args):
    """Names of the interpreter-level functions that run during fn(*args)."""
    names = []
    sys.setprofile(lambda frame, event, arg: names.append(frame.f_code.co_name) if event == "call" else None)
    try:
        result = fn(*args)
    finally:
        sys.setprofile(None)
    return result, [n for n in names if n != "<lambda>"]


# --- module and class -------------------------------------------------------------------------


def test_module_contents():
    from typing import Dict, Literal, Sequence, Tuple

    expected = {
        "math": math, "Dict": Dict, "Literal": Literal, "Sequence": Sequence, "Tuple": Tuple,
        "np": np, "pd": pd, "johnsonsb": stats.johnsonsb, "johnsonsu": stats.johnsonsu,
        "kstest": stats.kstest, "johnsonsl": stats.lognorm, "norm": stats.norm,
        "rv_continuous": stats.rv_continuous, "HashableBaseModelIO": HashableBaseModelIO,
    }
    for name, obj in expected.items():
        assert getattr(johnson, name) is obj, name
    import numbers

    import numpy.typing as npt

    assert johnson.Number is numbers.Number and johnson.npt is npt


def test_class_shape():
    assert Johnson.__bases__ == (HashableBaseModelIO,)
    assert Johnson.__doc__ == "Johnson distribution model."
    assert Johnson.__module__ == "vqk.models.johnson"
    assert list(Johnson.model_fields) == ["tolerance"]
    assert Johnson().tolerance == 0.001 and Johnson(tolerance=1).tolerance == 1.0
    assert hash(Johnson()) == hash(Johnson()) != hash(Johnson(tolerance=0.01))
    docs = {
        "__call__": "Calculate the fitness of the Johnson distribution.",
        "fitness": "Calculate the fitness of the Johnson distribution.",
        "kstest_statistic": "Calculate the statistic of the Johnson distribution.",
        "kstest_pvalue": "Calculate the p-value of the Johnson distribution.",
        "fit": "Fit the Johnson distribution to the data.",
        "Y2X": "Normalize the data to the Johnson distribution.",
        "X2Y": "Denormalize the data from the Johnson distribution.",
        "normalize": None,
        "dist": "Get the distribution object and distribution parameters.",
    }
    members = [n for n in vars(Johnson) if n in docs]
    assert members == list(docs)
    for name, doc in docs.items():
        assert getattr(Johnson, name).__doc__ == doc, name
    for name in ("Y2X", "X2Y", "dist"):
        assert isinstance(vars(Johnson)[name], classmethod)
        assert getattr(Johnson(), name).__self__ is Johnson


def test_annotations():
    from typing import Dict, Literal, Sequence, Tuple

    import numbers

    import numpy.typing as npt

    scoring = {"z": Sequence[float], "data": npt.ArrayLike, "return": float}
    for name in SCORING:
        assert getattr(Johnson, name).__annotations__ == scoring
    family = Literal["su", "sb", "sl"]
    assert Johnson.fit.__annotations__ == {
        "data": npt.ArrayLike, "z": float, "return": Tuple[family, float, float, float, float]}
    reals = {"aX": float, "bX": float, "aY": float, "bY": float}
    assert Johnson.Y2X.__annotations__ == {
        "Y": npt.ArrayLike | numbers.Number, "type": family, **reals, "return": np.ndarray | numbers.Number}
    assert Johnson.X2Y.__annotations__["X"] == npt.ArrayLike | numbers.Number
    assert Johnson.normalize.__annotations__ == {
        "Y": pd.DataFrame, "zs": Dict[str, float], "return": pd.DataFrame}
    assert Johnson.dist.__annotations__ == {
        "type": family, **reals, "mu": float, "sigma": float,
        "return": Tuple[stats.rv_continuous, Tuple, Dict[str, ...]]}
    assert typing.get_origin(Johnson.__annotations__["tolerance"]) is None


# --- fit ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "data, tolerance, expected",
    [
        (np.arange(101), 0.001, ("sb", 0.669533, 0.0, 107.275, -3.63734)),
        (THIRTEEN, 0.001, ("su", 0.485517, 0.0, 2.36760, 0.0)),
        (LOGNORMAL, 0.01, ("sl", 1.00378, -0.00292142, 0.0, -0.00258532)),
        (LOGNORMAL, 0.001, ("sb", 0.997955, 6.48803, 666.021, 0.00150441)),
        (pd.Series(LOGNORMAL, index=np.arange(1001) * 3), 0.001, ("sb", 0.997955, 6.48803, 666.021, 0.00150441)),
        (tuple(range(101)), 0.001, ("sb", 0.669533, 0.0, 107.275, -3.63734)),
    ],
)
def test_fit_worked_cases(data, tolerance, expected):
    result = Johnson(tolerance=tolerance).fit(data, z=0.5)
    assert type(result) is tuple and result[0] == expected[0]
    np.testing.assert_allclose(result[1:], expected[1:], rtol=1e-5, atol=1e-12)
    assert type(result[1]) is float and type(result[2]) is float
    if expected[0] == "sl":
        assert type(result[3]) is float and result[3] == 0.0
    else:
        assert type(result[3]) is np.float64 and type(result[4]) is np.float64


def test_fit_sb_support_encloses_sample_and_is_unchanged():
    data = np.arange(101.0)
    before = data.copy()
    _, aX, bX, aY, bY = Johnson().fit(data, 0.5)
    assert bY < data.min() and data.max() < bY + aY
    np.testing.assert_array_equal(data, before)


def test_fit_closed_forms():
    """Each family's parameters from the spreads, written out independently."""
    z = 0.5
    for data, tol in [(np.arange(101.0), 0.001), (np.array(THIRTEEN, float), 0.001), (LOGNORMAL, 0.01)]:
        y = [np.percentile(data, stats.norm.cdf(k * z) * 100) for k in (-3, -1, 1, 3)]
        m, n, p = y[3] - y[2], y[1] - y[0], y[2] - y[1]
        D = m * n / p**2
        t, aX, bX, aY, bY = Johnson(tolerance=tol).fit(data, z)
        mid = (y[2] + y[1]) / 2
        if t == "su":
            assert aX == pytest.approx(2 * z / np.arccosh((m + n) / (2 * p)), rel=1e-13)
            assert aY == pytest.approx(2 * p * np.sqrt(D - 1) / ((m / p + n / p - 2) * np.sqrt(m / p + n / p + 2)))
            assert bY == pytest.approx(mid + p * (n / p - m / p) / (2 * (m / p + n / p - 2)), abs=1e-12)
        elif t == "sb":
            k = (1 + p / m) * (1 + p / n)
            assert aX == pytest.approx(z / np.arccosh(0.5 * np.sqrt(k)), rel=1e-13)
            assert aY == pytest.approx(p * np.sqrt((k - 2) ** 2 - 4) / (1 / D - 1), rel=1e-13)
            assert bY == pytest.approx(mid - aY / 2 + p * (p / n - p / m) / (2 * (1 / D - 1)), rel=1e-12)
        else:
            assert aX == pytest.approx(2 * z / np.log(m / p), rel=1e-13)
            assert bX == pytest.approx(aX * np.log((m / p - 1) / (p * np.sqrt(m / p))), rel=1e-12)
            assert bY == pytest.approx(mid - 0.5 * p * (m / p + 1) / (m / p - 1), rel=1e-12)


def test_fit_tolerance_band_edges():
    D = percentile_D(LOGNORMAL, 0.5)  # just below 1
    assert 0.996 < D < 0.997
    assert Johnson(tolerance=-(D - 1)).fit(LOGNORMAL, 0.5)[0] == "sl"  # D - 1 == -t: inside
    assert Johnson(tolerance=np.nextafter(-(D - 1), 0)).fit(LOGNORMAL, 0.5)[0] == "sb"
    su = np.sinh(NORMAL + 3.0)  # D just above 1, long right tail
    Dsu = percentile_D(su, 0.5)
    assert Dsu > 1
    assert Johnson(tolerance=Dsu - 1).fit(su, 0.5)[0] == "sl"  # D - 1 == t: inside
    assert Johnson(tolerance=np.nextafter(Dsu - 1, 0)).fit(su, 0.5)[0] == "su"
    assert Johnson(tolerance=0.0).fit(LOGNORMAL, 0.5)[0] == "sb"


@pytest.mark.parametrize(
    "data, z, tolerance, kind, text",
    [
        (np.ones(20), 0.5, 0.001, AssertionError, "m, n, and p must be positive"),
        (np.arange(20.0), 0.0, 0.001, AssertionError, "m, n, and p must be positive"),
        (np.arange(20.0), -0.5, 0.001, AssertionError, "m, n, and p must be positive"),
        ([1.0, 2.0, np.nan, 4.0, 7.0], 0.5, 0.001, AssertionError, "m, n, and p must be positive"),
        (NORMAL, 0.5, 0.01, AssertionError, "m / p > 1 and m >= 0 must be true"),
        (-LOGNORMAL, 0.5, 0.01, AssertionError, "m / p > 1 and m >= 0 must be true"),
        # a negative tolerance sends D < 1 to the SU formulas: the math module's domain error
        (LOGNORMAL, 0.5, -0.01, ValueError, "math domain error"),
        (np.arange(20.0), float("nan"), 0.001, ValueError, "Percentiles must be in the range"),
    ],
)
def test_fit_failures(data, z, tolerance, kind, text):
    with pytest.raises(kind, match=text):
        Johnson(tolerance=tolerance).fit(data, z)


def test_fit_arguments():
    j = Johnson()
    assert j.fit(z=np.float64(0.5), data=np.arange(101)) == j.fit(np.arange(101), 0.5)
    assert j.fit(np.arange(101), 1) == j.fit(np.arange(101), 1.0)
    for z in ([0.5], "0.5", None):
        with pytest.raises(TypeError):
            j.fit(np.arange(101), z)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'z'"):
        j.fit(np.arange(101))
    with pytest.raises(TypeError, match="unexpected keyword argument 'zz'"):
        j.fit(np.arange(101), zz=0.5)
    with pytest.raises(IndexError):
        j.fit([], 0.5)


def test_fit_unchecked_under_optimize_flag():
    code = (
        "import warnings; warnings.simplefilter('ignore'); import numpy as np\n"
        "from vqk.models.johnson import Johnson\n"
        "j = Johnson(); r = j.fit(np.ones(5), 0.5)\n"
        "print(r[0], np.isnan(r[1]), np.isnan(j([0.5], np.ones(5))), j([0.43], np.arange(50.0)) < 0.5)\n"
    )
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["sl", "True", "True", "True"]


# --- transforms ---------------------------------------------------------------------------------

MARGINALS = {
    "su": ("su", 1.3, 0.4, 2.0, 1.5),
    "sb": ("sb", 0.8, -0.3, 5.0, -1.0),
    "sl": ("sl", 1.1, 0.2, 0.0, 2.0),
}
INSIDE = {"su": np.linspace(-20, 20, 41), "sb": np.linspace(-0.9, 3.9, 25), "sl": np.linspace(2.05, 30, 25)}


@pytest.mark.parametrize("family", FAMILIES)
def test_round_trip(family):
    m = MARGINALS[family]
    y = INSIDE[family]
    x = Johnson.Y2X(y, *m)
    assert isinstance(x, np.ndarray) and x.shape == y.shape
    np.testing.assert_allclose(Johnson.X2Y(x, *m), y, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(Johnson().X2Y(X=x, type=family, aX=m[1], bX=m[2], aY=m[3], bY=m[4]), y, rtol=1e-12)


def test_transform_special_values():
    assert Johnson.Y2X(1.5, "su", 1.3, 0.4, 2.0, 1.5) == 0.4
    assert Johnson.Y2X(1.5, "sb", 0.8, 0.4, 1.0, 1.0) == 0.4
    assert Johnson.Y2X(5.0, "sl", 1.1, 0.2, 1.0, 2.0) == Johnson.Y2X(5.0, "sl", 1.1, 0.2, 1000.0, 2.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        x = Johnson.Y2X(np.array([0.0, 0.5, 1.0, -0.5, 2.0]), "sb", 1.0, 0.0, 1.0, 0.0)
    assert x[0] == -np.inf and x[1] == 0.0 and x[2] == np.inf and np.isnan(x[3:]).all()


def test_transform_result_types():
    m = MARGINALS["su"][1:]
    assert type(Johnson.Y2X(1.0, "su", *m)) is np.float64
    assert type(Johnson.Y2X(3, "sl", 1, 0, 0, 0)) is np.float64
    assert isinstance(Johnson.Y2X([1.0, 2.0], "su", *m), np.ndarray)
    s = pd.Series([1.0, 2.0], index=["a", "b"])
    out = Johnson.Y2X(s, "su", *m)
    assert type(out) is np.ndarray
    np.testing.assert_array_equal(out, Johnson.Y2X(np.array([1.0, 2.0]), "su", *m))
    grid = np.ones((2, 3))
    assert Johnson.X2Y(grid, "sb", *m).shape == (2, 3)


@pytest.mark.parametrize("method", ["Y2X", "X2Y"])
def test_transform_errors(method):
    fn = getattr(Johnson, method)
    for bad in ("SU", None, "s"):
        with pytest.raises(ValueError, match=f"^Unknown type: {bad}$"):
            fn(1.0, bad, 1.0, 0.0, 1.0, 0.0)
    with pytest.raises(TypeError):
        fn(1.0, "XX", "1.0", 0.0, 1.0, 0.0)  # the parameters are converted first
    with pytest.raises(TypeError):
        fn(1.0, "su", 1.0, 0.0, 1.0)
    with pytest.raises(ZeroDivisionError):
        fn(1.0, "su", 0.0 if method == "X2Y" else 1.0, 0.0, 0.0, 0.0)


def test_plain_float_division_by_zero():
    with pytest.raises(ZeroDivisionError):
        Johnson.Y2X(1.0, "sb", 1.0, 0.0, 1.0, 0.0)  # Yn exactly 1
    with np.errstate(divide="ignore"):
        assert Johnson.Y2X(np.float64(1.0), "sb", 1.0, 0.0, 1.0, 0.0) == np.inf


# --- normalize ----------------------------------------------------------------------------------


def test_normalize_columns():
    df = pd.DataFrame({"a": LOGNORMAL[::10], "b": np.linspace(1, 50, 101)}, index=np.arange(101) + 7)
    raw = df.copy()
    j = Johnson()
    out = j.normalize(df, {"a": 0.5, "b": 0.43, "ignored": 1.0})
    assert out is df and list(out.columns) == ["a", "b"] and (out.index == raw.index).all()
    for col, z in (("a", 0.5), ("b", 0.43)):
        np.testing.assert_array_equal(out[col].to_numpy(), j.Y2X(raw[col], *j.fit(raw[col], z)))


def test_normalize_errors_and_empty_table():
    class Dict(dict):
        pass

    j = Johnson()
    with pytest.raises(TypeError, match="zs"):
        j.normalize(pd.DataFrame(), Dict())
    with pytest.raises(TypeError, match="zs"):
        j.normalize(pd.DataFrame(), None)
    empty = pd.DataFrame()
    assert j.normalize(empty, {}) is empty
    df = pd.DataFrame({"a": np.arange(101.0), "b": np.arange(101.0), "c": np.arange(101.0)})
    with pytest.raises(KeyError, match="'b'"):
        j.normalize(df, {"a": 0.5, "c": 0.5})
    assert df["a"].iloc[0] != 0.0 and df["b"].iloc[0] == 0.0 and df["c"].iloc[0] == 0.0
    with pytest.raises(AssertionError):
        j.normalize(pd.DataFrame({"a": np.ones(5)}), {"a": 0.5})


def test_normalize_uses_overrides():
    seen = []

    class Traced(Johnson):
        def fit(self, data, z):
            seen.append(("fit", z))
            return list(Johnson.fit(self, data, z))  # any iterable is spread

        @classmethod
        def Y2X(cls, Y, *marginal):
            seen.append(("Y2X", marginal[0]))
            return Johnson.Y2X(Y, *marginal) + 1.0

    df = pd.DataFrame({"a": np.arange(101.0)})
    Traced().normalize(df, {"a": 0.5})
    assert seen == [("fit", 0.5), ("Y2X", "sb")]
    np.testing.assert_allclose(df["a"], Johnson.Y2X(np.arange(101.0), *Johnson().fit(np.arange(101.0), 0.5)) + 1)


# --- scores -------------------------------------------------------------------------------------

RNG = np.random.default_rng(20261221)
SKEWED = RNG.lognormal(0.0, 0.6, 400)


def score_all(j, z, data):
    return [getattr(j, name)(z, data) for name in SCORING]


@pytest.mark.parametrize(
    "z, data",
    [
        ([0.0], SKEWED),
        ([-0.5], SKEWED),
        (np.array([-3.0]), SKEWED),
        ([0.43], np.full(50, 3.0)),
        ([0.8], np.full(50, 3.0)),
        ([0.43], np.append(SKEWED, np.nan)),
        ([float("nan")], SKEWED),
        ([0.5], NORMAL),  # fitted with tolerance 0.01 below: the SL check fails
    ],
)
@pytest.mark.parametrize("cls", [Johnson, LibraryJohnson])
def test_scores_of_failing_fits(cls, z, data):
    j = cls(tolerance=0.01)
    assert score_all(j, z, data) == [1.0, 1.0, 1.0, 0.0]


def test_scores_on_domain_error():
    assert score_all(Johnson(tolerance=-0.01), [0.5], LOGNORMAL) == [1.0, 1.0, 1.0, 0.0]


@pytest.mark.parametrize("cls", [Johnson, LibraryJohnson])
def test_scores_agree_and_use_first_item(cls):
    j = cls()
    values = score_all(j, [0.43], SKEWED)
    assert values[0] == values[1] == values[2] and 0 < values[0] < 0.2
    assert type(values[0]) is np.float64 and type(values[3]) is np.float64
    assert score_all(j, (0.43, 7.0), SKEWED) == values
    assert j(z=np.array([0.43]), data=pd.Series(SKEWED)) == values[0]
    reference = stats.kstest(Johnson.Y2X(SKEWED, *j.fit(SKEWED, 0.43)), "norm")
    assert values[3] == reference.pvalue


@pytest.mark.parametrize("cls", [Johnson, LibraryJohnson])
@pytest.mark.parametrize("name", SCORING)
def test_scores_argument_errors(cls, name):
    fn = getattr(cls(), name)
    with pytest.raises(TypeError):
        fn(0.43, SKEWED)
    with pytest.raises(IndexError):
        fn([], SKEWED)
    with pytest.raises(TypeError):
        fn(["a"], SKEWED)  # the fit's float conversion is not caught
    with pytest.raises(TypeError):
        fn([0.43])


def test_scores_leave_out_values_outside_the_support():
    j = Johnson()
    data = np.append(np.arange(101.0), [-500.0, 900.0])
    t, aX, bX, aY, bY = j.fit(data, 0.5)
    assert t == "sb" and (data < bY).sum() == 1 and (data > bY + aY).sum() == 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        inside = Johnson.Y2X(np.arange(101.0), t, aX, bX, aY, bY)
        assert j([0.5], data) == stats.kstest(inside, "norm").statistic


def test_overrides_are_honoured():
    class Statistic(Johnson):
        def kstest_statistic(self, z, data):
            return 0.25

    class Fitness(Johnson):
        def fitness(self, z, data):
            return 0.5

    class Shifted(Johnson):
        @classmethod
        def Y2X(cls, Y, type, aX, bX, aY, bY):
            return Johnson.Y2X(Y, type, aX, bX, aY, bY) + 0.1

    assert Statistic()([0.43], SKEWED) == Statistic().fitness([0.43], SKEWED) == 0.25
    assert Fitness()([0.43], SKEWED) == 0.5
    shifted = stats.kstest(Johnson.Y2X(SKEWED, *Johnson().fit(SKEWED, 0.43)) + 0.1, "norm").statistic
    assert Shifted()([0.43], SKEWED) == shifted != Johnson()([0.43], SKEWED)


def test_native_path_runs_no_interpreter_code():
    value, frames = python_frames(Johnson(), [0.43], SKEWED)
    assert frames == [] and 0 < value < 1
    _, frames = python_frames(LibraryJohnson(), [0.43], SKEWED)
    assert "fit" in frames and "kstest" in frames


# --- native and library path agree --------------------------------------------------------------


def agreement_samples():
    rng = np.random.default_rng(7)
    out = {
        "su heavy tails": (rng.standard_t(3, 800), [0.43, 0.7, 1.0]),
        "su integers": (np.array(THIRTEEN * 5), [0.3, 0.5]),
        "sb uniform": (rng.uniform(2, 9, 600), [0.2, 0.43, 0.9]),
        "sb range": (np.arange(101), [0.5]),
        "sb list": (list(np.linspace(0, 1, 57) ** 2), [0.43]),
        "sb outside the support": (rng.lognormal(0, 1, 1000), [0.01, 0.2]),
        "sb 2-d": (rng.uniform(0, 1, (30, 20)), [0.43]),
        "sl": (LOGNORMAL, [0.5, 0.45]),
        "skewed": (SKEWED, np.linspace(0.01, 1.0, 12)),
        "with NaN": (np.append(SKEWED, np.nan), [0.43]),
        "constant": (np.full(40, -2.5), [0.43]),
        "single value": (np.array([4.0]), [0.43]),
        "failing z": (SKEWED, [0.0, -0.2, float("nan"), float("inf")]),
        "large z": (rng.normal(0, 1, 300), [3.0, 9.0, 15.0]),
        "series": (pd.Series(rng.gamma(2.0, 3.0, 500), index=np.arange(500) * 2), [0.43]),
        "strided": (rng.normal(5, 2, (400, 3))[:, 1], [0.43]),
        "float32": (rng.normal(5, 2, 300).astype(np.float32), [0.43]),
        "big-endian": (rng.normal(5, 2, 300).astype(">f8"), [0.43]),
        "with inf": (np.append(SKEWED, np.inf), [0.43]),
        "NaN before inf": (np.array([np.nan, np.inf, np.inf, 1.0, 2.0]), [0.43]),
        "ill-conditioned ties": (np.array([1.0, 0.0, 1.0, 0.0]), [0.43]),
    }
    return [(name, data, z, tol) for name, (data, zs) in out.items() for z in zs for tol in (0.001, 0.01)]


@pytest.mark.parametrize("name, data, z, tolerance", agreement_samples())
@pytest.mark.parametrize("errstate", [{}, {"divide": "ignore", "invalid": "ignore"}])
def test_native_matches_library(name, data, z, tolerance, errstate):
    results = []
    for cls in (Johnson, LibraryJohnson):
        with warnings.catch_warnings(record=True) as seen, np.errstate(**errstate):
            warnings.simplefilter("always")
            value = cls(tolerance=tolerance)([z], data)
        results.append((value, [(w.category, str(w.message), w.filename, w.lineno) for w in seen]))
    (native, native_warnings), (library, library_warnings) = results
    assert native == pytest.approx(library, abs=1e-12, nan_ok=True)
    assert type(native) is type(library)
    assert native_warnings == library_warnings


@pytest.mark.parametrize(
    "data, z, tolerance, family",
    [
        # the tolerance is |D - 1| by the library's power, one unit in the
        # last place from D by p * p: the family hangs on that place
        (np.random.default_rng(805).lognormal(size=50), 0.5, 0.21718823532838016, "sl"),
        # logarithms where numpy's loop and the C library's differ in the last place
        (np.random.default_rng(365).gamma(2.0, 3.0, 200), 0.43, 0.05, "sl"),
        (np.random.default_rng(726).standard_t(3, 200), 0.43, 0.01, "su"),
        (np.random.default_rng(35).gamma(2.0, 3.0, 200), 0.43, 0.01, "sb"),
    ],
)
def test_native_scores_are_bit_identical_to_the_library(data, z, tolerance, family):
    fitted = Johnson(tolerance=tolerance).fit(data, z)
    assert fitted[0] == family
    scores = Johnson.Y2X(data, *fitted)
    expected = stats.kstest(scores[~np.isnan(scores)], "norm").statistic
    native = Johnson(tolerance=tolerance).kstest_statistic([z], data)
    assert native == LibraryJohnson(tolerance=tolerance).kstest_statistic([z], data) == expected


def test_native_path_without_the_library_entry_point():
    code = (
        "import numpy as np, scipy.stats, scipy.special.cython_special as cs; del cs.__pyx_capi__\n"
        "from vqk.models.johnson import Johnson\n"
        "class Library(Johnson):\n"
        "    def fit(self, data, z): return Johnson.fit(self, data, z)\n"
        "x = np.random.default_rng(3).gamma(2.0, 1.0, 500)\n"
        "print(abs(Johnson()([0.43], x) - Library()([0.43], x)) < 1e-12)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["True"]


def test_native_honours_raising_error_state():
    data = RNG.lognormal(0, 1, 1000)
    with np.errstate(invalid="raise"):
        for cls in (Johnson, LibraryJohnson):
            with pytest.raises(FloatingPointError, match="invalid value encountered in log"):
                cls()([0.2], data)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        for cls in (Johnson, LibraryJohnson):
            with pytest.raises(RuntimeWarning, match="invalid value encountered in log"):
                cls()([0.2], data)
    with np.errstate(invalid="raise"):
        for cls in (Johnson, LibraryJohnson):
            with pytest.raises(FloatingPointError, match="invalid value encountered"):
                cls()([0.2], [np.nan, np.inf, np.inf, 1.0, 2.0])


def test_nothing_left_to_test():
    class Outside(Johnson):
        @classmethod
        def Y2X(cls, Y, *marginal):
            return np.full(np.shape(Y), np.nan)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert np.isnan(Outside()([0.43], SKEWED))


# --- distribution objects -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, rv, shapes, loc, scale",
    [
        (("su", 2.0, 1.0, 3.0, 4.0), {}, stats.johnsonsu, (1.0, 2.0), 4.0, 3.0),
        (("su", 2.0, 1.0, 3.0, 4.0), {"mu": 1.0, "sigma": 4.0}, stats.johnsonsu, (0.0, 1.0), 4.0, 3.0),
        (("sb", 2.0, 1.0, 3.0, 4.0), {}, stats.johnsonsb, (1.0, 2.0), 4.0, 3.0),
        (("sl", 2.0, 1.0, 3.0, 4.0), {}, stats.lognorm, (0.5,), 4.0, math.exp(-0.5)),
        (("sl", 2.0, 1.0, 3.0, 4.0), {"mu": 0.0, "sigma": 4.0}, stats.lognorm, (1.0,), 4.0, math.exp(-0.5)),
        (("sl", 2.0, 1.0, 3.0, 4.0), {"mu": 1.0, "sigma": 4.0}, stats.lognorm, (1.0,), 4.0, 1.0),
        (("sl", 2.0, 1.0, 99.0, 4.0), {}, stats.lognorm, (0.5,), 4.0, math.exp(-0.5)),
        (("su", 2, np.float32(1.0), 3, np.int64(4)), {}, stats.johnsonsu, (1.0, 2.0), 4.0, 3.0),
    ],
)
def test_dist_table(args, kwargs, rv, shapes, loc, scale):
    got, got_shapes, got_kwargs = Johnson.dist(*args, **kwargs)
    assert got is rv and type(got_shapes) is tuple and got_shapes == shapes
    assert list(got_kwargs) == ["loc", "scale"]
    assert got_kwargs == {"loc": loc, "scale": scale}
    assert type(got_kwargs["loc"]) is float


def test_dist_errors_and_fresh_dicts():
    with pytest.raises(ZeroDivisionError):
        Johnson.dist("sl", 0.0, 1.0, 3.0, 4.0)
    with pytest.raises(ValueError, match="^Unknown type: SU$"):
        Johnson.dist("SU", 2.0, 1.0, 3.0, 4.0)
    with pytest.raises(ValueError, match="^Unknown type: None$"):
        Johnson().dist(None, 2.0, 1.0, 3.0, 4.0)
    with pytest.raises(TypeError):
        Johnson.dist("XX", 2.0, 1.0, 3.0, 4.0, sigma="4")
    with pytest.raises(TypeError):
        Johnson.dist("su", 2.0, 1.0, 3.0)
    assert np.isnan(Johnson.dist("sl", float("nan"), 1.0, 3.0, 4.0)[1][0])
    first, second = Johnson.dist("su", 2.0, 1.0, 3.0, 4.0)[2], Johnson.dist("su", 2.0, 1.0, 3.0, 4.0)[2]
    assert first == second and first is not second


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("mu, sigma", [(0.0, 1.0), (0.7, 2.5), (-1.2, 0.3)])
def test_dist_matches_transform(family, mu, sigma):
    m = MARGINALS[family]
    rv, args, kwargs = Johnson.dist(*m, mu=mu, sigma=sigma)
    y = INSIDE[family]
    np.testing.assert_allclose(
        rv.cdf(y, *args, **kwargs), stats.norm.cdf((Johnson.Y2X(y, *m) - mu) / math.sqrt(sigma)), atol=1e-9)
    x = np.linspace(-2.5, 2.5, 11)
    np.testing.assert_allclose(
        rv.ppf(stats.norm.cdf(x), *args, **kwargs), Johnson.X2Y(mu + math.sqrt(sigma) * x, *m), rtol=1e-9, atol=1e-9)
    if (mu, sigma) == (0.0, 1.0):
        np.testing.assert_allclose(rv.ppf(stats.norm.cdf(x), *args, **kwargs), Johnson.X2Y(x, *m), rtol=1e-9)


def test_dist_of_fitted_marginals():
    for data, tol in [(np.array(THIRTEEN, float), 0.001), (np.arange(101.0), 0.001), (LOGNORMAL, 0.01)]:
        marginal = Johnson(tolerance=tol).fit(data, 0.5)
        rv, args, kwargs = Johnson.dist(*marginal)
        y = data[1:-1]
        np.testing.assert_allclose(rv.cdf(y, *args, **kwargs), stats.norm.cdf(Johnson.Y2X(y, *marginal)), atol=1e-9)


# --- calibration --------------------------------------------------------------------------------


def test_calibration_with_registry_optimizer():
    pytest.importorskip("vqk.models.optimize.localsearch")
    from vqk.models.optimize.optimizer import OptimizerBase, registry

    saved = dict(OptimizerBase.options)  # shared by every optimizer
    OptimizerBase.options.clear()
    j = Johnson()
    sample = np.random.default_rng(2).lognormal(0.0, 0.8, 500)
    try:
        with np.errstate(divide="ignore", invalid="ignore"):  # as the joint-distribution model runs it
            optimizer = registry["Scipy-LBFGSB"](j, np.array([0.43]), args=(sample,), bounds=np.array([[0.01, 1.0]]))
            result = optimizer.optimize()
    finally:
        OptimizerBase.options.clear()
        OptimizerBase.options.update(saved)
    z = result.x[0]
    assert 0.01 <= z <= 1.0
    with np.errstate(divide="ignore", invalid="ignore"):
        assert j.kstest_statistic([z], sample) < j([0.43], sample)
        assert j.kstest_statistic([z], sample) == pytest.approx(LibraryJohnson()([z], sample), abs=1e-12)


def test_module_globals_are_read_at_the_call(monkeypatch, recording):
    # As in a Python module: a replaced import serves the next call, and the
    # original again once it is back.
    wrap, used = recording
    data = np.random.default_rng(5).lognormal(0.0, 0.5, 200)
    expected = Johnson()([0.4], data)
    monkeypatch.setattr(johnson, "np", wrap(np))
    monkeypatch.setattr(johnson, "kstest", lambda *a: used.append("kstest") or stats.kstest(*a))
    assert Johnson()([0.4], data) == expected
    assert LibraryJohnson()([0.4], data) == pytest.approx(expected, abs=1e-12)
    assert Johnson.Y2X(data, "sl", 1.0, 0.0, 1.0, -1.0)[0] == pytest.approx(math.log(data[0] + 1))
    assert {"asarray", "log", "percentile", "isnan", "kstest"} <= set(used)
    monkeypatch.undo()
    used.clear()
    assert Johnson()([0.4], data) == expected and not used
