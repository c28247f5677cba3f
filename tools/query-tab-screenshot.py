#!/usr/bin/env python3
"""Writes a screenshot of the query tab, docs/images/query-tab.png, or with
--language zh_CN the same under the Chinese catalogue,
docs/images/query-tab-zh_CN.png (needs a CJK font, Debian fonts-wqy-microhei).

On the sample clay project: five input parameters, the neural-network
prediction from them and a joint-distribution prediction of `su`, whose
plotting code runs as the console would run it, so its figure is a tab of the
query tab's figure window. Runs under offscreen Qt unless QT_QPA_PLATFORM says
otherwise.

Usage: PYTHONPATH=. python tools/query-tab-screenshot.py [--language zh_CN] [output.png]
"""
import sys
import types
from importlib.resources import files

import screenshot

LANGUAGE = None
if sys.argv[1:2] == ["--language"]:
    LANGUAGE = sys.argv[2]
    del sys.argv[1:3]

screenshot.setup()

from qtpy import QtCore, QtWidgets  # noqa: E402

from vqk.models import Model  # noqa: E402
from vqk.ui.tabs import LookupPane  # noqa: E402

INPUTS = {"sigma_v": 85.0, "sigma_p": 140.0, "w": 45.0, "LL": 52.0, "PI": 27.0}
OUTPUT = "su"


class VQKMainWindow(QtWidgets.QMainWindow):
    """The main window as the plotting backend sees it: it holds the tab."""

    def __init__(self, pane):
        super().__init__()
        self.pane = pane
        self.setCentralWidget(pane)

    def lookupPane(self):
        return self.pane


class Console(QtCore.QObject):
    """Runs the tab's code with its context, as the console does."""

    def __init__(self, tab):
        super().__init__()
        self.names, self.done = {}, False
        tab.contextAwaited.connect(self.push)
        tab.codeAwaited.connect(self.execute)

    def push(self, context):
        self.names.update(context)

    def execute(self, code):
        exec(code, self.names)
        self.done = True


def main() -> None:
    out = screenshot.output(f"query-tab-{LANGUAGE}.png" if LANGUAGE else "query-tab.png")
    app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])
    if LANGUAGE:
        translator = QtCore.QTranslator(app)
        if not translator.load(QtCore.QLocale(LANGUAGE), "vqk", "_", str(files("vqk") / "locales")):
            raise SystemExit(f"no catalogue for {LANGUAGE}")
        app.installTranslator(translator)
    module = types.ModuleType("vqk.ui.mainwindow")
    module.VQKMainWindow = VQKMainWindow
    sys.modules["vqk.ui.mainwindow"] = module

    tab = LookupPane(Model.load(str(files("vqk") / "data" / "clay.json")))
    window = VQKMainWindow(tab)
    window.resize(1000, 600)
    window.show()
    screenshot.enter_inputs(tab, INPUTS)
    tab.predictANN()

    console = Console(tab)
    tab.jointdistOutputPropertyComboBox.setCurrentText(OUTPUT)
    tab.predictJointdist()
    while not console.done:
        app.processEvents(QtCore.QEventLoop.ProcessEventsFlag.AllEvents, 50)
    tab.pageFrame.draw()
    app.processEvents()

    screenshot.save(window, out)


if __name__ == "__main__":
    main()
