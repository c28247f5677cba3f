import datetime
import json
import math
import pickle
import re
from importlib.resources import files

import numpy as np
import pandas as pd
import pydantic
import pytest
import sympy as sp
from scipy.stats import norm

from vqk import io
from vqk.io import (
    ANNIO,
    DatabaseIO,
    EquationIO,
    HSSIO,
    HSSParametersIO,
    InputIO,
    JointdistIO,
    SoilParametersIO,
    VariableIO,
    VQKIO,
)

SAMPLE = str(files("vqk") / "data" / "clay.json")


def var(name="x", decimals=2):
    return VariableIO(name=name, unit="-", decimals=decimals)


def database(keys, inputs, data=(), hss=None):
    return DatabaseIO(
        inputs={k: var(k) for k in keys},
        data=[list(r) for r in data],
        ann=ANNIO(equations={}),
        jointdist=JointdistIO(inputs=list(inputs)),
        hss=hss or HSSIO(inputs=[], outputs=[], parameters={}),
    )


@pytest.fixture
def db():
    return database(["a", "b"], ["log(a)", "b"], [[1.0, 2.0], [2.0, None], [3.0, 4.0]])


@pytest.fixture(scope="module")
def sample():
    return VQKIO.fromJson(path=SAMPLE)


# Records ----------------------------------------------------------------------


def test_module_classes_in_order():
    names = [n for n in vars(io) if n.endswith("IO") and n != "HashableBaseModelIO"]
    assert names == ["EquationIO", "ANNIO", "VariableIO", "JointdistIO", "HSSParametersIO",
                     "InputIO", "SoilParametersIO", "HSSIO", "DatabaseIO", "VQKIO"]
    for name in names:
        assert issubclass(getattr(io, name), io.HashableBaseModelIO)


def test_defaults():
    jd = JointdistIO(inputs=["a"])
    assert (jd.tolerance, jd.bootstraps, jd.optimizer, jd.optimizer_options) == (
        0.01, 1000, "Scipy-LBFGSB", {})
    d1 = database(["a"], ["a"])
    d2 = DatabaseIO(inputs={}, ann=ANNIO(equations={}), jointdist=jd,
                    hss=HSSIO(inputs=[], outputs=[], parameters={}))
    assert d2.data == [] and d2.stats == {}
    d2.data.append([1.0])
    assert d1.data == [] and DatabaseIO.model_fields["data"].default == []


@pytest.mark.parametrize("missing", ["inputs", "ann", "jointdist", "hss"])
def test_database_required_fields(missing):
    fields = dict(inputs={}, ann=ANNIO(equations={}), jointdist=JointdistIO(inputs=[]),
                  hss=HSSIO(inputs=[], outputs=[], parameters={}))
    del fields[missing]
    with pytest.raises(pydantic.ValidationError):
        DatabaseIO(**fields)


def test_decimals_and_input_field_order():
    assert var(decimals="scientific").decimals == "scientific"
    with pytest.raises(pydantic.ValidationError):
        var(decimals="fixed")
    fields = dict(name="RD", unit="%", default=50, minimum=0, maximum=100, singleStep=5)
    assert list(InputIO(decimals=1, **fields).toDict()) == [
        "name", "unit", "decimals", "default", "minimum", "maximum", "singleStep"]
    with pytest.raises(pydantic.ValidationError):
        InputIO(decimals="scientific", **fields)


def test_class_caches_are_shared_and_no_fields():
    for cls in (HSSIO, HSSParametersIO):
        assert "cache" not in cls.model_fields
        assert cls.cache.maxsize == 128
    a = HSSParametersIO(inputs=[], outputs={})
    b = HSSParametersIO(inputs=["x"], outputs={"E": "x"})
    assert a.cache is b.cache is HSSParametersIO.cache
    assert HSSIO.cache is not HSSParametersIO.cache


def test_jointdist_keys_is_a_copy():
    jd = JointdistIO(inputs=["a", "log(b)"])
    first, second = jd.keys, jd.keys
    assert first == second == ["a", "log(b)"] and first is not second
    first.append("c")
    assert jd.inputs == ["a", "log(b)"]


# Project files checked at load ------------------------------------------------------


def first_row(text):
    """The text of the sample's first data row, as the file writes it."""
    start = text.index('"data": [') + len('"data": [')
    return text[start:text.index("]", start) + 1]


def edited(edit):
    text = open(SAMPLE, encoding="utf-8").read()
    row = first_row(text)
    return text.replace(row, edit(row), 1) if callable(edit) else text.replace(*edit, 1)


@pytest.mark.parametrize("edit, exc, text", [
    # a short row would shift its values onto the wrong keys
    (lambda r: r.replace("43.5,", "", 1), pydantic.ValidationError,
     "data row 0 has 7 values, expected 8, one per database key (LL, PI, St, qt, sigma_p, "
     "sigma_v, su, w)"),
    (lambda r: r.replace("43.5,", "43.5, 1.0,", 1), pydantic.ValidationError,
     "data row 0 has 9 values, expected 8"),
    (lambda r: r.replace("43.5", "Infinity", 1), pydantic.ValidationError,
     "data row 0, key 'LL': inf is not a finite number (a missing value is null)"),
    (lambda r: r.replace("15.7", "-Infinity", 1), pydantic.ValidationError,
     "data row 0, key 'PI': -inf is not a finite number"),
    (lambda r: r.replace("3.35", "NaN", 1), pydantic.ValidationError,
     "data row 0, key 'St': nan is not a finite number"),
    (('"PI": {', '"LL": {'), ValueError, "Repeated key 'LL' in a JSON object"),
    (('"tolerance": 0.01,', '"tolerance": 0.01, "tolerance": 0.5,'), ValueError,
     "Repeated key 'tolerance' in a JSON object"),
    (('"tolerance": 0.01', '"tolerance": -0.01'), pydantic.ValidationError,
     "tolerance must be a positive finite number, got -0.01"),
    (('"tolerance": 0.01', '"tolerance": 0'), pydantic.ValidationError,
     "tolerance must be a positive finite number, got 0.0"),
    (('"tolerance": 0.01', '"tolerance": Infinity'), pydantic.ValidationError,
     "tolerance must be a positive finite number, got inf"),
    (('"bootstraps": 1000', '"bootstraps": 0'), pydantic.ValidationError,
     "bootstraps must be a positive integer, got 0"),
    # keys and formula inputs become symbols and parameters of generated code
    (('"PI": {', '"P I": {'), pydantic.ValidationError, "database key 'P I': 'P I' is not a name"),
    (('"PI": {', '"lambda": {'), pydantic.ValidationError, "database key 'lambda': keyword 'lambda' is not"),
    (('"PI": {', '"_PI": {'), pydantic.ValidationError, "database key '_PI': name '_PI' is not allowed"),
    (('"PI": {', '"PI=1": {'), pydantic.ValidationError, "database key 'PI=1': 'PI=1' is not a name"),
    (('"inputs": [\n                                "RD"', '"inputs": [\n                                "R D"'), pydantic.ValidationError, "input 'R D': 'R D' is not a name"),
])
def test_bad_project_files_are_refused(edit, exc, text):
    with pytest.raises(exc) as info:
        VQKIO.fromJson(string=edited(edit))
    assert text in str(info.value)


def test_checks_hold_for_every_way_in(sample):
    bad = sample.toDict()
    bad["database"]["data"][3][2] = math.inf
    for load in (lambda: VQKIO.fromDict(data=bad),
                 lambda: VQKIO.fromYaml(string=sample.toYaml().replace("- 3.35\n", "- .inf\n", 1)),
                 lambda: database(["a", "b"], ["a", "b"], [[1.0, 2.0], [3.0]])):
        with pytest.raises(pydantic.ValidationError, match="data row"):
            load()
    with pytest.raises(pydantic.ValidationError, match="got -1"):
        JointdistIO(inputs=["a"], bootstraps=-1)
    # gaps and plain rows load as before
    assert database(["a", "b"], ["a", "b"], [[None, 2.0], [None, None]]).data[0] == [None, 2.0]


def sample_in(form):
    return getattr(VQKIO.fromJson(path=SAMPLE), "to" + form)()


def once(old, new):
    """An edit of a project text: the first `old` becomes `new`."""
    def edit(text):
        assert old in text, old
        return text.replace(old, new, 1)
    return edit


NESTED = '{"x": ' * 300 + "{}" + "}" * 300
BIG = str(10**30)


