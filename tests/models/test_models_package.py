import subprocess
import sys

import pytest


def test_importing_the_package_loads_no_model():
    code = (
        "import sys, vqk.models; "
        "heavy = [m for m in ('scipy', 'sympy', 'qtpy', 'vqk.models.ann', 'vqk.models.model', "
        "'vqk.models.jointdist') if m in sys.modules]; "
        "assert not heavy, heavy"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize("name, module", [("ANN", "vqk.models.ann"), ("Model", "vqk.models.model"),
                                          ("Jointdist", "vqk.models.jointdist")])
def test_models_are_reexported(name, module):
    import importlib

    import vqk.models as models

    assert getattr(models, name) is getattr(importlib.import_module(module), name)
    assert name in models.__all__ and name in dir(models)
