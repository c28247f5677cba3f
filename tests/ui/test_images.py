from importlib.resources import files

import pytest
from qtpy import QtGui

UI = files("vqk.ui")


@pytest.mark.parametrize(
    "path, landscape, least_width",
    [("images/splash.png", True, 1334), ("images/hss.png", False, 600)],
)
def test_pictures_ship_in_their_shape(qapp, path, landscape, least_width):
    pixmap = QtGui.QPixmap(str(UI / path))
    assert not pixmap.isNull()
    assert (pixmap.width() > pixmap.height()) is landscape
    assert pixmap.width() >= least_width  # shown scaled down, never up


def test_application_icon_holds_the_usual_sizes(qapp):
    icon = QtGui.QIcon(str(UI / "icons" / "logo.ico"))
    sizes = {(s.width(), s.height()) for s in icon.availableSizes()}
    assert {(16, 16), (32, 32), (48, 48), (256, 256)} <= sizes