@pytest.mark.parametrize("form, edit, text", [
    # a repeated key: the last value would win
    ("Json", once('"E50ref": "60000*RD/100",', '"E50ref": "60000*RD/100", "E50ref": "1",'),
     "Repeated key 'E50ref' in a JSON object"),
    ("Yaml", once("E50ref: 60000*RD/100\n", "E50ref: 60000*RD/100\n            E50ref: '1'\n"),
     "Repeated key 'E50ref' in a YAML mapping (line "),
    ("Toml", once('E50ref = "60000*RD/100"\n', 'E50ref = "60000*RD/100"\nE50ref = "1"\n'),
     "Repeated key 'database.hss.parameters.砂土.parameters.outputs.E50ref' in a TOML document (line "),
    ("Toml", once("tolerance = 0.01\n", "tolerance = 0.01\ntolerance = 0.5\n"),
     "Repeated key 'database.jointdist.tolerance' in a TOML document (line "),
    # a cell is a number or null
    ("Json", once("43.5,", "true,"), "data row 0, key 'LL': True is not a number (a missing value is null)"),
    ("Json", once("43.5,", '"1e5",'), "data row 0, key 'LL': '1e5' is not a number"),
    ("Json", once("15.7,", '[15.7],'), "data row 0, key 'PI': [15.7] is not a number"),
    ("Yaml", once("- - 43.5\n", "- - yes\n"), "data row 0, key 'LL': True is not a number"),
    # numbers as JSON and TOML read them, or refused
    ("Yaml", once("- - 43.5\n", "- - 1:30\n"), "YAML number 1:30 (line "),
    ("Yaml", once("- - 43.5\n", "- - 010\n"), "YAML number 010 (line "),
    ("Yaml", once("bootstraps: 1000\n", "bootstraps: 0x10\n"), "YAML number 0x10 (line "),
    ("Yaml", once("bootstraps: 1000\n", "bootstraps: !!int 1:30\n"), "YAML !!int '1:30' (line "),
    ("Yaml", once("    bootstraps: 1000\n", "    <<: {bootstraps: 5, bootstraps: 7}\n"),
     "YAML merge keys (<<) are not allowed (line "),
    ("Toml", once("43.5,", "true,"), "data row 0, key 'LL': True is not a number"),
    ("Toml", once("43.5,", '"1e5",'), "data row 0, key 'LL': '1e5' is not a number"),
    ("Toml", once("43.5,", "inf,"), "data row 0, key 'LL': inf is not a finite number"),
    # integers in range
    ("Json", once('"bootstraps": 1000', f'"bootstraps": {BIG}'),
     f"bootstraps must be at most 9223372036854775807, got {BIG}"),
    ("Toml", once("bootstraps = 1000", f"bootstraps = {2**63}"),
     f"bootstraps must be at most 9223372036854775807, got {2**63}"),
    ("Json", once('"decimals": 1,\n                    "default"', f'"decimals": {BIG},\n                    "default"'),
     f"decimals must be an integer from 0 to 323, got {BIG}"),
    ("Yaml", once("decimals: 1\n", "decimals: -1\n"), "decimals must be an integer from 0 to 323, got -1"),
    # texts and nesting every dump can write
    ("Json", once('"unit": "%"', '"unit": "\\ud800"'),
     "inputs['LL'].unit: the text '\\ud800' has a character without a UTF-8 form (a lone surrogate)"),
    ("Json", once('"stats": {}', '"stats": {"x": ' + NESTED + "}"), "stats['x']: nested more than 64 levels deep"),
])
def test_content_is_checked_alike_in_every_form(form, edit, text):
    with pytest.raises(ValueError) as info:
        getattr(VQKIO, "from" + form)(string=edit(sample_in(form)))
    assert text in str(info.value)


PLAIN = ("is not plain data, which every form of a project writes and reads back alike (null, booleans, "
         "numbers, texts, lists, mappings with text keys)")


@pytest.mark.parametrize("form, edit, text", [
    # dates and times of TOML and YAML, which the other forms do not write
    ("Toml", once("[database.stats]\n", "[database.stats.LL]\nsurvey = 2024-01-01\n"),
     f"stats['LL']['survey']: datetime.date(2024, 1, 1) {PLAIN}; write it as a text, such as '2024-01-01'"),
    ("Toml", once("[database.jointdist.optimizer_options]\n",
                  "[database.jointdist.optimizer_options]\nstart = 1979-05-27T07:32:00Z\n"),
     "jointdist.optimizer_options['start']: datetime.datetime(1979, 5, 27, 7, 32, tzinfo=datetime.timezone.utc) "
     f"{PLAIN}; write it as a text, such as '1979-05-27T07:32:00+00:00'"),
    ("Toml", once("[database.stats]\n", "[database.stats.LL]\nat = [1, 07:32:00]\n"),
     "stats['LL']['at'][1]: datetime.time(7, 32) " + PLAIN),
    ("Yaml", once("stats: {}", "stats: {LL: {survey: 2024-01-01}}"), "stats['LL']['survey']: datetime.date(2024, 1, 1) "),
    # keys that JSON writes as texts
    ("Yaml", once("stats: {}", "stats: {LL: {m: {1: 0.5}}}"),
     "stats['LL']['m'][1]: the key 1 is not a text (every form of a project writes and reads back text keys only)"),
    ("Yaml", once("optimizer_options: {}", "optimizer_options: {x: {true: 1}}"),
     "jointdist.optimizer_options['x'][True]: the key True is not a text"),
])
def test_values_that_not_every_form_keeps_are_refused_at_load(form, edit, text):
    with pytest.raises(pydantic.ValidationError) as info:
        getattr(VQKIO, "from" + form)(string=edit(sample_in(form)))
    assert text in str(info.value)


@pytest.mark.parametrize("edit, text", [
    (lambda db: db["data"][3].__setitem__(0, True), "data row 3, key 'LL': True is not a number"),
    (lambda db: db["data"][3].__setitem__(0, "7"), "data row 3, key 'LL': '7' is not a number"),
    (lambda db: db["jointdist"].__setitem__("bootstraps", 10**30), "bootstraps must be at most"),
    (lambda db: db["inputs"]["LL"].__setitem__("unit", "\udcff"), "inputs['LL'].unit: the text"),
    # what pickles carry and the other forms do not, or change
    *[(lambda db, v=v: db["stats"].__setitem__("LL", {"m": [v]}), f"stats['LL']['m'][0]: {v!r} {PLAIN}")
      for v in [{1, 2}, frozenset([1]), (1, 2), b"x", bytearray(b"x"), 1 + 2j]],
    (lambda db: db["stats"].__setitem__("LL", {"m": {2.5: 1}}), "stats['LL']['m'][2.5]: the key 2.5 is not a text"),
])
def test_content_checks_hold_for_the_dictionary_and_pickled_forms(sample, edit, text):
    data = sample.toDict()
    edit(data["database"])
    for load in (lambda: VQKIO.fromDict(data=data), lambda: VQKIO.fromBytes(binary=pickle.dumps(data))):
        with pytest.raises(pydantic.ValidationError, match=re.escape(text)):
            load()


@pytest.mark.parametrize("edit, text", [
    # more digits than the interpreter writes as a text (4300 by default): no text form could save them
    (lambda db: db["stats"].__setitem__("LL", {"n": 10**4300}), "stats['LL']['n']: an integer of more than 4300 digits"),
    (lambda db: db["stats"].__setitem__("LL", {"m": [1, -10**5000]}), "stats['LL']['m'][1]: an integer of more than"),
    (lambda db: db["jointdist"].__setitem__("bootstraps", 10**5000),
     "bootstraps must be at most 9223372036854775807, got an integer of more than 4300 digits"),
    # a large value shown by its type, its length and its first items
    (lambda db: db["stats"].__setitem__("LL", {"b": bytes(10_000_000)}),
     "stats['LL']['b']: bytes of 10000000 items, b'\\x00\\x00\\x0...0\\x00\\x00\\x00', " + PLAIN),
    (lambda db: db["stats"].__setitem__("LL", {"t": tuple(range(10**6))}),
     "stats['LL']['t']: tuple of 1000000 items, (0, 1, 2, 3, 4, 5, ...), " + PLAIN),
])
def test_a_pickled_value_that_no_form_could_save_is_refused_by_its_place(sample, edit, text):
    data = sample.toDict()
    edit(data["database"])
    with pytest.raises(pydantic.ValidationError) as info:
        VQKIO.fromBytes(binary=pickle.dumps(data))
    assert text in str(info.value) and len(str(info.value)) < 2000


def test_an_integer_of_as_many_digits_as_the_interpreter_writes_saves_in_every_form(sample):
    project = sample.model_copy(deep=True)
    project.database.stats = {"LL": {"n": 10**4299, "m": [-(10**4299)]}}      # 4300 digits
    project = VQKIO.fromBytes(binary=pickle.dumps(project.toDict()))
    for form in ["Json", "Yaml", "Toml", "Bytes", "Cryptography"]:
        value = getattr(project, "to" + form)()
        assert getattr(VQKIO, "from" + form)(**{("binary" if form in ("Bytes", "Cryptography") else "string"): value}) == project


@pytest.mark.parametrize("form", ["Json", "Yaml", "Toml", "Bytes", "Cryptography"])
def test_every_form_keeps_every_cell(sample, form):
    value = getattr(sample, "to" + form)()
    back = getattr(VQKIO, "from" + form)(**{("binary" if form in ("Bytes", "Cryptography") else "string"): value})
    assert back.database.data == sample.database.data and back == sample
    gaps = sum(cell is None for row in sample.database.data for cell in row)
    assert gaps > 100
    if form == "Toml":
        assert value.count("nan") == gaps


