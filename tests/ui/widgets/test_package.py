import subprocess
import sys

import pytest

import vqk.ui.widgets as widgets


def test_importing_the_package_builds_nothing():
    code = (
        "import sys, vqk.ui.widgets; "
        "heavy = [m for m in ('qtpy', 'PySide6', 'matplotlib', 'vqk.ui.widgets.pageframe') "
        "if m in sys.modules]; "
        "assert not heavy, heavy"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_widgets_are_reexported():
    from vqk.ui.widgets.pageframe import PageFrame

    assert widgets.PageFrame is PageFrame
    assert "PageFrame" in dir(widgets)
    assert "PageFrame" in widgets.__all__


def test_unknown_name():
    with pytest.raises(AttributeError, match="Nothing"):
        widgets.Nothing
    with pytest.raises(ImportError):
        from vqk.ui.widgets import Nothing  # noqa: F401
