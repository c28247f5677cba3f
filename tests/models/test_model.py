import json
from importlib.resources import files

import pytest

from vqk.io import VQKIO
from vqk.models.ann import ANN
from vqk.models.jointdist import Jointdist
from vqk.models.model import Model

SAMPLE = files("vqk") / "data" / "clay.json"


@pytest.fixture(scope="module")
def project():
    return VQKIO.fromJson(path=str(SAMPLE))


def test_holds_the_project_and_its_predictors(project):
    model = Model(project)
    assert model.io is project
    assert type(model.ann) is ANN and model.ann.io is project
    assert type(model.jointdist) is Jointdist and model.jointdist.io is project
    assert Model(io=project).io is project
    with pytest.raises(TypeError, match=r"'io' has incorrect type \(expected VQKIO, got dict\)"):
        Model(project.toDict())


@pytest.fixture(scope="module")
def complete(project):
    """The sample without gaps: TOML has no null."""
    data = project.toDict()
    data["database"]["data"] = [row for row in data["database"]["data"] if None not in row]
    return VQKIO.fromDict(data=data)


@pytest.mark.parametrize(
    "name, writer",
    [("p.json", "toJson"), ("p.yaml", "toYaml"), ("p.yml", "toYaml"), ("p.toml", "toToml"),
     ("P.JSON", "toJson")],
)
def test_load_reads_the_project_by_its_suffix(tmp_path, complete, name, writer):
    path = tmp_path / name
    getattr(complete, writer)(path=str(path))
    model = Model.load(path)
    assert type(model) is Model and model.io == complete
    assert Model.load(str(path)).io == complete


def test_load_of_the_sample():
    assert Model.load(str(SAMPLE)).io.database.keys[0] == "LL"


BAD_PROJECTS = [
    ("x.txt", "{}", ValueError, "unknown file type '.txt'; expected .json, .yaml, .yml or .toml"),
    ("x.pkl", b"\x80\x04N.", ValueError, "unknown file type '.pkl'"),
    ("x", "{}", ValueError, r"unknown file type \(no suffix\)"),
    ("x.json", "{", ValueError, "Invalid project .*: Expecting property name"),
    ("x.json", "[1, 2]", ValueError, "Invalid project .*: the file holds no mapping of project fields"),
    ("x.json", '{"database": {"inputs": {}}}', ValueError,
     r"Invalid project .*: database\.ann: Field required; database\.jointdist: Field required; "
     r"database\.hss: Field required$"),
    ("x.json", '{"database": {"inputs": {"LL": 1}}}', ValueError,
     r": database\.inputs\.LL: Input should be .*; database\.ann: Field required; .*\(and 1 more\)$"),
    ("x.json", b"\xff\xfe{}", ValueError, "Invalid project .*'utf-8' codec can't decode"),
    ("x.yaml", "a: [1\nb: 2\n", ValueError, r"Invalid project .*: expected ',' or '\]'.*\(line 2, column 2\)"),
    ("x.yaml", "", ValueError, "holds no mapping"),
    ("x.toml", "a = \n", ValueError, "Invalid project .*line 1"),
]


@pytest.mark.parametrize("name, content, error, match", BAD_PROJECTS)
def test_load_names_the_file_and_the_problem_on_one_line(tmp_path, name, content, error, match):
    path = tmp_path / name
    (path.write_bytes if isinstance(content, bytes) else path.write_text)(content)
    before = path.read_bytes()
    with pytest.raises(error, match=match) as info:
        Model.load(path)
    text = str(info.value)
    assert repr(str(path)) in text and "\n" not in text
    assert path.read_bytes() == before


@pytest.mark.parametrize("make, error, problem", [
    (lambda p: p, FileNotFoundError, "No such file or directory"),
    (lambda p: p.mkdir() or p, IsADirectoryError, "Is a directory"),
])
def test_load_of_a_file_that_cannot_be_read(tmp_path, make, error, problem):
    path = make(tmp_path / "project.json")
    with pytest.raises(error) as info:
        Model.load(str(path))
    assert str(info.value) == f"Cannot open project {str(path)!r}: {problem}"
    assert isinstance(info.value.__cause__, error)


def test_load_opens_a_name_that_is_no_utf8_by_its_name(tmp_path):
    import os
    path = os.path.join(os.fsencode(tmp_path), b"clay\xff.json")
    with open(path, "wb") as f:
        f.write(SAMPLE.read_bytes())
    for name in (path, os.fsdecode(path)):
        assert Model.load(name).io.database.keys[:2] == ["LL", "PI"]
    with pytest.raises(FileNotFoundError, match=r"Cannot open project '.*\\udcffmissing.json'"):
        Model.load(os.path.join(os.fsencode(tmp_path), b"\xffmissing.json"))


def test_load_keeps_the_validation_error_as_cause(tmp_path):
    path = tmp_path / "p.json"
    path.write_text(json.dumps({"database": {}}))
    with pytest.raises(ValueError) as info:
        Model.load(path)
    assert type(info.value) is ValueError
    assert type(info.value.__cause__).__name__ == "ValidationError"
