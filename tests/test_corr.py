import numpy as np
import pytest

from vqk.corr import corr_bootstrap

COV = [[1.0, 0.6, 0.2], [0.6, 1.0, -0.3], [0.2, -0.3, 1.0]]


@pytest.fixture(scope="module")
def scores():
    return np.random.default_rng(7).multivariate_normal([0, 0, 0], COV, size=600)


def test_estimate_is_a_repeatable_correlation_matrix(scores):
    c = corr_bootstrap(scores, bootstraps=300)
    assert isinstance(c, np.ndarray) and c.shape == (3, 3) and c.dtype == np.float64
    np.testing.assert_array_equal(c, corr_bootstrap(scores, bootstraps=300))
    np.testing.assert_array_equal(c, c.T)
    np.testing.assert_array_equal(np.diag(c), 1.0)
    assert np.all(np.linalg.eigvalsh(c) > 0)
    # the bootstrap mean stays close to the sample correlation
    np.testing.assert_allclose(c, np.corrcoef(scores.T), atol=0.01)
    np.testing.assert_allclose(c, COV, atol=0.1)


def test_default_and_list_input(scores):
    rows = scores[:50].tolist()
    np.testing.assert_array_equal(corr_bootstrap(rows), corr_bootstrap(scores[:50], bootstraps=1000))


def test_rows_with_missing_or_infinite_scores_take_no_part(scores):
    x = scores[:100].copy()
    x[3, 0] = np.nan
    x[10, 2] = np.inf
    clean = np.delete(x, [3, 10], axis=0)
    np.testing.assert_array_equal(corr_bootstrap(x, bootstraps=50), corr_bootstrap(clean, bootstraps=50))


@pytest.mark.parametrize("x", [np.empty((0, 3)), np.ones((2, 3)), [[1.0, 2.0, 3.0]],
                               [[np.nan, 1, 2]] * 10])
def test_identity_where_too_few_rows(x):
    np.testing.assert_array_equal(corr_bootstrap(x, bootstraps=10), np.eye(3))


def test_constant_column_and_shapes():
    x = np.column_stack([np.arange(20.0), np.full(20, 5.0), np.arange(20.0) ** 2])
    c = corr_bootstrap(x, bootstraps=20)
    assert c[0, 1] == c[1, 0] == 0.0 and c[1, 2] == 0.0 and 0.9 < c[0, 2] <= 1.0
    assert corr_bootstrap(np.empty((5, 0))).shape == (0, 0)
    np.testing.assert_array_equal(corr_bootstrap(np.arange(5.0)[:, None]), [[1.0]])


@pytest.mark.parametrize("x,kw,exc,text", [
    (np.arange(5.0), {}, ValueError, "two-dimensional"),
    (np.ones((5, 2, 2)), {}, ValueError, "two-dimensional"),
    (np.ones((5, 2)), {"bootstraps": 0}, ValueError, "positive"),
    (np.ones((5, 2)), {"bootstraps": 10.0}, TypeError, "expected int, got float"),
    (np.ones((5, 2)), {"bootstraps": True}, TypeError, "expected int, got bool"),
    ([["a", "b"]], {}, ValueError, "could not convert"),
])
def test_bad_input(x, kw, exc, text):
    with pytest.raises(exc, match=text):
        corr_bootstrap(x, **kw)
