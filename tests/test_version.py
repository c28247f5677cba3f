import tomllib
from pathlib import Path

import vqk.version


def test_version_is_the_project_version():
    project = tomllib.loads((Path(__file__).parent.parent / "pyproject.toml").read_text("utf-8"))
    assert vqk.version.__version__ == project["project"]["version"]
    assert format(vqk.version.__version__, "") == vqk.version.__version__