def test_a_project_saves_and_reopens_equal_in_every_form(sample):
    project = sample.model_copy(deep=True)
    shared = {"x": [1, 2.5, "t"], "when": "2024-01-01"}
    project.database.stats = {
        "LL": {"big": 10**30, "neg": -0.0, "tiny": 5e-324, "texts": ["1e5", "010", "2024-01-01", "yes", "<<", ""],
               "tables": [{"a": 1}, {"b": [True, False]}], "mixed": [1, "a", [2, {"c": 3}], {}], "a.b": {}, "": [],
               "one": shared, "two": shared},
        "PI": shared}                        # one object under two names
    project.database.jointdist.optimizer_options = {"maxiter": 50, "bounds": [[0, 1.5]]}
    project = VQKIO.fromDict(data=project.toDict())
    for form in ["Json", "Yaml", "Toml", "Bytes", "Cryptography"]:
        value = getattr(project, "to" + form)()
        back = getattr(VQKIO, "from" + form)(**{("binary" if form in ("Bytes", "Cryptography") else "string"): value})
        assert back == project, form
        if form == "Yaml":
            assert "&id" not in value and "*id" not in value


@pytest.mark.parametrize("field", ["stats", "optimizer_options"])
def test_a_toml_save_names_the_null_toml_cannot_write(sample, field):
    project = sample.model_copy(deep=True)
    if field == "stats":
        project.database.stats = {"LL": {"note": None}}
        place = "database.stats.LL.note"
    else:
        project.database.jointdist.optimizer_options = {"bounds": [0, None]}
        place = "database.jointdist.optimizer_options.bounds[1]"
    with pytest.raises(TypeError, match=re.escape(f"Cannot write {place} as TOML: it is None, and TOML has no null")):
        project.toToml()
    assert VQKIO.fromJson(string=project.toJson()) == project


@pytest.mark.parametrize("make, text", [
    (lambda: database(["w", "\uff57"], ["w", "\uff57"]),
     "database key '\uff57': '\uff57' is not a name in NFKC form: the interpreter reads it as 'w'"),
    (lambda: pset(["w", "\uff57"], E="2*w"), "input '\uff57': '\uff57' is not a name in NFKC form"),
    (lambda: EquationIO(inputs=["\u00b5"], equation="2"), "input '\u00b5': '\u00b5' is not a name in NFKC form: "
     "the interpreter reads it as '\u03bc'"),
    (lambda: pset(["w"], E="2*\uff57").predict({"w": 1.0}), "'\uff57' is not a name in NFKC form"),
])
def test_names_that_fold_into_others_are_refused(make, text):
    with pytest.raises((pydantic.ValidationError, sp.SympifyError)) as info:
        make()
    assert text in str(info.value)


def test_nan_is_a_gap_in_toml_only(sample):
    toml = sample_in("Toml")
    bad = toml.replace("decimals = 1", "decimals = -1", 1)
    with pytest.raises(pydantic.ValidationError):
        VQKIO.fromToml(string=bad)           # a failed TOML read leaves no trace
    with pytest.raises(pydantic.ValidationError, match="data row 0, key 'sigma_p': nan is not a finite number"):
        VQKIO.fromJson(string=sample_in("Json").replace("null", "NaN", 1))
    assert "nan" not in sample.toYaml() and "NaN" not in sample.toJson()


# Table and transforms -----------------------------------------------------------


def test_keys_and_table(db):
    keys = db.keys
    assert keys == ["a", "b"]
    keys.append("c")
    assert db.keys == ["a", "b"]
    df = db.df
    assert list(df.columns) == ["a", "b"] and list(df.index) == [0, 1, 2]
    assert math.isnan(df["b"][1])
    empty = database(["a", "b"], ["a", "b"]).df
    assert list(empty.columns) == ["a", "b"] and len(empty) == 0


def test_transform_tables(db):
    a, b, y1, y2 = sp.symbols("a b Y1 Y2")
    assert db.YX == {"log(a)": (sp.log(a), ["a"]), "b": (b, ["b"])}
    assert db.XY == {"a": (sp.exp(y1), ["Y1"]), "b": (y2, ["Y2"])}
    assert (db.X("log(a)"), db.X("b"), db.Y("a"), db.Y("b")) == ("a", "b", "log(a)", "b")
    assert db.X(Y="log(a)") == "a" and db.Y(X="b") == "b"


def test_keys_read_as_plain_symbols():
    # "E", "S" and "beta" mean something to sympy; as keys they are symbols.
    d = database(["E", "S", "beta"], ["log(E)", "S", "beta**2"])
    assert d.YX["S"][1] == ["S"] and d.X("log(E)") == "E"
    assert d.XY["S"] == (sp.Symbol("Y2"), ["Y2"])


def test_all_identity_system_gives_solutions_in_key_order():
    # The solver answers a linear system with a mapping.
    d = database(["c", "a", "b"], ["b", "c", "a"])
    assert {k: v[1] for k, v in d.XY.items()} == {"c": ["Y2"], "a": ["Y3"], "b": ["Y1"]}
    assert list(d.XY) == ["c", "a", "b"]
    assert [d.Y(k) for k in d.keys] == ["c", "a", "b"]


def test_position_symbols_beyond_nine():
    keys = [f"k{i}" for i in range(1, 12)]
    d = database(keys, keys)
    assert d.XY["k11"][1] == ["Y11"] and d.Y("k11") == "k11"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda d: d.X(1), TypeError),
        (lambda d: d.Y(None), TypeError),
        (lambda d: d.X("a"), KeyError),
        (lambda d: d.Y("log(a)"), KeyError),
        (lambda d: d.Xs(b=1.0, c=2.0), ValueError),
    ],
)
def test_lookup_errors(db, call, error):
    with pytest.raises(error):
        call(db)


@pytest.mark.parametrize("keys, inputs, call, exc, text", [
    (["a", "b"], [], lambda d: d.XY, IndexError,
     "have no solution for the database keys: the settings list no joint-distribution variable"),
    (["a", "b"], ["log(a)", "a**2"], lambda d: d.Y("a"), IndexError,
     "the database key 'a' is used by 2 joint-distribution variables: log(a), a**2"),
    (["a", "b"], ["log(a)"], lambda d: d.Y("b"), ValueError,
     "No joint-distribution variable carries the database key 'b' (its inverse is b): the "
     "database key 'b' is used by no joint-distribution variable"),
    # an unused key that ends in digits is no position symbol either
    (["a", "b1"], ["log(a)"], lambda d: d.Y("b1"), ValueError,
     "No joint-distribution variable carries the database key 'b1'"),
    (["a", "b"], ["log(a)", "log(c)"], lambda d: d.df_jointdist, KeyError,
     "'c'\nThe joint-distribution variable 'log(c)' uses c, which is not a database key (keys: "
     "a, b)"),
    (["a", "b"], ["log(a)", "1/0"], lambda d: d.X("1/0"), AssertionError,
     "Only one variable is expected\nThe joint-distribution variable '1/0' uses no name"),
    (["a", "b"], ["log(a)", "1/0"], lambda d: d.Ys(a=1.0), ValueError,
     "Cannot evaluate the joint-distribution variable '1/0': it is zoo, not a finite number"),
])
def test_ill_formed_variables_name_the_cause(keys, inputs, call, exc, text):
    with pytest.raises(exc) as info:
        call(database(keys, inputs, [[1.0, 2.0]]))
    assert text in "\n".join([str(info.value)] + getattr(info.value, "__notes__", []))


def test_two_key_variable():
    d = database(["a", "b"], ["a*b", "b"], [[2.0, 3.0], [4.0, None]])
    assert d.Ys(a=2.0, b=3.0)["a*b"] == 6.0
    assert d.df_jointdist["a*b"].tolist()[0] == 6.0
    with pytest.raises(AssertionError, match="Only one variable is expected"):
        d.X("a*b")


def test_values_forward_and_back(db):
    ys = db.Ys(a=2.0, b=3.0, c=9.0)
    assert list(ys) == ["log(a)", "b"] and ys["log(a)"] == pytest.approx(math.log(2.0))
    assert db.Ys(b=1.0) == {"b": 1.0}
    assert db.Ys() == {}
    assert db.Xs(**ys) == pytest.approx({"a": 2.0, "b": 3.0})
    assert db.Xs(b=5.0) == {"b": 5.0}
    col = db.Ys(a=pd.Series([1.0, np.e]))["log(a)"]
    assert col.tolist() == pytest.approx([0.0, 1.0])


def test_jointdist_table(db):
    t = db.df_jointdist
    assert list(t.columns) == ["log(a)", "b"] and list(t.index) == [0, 1, 2]
    assert t["log(a)"].tolist() == pytest.approx([0.0, math.log(2.0), math.log(3.0)])
    assert math.isnan(t["b"][1])


