#!/usr/bin/env python3
"""Writes a screenshot of the HSS parameter tab, docs/images/hss-tab.png.

The tab shows the sample clay project with the soil type 黏土 and every
input but RD switched on, so all HSS model parameters are computed. To show
how a negative value looks, the picture's copy of the project has clay's
constant dilatancy ψ = 0 set to -1.5. Runs under offscreen Qt unless
QT_QPA_PLATFORM says otherwise; needs a CJK font (Debian fonts-wqy-microhei)
for the soil-type names.

Usage: PYTHONPATH=. python tools/hss-tab-screenshot.py [output.png]
"""
import json
import os
import sys
from pathlib import Path

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from qtpy import QtWidgets  # noqa: E402

from vqk.io import VQKIO  # noqa: E402
from vqk.models import Model  # noqa: E402
from vqk.ui.tabs import StiffPane  # noqa: E402

SIZE = (1000, 600)


def main() -> None:
    root = Path(__file__).resolve().parent.parent
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else root / "docs/images/hss-tab.png"
    app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])

    data = json.loads((root / "vqk/data/clay.json").read_text(encoding="utf-8"))
    for formulas in data["database"]["hss"]["parameters"]["黏土"]["parameters"]:
        if "ψ" in formulas["outputs"]:
            formulas["outputs"]["ψ"] = "-1.5"
    pane = StiffPane(Model(VQKIO.fromDict(data=data)))
    pane.resize(*SIZE)
    pane.show()
    combo = pane.soilTypeComboBox
    combo.setCurrentIndex(combo.findText("黏土"))
    for key, row in StiffPane.inputProperties.items():
        if key != "RD":
            row.findChild(QtWidgets.QPushButton).click()
    app.processEvents()

    out.parent.mkdir(parents=True, exist_ok=True)
    if not pane.grab().save(str(out)):
        raise SystemExit(f"could not write {out}")
    print(out)


if __name__ == "__main__":
    main()
