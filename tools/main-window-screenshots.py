#!/usr/bin/env python3
"""Writes screenshots of the main window: docs/images/main-window.png (the query
tab after a joint-distribution prediction, with its figure tab) and
docs/images/main-window-hss.png (the HSS tab).

Runs `python -m vqk` (the sample project) in this process, waits for the main
window, enters five input parameters in the query tab, presses both Predict
buttons, waits for the figure, and takes each picture; in the HSS tab it
picks clay and switches on every input but the relative density. Under X (DISPLAY set,
for example by tools/main-window-screenshots under Xvfb) the pictures are what
the X server shows, taken with ImageMagick's `import`; without a display the
window is rendered offscreen.

Usage: PYTHONPATH=. python tools/main-window-screenshots.py [output-folder]
"""
import os
import runpy
import subprocess
import sys
import traceback
from pathlib import Path

X = bool(os.environ.get("DISPLAY"))
if not X:
    os.environ["QT_QPA_PLATFORM"] = "offscreen"

import screenshot  # noqa: E402
from qtpy import QtCore, QtWidgets  # noqa: E402

OUT = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "docs" / "images"
INPUTS = {"sigma_v": 85.0, "sigma_p": 140.0, "w": 45.0, "LL": 52.0, "PI": 27.0}
OUTPUT = "su"
SOIL = "黏土"  # clay: every input but the relative density switched on
LIMIT_MS = 300_000
failed = []


def when(condition, then, what, waited=0):
    """Runs `then` once `condition()` holds in the running event loop (the
    splash screen turns events before it starts); gives up, with status 1,
    after LIMIT_MS or on an error (which the application would otherwise show
    in a message box)."""
    app = QtWidgets.QApplication.instance()
    try:
        if app.thread().loopLevel() > 0 and condition():
            QtCore.QTimer.singleShot(800, lambda: guarded(then, what))  # let the window paint
            return
    except Exception:
        return give_up(what)
    if waited > LIMIT_MS:
        return give_up(what)
    QtCore.QTimer.singleShot(100, lambda: when(condition, then, what, waited + 100))


def guarded(step, what):
    try:
        step()
    except Exception:
        give_up(what)


def give_up(what):
    if sys.exc_info()[0] is not None:
        traceback.print_exc()
    failed.append(what)
    print(f"gave up on {what}", file=sys.stderr)
    QtWidgets.QApplication.instance().exit(1)


def application():
    from vqk.ui.application import VQKApplication

    return VQKApplication.instance() if VQKApplication.initialized() else None


def window():
    app = application()
    return getattr(app, "window", None)


def shoot(name):
    win = window()
    path = OUT / name
    # The prediction's warning box (the sample has values outside their fitted
    # marginals) would cover the window: the picture is of the window alone.
    for box in QtWidgets.QApplication.topLevelWidgets():
        if isinstance(box, QtWidgets.QMessageBox) and box.isVisible():
            box.close()
    QtWidgets.QApplication.processEvents()
    if X:
        subprocess.run(["import", "-window", str(int(win.winId())), str(path)], check=True)
    elif not win.grab().save(str(path)):
        raise SystemExit(f"could not write {path}")
    print(path)


def started():
    from vqk.ui.widgets import SplashScreen

    win = window()
    splash = [w for w in QtWidgets.QApplication.topLevelWidgets() if isinstance(w, SplashScreen) and w.isVisible()]
    return win is not None and win.isVisible() and not splash and "Welcome" in application().widget._control.toPlainText()


def predict():
    pane = window().lookupPane()
    screenshot.enter_inputs(pane, INPUTS)
    pane.predictANN()
    pane.jointdistOutputPropertyComboBox.setCurrentText(OUTPUT)
    press = [b for b in pane.jointdistOutputPropertyComboBox.parentWidget().findChildren(QtWidgets.QPushButton)
             if b.text() == pane.tr("Predict")]
    press[0].click()
    when(lambda: pane.pageFrame.pageStack.count() > 0, query_shot, "the figure")


def query_shot():
    shoot("main-window.png")
    window().centralWidget().setCurrentIndex(1)
    pane = window().stiffPane()
    pane.soilTypeComboBox.setCurrentIndex(pane.soilTypeComboBox.findText(SOIL))
    for key, row in type(pane).inputProperties.items():
        if key != "RD":
            row.findChild(QtWidgets.QPushButton).click()
    QtCore.QTimer.singleShot(800, lambda: guarded(hss_shot, "the HSS tab"))


def hss_shot():
    shoot("main-window-hss.png")
    QtWidgets.QApplication.instance().exit(0)


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    QtWidgets.QApplication(["vqk"])  # the console application takes this one
    when(started, predict, "the main window")
    sys.argv = ["vqk"]
    try:
        runpy.run_module("vqk", run_name="__main__", alter_sys=True)
    except SystemExit as e:
        if e.code:
            raise
    if failed:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