def test_jointdist_table_needs_database_keys():
    with pytest.raises(KeyError):
        database(["a"], ["a + c"], [[1.0]]).df_jointdist


def test_members_follow_changes(db):
    db.jointdist.inputs = ["a", "b**0.5"]
    assert db.X("b**0.5") == "b"
    db.data.append([10.0, 20.0])
    assert db.max("a") == 10.0


def test_inverse_follows_changed_expressions(db):
    first = db.XY
    assert db.XY == first and db.XY is not first
    assert db.Xs(**{"log(a)": 0.0})["a"] == pytest.approx(1.0)
    db.jointdist.inputs = ["a**0.5", "b"]
    assert db.Xs(**{"a**0.5": 3.0})["a"] == pytest.approx(9.0)


# Of several solutions for a key, the one that gives the database's values back.
BELOW, ABOVE, AROUND = [12.0, 25.5, 31.0, 39.0], [41.0, 55.5, 80.0], [31.0, 39.0, 41.0, 55.5]


@pytest.mark.parametrize("text, values, inverse", [
    ("a**2", [1.0, 4.5, 9.0], sp.sqrt(sp.Symbol("Y1"))),
    ("a**2", [-1.0, -4.5, -9.0], -sp.sqrt(sp.Symbol("Y1"))),
    ("(a - 40)**2", BELOW, 40 - sp.sqrt(sp.Symbol("Y1"))),
    ("(a - 40)**2", ABOVE, 40 + sp.sqrt(sp.Symbol("Y1"))),
    ("(a - 40)**2", [40.0, 40.0], 40 - sp.sqrt(sp.Symbol("Y1"))),  # both do: the first
    ("a**2", [], -sp.sqrt(sp.Symbol("Y1"))),                        # no data to tell: the first
    ("cos(a)", [0.5, 1.0, 3.0], sp.acos(sp.Symbol("Y1"))),
])
def test_the_branch_that_gives_the_data_back(text, values, inverse):
    d = database(["a", "b"], [text, "log(b)"], [[v, 1.0] for v in values] + [[None, 2.0]])
    assert d.XY["a"] == (inverse, ["Y1"]) and d.Y("a") == text
    if values:
        back = d.Xs(**{text: d.df_jointdist[text].to_numpy()})["a"]
        np.testing.assert_allclose(back[:-1], values)
        assert np.isnan(back[-1])


@pytest.mark.parametrize("text, values, expected", [
    ("(a - 40)**2", AROUND,
     "No branch of the inverse of the joint-distribution variable '(a - 40)**2' (Y1) maps the "
     "database's values of a back onto themselves: a = 40 - sqrt(Y1) returns 2 of 4 (not row 2, "
     "a = 41), a = sqrt(Y1) + 40 returns 2 of 4 (not row 0, a = 31)"),
    # the real cube root gives no negative value back, the other two are complex
    ("a**3", [-8.0, 1.0, 27.0], "a = Y1**(1/3) returns 2 of 3 (not row 0, a = -8)"),
])
def test_no_branch_gives_the_data_back(text, values, expected):
    d = database(["a", "b"], [text, "log(b)"], [[v, 1.0] for v in values])
    for member in (lambda: d.XY, lambda: d.Xs(**{text: 4.0})):
        with pytest.raises(ValueError) as info:
            member()
        assert expected in str(info.value)
    # what needs no inverse of a goes on: its names, the forward way, the other key
    assert d.Y("a") == text and d.X(text) == "a" and list(d.Ys(a=2.0)) == [text]
    assert d.Xs(**{"log(b)": 0.0}) == {"b": 1.0}


def test_the_branch_follows_changed_data():
    d = database(["a", "b"], ["a**2", "(b - 1)**2"], [[2.0, 5.0], [3.0, None]])
    assert d.Xs(**{"a**2": 16.0, "(b - 1)**2": 9.0}) == {"a": 4.0, "b": 4.0}
    for row in d.data:
        row[0] = -row[0]
    assert d.Xs(**{"a**2": 16.0, "(b - 1)**2": 9.0}) == {"a": -4.0, "b": 4.0}
    d.data[0][1] = -3.0
    assert d.Xs(**{"a**2": 16.0, "(b - 1)**2": 9.0}) == {"a": -4.0, "b": -2.0}
    d.data.append([1.0, 4.0])
    with pytest.raises(ValueError, match=r"'a\*\*2' \(Y1\) maps.*; No branch .*'\(b - 1\)\*\*2' \(Y2\)"):
        d.XY


def test_colliding_columns_keep_their_own_branch(colliding_columns):
    # Columns of a below and above 40, built to collide under a fast 128-bit digest of
    # their values: each database keeps the branch its data give back, in either order.
    def huge(v):
        return abs(v) > 1e155  # (v - 40)**2 overflows: a gap of the variable

    below, above = colliding_columns([10.0 + i for i in range(25)], [41.0 + i for i in range(25)],
                                     [12.0 + k / 4 for k in range(4000)],
                                     lambda v: v < 40 or huge(v), lambda v: v > 40 or huge(v))
    for order in ((below, above), (above, below)):
        for values in order:
            d = database(["a"], ["(a - 40)**2"], [[v] for v in values])
            side = -1 if values is below else 1
            assert d.Xs(**{"(a - 40)**2": 420.0})["a"] == pytest.approx(40 + side * 420 ** 0.5)


def transforms(d, **given):
    """Everything the transforms give for `given` database values, with arrays as bytes."""
    ys = d.Ys(**given)
    xs = d.Xs(**ys)
    table = d.df_jointdist
    return (
        d.YX, d.XY, [d.X(v) for v in d.jointdist.inputs], [d.Y(k) for k in d.keys],
        {k: np.asarray(v).tobytes() for k, v in ys.items()},
        {k: np.asarray(v).tobytes() for k, v in xs.items()},
        {c: table[c].to_numpy().tobytes() for c in table},
    )


def test_transforms_equal_before_and_after_a_cache_hit():
    keys, texts = ["p", "q", "r"], ["log(p)", "q**0.5", "exp(r/7)"]
    rows = [[1.5, 4.0, 2.0], [2.5, None, 3.5], [7.0, 9.0, -1.0]]
    given = {"p": np.linspace(0.5, 9.0, 50), "q": 2.25, "r": np.array([1.0, -2.0])}
    first = transforms(database(keys, texts, rows), **given)
    # A hit in the same record and in another record of the same content.
    assert transforms(database(keys, texts, rows), **given) == first
    d = database(keys, texts, rows)
    assert transforms(d, **given) == transforms(d, **given) == first
    # The tables' name lists are the caller's own.
    d.YX["log(p)"][1].append("z")
    d.XY["p"][1].clear()
    assert transforms(d, **given) == first


def test_changed_texts_and_keys_give_new_transforms():
    d = database(["a", "b"], ["log(a)", "b"], [[1.0, 2.0], [4.0, 3.0]])
    assert d.Ys(a=4.0, b=1.0) == pytest.approx({"log(a)": math.log(4.0), "b": 1.0})
    d.jointdist.inputs = ["exp(a)", "2*b"]
    assert d.Ys(a=4.0, b=1.0) == pytest.approx({"exp(a)": math.exp(4.0), "2*b": 2.0})
    assert d.df_jointdist["exp(a)"].tolist() == pytest.approx([math.e, math.exp(4.0)])
    assert d.Xs(**{"exp(a)": 9.0, "2*b": 5.0}) == pytest.approx({"a": math.log(9.0), "b": 2.5})
    assert (d.X("2*b"), d.Y("a")) == ("b", "exp(a)")
    # The same text over other database keys reads another name: "E" is a key
    # in one table and the library's constant in the other.
    assert database(["E"], ["log(E)"]).YX["log(E)"] == (sp.log(sp.Symbol("E")), ["E"])
    assert database(["a"], ["log(E)"]).YX["log(E)"] == (sp.Integer(1), [])


def test_refused_and_failing_texts_are_not_kept():
    d = database(["a", "b"], ["a", "open('x')"])
    for _ in range(2):
        with pytest.raises(sp.SympifyError):
            d.YX
    d = database(["a", "b"], ["a", "a + 1"])  # no solution
    for _ in range(2):
        with pytest.raises(IndexError):
            d.XY


def test_transforms_beyond_the_cache_bound():
    d = database(["a"], ["a"])
    for k in range(300):
        d.jointdist.inputs = [f"a + {k}"]
        assert d.Ys(a=1.0) == {f"a + {k}": 1.0 + k}
        assert d.Xs(**{f"a + {k}": 1.0 + k}) == {"a": 1.0}
    d.jointdist.inputs = ["a + 0"]
    assert d.YX == {"a + 0": (sp.Symbol("a"), ["a"])}


