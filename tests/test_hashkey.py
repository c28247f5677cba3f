import threading

import numpy as np
import pandas as pd
import pydantic
import pytest

from vqk.hashkey import content_scope, hashkey, record_key
from vqk.io import ANNIO, DatabaseIO, HSSIO, HSSParametersIO, JointdistIO, VariableIO, VQKIO
from vqk.pydantic import HashableBaseModelIO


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


# --- records: content keys -------------------------------------------------------------


def project(data=None):
    p = VQKIO(database=DatabaseIO(
        inputs={k: VariableIO(name=k, unit="kPa", decimals=1) for k in ("a", "b", "c")},
        data=[[1.0, None, 3.5], [2.0, 0.25, None], [None, 1.5, -4.0]],
        ann=ANNIO(equations={}), jointdist=JointdistIO(inputs=["a", "log(b)", "c"]),
        hss=HSSIO(inputs=[], outputs=[], parameters={"clay": {"parameters": [hss()], "updates": []}})))
    if data is not None:
        p.database.data = data      # rows of any shape, as a console user may set them
    return p


def test_equal_projects_give_equal_keys():
    a, b = project(), project()
    assert a is not b and a.database.data is not b.database.data
    assert hashkey(a) == hashkey(b) and hash(hashkey(a)) == hash(hashkey(b))
    assert hashkey(VQKIO.fromJson(string=a.toJson())) == hashkey(a)
    assert hashkey(a.model_copy(deep=True)) == hashkey(a)


def assign_variable(p):
    p.database.inputs["b"] = VariableIO(name="b", unit="kPa", decimals=2)


@pytest.mark.parametrize("edit", [
    # a cell, a gap, a row edited in place
    lambda p: p.database.data[0].__setitem__(0, 1.5),
    lambda p: p.database.data[0].__setitem__(1, 0.0),          # gap -> 0.0
    lambda p: p.database.data[1].__setitem__(1, None),         # 0.25 -> gap
    lambda p: p.database.data[1].__setitem__(1, np.nan),       # 0.25 -> nan, not a gap
    lambda p: p.database.data[0].__setitem__(0, 1),            # the same number as an int
    lambda p: p.database.data[2].__setitem__(2, 4.0),          # sign
    lambda p: p.database.data[0].append(7.0),
    lambda p: p.database.data.append([1.0, 2.0, 3.0]),
    lambda p: p.database.data.pop(),
    lambda p: p.database.data.reverse(),
    # fields assigned
    lambda p: setattr(p.database, "data", []),
    lambda p: setattr(p.database.jointdist, "bootstraps", 999),
    lambda p: setattr(p.database.jointdist, "tolerance", 0.02),
    lambda p: setattr(p.database, "jointdist", JointdistIO(inputs=["a", "log(b)", "c"], bootstraps=5)),
    lambda p: setattr(p.database.inputs["a"], "unit", "MPa"),
    assign_variable,
    # settings changed in place
    lambda p: p.database.jointdist.optimizer_options.__setitem__("maxiter", 5),
    lambda p: p.database.jointdist.inputs.__setitem__(1, "b"),
    lambda p: p.database.stats.__setitem__("a", {"mean": 1.0}),
    lambda p: p.database.hss.parameters["clay"].parameters[0].outputs.__setitem__("E", "3*a"),
])
def test_any_change_of_content_changes_the_key(edit):
    p = project()
    before = hashkey(p)
    edit(p)
    assert hashkey(p) != before


@pytest.mark.parametrize("left, right", [
    ([[1.0, 2.0], [3.0]], [[1.0], [2.0, 3.0]]),     # where the rows end
    ([[None]], [[0.0]]),
    ([[np.nan]], [[None]]),
    ([[0.0]], [[-0.0]]),
    ([[1.0, None]], [[None, 1.0]]),
    ([[]], [[], []]),
])
def test_rows_are_told_apart(left, right):
    assert hashkey(project(data=left)) != hashkey(project(data=right))
    assert hashkey(project(data=left)) == hashkey(project(data=[list(r) for r in left]))


