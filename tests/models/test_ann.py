from importlib.resources import files

import numpy as np
import pytest
import sympy

from vqk.io import VQKIO
from vqk.models.ann import ANN
from vqk.models.base import PredictionBase


@pytest.fixture(scope="module")
def project():
    return VQKIO.fromJson(path=str(files("vqk") / "data" / "clay.json"))


def numpy_value(project, key, inputs):
    """The sample network of `key` evaluated by numpy from its text alone."""
    text = project.database.ann.equations[key].equation
    return float(eval(text, {"exp": np.exp, "log": np.log, "tanh": np.tanh}, dict(inputs)))


@pytest.mark.parametrize(
    "inputs, outputs",
    [
        ({"sigma_v": 100.0, "sigma_p": 150.0}, ["su"]),
        ({"su": 30.0, "sigma_v": 100.0}, ["qt"]),
        # su is given, so it is no output, and it feeds qt.
        ({"w": 45.0, "LL": 50.0, "PI": 25.0, "sigma_v": 80.0, "sigma_p": 120.0, "su": 25},
         ["St", "qt"]),
        ({"PI": 25.0, "LL": 50.0, "w": 45.0, "sigma_p": 120.0, "sigma_v": 80.0}, ["St", "su"]),
        ({}, []),
        ({"sigma_v": 100.0, "unknown": 1.0}, []),
    ],
)
def test_predicts_every_complete_equation_in_database_key_order(project, inputs, outputs):
    ann = ANN(io=project)
    result = ann.predict(**inputs)
    assert type(result) is dict and list(result) == outputs
    for key in outputs:
        assert type(result[key]) is float
        assert result[key] == pytest.approx(numpy_value(project, key, inputs), rel=1e-12)
    assert ann.predict(**inputs) == result


def test_is_a_prediction_model_over_the_project(project):
    ann = ANN(io=project)
    assert isinstance(ann, PredictionBase) and ann.io is project


def with_equation(project, key, inputs, equation):
    data = project.toDict()
    data["database"]["ann"]["equations"][key] = {"inputs": inputs, "equation": equation}
    return VQKIO.fromDict(data=data)


def test_each_project_evaluates_its_own_equation_text(project):
    other = with_equation(project, "su", ["sigma_v", "sigma_p"], "2*sigma_v + sigma_p")
    assert ANN(io=other).predict(sigma_v=100.0, sigma_p=150.0) == {"su": 350.0}
    assert ANN(io=project).predict(sigma_v=100.0, sigma_p=150.0)["su"] != 350.0


@pytest.mark.parametrize(
    "equation, inputs, error, match",
    [
        ("__import__('os').getcwd()", {"sigma_v": 1.0, "sigma_p": 1.0}, sympy.SympifyError, "not allowed"),
        ("sigma_v + x", {"sigma_v": 1.0, "sigma_p": 1.0}, ValueError, "'su' uses 'x'"),
        ("log(sigma_v - sigma_p)", {"sigma_v": 1.0, "sigma_p": 2.0}, ValueError,
         "'su' gives no finite value for sigma_v=1.0, sigma_p=2.0"),
        ("1/(sigma_v - sigma_p)", {"sigma_v": 1.0, "sigma_p": 1.0}, ValueError, "no finite value"),
        ("sigma_v", {"sigma_v": "1", "sigma_p": 1.0}, TypeError,
         "argument 'sigma_v' must be a real number, not 'str'"),
    ],
)
def test_refuses_unsafe_texts_and_values_without_a_number(project, equation, inputs, error, match):
    ann = ANN(io=with_equation(project, "su", ["sigma_v", "sigma_p"], equation))
    with pytest.raises(error, match=match):
        ann.predict(**inputs)


def test_sample_network_outside_its_domain(project):
    with pytest.raises(ValueError, match="'St' gives no finite value for w=-5.0"):
        ANN(io=project).predict(w=-5.0, LL=50.0, PI=25.0)


# A name that is code: the spaces keep the code out of sight in a combo box.
EVIL = "w" + " " * 200 + "=__import__('os').system('touch {marker}')"


def test_names_that_are_code_never_run(tmp_path, run_python):
    marker = tmp_path / "ran"
    code = """
import json, sys
from importlib.resources import files
import pydantic
from vqk.io import VQKIO
from vqk.models.ann import ANN
evil = sys.argv[1]
text = (files("vqk") / "data" / "clay.json").read_text(encoding="utf-8")
def refused(edit, *words):
    data = json.loads(text)
    edit(data["database"])
    try:
        VQKIO.fromDict(data=data)
    except pydantic.ValidationError as e:
        assert all(w in str(e) for w in words), str(e)
    else:
        raise AssertionError(words)
def as_key(db):
    db["inputs"] = {(evil if k == "sigma_p" else k): v for k, v in db["inputs"].items()}
def as_input(db):
    db["ann"]["equations"]["su"]["inputs"] = ["sigma_v", evil]
refused(as_key, "database key", repr(evil), "is not a name")
refused(as_input, "ann.equations.su", repr(evil), "is not a name")
# Past the checks (a project changed after loading), the names never reach generated code.
project = VQKIO.fromJson(string=text)
equation = project.database.ann.equations["su"]
equation.equation = "2*sigma_v"
for names in (["sigma_v", evil], ["sigma_v", "lambda"], ["sigma_v", "a b"], ["sigma_v", "sigma_v"]):
    equation.inputs = names
    assert ANN(io=project).predict(**{name: 3.0 for name in names}) == {"su": 6.0}
print("done")
"""
    out = run_python(code, EVIL.format(marker=marker), timeout=120)
    assert out.stdout.strip() == "done", out.stderr
    assert not marker.exists()


@pytest.mark.parametrize("inputs, text", [
    (["sigma_v", "sigma_v"], "input 'sigma_v' is listed more than once"),
    (["sigma_v", "lambda"], "keyword 'lambda' is not allowed"),
    (["sigma_v", "_p"], "name '_p' is not allowed"),
    (["sigma_v", "sigma p"], "'sigma p' is not a name"),
])
def test_equation_inputs_are_distinct_names(project, inputs, text):
    with pytest.raises(ValueError, match=text):
        with_equation(project, "su", inputs, "sigma_v")