def test_transforms_shared_by_threads():
    from concurrent.futures import ThreadPoolExecutor

    def work(i):
        d = database(["a", "b"], ["log(a)", "b**3"])
        return transforms(d, a=np.arange(1.0, 40.0), b=np.arange(5.0))

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(work, range(16)))
    assert all(r == results[0] for r in results)



def test_module_globals_are_read_at_the_call(monkeypatch, recording):
    # As in a Python module: a replaced import serves the next call.
    wrap, used = recording
    monkeypatch.setattr(io, "sp", wrap(sp))
    monkeypatch.setattr(io, "pd", wrap(pd))
    d = database(["a", "b"], ["a + 11/7", "b"], [[1.0, 2.0]])  # texts no cache holds yet
    assert d.YX["a + 11/7"][0] == sp.Symbol("a") + sp.Rational(11, 7)
    assert d.Xs(**{"a + 11/7": 2.0})["a"] == pytest.approx(3 / 7)
    assert list(d.df.columns) == ["a", "b"]
    with pytest.raises(sp.SympifyError):
        io._sympify("a $")
    assert {"Symbol", "sympify", "solve", "lambdify", "SympifyError", "DataFrame"} <= set(used)

# Statistics ---------------------------------------------------------------------


def test_describe():
    d = database(["a", "b"], ["a", "b"], [[1.0, 5.0], [2.0, None], [3.0, None], [None, None]])
    assert d.describe("a") == (2.0, 1.0, 3.0, 1.0, 0.5)
    assert d.cov("a") == 0.5 and d.std("a") == 1.0
    stats = d.describe("b")
    assert stats[:3] == (5.0, 5.0, 5.0) and all(math.isnan(v) for v in stats[3:])


@pytest.mark.parametrize("key, error", [(None, TypeError), ("nope", KeyError)])
def test_statistics_errors(db, key, error):
    for name in ("mean", "min", "max", "std", "cov", "describe"):
        with pytest.raises(error):
            getattr(db, name)(key)


# HSS evaluation -------------------------------------------------------------------


def pset(inputs, **outputs):
    return HSSParametersIO(inputs=inputs, outputs=outputs)


def test_formula_set():
    equations, values = pset(["a", "b"], E="2*a + b").predict({"a": 1.0, "b": 3.0})
    names = [str(s) for s in sp.sympify("2*a + b").free_symbols]
    assert equations == {"E": f"E({', '.join(names)}) = 2*a + b"} and values == {"E": 5.0}
    assert pset(["a", "b"], E="2*a + b").predict({"a": 1.0}) == ({}, {})


@pytest.mark.parametrize(
    "inputs, formula, given, equation, value",
    [
        ([], "3", {"a": 1.0}, "E = 3", 3.0),
        ([], "2*a", {"a": 4.0}, "E(a) = 2*a", 8.0),  # given but not listed
        (["a"], "a*c", {"a": 1.0}, "E(c, a) = a*c", -1.0),  # free symbol left
        (["a"], "sqrt(-a)", {"a": 1.0}, "E(a) = sqrt(-a)", -1.0),  # not real
        (["E"], "E + 1", {"E": 2.0}, "E(E) = E + 1", 3.0),  # listed name is a symbol
        ([], "E", {"E": 2.0}, "E = E", math.e),  # unlisted: sympy's constant
    ],
)
def test_formula_cases(inputs, formula, given, equation, value):
    equations, values = pset(inputs, E=formula).predict(given)
    if equation.startswith("E(c, a)"):
        assert equations["E"] in ("E(c, a) = a*c", "E(a, c) = a*c")
    else:
        assert equations["E"] == equation
    assert values["E"] == pytest.approx(value)


@pytest.fixture
def hss():
    return HSSIO(
        inputs=[InputIO(name="a", unit="-", decimals=1, default=1, minimum=0, maximum=9,
                        singleStep=1)],
        outputs=[var("E"), var("F"), var("G")],
        parameters={
            "clay": SoilParametersIO(
                parameters=[pset(["a"], E="a", F="2*a"), pset([], G="7")],
                updates=[pset(["a"], E="10*a")],
            )
        },
    )


def test_soil_type_merges_sets(hss):
    equations, values = hss.predict("clay", {"a": 2.0})
    assert list(values.items()) == [("E", 20.0), ("F", 4.0), ("G", 7.0)]
    assert equations["E"] == "E(a) = 10*a"
    assert hss.predict("clay", {}) == ({"G": "G = 7"}, {"G": 7.0})


def test_soil_type_results_are_cached(hss):
    first = hss.predict("clay", {"a": 3.0})
    assert hss.predict("clay", {"a": 3.0}) is first
    assert hss.predict(soilType="clay", inputs={"a": 3.0}) is first
    # A record of other content with the same arguments gets its own result.
    other = hss.model_copy(deep=True)
    other.parameters["clay"].updates = []
    assert other.predict("clay", {"a": 3.0})[1]["E"] == 3.0
    assert hss.predict("clay", {"a": 3.0}) is first


@pytest.mark.parametrize(
    "args, error",
    [(("clay", None), TypeError), ((1, {}), TypeError), (("sand", {}), KeyError)],
)
def test_soil_type_errors(hss, args, error):
    with pytest.raises(error):
        hss.predict(*args)
    with pytest.raises(TypeError):
        pset([], E="1").predict([("a", 1.0)])


def test_failures_are_not_cached():
    broken = pset([], E="2*(a")
    size = len(HSSParametersIO.cache)
    for _ in range(2):
        with pytest.raises(sp.SympifyError):
            broken.predict({})
    assert len(HSSParametersIO.cache) == size


# Expression safety ------------------------------------------------------------------


ATTACKS = [
    "__import__('os').system('touch {path}')",
    "exec('open(\"{path}\", \"w\")')",
    "open('{path}', 'w')",
    "(lambda: open('{path}', 'w'))()",
    "[open(x, 'w') for x in ['{path}']]",
    "x.__class__",
    "Symbol.__init__",
    "a[0]",
    "getattr(a, 'b')",
    "Function('f')(a)",
    "exp(x=1)",
    "a if a else b",
    "(a)(b)",
    "2(a)",
    "a; b",
    "a # c",
    "x" * 5000,
    "(" * 70 + "a" + ")" * 70,
    "_a + 1",
    "1_000",
    "0x1f",
    "a\nb",
    "a == b",
    "-" * 4000 + "a",
    "a" + "**a" * 1300,
]


@pytest.mark.parametrize("text", ATTACKS)
def test_code_in_texts_is_refused(tmp_path, text):
    target = tmp_path / "x"
    text = text.format(path=target)
    d = database(["a", "b"], [text, "b"], [[1.0, 2.0]])
    with pytest.raises(sp.SympifyError) as info:
        d.YX
    assert text in str(info.value)
    with pytest.raises(sp.SympifyError):
        pset([], E=text).predict({})
    # Text values, also inside the containers sympy converts item by item, are
    # parsed on substitution and get the same check.
    for value in (text, (text,), {"k": text}, {1.0: (2.0, [text])}, frozenset([text])):
        with pytest.raises(sp.SympifyError):
            pset(["a"], E="2*a").predict({"a": value})
    assert not target.exists()


@pytest.mark.parametrize(
    "text",
    ["log(a)", "a**0.5", "a^2", "exp(-a/2.5e-3)", "Max(0, -2 + 12.5*a/100)", "9/10",
     "asin(0.8 - 0.094*log(a))*180/pi", ".5*a % 3", "a // 2", "γ + a", "1E+3*a", "-(-(a))", "a**-2", "a*-+2"],
)
def test_plain_expressions_parse_unchanged(text):
    table = {"a": sp.Symbol("a")}
    d = database(["a"], [text])
    assert d.YX[text][0] == sp.sympify(text, locals=table)


CONSTANT_WORK = [
    "w + 9**9**9**9",
    "9**9**4 + w",
    "gamma(10**9)",
    "gamma(10**9/2)",
    "gamma(200)",
    "w + 2**(10**9 + w - w)",          # the names cancel: the exponent stays
    "(2*w)**(10**9)",                  # the power reaches the factor 2
    "(w + w)**(10**9)",
    "(1 + 2*I)**(10**6)",
    "exp(10**101)",
    "floor(exp(1000))",
    "sin(10**4000)",
    "1e999999999*w",
    "1e-999999999*w",
    "1" + "0" * 4000,
    "+".join(f"exp(10**99 + {k})" for k in range(30)),
    "(67/88686)**(1/541167)",          # sympy raises 88686 to the 541166th on the way
    "gamma(36)/gamma(36)**(1/356748)",
]


