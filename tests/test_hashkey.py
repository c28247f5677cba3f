import numpy as np
import pandas as pd
import pytest

from vqk.hashkey import hashkey
from vqk.io import HSSParametersIO, JointdistIO


def hss(**outputs):
    return HSSParametersIO(inputs=["a"], outputs=outputs or {"E": "2*a"})


def test_records_key_by_content():
    a, b = hss(), hss()
    assert a is not b and hashkey(a, {"a": 1.0}) == hashkey(b, {"a": 1.0})
    assert hash(hashkey(a, {"a": 1.0})) == hash(hashkey(b, {"a": 1.0}))
    assert hashkey(a, {"a": 1.0}) != hashkey(hss(E="3*a"), {"a": 1.0})
    # Same field values, other class.
    assert hashkey(JointdistIO(inputs=["a"])) != hashkey(HSSParametersIO(inputs=["a"], outputs={}))


def test_record_key_is_a_snapshot():
    a = hss()
    before = hashkey(a)
    a.outputs = {"E": "5*a"}
    assert hashkey(a) != before


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.arange(6.0).reshape(2, 3),
        lambda: pd.DataFrame({"x": [1.0, np.nan], "y": [3, 4]}),
        lambda: pd.Series([1.0, 2.0], name="s"),
        lambda: {"a": [1, 2, {"b": (3.0, None)}], "c": hss()},
        lambda: [np.array(["x", None], dtype=object), {1, 2}],
        lambda: np.zeros((0, 3)),
        lambda: np.array(2.5),
        lambda: pd.Series(pd.to_datetime(["2024-01-01", "2024-06-30"])),
    ],
)
def test_equal_content_gives_equal_keys(make):
    first, second = make(), make()
    assert hashkey(first, k=second) == hashkey(make(), k=make())
    hash(hashkey(first))


@pytest.mark.parametrize(
    "left, right",
    [
        (np.arange(6.0), np.arange(6.0).reshape(2, 3)),  # shape
        (np.arange(3.0), np.arange(3)),  # dtype
        (np.array([1.0, 2.0]), np.array([1.0, 2.5])),  # data
        (np.zeros((0, 3)), np.zeros((3, 0))),
        (pd.Series(pd.to_datetime(["2024-01-01"])), pd.Series(pd.to_datetime(["2024-01-02"]))),
        (pd.DataFrame({"x": [1.0]}), pd.DataFrame({"y": [1.0]})),  # columns
        (pd.DataFrame({"x": [1.0]}), pd.DataFrame({"x": [1.0]}, index=[5])),  # index
        (pd.Series([1.0], name="a"), pd.Series([1.0], name="b")),
        ({"a": 1.0, "b": 2.0}, {"a": 1.0, "b": 3.0}),
        ([1, 2], (1, 2)),
        ({"a": hss()}, {"a": hss(E="3*a")}),
    ],
)
def test_different_content_gives_different_keys(left, right):
    assert hashkey(left) != hashkey(right)


def test_plain_values_and_keywords():
    assert hashkey("x", 1, 2.5, None) == hashkey("x", 1, 2.5, None)
    assert hashkey(a=1, b=2) == hashkey(b=2, a=1)
    assert hashkey(1, b=2) != hashkey(1, 2)
    # No argument can pose as a composite key.
    assert hashkey([1]) != hashkey(hashkey([1])[0])


def test_unhashable_object_fails():
    class Opaque:
        __hash__ = None

    with pytest.raises(TypeError):
        hashkey(Opaque())
