#!/usr/bin/env python3
"""Draws the HSS tab's picture, vqk/ui/images/hss.png.

A labelled sketch of the Hardening Soil model with small-strain stiffness:
above, the hyperbolic stress-strain curve of a drained triaxial test with the
secant stiffness E50, an unloading-reloading cycle with Eur and the failure
and asymptotic deviatoric stresses; below, the decay of the secant shear
modulus G/G0 with the shear strain, with the threshold strain γ0.7 at
G/G0 = 0.722. The tab scales the picture to the width of its input list, so
its texts are large; it is square, so that the HSS tab fits the 600-pixel
main window beside its input list.

Rendered with matplotlib's Agg backend and its bundled DejaVu fonts, so the
file depends on nothing of the machine.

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
LIGHT = "#eef2f7"
WIDTH, HEIGHT, DPI = 4.0, 4.0, 200  # 800 x 800 pixels

# Stress-strain curve q(ε1) = ε1 / (1/Ei + ε1/qa), qf = Rf qa, Ei = 2 E50/(2 - Rf).
QF, RF, E50 = 1.0, 0.9, 1.0 / 0.030
QA = QF / RF
EI = 2 * E50 / (2 - RF)
EUR = 3.2 * E50


def q_of(eps):
    return eps / (1 / EI + eps / QA)


def style(ax, title):
    ax.set_facecolor("white")
    for side in ("top", "right"):
        ax.spines[side].set_visible(False)
    for side in ("left", "bottom"):
        ax.spines[side].set_color(GREY)
        ax.spines[side].set_linewidth(1.2)
    ax.tick_params(colors=GREY, labelsize=9, length=0)
    ax.set_title(title, loc="left", fontsize=11.5, fontweight="bold", color=NAVY, pad=8)


def axis_names(ax, x, y):
    """Axis names at the ends of axes without ticks, as in a sketch."""
    ax.text(1.0, -0.025, x, transform=ax.transAxes, ha="right", va="top", fontsize=10.5, color=NAVY)
    ax.text(0.02, 1.0, y, transform=ax.transAxes, ha="left", va="top", fontsize=10.5, color=NAVY)


def stress_strain(ax):
    style(ax, "Stress–strain (drained triaxial)")
    eps = np.linspace(0, 0.16, 400)
    ax.axhline(QA, color=GREY, linestyle=":", linewidth=1.2)
    ax.axhline(QF, color=GREY, linestyle="--", linewidth=1.2)
    ax.text(0.163, QA + 0.01, r"asymptote $q_a = q_f/R_f$", ha="right", va="bottom", fontsize=9,
            color=GREY)
    ax.text(0.163, QF + 0.01, r"failure $q_f$", ha="right", va="bottom", fontsize=9, color=GREY)

    # Unloading-reloading cycle from a point on the curve: a narrow loop of
    # mean slope Eur.
    e1 = 0.075
    q1 = q_of(e1)
    q2 = 0.2
    t = np.linspace(0, 1, 80)
    q = q1 - (q1 - q2) * t
    straight = e1 - (q1 - q) / EUR
    bulge = 0.0025 * np.sin(np.pi * t)
    ax.plot(straight - bulge, q, color=ORANGE, linewidth=1.8)
    ax.plot(straight + bulge, q, color=ORANGE, linewidth=1.8)

    ax.plot(eps, q_of(eps), color=NAVY, linewidth=2.6)

    # Secant stiffness at half the failure stress.
    e50 = QF / 2 / E50
    ax.plot([0, 2.2 * e50], [0, 2.2 * QF / 2], color=NAVY, linewidth=1.4, linestyle=(0, (5, 3)))
    ax.plot([e50], [QF / 2], "o", color=NAVY, markersize=5)
    ax.plot([0, e50], [QF / 2, QF / 2], color=GREY, linewidth=0.9, linestyle=":")
    ax.annotate(r"$E_{50}$", xy=(1.7 * e50, 1.7 * QF / 2), xytext=(0.052, 0.50), fontsize=13,
                color=NAVY, arrowprops=dict(arrowstyle="-", color=NAVY, linewidth=0.9))
    ax.text(-0.003, QF / 2, r"$q_f/2$", ha="right", va="center", fontsize=9.5, color=GREY)
    ax.annotate(r"$E_{ur}$", xy=(e1 - (q1 - 0.42) / EUR + 0.0025, 0.42), xytext=(0.098, 0.30),
                fontsize=13, color=ORANGE,
                arrowprops=dict(arrowstyle="-", color=ORANGE, linewidth=0.9))

    ax.set_xlim(0, 0.165)
    ax.set_ylim(0, 1.25)
    ax.set_xticks([])
    ax.set_yticks([])
    axis_names(ax, r"axial strain $\varepsilon_1$", r"deviatoric stress $q$")


def degradation(ax):
    style(ax, "Small-strain stiffness")
    g07 = 2e-4
    gamma = np.logspace(-6, -2, 400)
    ratio = 1 / (1 + 0.385 * gamma / g07)
    ax.axvspan(1e-6, 1e-5, color=LIGHT, zorder=0)
    ax.text(3.2e-6, 0.08, "very small\nstrains", ha="center", va="bottom", fontsize=8.5, color=GREY)
    ax.plot(gamma, ratio, color=NAVY, linewidth=2.6)
    ax.plot([g07, g07], [0, 0.722], color=ORANGE, linewidth=1.2, linestyle="--")
    ax.plot([1e-6, g07], [0.722, 0.722], color=ORANGE, linewidth=1.2, linestyle="--")
    ax.plot([g07], [0.722], "o", color=ORANGE, markersize=6)
    ax.text(g07 * 1.25, 0.03, r"$\gamma_{0.7}$", fontsize=13, color=ORANGE, va="bottom")
    ax.text(1.15e-6, 0.735, "0.722", fontsize=9.5, color=ORANGE, va="bottom")
    ax.text(1.15e-6, 1.02, r"$G_0$: stiffness at very small strains", fontsize=9.5, color=GREY,
            va="bottom")
    ax.text(1.5e-3, 0.87, r"$\dfrac{G}{G_0} = \dfrac{1}{1 + 0.385\,\gamma/\gamma_{0.7}}$",
            fontsize=9.5, color=NAVY, ha="center", va="center")
    ax.set_xscale("log")
    ax.set_xlim(1e-6, 1e-2)
    ax.set_ylim(0, 1.12)
    ax.set_yticks([0, 0.5, 1.0])
    ax.set_xticks([1e-6, 1e-5, 1e-4, 1e-3, 1e-2])
    ax.minorticks_off()
    ax.set_xlabel(r"shear strain $\gamma$", fontsize=10.5, color=NAVY, labelpad=4)
    ax.set_ylabel(r"$G/G_0$", fontsize=10.5, color=NAVY, labelpad=4)


def draw(out: Path) -> None:
    plt.rcParams.update({"font.family": "DejaVu Sans", "mathtext.fontset": "dejavusans"})
    fig = plt.figure(figsize=(WIDTH, HEIGHT), dpi=DPI, facecolor="white")
    top = fig.add_axes((0.14, 0.585, 0.82, 0.35))
    bottom = fig.add_axes((0.14, 0.115, 0.82, 0.33))
    stress_strain(top)
    degradation(bottom)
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
