import pytest
from qtpy import QtCore, QtGui, QtWidgets

from vqk.ui.widgets.splashscreen import SplashScreen

OnTop = QtCore.Qt.WindowType.WindowStaysOnTopHint


@pytest.fixture
def splash(keep):
    pixmap = QtGui.QPixmap(120, 60)
    pixmap.fill(QtCore.Qt.GlobalColor.darkBlue)
    screen = keep(SplashScreen(pixmap, OnTop))
    got = []
    screen.finished.connect(lambda *args: got.append(args))
    return screen, got


def test_a_splash_screen(splash):
    screen, _ = splash
    assert isinstance(screen, QtWidgets.QSplashScreen)
    assert screen.windowFlags() & OnTop and screen.pixmap().size() == QtCore.QSize(120, 60)
    assert 0 < SplashScreen.displayTime <= 2000      # milliseconds: short


def test_finishes_once_after_being_shown(qapp, monkeypatch, splash):
    monkeypatch.setattr(SplashScreen, "displayTime", 0)
    screen, got = splash
    qapp.processEvents()
    assert got == []
    screen.show()
    for _ in range(3):
        qapp.processEvents()
    assert got == [()] and not screen.isVisible()


def test_stays_for_its_display_time(qapp, monkeypatch, splash):
    monkeypatch.setattr(SplashScreen, "displayTime", 60000)
    screen, got = splash
    screen.show()
    qapp.processEvents()
    assert got == [] and screen.isVisible()
    screen.close()


def test_shows_its_picture(qapp, monkeypatch, splash):
    monkeypatch.setattr(SplashScreen, "displayTime", 60000)
    screen, got = splash
    screen.show()
    qapp.processEvents()
    assert screen.isVisible() and got == []
    assert screen.grab().toImage().pixelColor(60, 30) == QtGui.QColor(QtCore.Qt.GlobalColor.darkBlue)
    screen.close()
