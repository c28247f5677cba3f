import subprocess
import sys
import textwrap
import typing
import warnings

import numpy as np
import pytest
from scipy import stats
from scipy.special import ndtr

import vqk.models.optimize
from vqk.models.optimize.optimizer import OptimizerResult, registry

NAMES = [
    "Scipy-LBFGSB",
    "Scipy-NelderMead",
    "Scipy-Powell",
    "Scipy-TNC",
    "SKO-DE",
    "SKO-GA",
    "SKO-PSO",
    "SKO-SA",
    "SKO-AFSA",
]


def test_registry_is_full_in_load_order():
    assert list(registry) == NAMES
    assert set(typing.get_args(vqk.models.optimize.Optimizers)) == set(NAMES)
    assert typing.get_origin(vqk.models.optimize.Optimizers) is typing.Literal


def test_libraries_load_only_when_needed():
    code = textwrap.dedent(
        """
        import sys
        import warnings
        warnings.simplefilter("error")
        import vqk.models.optimize
        from vqk.models.optimize import swarmsearch as ss
        from vqk.models.optimize.optimizer import registry
        import numpy as np
        print(sorted(m for m in ("scipy.optimize", "sko", "numba") if m in sys.modules))
        print(all(cls.options == cls.__dict__["options"] == rec().model_dump(warnings=False)
                  for cls, rec in [(ss.SKODE, ss.SKODEOptions), (ss.SKOGA, ss.SKOGAOptions),
                                   (ss.SKOPSO, ss.SKOPSOOptions), (ss.SKOSA, ss.SKOSAOptions),
                                   (ss.SKOAFSA, ss.SKOAFSAOptions)]))
        for name in registry:
            registry[name](lambda x: 0.0, np.ones(1), bounds=np.array([[0.0, 1.0]]))
        print(sorted(m for m in ("scipy.optimize", "sko", "numba") if m in sys.modules))
        warnings.simplefilter("ignore")
        registry["Scipy-TNC"](lambda x: float(x[0] ** 2), np.ones(1)).optimize()
        print(sorted(m for m in ("scipy.optimize", "sko", "numba") if m in sys.modules))
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    )
    assert out.stdout.split("\n")[:4] == ["[]", "True", "[]", "['scipy.optimize']"]


def ks_statistic(x, data):
    """Kolmogorov-Smirnov distance of data - x[0] to the standard normal."""
    n = data.size
    cdf = ndtr(np.sort(data) - x[0])
    i = np.arange(1, n + 1)
    return float(max((i / n - cdf).max(), (cdf - (i - 1) / n).max()))


def quadratic(x, center):
    return float(((np.asarray(x, dtype=float) - center) ** 2).sum())


SAMPLE = stats.norm.ppf((np.arange(40) + 0.5) / 40) + 0.7

# objective, start, bounds, args, known minimum
OBJECTIVES = {
    "quadratic-1d": (quadratic, [0.43], [[0.01, 1.0]], (np.array([0.3]),), [0.3]),
    "quadratic-2d": (quadratic, [0.5, 0.5], [[0.0, 1.0], [0.0, 1.0]], (np.array([0.3, 0.6]),), [0.3, 0.6]),
    "ks-1d": (ks_statistic, [0.43], [[0.01, 1.0]], (SAMPLE,), [0.7]),
}

# few iterations and small populations keep the heuristics quick
SMALL = {
    "SKO-DE": {"size_pop": 10, "maxiter": 30},
    "SKO-GA": {"size_pop": 20, "maxiter": 30},
    "SKO-PSO": {"pop": 10, "maxiter": 30},
    "SKO-SA": {"L": 20},
    "SKO-AFSA": {"size_pop": 10, "max_try_num": 10, "maxiter": 20, "visual": 0.1, "q": 0.9, "step": 0.9},
}


@pytest.mark.parametrize("objective", list(OBJECTIVES))
@pytest.mark.parametrize("name", NAMES)
def test_every_optimizer_finds_the_minimum(name, objective):
    if name.startswith("SKO-"):
        pytest.importorskip("sko")
    f, x0, bounds, args, minimum = OBJECTIVES[objective]
    np.random.seed(0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        opt = registry[name](f, np.array(x0), bounds=np.array(bounds), args=args, **SMALL.get(name, {}))
        result = opt.optimize()
    assert isinstance(result, OptimizerResult)
    assert len(result.x) == len(x0) and type(result.y) is float
    tolerance = 1e-3 if name.startswith("Scipy-") else 2e-2
    np.testing.assert_allclose(result.x, minimum, atol=tolerance)
    assert result.y == pytest.approx(f(np.array(result.x), *args), abs=1e-9)
    assert result.y <= f(np.array(x0), *args)
