import subprocess
import sys

import pydantic
import pytest

from vqk.io import VQKIO
from vqk.models.base import PredictionBase
from vqk.pydantic import HashableBaseModelIO


def test_record_base_holds_the_project(tmp_path):
    from importlib.resources import files
    project = VQKIO.fromJson(path=str(files("vqk") / "data" / "clay.json"))
    assert issubclass(PredictionBase, HashableBaseModelIO)
    assert list(PredictionBase.model_fields) == ["io"]
    record = PredictionBase(io=project)
    assert record.io is project
    assert PredictionBase(io=project.toDict()).io == project
    with pytest.raises(pydantic.ValidationError):
        PredictionBase()
    with pytest.raises(pydantic.ValidationError):
        PredictionBase(io=3)


def test_models_package_loads_the_model_on_first_use():
    code = ("import sys, vqk.models as m; assert 'vqk.models.jointdist' not in sys.modules; "
            "from vqk.models.jointdist import Jointdist; assert m.Jointdist is Jointdist; "
            "from vqk.models import Jointdist as J; assert J is Jointdist\n"
            "try:\n    m.Nothing\nexcept AttributeError as e:\n    print(e)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, env=None)
    assert out.stdout == "module 'vqk.models' has no attribute 'Nothing'\n"
