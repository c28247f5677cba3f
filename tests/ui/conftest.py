"""Qt fixtures: the plotting backend, a stand-in main window, clean registries."""
import sys
import types

import matplotlib
import pytest

matplotlib.use("module://vqk.ui.plotbridge")

import matplotlib.pyplot as plt  # noqa: E402
from qtpy import QtWidgets  # noqa: E402

from vqk.ui.widgets.pageframe import PageFrame  # noqa: E402
from vqk.ui.widgets.pagestack import PageStack  # noqa: E402


@pytest.fixture(autouse=True)
def keep(qapp):
    """Empty class-level registries and no open figures around every test.

    keep(widget) holds a widget for the test and deletes it afterwards, once
    the figures (whose windows may be pages inside it) are closed.
    """
    saved = dict(PageStack.canvases), dict(PageStack.tabs)
    PageStack.canvases.clear()
    PageStack.tabs.clear()
    plt.close("all")
    kept = []

    def keep(widget):
        kept.append(widget)
        return widget

    yield keep
    plt.close("all")
    for widget in kept:
        widget.deleteLater()
    kept.clear()
    qapp.processEvents()
    PageStack.canvases.clear()
    PageStack.tabs.clear()
    PageStack.canvases.update(saved[0])
    PageStack.tabs.update(saved[1])


class MessageBox(QtWidgets.QMessageBox):
    """A message box that answers at once: `answer` (No unless a test sets it),
    recording each question in `asked`; the static `warning` records its box
    there too and answers Ok."""

    answer = QtWidgets.QMessageBox.StandardButton.No
    asked = []

    def exec(self):
        type(self).asked.append(
            {
                "text": self.text(),
                "buttons": self.standardButtons(),
                "default": self.standardButton(self.defaultButton()),
                "parent": self.parent(),
            }
        )
        return int(self.answer.value)

    @staticmethod
    def warning(parent, title, text, *args):
        MessageBox.asked.append({"warning": title, "text": text, "parent": parent})
        return MessageBox.StandardButton.Ok


@pytest.fixture(autouse=True)
def message_box(monkeypatch):
    """Replaces QMessageBox, so no modal loop blocks (qtbot closes frames too)."""
    monkeypatch.setattr(MessageBox, "asked", [])
    monkeypatch.setattr(QtWidgets, "QMessageBox", MessageBox)
    return MessageBox


class Pane:
    """The query tab as the backend sees it: it holds the figure window."""

    def __init__(self):
        self.pageFrame = PageFrame()


def _install_mainwindow(monkeypatch, cls=None):
    if cls is None:

        class VQKMainWindow(QtWidgets.QMainWindow):
            def __init__(self):
                super().__init__()
                self.pane = Pane()

            def lookupPane(self):
                return self.pane

        cls = VQKMainWindow
    module = types.ModuleType("vqk.ui.mainwindow")
    module.VQKMainWindow = cls
    monkeypatch.setitem(sys.modules, "vqk.ui.mainwindow", module)
    return module


@pytest.fixture
def install_mainwindow(monkeypatch):
    """Installs a stand-in vqk.ui.mainwindow whose VQKMainWindow is the given
    class (default: a main window whose query tab holds a PageFrame)."""
    return lambda cls=None: _install_mainwindow(monkeypatch, cls)


@pytest.fixture
def mainwindow_module(install_mainwindow):
    """The stand-in main-window module, with no window made yet."""
    return install_mainwindow()


@pytest.fixture
def main_window(keep, mainwindow_module):
    window = keep(mainwindow_module.VQKMainWindow())
    keep(window.pane.pageFrame)
    return window


@pytest.fixture
def frame(keep):
    return keep(PageFrame())


@pytest.fixture
def new_figure():
    """Makes pyplot figures (through the backend), each with one labelled line."""

    def make(label="line"):
        fig, ax = plt.subplots()
        ax.plot([1, 3, 2], label=label)
        return fig

    return make


@pytest.fixture
def cjk_font():
    """The font files fontconfig lists for Chinese; skips the test where there is none."""
    import shutil
    import subprocess

    listed = []
    if shutil.which("fc-list"):
        out = subprocess.run(["fc-list", "--format=%{file}\\n", ":lang=zh"],
                             capture_output=True, text=True, check=False).stdout
        listed = [line for line in out.splitlines() if line.strip()]
    if not listed:
        pytest.skip("no CJK font installed (Debian: fonts-wqy-microhei)")
    return listed


@pytest.fixture
def zh_cn(qapp):
    """The shipped Chinese catalogue installed for the test."""
    from importlib.resources import files

    from qtpy import QtCore

    translator = QtCore.QTranslator()
    assert translator.load(QtCore.QLocale("zh_CN"), "vqk", "_", str(files("vqk") / "locales"))
    QtCore.QCoreApplication.installTranslator(translator)
    yield translator
    QtCore.QCoreApplication.removeTranslator(translator)


@pytest.fixture
def translate(qapp, tmp_path):
    """Installs a translator for the test: translate(context, {source: text})."""
    import shutil
    import subprocess
    from pathlib import Path
    from xml.sax.saxutils import escape

    from qtpy import QtCore

    installed = []

    def install(context, texts):
        messages = "".join(
            f"<message><source>{escape(s)}</source><translation>{escape(t)}</translation></message>"
            for s, t in texts.items()
        )
        ts = tmp_path / f"{context}.ts"
        ts.write_text(
            '<?xml version="1.0" encoding="utf-8"?><!DOCTYPE TS><TS version="2.1" language="de">'
            f"<context><name>{escape(context)}</name>{messages}</context></TS>",
            encoding="utf-8",
        )
        lrelease = Path(sys.executable).with_name("pyside6-lrelease")
        if not lrelease.exists():
            lrelease = shutil.which("pyside6-lrelease")
        subprocess.run([str(lrelease), "-silent", str(ts)], check=True)
        translator = QtCore.QTranslator()
        assert translator.load(str(ts.with_suffix(".qm")))
        QtCore.QCoreApplication.installTranslator(translator)
        installed.append(translator)

    yield install
    for translator in installed:
        QtCore.QCoreApplication.removeTranslator(translator)
