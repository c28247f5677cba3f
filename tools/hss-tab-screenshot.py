#!/usr/bin/env python3
"""Writes two screenshots of the HSS parameter tab on the sample clay project:

- docs/images/hss-tab.png: the soil type 黏土 and every input but RD switched
  on, so all HSS model parameters are computed. To show how a negative value
  looks, the picture's copy of the project has clay's constant dilatancy
  ψ = 0 set to -1.5.
- docs/images/hss-tab-not-computed.png: as a user gets there: 砂土 with RD
  set to 20 %, then 黏土 with w, LL, PI and OCR switched on but not pref. The
  stiffnesses, which need pref, and γ0.7, which needs sigma_v, are greyed;
  the tooltip of E50ref says what its formula needs.

Runs under offscreen Qt unless QT_QPA_PLATFORM says otherwise; needs a CJK font
(Debian fonts-wqy-microhei) for the soil-type names.

Usage: PYTHONPATH=. python tools/hss-tab-screenshot.py [hss-tab.png [not-computed.png]]
"""
import json
import os
import sys
from pathlib import Path

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from qtpy import QtCore, QtGui, QtWidgets  # noqa: E402

from vqk.io import VQKIO  # noqa: E402
from vqk.models import Model  # noqa: E402
from vqk.ui.tabs import StiffPane  # noqa: E402

SIZE = (1000, 600)
ROOT = Path(__file__).resolve().parent.parent


def pane_of(data):
    StiffPane.inputProperties.clear()
    StiffPane.outputProperties.clear()
    pane = StiffPane(Model(VQKIO.fromDict(data=data)))
    pane.resize(*SIZE)
    pane.show()
    return pane


def choose(pane, soil):
    pane.soilTypeComboBox.setCurrentIndex(pane.soilTypeComboBox.findText(soil))


def switch(keys):
    for key in keys:
        StiffPane.inputProperties[key].findChild(QtWidgets.QPushButton).click()


def save(picture, out):
    out.parent.mkdir(parents=True, exist_ok=True)
    if not picture.save(str(out)):
        raise SystemExit(f"could not write {out}")
    print(out)


def with_tooltip(pane, row):
    """The pane's picture with the tooltip of `row` as Qt draws it, just below
    a pointer resting on the row."""
    app = QtWidgets.QApplication.instance()
    QtWidgets.QToolTip.showText(row.mapToGlobal(QtCore.QPoint(0, 0)), row.toolTip(), row)
    app.processEvents()
    tip = next(w for w in app.topLevelWidgets() if w.inherits("QTipLabel") and w.isVisible())
    at = row.mapTo(pane, QtCore.QPoint(row.width() // 4, row.height() // 2 + 16))
    at.setX(min(at.x(), pane.width() - tip.width() - 4))
    picture = pane.grab()
    painter = QtGui.QPainter(picture)
    painter.drawPixmap(at, tip.grab())
    painter.end()
    QtWidgets.QToolTip.hideText()
    return picture


def main() -> None:
    outs = [Path(a) for a in sys.argv[1:3]]
    outs += [ROOT / "docs/images" / name for name in ("hss-tab.png", "hss-tab-not-computed.png")][len(outs):]
    app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])
    data = json.loads((ROOT / "vqk/data/clay.json").read_text(encoding="utf-8"))

    edited = json.loads(json.dumps(data))
    for formulas in edited["database"]["hss"]["parameters"]["黏土"]["parameters"]:
        if "ψ" in formulas["outputs"]:
            formulas["outputs"]["ψ"] = "-1.5"
    pane = pane_of(edited)
    choose(pane, "黏土")
    switch(key for key in StiffPane.inputProperties if key != "RD")
    app.processEvents()
    save(pane.grab(), outs[0])
    pane.deleteLater()

    pane = pane_of(data)
    switch(["RD"])
    StiffPane.inputProperties["RD"].setValue(20.0)
    choose(pane, "黏土")
    switch(["w", "LL", "PI", "OCR"])
    app.processEvents()
    save(with_tooltip(pane, StiffPane.outputProperties["E50ref"]), outs[1])


if __name__ == "__main__":
    main()
