#!/usr/bin/env python3
"""Writes a screenshot of the figure window, docs/images/figure-window.png.

The window holds one figure tab (a density curve with its 95 % interval and
median) and one table tab; the figure tab
is current. Runs under offscreen Qt unless QT_QPA_PLATFORM says otherwise.

Usage: PYTHONPATH=. python tools/figure-window-screenshot.py [output.png]
"""
import screenshot

screenshot.setup()

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from qtpy import QtWidgets  # noqa: E402

from vqk.figure import FigureProperties  # noqa: E402
from vqk.ui.widgets.pageframe import PageFrame  # noqa: E402


def main() -> None:
    out = screenshot.output("figure-window.png")
    app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])
    frame = PageFrame()

    x = np.linspace(2.0, 40.0, 400)
    pdf = np.exp(-0.5 * ((np.log(x) - np.log(12.0)) / 0.35) ** 2) / (x * 0.35 * np.sqrt(2 * np.pi))
    lo, hi, median = 6.1, 23.8, 12.0
    fig, ax = plt.subplots()
    ax.plot(x, pdf, label="conditional pdf")
    band = (x >= lo) & (x <= hi)
    ax.fill_between(x[band], pdf[band], alpha=0.3, label=f"95 % interval [{lo}, {hi}]")
    ax.axvline(median, color="C1", linestyle="--", label=f"median {median}")
    props = FigureProperties(xlabel="E50 [MPa]", ylabel="probability density", title="E50")
    props.apply(fig, ax, show=False)
    # what the backend does when the query tab's main window shows a figure
    frame.pageStack.addFigureTab(fig.canvas.manager.window, fig.canvas.manager.canvas)

    rows = [
        {"key": "w", "mean": 24.1, "min": 12.0, "max": 41.5, "std": 6.2},
        {"key": "gamma", "mean": 19.3, "min": 16.8, "max": 21.9, "std": 1.1},
        {"key": "E50", "mean": 13.4, "min": 3.2, "max": 38.0, "std": 6.9},
    ]
    frame.pageStack.addTableTab(rows, "Statistics")
    frame.pageStack.setCurrentIndex(0)
    frame.show()
    fig.canvas.draw()
    app.processEvents()

    screenshot.save(frame, out)


if __name__ == "__main__":
    main()
