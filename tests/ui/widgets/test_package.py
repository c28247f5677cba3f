import subprocess
import sys

import pytest

import vqk.ui.widgets as widgets


def test_importing_the_package_builds_nothing():
    code = (
        "import sys, vqk.ui.widgets; "
        "heavy = [m for m in sys.modules if m.split('.')[0] in ('qtpy', 'PySide6', 'matplotlib') "
        "or m.startswith('vqk.ui.widgets.')]; "
        "assert not heavy, heavy"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize("name,module", [
    ("ConsolePane", "consolepane"),
    ("FieldEditor", "fieldeditor"),
    ("FormulaView", "formulaview"),
    ("PageFrame", "pageframe"),
    ("ScientificDoubleSpinBox", "scientificspinbox"),
    ("SplashScreen", "splashscreen"),
])
def test_widgets_are_reexported(name, module):
    import importlib

    cls = getattr(importlib.import_module(f"vqk.ui.widgets.{module}"), name)
    assert getattr(widgets, name) is cls
    assert name in dir(widgets) and name in widgets.__all__


def test_create_widget_stays_in_its_module():
    assert "create_widget" not in widgets.__all__
    with pytest.raises(AttributeError):
        widgets.create_widget


def test_unknown_name():
    with pytest.raises(AttributeError, match="Nothing"):
        widgets.Nothing
    with pytest.raises(ImportError):
        from vqk.ui.widgets import Nothing  # noqa: F401