def test_constant_work_is_bounded():
    # In a child process, so that a text that slipped through fails by time, not by a hang.
    code = f"""
import sympy as sp
from vqk.io import ANNIO, DatabaseIO, HSSIO, HSSParametersIO, JointdistIO, VariableIO
def yx(text):
    return DatabaseIO(inputs={{"w": VariableIO(name="w", unit="-", decimals=1)}},
                      ann=ANNIO(equations={{}}), jointdist=JointdistIO(inputs=[text]),
                      hss=HSSIO(inputs=[], outputs=[], parameters={{}})).YX
for text in {CONSTANT_WORK!r}:
    for evaluate in (lambda: yx(text),
                     lambda: HSSParametersIO(inputs=[], outputs={{"E": text}}).predict({{}})):
        try:
            evaluate()
        except sp.SympifyError as e:
            assert text in str(e) and "constant work too large" in str(e), str(e)
        else:
            raise AssertionError(text)
print("refused")
"""
    import os
    import subprocess
    import sys
    import vqk
    # The child imports the package this run imports (the work tree or an install).
    root = os.path.dirname(os.path.dirname(os.path.abspath(vqk.__file__)))
    env = dict(os.environ, PYTHONPATH=root + os.pathsep + os.environ.get("PYTHONPATH", ""))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         cwd=root, timeout=300)
    assert out.stdout.strip() == "refused", out.stderr


@pytest.mark.parametrize(
    "text",
    ["w**(10**9)", "gamma(171)", "I**(10**9)", "exp(10**99)*w", "w // 2", "sqrt(10**99 + 1)*w",
     "(10**99 + 1)**(1/3)*w", "1e300*w", "floor(1e300)*w", "2**400*w", "sin(exp(w))",
     "w*" + "*".join(["(1/3)"] * 200),
     # sympy keeps sums and function arguments apart: their numbers never meet
     "(1 + w/1000)**70", "(1 + w/1000)**50*(1 + w/999)**20", "*".join(f"(1 + w/{1000 + k})" for k in range(70)),
     "+".join(f"exp(-w/{p})" for p in list(sp.primerange(10007, 10400))[:45]),
     "gamma(120)*2", "gamma(170) + w", "(sqrt(573345))**59*w", "((log(5.123))**57)**64*w"],
)
def test_bounded_constants_parse_unchanged(text):
    assert database(["w"], [text]).YX[text][0] == sp.sympify(text, locals={"w": sp.Symbol("w")})


KEYS = ["a", "b", "c", "d", "e"]
# 45 terms over five keys with five-digit coefficients over 10^5 (674 characters): the
# numbers sympy collects keep their one denominator.
LINEAR = "+".join(f"{KEYS[k % 5]}*{10007 + 1931 * k}/100000" for k in range(45))
# The same with ten-digit primes as denominators: their least common multiple, the
# denominator of the sum, has about 450 digits.
PRIMES = [sp.nextprime(10**9 + 10**6 * k) for k in range(45)]
DIVERGENT = "+".join(f"{KEYS[0]}/{p}" for p in PRIMES)


def linear_value(values):
    return sum(values[KEYS[k % 5]] * (10007 + 1931 * k) / 100000 for k in range(45))


@pytest.mark.parametrize("given", [{k: 1.5 + i for i, k in enumerate(KEYS)},
                                   {k: 2 + i for i, k in enumerate(KEYS)}])   # exact integers
def test_long_linear_formulas_are_not_refused(given):
    assert len(LINEAR) > 650
    value = pset(KEYS, E=LINEAR).predict(given)[1]["E"]
    assert value == pytest.approx(linear_value(given), rel=1e-12)
    yx = database(KEYS, [LINEAR]).YX[LINEAR][0]
    assert yx == sp.sympify(LINEAR, locals={k: sp.Symbol(k) for k in KEYS})


@pytest.mark.parametrize("text", [DIVERGENT, DIVERGENT.replace(KEYS[0], "1"),
                                  "(1/2**61 + 1/3**38)**9",   # a sum of 55 digits, to the 9th
                                  # sympy adds the exponents of one base
                                  "*".join(f"a**(1/{p})" for p in PRIMES),
                                  "*".join(f"E**(1/{p})" for p in PRIMES)])
def test_sums_whose_numbers_grow_are_refused(text):
    # sympy would make numbers of more than 400 digits of these.
    made = sp.sympify(text, locals={"a": sp.Symbol("a")}).atoms(sp.Rational)
    assert max(math.log10(abs(r.p)) + math.log10(r.q) for r in made) > 400
    with pytest.raises(sp.SympifyError, match="a number would have more than 400 digits"):
        database(["a"], [text]).YX
    with pytest.raises(sp.SympifyError, match="a number would have more than 400 digits"):
        pset(["a"], E=text).predict({"a": 1.0})


@pytest.mark.parametrize("formula, value, result", [
    ("sin(exp(a))", 100.0, math.sin(math.exp(100.0))),
    ("sin(exp(a))", 1e7, None),        # the argument reduction would need 10^7 digits
    ("a**a**a", 3, 3.0 ** 27),
    ("a**a**a", 100, None),            # exact integers: 100**(100**100)
    ("a**a**a", 100.0, math.inf),      # floats overflow at once
    ("gamma(a)", 10**9, None),
    ("2*a", "10**50", 2e50),
    ("2*a", "9**9**9", None),
])
def test_given_values_keep_the_evaluation_bounded(formula, value, result):
    f = pset(["a"], E=formula)
    if result is None:
        with pytest.raises(sp.SympifyError, match="constant work too large"):
            f.predict({"a": value})
    else:
        assert f.predict({"a": value})[1]["E"] == pytest.approx(result, rel=1e-9)


FLOAT_TOWERS = [
    "exp(exp(exp(20.0)))",
    "9.0**9.0**9.0**9.0",
    "cosh(exp(exp(20.0)))",
    "sinh(exp(exp(20.0)))",
    "exp(exp(1e7))",
    "exp(exp(exp(20)))",                    # exact: sympy keeps it, float() evaluates it
    "exp(E**E**E**E)",
    "gamma(exp(1e3))",
    "erfc(exp(exp(20.0)))",
    "(2.0 - exp(-exp(exp(3.0))))**exp(exp(20.0))",
]
# Values given to a formula, or a given text, that make a tower of it.
GIVEN_TOWERS = [("w**w**w**w", 9.0), ("exp(exp(exp(w)))", 20.0), ("2*w", "exp(exp(exp(20.0)))"),
                ("cosh(w)", 1e301)]
# Large but quick: these return.
LARGE_BUT_QUICK = ["9.0**9.0**9.0", "exp(1e300)", "exp(exp(600.0))", "gamma(1e300)", "exp(exp(9.0))**0.5"]


def test_float_towers_return_or_are_refused_within_seconds(run_python):
    code = f"""
import time
import sympy as sp
from importlib.resources import files
from vqk.io import VQKIO, HSSParametersIO
from vqk.models.ann import ANN
sample = VQKIO.fromJson(path=str(files("vqk") / "data" / "clay.json"))
def project(variable=None, equation=None):
    data = sample.toDict()
    if variable:
        data["database"]["jointdist"]["inputs"][-1] = variable      # the variable of w
    if equation:
        data["database"]["ann"]["equations"]["su"]["equation"] = equation
    return VQKIO.fromDict(data=data)
def places(text):
    yield "variable", lambda: project(variable="w*" + text).database.YX
    yield "formula", lambda: HSSParametersIO(inputs=[], outputs={{"E": text}}).predict({{}})
    yield "equation", lambda: ANN(io=project(equation="sigma_v*" + text)).predict(sigma_v=1.0, sigma_p=2.0)
slowest = 0.0
for text in {FLOAT_TOWERS!r}:
    for place, run in places(text):
        start = time.time()
        try:
            run()
        except sp.SympifyError as e:
            assert "constant work too large" in str(e), str(e)
        else:
            raise AssertionError((place, text))
        slowest = max(slowest, time.time() - start)
for formula, value in {GIVEN_TOWERS!r} + [("exp(w)", sp.Float("1e400"))]:
    start = time.time()
    try:
        HSSParametersIO(inputs=["w"], outputs={{"E": formula}}).predict({{"w": value}})
    except sp.SympifyError as e:
        assert "constant work too large" in str(e), str(e)
    else:
        raise AssertionError((formula, value))
    slowest = max(slowest, time.time() - start)
for text in {LARGE_BUT_QUICK!r}:
    start = time.time()
    for place, run in places(text):
        try:
            run()
        except ValueError as e:             # no finite value: the network's refusal
            assert place == "equation" and "no finite value" in str(e), str(e)
    slowest = max(slowest, time.time() - start)
print("slowest", slowest)
"""
    out = run_python(code, timeout=120)
    assert out.returncode == 0, out.stderr
    assert float(out.stdout.split()[-1]) < 5.0


def test_sample_formulas_evaluate_across_their_input_ranges(sample):
    # The bound on evaluation work leaves every formula of the sample as it was.
    hss = sample.database.hss
    defaults = {i.name: i.default for i in hss.inputs}
    cases = [defaults] + [{**defaults, i.name: getattr(i, end)} for i in hss.inputs
                          for end in ("minimum", "maximum")]
    for soil_type in hss.parameters:
        for given in cases:
            values = hss.predict(soil_type, given)[1]
            assert values and all(math.isfinite(v) for v in values.values()), (soil_type, given)
    assert len(sample.database.YX) == 8