class Loose(HashableBaseModelIO, extra="allow"):
    x: object = None


@pytest.mark.parametrize("left, right", [
    (Loose(x=2 ** 70), Loose(x=2 ** 70 + 1)),
    (Loose(x="\ud800"), Loose(x="\ud801")),                 # no UTF-8 form
    (Loose(x=b"\x00"), Loose(x="\x00")),
    (Loose(x=(1.0,)), Loose(x=[1.0])),
    (Loose(x={"a": 1.0}), Loose(x={"a": 1})),
    (Loose(x=np.arange(3.0)), Loose(x=np.arange(3.0) + 1)),
    (Loose(x=hss()), Loose(x=hss(E="4*a"))),
    (Loose(y=1.0), Loose(y=2.0)),                             # fields beyond the declared
    (Loose(), Loose(y=None)),
])
def test_values_of_any_kind_are_told_apart(left, right):
    assert hashkey(left) != hashkey(right)
    assert hashkey(left) == hashkey(left.model_copy(deep=True))


FACTOR = [2.0]


class Computed(HashableBaseModelIO):
    x: float

    @pydantic.computed_field
    @property
    def y(self) -> float:
        return self.x * FACTOR[0]


class OwnHash(HashableBaseModelIO):
    x: float
    note: str = ""

    def __hash__(self):
        return hash(self.x)


def test_records_that_change_their_json_form_key_by_their_own_hash():
    c = Computed(x=1.0)
    before = hashkey(c)
    FACTOR[0] = 3.0
    try:
        assert hashkey(c) != before         # the computed field is content
    finally:
        FACTOR[0] = 2.0
    assert hashkey(OwnHash(x=1.0, note="a")) == hashkey(OwnHash(x=1.0, note="b"))
    assert hashkey(OwnHash(x=1.0)) != hashkey(OwnHash(x=2.0))


def test_a_class_changed_later_is_keyed_as_it_is_now():
    class Later(HashableBaseModelIO):
        x: float
        note: str = ""
    a, b = Later(x=1.0, note="a"), Later(x=1.0, note="b")
    assert hashkey(a) != hashkey(b)
    Later.__hash__ = lambda self: hash(self.x)
    assert hashkey(a) == hashkey(b)


def test_a_content_scope_reads_each_record_once():
    p = project()
    with content_scope():
        first = hashkey(p)
        p.database.data[0][0] = 9.0
        with content_scope():
            assert hashkey(p, 1.0) == first + (1.0,)
        assert hashkey(p) == first          # the inner scope's end keeps the reading
        # another record, and the same record on another thread, are read anew
        other = project()
        other.database.data[0][0] = 9.0
        assert hashkey(other) != first
        seen = []
        t = threading.Thread(target=lambda: seen.append(hashkey(p)))
        t.start()
        t.join()
        assert seen[0] != first
    assert hashkey(p) == seen[0] != first
    p.database.data[0][0] = 8.0
    assert hashkey(p) != seen[0]            # outside a scope: read every time


def test_record_key_of_a_part_comes_from_the_scopes_reading():
    p = project()
    db = p.database
    assert record_key(db) == hashkey(db)[0] == record_key(project().database)
    with content_scope():
        hashkey(p)
        part = record_key(db)
        db.data[0][0] = 9.0                 # not read again: the key stays
        assert record_key(db) == part != hashkey(db)[0]
        # each part its own key; an object read nowhere yet is read as hashkey reads it
        assert record_key(db.inputs["a"]) != record_key(db.inputs["b"])
        other = project()
        assert record_key(other.database) == hashkey(other.database)[0] != part
    assert record_key(db) == hashkey(db)[0] != part    # outside a scope: read every time
    with pytest.raises(TypeError, match="takes a record"):
        record_key(db.data)


def test_a_failed_key_ends_its_scope():
    class Opaque:
        __hash__ = None

    p = project()
    with pytest.raises(TypeError):
        with content_scope():
            hashkey(p)
            hashkey(Opaque())
    before = hashkey(p)
    p.database.data[0][0] = 9.0
    assert hashkey(p) != before
