#!/usr/bin/env python3
"""Draws the HSS tab's picture, vqk/ui/images/hss.png.

A labelled sketch of the Hardening Soil model with small-strain stiffness,
two panels side by side: on the left, the hyperbolic stress-strain curve of a
drained triaxial test with the secant stiffness E50, an unloading-reloading
cycle with Eur and the failure stress qf; on the right, the decay of the
secant shear modulus G/G0 with the shear strain, with the threshold strain
γ0.7 at G/G0 = 0.722. The tab scales the picture down to the width of its
input list (about a quarter of its size), so it is wide and low, and its few
labels and lines are large.

Rendered with matplotlib's Agg backend and its bundled DejaVu fonts from
fixed curves (nothing random), so a rerun reproduces the file and it depends
on nothing of the machine.

Usage: python tools/make-hss-picture.py [output.png]
"""
import sys
from pathlib import Path

import matplotlib

matplotlib.use("agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

NAVY = "#1f3b63"
ORANGE = "#e8892b"
GREY = "#6b7785"
WIDTH, HEIGHT, DPI = 12.0, 5.6, 100  # 1200 x 560 pixels
LABEL, NAME = 44, 36  # font sizes of the curve labels and of the axis names
CURVE, LINE = 7.0, 4.0  # line widths of the curves and of the construction lines

# Stress-strain curve q(ε1) = ε1 / (1/Ei + ε1/qa), qf = Rf qa, Ei = 2 E50/(2 - Rf).
QF, RF, E50 = 1.0, 0.9, 1.0 / 0.030
QA = QF / RF
EI = 2 * E50 / (2 - RF)
EUR = 3.2 * E50


def q_of(eps):
    return eps / (1 / EI + eps / QA)


def style(ax, x, y):
    """Axes of a sketch: no ticks, the axis names at the axes' ends."""
    ax.set_facecolor("white")
    for side in ("top", "right"):
        ax.spines[side].set_visible(False)
    for side in ("left", "bottom"):
        ax.spines[side].set_color(GREY)
        ax.spines[side].set_linewidth(LINE)
    ax.set_xticks([])
    ax.set_yticks([])
    ax.minorticks_off()
    ax.text(1.0, -0.03, x, transform=ax.transAxes, ha="right", va="top", fontsize=NAME, color=NAVY)
    ax.text(0.03, 1.02, y, transform=ax.transAxes, ha="left", va="top", fontsize=NAME, color=NAVY)


def stress_strain(ax):
    eps = np.linspace(0, 0.16, 400)
    ax.axhline(QF, color=GREY, linestyle="--", linewidth=LINE)
    ax.text(0.163, QF - 0.05, r"$q_f$", ha="right", va="top", fontsize=LABEL, color=GREY)

    # Unloading-reloading cycle from a point on the curve: a narrow loop of
    # mean slope Eur.
    e1 = 0.085
    q1 = q_of(e1)
    q2 = 0.15
    t = np.linspace(0, 1, 80)
    q = q1 - (q1 - q2) * t
    straight = e1 - (q1 - q) / EUR
    bulge = 0.003 * np.sin(np.pi * t)
    ax.plot(straight - bulge, q, color=ORANGE, linewidth=LINE + 1)
    ax.plot(straight + bulge, q, color=ORANGE, linewidth=LINE + 1)
    ax.text(e1 + 0.012, 0.30, r"$E_{ur}$", fontsize=LABEL, color=ORANGE, va="center")

    ax.plot(eps, q_of(eps), color=NAVY, linewidth=CURVE)

    # Secant stiffness at half the failure stress.
    e50 = QF / 2 / E50
    top = 2.3 * e50
    ax.plot([0, top], [0, top * E50], color=NAVY, linewidth=LINE, linestyle=(0, (3, 1.5)))
    ax.plot([e50], [QF / 2], "o", color=NAVY, markersize=16)
    ax.text(top + 0.004, top * E50, r"$E_{50}$", fontsize=LABEL, color=NAVY, va="center")

    ax.set_xlim(0, 0.165)
    ax.set_ylim(0, 1.4)
    style(ax, r"$\varepsilon_1$", r"$q$")


def degradation(ax):
    g07 = 2e-4
    gamma = np.logspace(-6, -2, 400)
    ratio = 1 / (1 + 0.385 * gamma / g07)
    ax.plot(gamma, ratio, color=NAVY, linewidth=CURVE)
    ax.plot([g07, g07], [0, 0.722], color=ORANGE, linewidth=LINE, linestyle=(0, (3, 1.5)))
    ax.plot([1e-6, g07], [0.722, 0.722], color=ORANGE, linewidth=LINE, linestyle=(0, (3, 1.5)))
    ax.plot([g07], [0.722], "o", color=ORANGE, markersize=18)
    ax.text(g07 * 1.35, 0.04, r"$\gamma_{0.7}$", fontsize=LABEL, color=ORANGE, va="bottom")
    ax.text(1.4e-6, 0.66, "0.722", fontsize=NAME, color=ORANGE, va="top")
    ax.text(2e-5, 1.04, r"$G_0$", fontsize=LABEL, color=NAVY, va="bottom")
    ax.set_xscale("log")
    ax.set_xlim(1e-6, 1e-2)
    ax.set_ylim(0, 1.4)
    style(ax, r"$\log\,\gamma$", r"$G/G_0$")


def draw(out: Path) -> None:
    plt.rcParams.update({"font.family": "DejaVu Sans", "mathtext.fontset": "dejavusans"})
    fig = plt.figure(figsize=(WIDTH, HEIGHT), dpi=DPI, facecolor="white")
    left = fig.add_axes((0.03, 0.14, 0.43, 0.80))
    right = fig.add_axes((0.54, 0.14, 0.43, 0.80))
    stress_strain(left)
    degradation(right)
    fig.savefig(out, dpi=DPI, facecolor="white", metadata={"Software": None})
    plt.close(fig)


def main() -> None:
    root = Path(__file__).resolve().parent.parent
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else root / "vqk/ui/images/hss.png"
    out.parent.mkdir(parents=True, exist_ok=True)
    draw(out)
    print(out)


if __name__ == "__main__":
    main()