# Symbolic work within its budget -------------------------------------------------

# Texts whose symbolic work has no bound that the guard could see: sympy's named
# constants carry no size, and remainders of symbolic powers grow without end.
UNBOUNDED = ["cos(pi**(10**50))", "sin(E**(10**30))", "floor(E**(10**30))",
             "pi**(10**30) % 10", "(cosh(2))/(root(929735575117860910816184, 1000))",
             "w % w**1000000", "w % w**1000000000"]

# Runs each case (place, text) in turn and prints one JSON line per case.
BUDGET_CASES = """
import json, sys, time
from importlib.resources import files
import sympy as sp
from vqk.config import config
from vqk.io import VQKIO, HSSParametersIO
from vqk.models.ann import ANN
from vqk.models.jointdist import Jointdist
if len(sys.argv) > 2:
    config.symbolic_seconds = float(sys.argv[2])
sample = VQKIO.fromJson(path=str(files("vqk") / "data" / "clay.json"))
def project(variable=None, equation=None, rf=None):
    data = sample.toDict()
    if variable:
        data["database"]["jointdist"]["inputs"][-1] = variable      # the variable of w
    if equation:
        data["database"]["ann"]["equations"]["St"]["equation"] = equation
    if rf:
        data["database"]["hss"]["parameters"]["砂土"]["parameters"][0]["outputs"]["Rf"] = rf
    return VQKIO.fromDict(data=data)
places = {
    "formula": lambda t: HSSParametersIO(inputs=["w"], outputs={"E": t}).predict({"w": 30.0}),
    "sand Rf": lambda t: project(rf="1 - RD/800 + " + t).database.hss.predict("砂土", {"RD": 50.0}),
    "variable": lambda t: Jointdist(io=project(variable=t)).predict(sigma_v=80.0),
    "equation": lambda t: ANN(io=project(equation=t)).predict(w=30.0, LL=50.0, PI=20.0),
}
for place, text in json.loads(sys.argv[1]):
    start = time.time()
    try:
        outcome = "value", repr(places[place](text))[:200]
    except Exception as e:
        outcome = type(e).__name__, str(e)
    print(json.dumps([place, text, *outcome, time.time() - start]), flush=True)
"""


def budget_cases(run_python, cases, seconds=None, timeout=120):
    args = [json.dumps(cases)] + ([] if seconds is None else [str(seconds)])
    out = run_python(BUDGET_CASES, *args, memory=3 << 29, timeout=timeout)   # 1.5 GB
    assert out.returncode == 0, out.stderr[-3000:]
    return [json.loads(line) for line in out.stdout.splitlines()]


def test_unbounded_symbolic_work_is_refused_within_the_budget(run_python):
    # Every place that reads a project's texts; the remainders of powers of w also as a
    # joint-distribution variable and a network equation. A budget of 1 s keeps it short.
    cases = [["formula", t] for t in UNBOUNDED] + [["sand Rf", "1e-300*cos(pi**(10**50))"]]
    cases += [[place, t] for place in ("variable", "equation") for t in UNBOUNDED[-2:]]
    for place, text, kind, message, seconds in budget_cases(run_python, cases, seconds=1):
        assert kind in ("SympifyError", "ValueError"), (place, text, kind, message)
        assert text in message and "its symbolic work exceeded the budget of 1 seconds" in message
        assert "vqk.config.config.symbolic" in message and seconds < 15, (place, text, seconds)


def test_the_default_budget_ends_a_formula_within_seconds(run_python):
    # The sand Rf formula of the campaign kept the HSS tab's thread busy for minutes.
    [(place, text, kind, message, seconds)] = budget_cases(
        run_python, [["sand Rf", "1e-300*cos(pi**(10**50))"]], timeout=15)
    assert kind == "SympifyError" and seconds < 15
    assert message == ("Sympify of expression '1 - RD/800 + 1e-300*cos(pi**(10**50))' failed, because "
                       "of exception being raised:\nValueError: its symbolic work exceeded the budget "
                       "of 5 seconds (vqk.config.config.symbolic_seconds)")


@pytest.mark.parametrize("variable, cause", [
    # the solve of the whole system does not end; each variable alone names the one
    ("sqrt(su) + sqrt(2*su + 1) + sqrt(3*su + 2)", "its symbolic work exceeded the budget"),
    ("sqrt(su) + sqrt(su + 5) + sqrt(su + 7)", "its symbolic work exceeded the budget"),
    ("exp(su) + su", "uses the function LambertW, which has no numeric form in numpy"),
])
def test_an_inverse_beyond_reach_is_refused_in_a_few_lines(run_python, variable, cause):
    code = f"""
from importlib.resources import files
from vqk.io import VQKIO
from vqk.models.jointdist import Jointdist
io = VQKIO.fromJson(path=str(files("vqk") / "data" / "clay.json"))
io.database.jointdist.inputs = [{variable!r} if v == "log(su)" else v for v in io.database.jointdist.inputs]
try:
    Jointdist(io=io).predict(sigma_v=80.0, w=55.0)
except ValueError as e:
    print(e)
"""
    out = run_python(code, timeout=60)
    message = out.stdout.strip()
    assert cause in message and len(message) < 2000, (message[:3000], out.stderr[-2000:])
    assert repr(variable) in message or "the database key 'su'" in message


def test_evaluations_go_on_after_one_overran(monkeypatch):
    # A helper that overran is killed; the next evaluation has another.
    from vqk.config import config
    monkeypatch.setitem(vars(config), "_symbolic_seconds", 0.5)
    slow, quick = pset([], E="cos(pi**(10**50))"), pset(["a"], E="a/4")
    assert quick.predict({"a": 2.0})[1] == {"E": 0.5}
    with pytest.raises(ValueError, match="Cannot evaluate the formula of 'E', 'cos.pi.*budget of 0.5"):
        slow.predict({})
    assert quick.predict({"a": 3.0})[1] == {"E": 0.75}


def test_a_parse_that_overran_is_refused_again_under_the_same_budget(monkeypatch):
    # An HSS tab re-evaluates on every change: a text that overran waits no second time.
    from vqk.config import config
    monkeypatch.setitem(vars(config), "_symbolic_seconds", 0.3)
    formula = pset(["w"], E="w % w**1000001")
    refusals = []
    for seconds in (0.3, 0.3, 0.4):
        config.symbolic_seconds = seconds
        with pytest.raises(sp.SympifyError) as caught:
            formula.predict({"w": 30.0})
        refusals.append(str(caught.value))
    assert refusals[0] == refusals[1] and "budget of 0.3 seconds" in refusals[0]
    assert "budget of 0.4 seconds" in refusals[2]       # a new budget tries again


def test_symbolic_work_keeps_its_errors(monkeypatch):
    # The helper's errors arrive here as they were raised there.
    with pytest.raises(NotImplementedError, match="could not solve -Y1 . a . sin.a."):
        database(["a"], ["a + sin(a)"], [[1.0]]).XY
    with pytest.raises(sp.SympifyError, match="constant work too large"):
        pset(["a"], E="gamma(a)").predict({"a": 10**9})     # the guard, before any request


def test_a_replaced_sympy_does_the_work_here(monkeypatch):
    real = sp.sympify

    def warning_sympify(*args, **kwargs):
        import warnings
        warnings.warn("read with care", SyntaxWarning)
        return real(*args, **kwargs)
    monkeypatch.setattr(io.sp, "sympify", warning_sympify)
    with pytest.warns(SyntaxWarning, match="read with care"):
        assert pset(["a"], E="a + 123456789").predict({"a": 1.0})[1] == {"E": 123456790.0}


# A thread that runs BLAS, a fork of the program, a helper killed from outside:
# the work goes on.
HELPERS_AROUND = """
import os, signal, sys, threading, time
import numpy as np
from vqk.io import HSSParametersIO, _sympify
a = np.random.rand(600, 600)
stop = False
def work():
    while not stop:
        a @ a
threading.Thread(target=work, daemon=True).start()
for k in range(5):
    _sympify("x + %d" % (k + 1000))
stop = True
formula = HSSParametersIO(inputs=["a"], outputs={"E": "a/2"})
assert formula.predict({"a": 1.0})[1] == {"E": 0.5}
pid = os.fork()
wrong = sum(formula.predict({"a": float(k) + (0.25 if pid else 0.0)})[1]["E"] != (k + (0.25 if pid else 0.0)) / 2
            for k in range(100))
if not pid:
    os._exit(wrong)
_, status = os.waitpid(pid, 0)
assert wrong == 0 and os.WEXITSTATUS(status) == 0, (wrong, status)
for child in open(f"/proc/self/task/{os.getpid()}/children").read().split():
    os.kill(int(child), signal.SIGKILL)
time.sleep(0.2)
assert formula.predict({"a": 7.0})[1] == {"E": 3.5}
print("ok")
"""


def test_helpers_serve_beside_threads_forks_and_kills(run_python):
    out = run_python(HELPERS_AROUND, timeout=60, env={"OPENBLAS_NUM_THREADS": "4"})
    assert out.stdout.strip() == "ok", out.stderr[-3000:]


def test_ctrl_c_ends_a_step_of_symbolic_work_at_once(run_python):
    code = """
import os, signal, threading, time
from vqk.io import HSSParametersIO
threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.time()
try:
    HSSParametersIO(inputs=[], outputs={"E": "cos(pi**(10**50))"}).predict({})
except KeyboardInterrupt:
    print("interrupted", time.time() - start)
"""
    out = run_python(code, timeout=30)
    kind, seconds = out.stdout.split()
    assert kind == "interrupted" and float(seconds) < 3, out.stderr


def alias_bomb(levels=9, width=9):
    """The sample as YAML whose stats nest aliases: `width`**`levels` leaves in a few kB."""
    lines = ["  bomb:", "    l0: &a0 [" + ", ".join(["lol"] * width) + "]"]
    for k in range(1, levels):
        lines.append(f"    l{k}: &a{k} [" + ", ".join([f"*a{k - 1}"] * width) + "]")
    text = VQKIO.fromJson(path=SAMPLE).toYaml()
    return text.replace("  stats: {}\n", "  stats:\n" + "\n".join(lines) + "\n", 1)


def test_yaml_alias_bomb_is_refused_in_little_memory(tmp_path, run_python):
    path = tmp_path / "bomb.yaml"
    path.write_text(alias_bomb(), encoding="utf-8")
    assert path.stat().st_size < 300_000 and "*a7" in path.read_text(encoding="utf-8")
    code = """
import sys
from vqk.io import VQKIO
try:
    project = VQKIO.fromYaml(path=sys.argv[1])
    hash(project)
except ValueError as e:
    print(e)
# the peak resident size of this program (ru_maxrss would count the forked parent's too)
print(next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM')) // 1024)
"""
    out = run_python(code, str(path), memory=1 << 30, timeout=60)
    refusal, peak = out.stdout.splitlines()
    assert refusal.startswith("YAML anchors and aliases are not allowed: &a0 (line"), out.stderr
    assert int(peak) < 300, peak           # MB
    # The launcher's one line and status 2.
    out = run_python(None, "-m", "vqk", str(path), memory=1 << 30, timeout=60,
                     env={"QT_QPA_PLATFORM": "no-such-platform"})
    assert out.returncode == 2 and out.stderr.count("\n") == 1, out.stderr
    assert "YAML anchors and aliases are not allowed" in out.stderr


# Sample project ---------------------------------------------------------------------


def test_sample_loads_and_round_trips(sample, tmp_path):
    text = open(SAMPLE, encoding="utf-8").read()
    assert sample.toJson() == text
    assert json.loads(text)["database"]["jointdist"]["optimizer"] == "Scipy-LBFGSB"
    assert "cache" not in text
    assert VQKIO.fromYaml(string=sample.toYaml()) == sample
    assert hash(VQKIO.fromYaml(string=sample.toYaml())) == hash(sample)
    # TOML has no null: its gaps are written as nan and read back as gaps.
    path = tmp_path / "p.toml"
    sample.toToml(path=str(path))
    assert "nan" in path.read_text(encoding="utf-8")
    assert VQKIO.fromToml(path=str(path)) == sample


def test_sample_database(sample):
    d = sample.database
    assert 6 <= len(d.keys) <= 9 and 300 <= len(d.data) <= 1000
    assert all(k.isidentifier() for k in d.keys)
    assert all(len(row) == len(d.keys) for row in d.data)
    df = d.df
    assert df.isna().any().any()
    corr = df.corr().abs().values
    assert (corr[~np.eye(len(d.keys), dtype=bool)] < 0.99).all()
    for key in d.keys:
        stats = d.describe(key)
        assert len(stats) == 5 and all(math.isfinite(v) for v in stats)
        assert stats[1] <= stats[0] <= stats[2] and stats[0] > 0
        assert stats[4] == pytest.approx(stats[3] / stats[0])


def test_sample_jointdist_variables(sample):
    d = sample.database
    assert len(d.jointdist.inputs) == len(d.keys)
    assert [d.X(v) for v in d.jointdist.inputs] == d.keys
    assert [d.Y(k) for k in d.keys] == d.jointdist.inputs
    means = {k: d.mean(k) for k in d.keys}
    back = d.Xs(**d.Ys(**means))
    assert list(back) == d.keys
    for key in d.keys:
        assert back[key] == pytest.approx(means[key], rel=1e-12)
    table = d.df_jointdist
    assert table.isna().sum().tolist() == d.df.isna().sum().tolist()


def percentile_fit_family(values, z=0.43, tolerance=0.01):
    ya, yb, yc, yd = np.percentile(values, [100 * norm.cdf(k * z) for k in (-3, -1, 1, 3)])
    m, n, p = yd - yc, yb - ya, yc - yb
    assert m > 0 and n > 0 and p > 0
    d = m * n / p**2
    if abs(d - 1) <= tolerance:
        assert m / p > 1
    return d


def test_sample_columns_allow_the_first_fit(sample):
    table = sample.database.df_jointdist
    for column in table:
        d = percentile_fit_family(table[column].dropna().values,
                                  tolerance=sample.database.jointdist.tolerance)
        assert abs(d - 1) > sample.database.jointdist.tolerance


def test_sample_hss(sample):
    hss = sample.database.hss
    assert set(hss.parameters) == {"黏土", "砂土"}
    names = {i.name for i in hss.inputs}
    outputs = {o.name for o in hss.outputs}
    assert names & set(sample.database.keys)
    assert "scientific" in [o.decimals for o in hss.outputs]
    defaults = {i.name: i.default for i in hss.inputs}
    for soil in hss.parameters.values():
        for formula_set in soil.parameters + soil.updates:
            assert set(formula_set.inputs) <= names and set(formula_set.outputs) <= outputs
    for soil_type in hss.parameters:
        pair = hss.predict(soil_type, dict(defaults))
        equations, values = pair
        assert list(equations) == list(values) and len(values) >= 9
        assert all(math.isfinite(v) and v != -1.0 for v in values.values())
        for name, text in equations.items():
            assert text.startswith(name + "(") or text.startswith(name + " = ")
        assert hss.predict(soil_type, dict(defaults)) is pair
        for i in hss.inputs:
            assert i.minimum <= i.default <= i.maximum


def test_sample_ann_equations(sample):
    d = sample.database
    equations = d.ann.equations
    assert equations and all(isinstance(e, EquationIO) for e in equations.values())
    complete = d.df.dropna()
    for out, eq in equations.items():
        assert out in d.keys and set(eq.inputs) <= set(d.keys)
        expr = sp.sympify(eq.equation, locals={k: sp.Symbol(k) for k in eq.inputs})
        fn = sp.lambdify(eq.inputs, expr, "numpy")
        pred = fn(*[complete[k].values for k in eq.inputs])
        actual = complete[out].values
        assert np.all(np.isfinite(pred))
        assert np.corrcoef(np.log(pred), np.log(actual))[0, 1] > 0.4


def test_the_hss_caches_keep_to_the_byte_bound(hss):
    from vqk.config import config
    HSSIO.cache.clear()
    HSSParametersIO.cache.clear()
    first = hss.predict("clay", {"a": 4.0})
    sets = len(HSSParametersIO.cache)
    assert len(HSSIO.cache) == 1 and sets == 3
    config.cache_bytes = 0
    try:
        again = hss.predict("clay", {"a": 5.0})
        assert again[1]["E"] == 50.0
        assert (len(HSSIO.cache), len(HSSParametersIO.cache)) == (1, sets)
        assert hss.predict("clay", {"a": 5.0}) is not again
        assert hss.predict("clay", {"a": 4.0}) is first     # a hit needs no room
    finally:
        del vars(config)["_cache_bytes"]


def test_threads_share_the_hss_caches():
    hss = HSSIO(inputs=[], outputs=[], parameters={"clay": SoilParametersIO(
        parameters=[pset(["a"], E="2*a")], updates=[pset(["a"], F="a + 1")])})
    calls = [{"a": 0.5 * k} for k in range(200)]
    HSSIO.cache.clear()
    HSSParametersIO.cache.clear()
    serial = [hss.predict("clay", dict(given)) for given in calls]
    HSSIO.cache.clear()
    HSSParametersIO.cache.clear()
    import threading
    results, errors = [[None] * len(calls) for _ in range(8)], []
    start = threading.Barrier(8)

    def work(n):
        start.wait()
        try:
            for i in range(50):            # every input by two threads
                j = (i + 25 * n) % len(calls)
                results[n][j] = hss.predict("clay", dict(calls[j]))
        except Exception as e:          # reported below
            errors.append(e)
    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert all(r[j] == serial[j] for r in results for j in range(len(calls)) if r[j] is not None)
    assert all(any(r[j] is not None for r in results) for j in range(len(calls)))
