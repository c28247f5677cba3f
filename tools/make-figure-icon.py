#!/usr/bin/env python3
"""Draws the figure window's icon, vqk/ui/widgets/icons/logo.ico.

A density curve with its shaded 95 % interval and the median line on a dark
blue rounded square, rendered with matplotlib's Agg backend and stored by
Pillow at the usual icon sizes.

Usage: python tools/make-figure-icon.py [output.ico]
"""
import io
import sys
from pathlib import Path

import matplotlib

matplotlib.use("agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.patches import FancyBboxPatch  # noqa: E402
from PIL import Image  # noqa: E402

SIZE = 256
SIZES = [(16, 16), (24, 24), (32, 32), (48, 48), (64, 64), (128, 128), (256, 256)]


def draw() -> Image.Image:
    fig = plt.figure(figsize=(1, 1), dpi=SIZE)
    fig.patch.set_alpha(0)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    ax.axis("off")
    ax.add_patch(FancyBboxPatch((0.04, 0.04), 0.92, 0.92, boxstyle="round,pad=0,rounding_size=0.16",
                                facecolor="#1f3b63", edgecolor="none"))
    x = np.linspace(0.12, 0.88, 200)
    # A right-skewed density, as a Johnson SU marginal of a soil parameter looks.
    z = (x - 0.40) / 0.2
    y = np.exp(-0.5 * (np.arcsinh(z) * 1.3 + 0.3) ** 2) / np.sqrt(1 + z * z)
    y = 0.16 + 0.62 * y / y.max()
    lo, hi = 0.22, 0.72
    band = (x >= lo) & (x <= hi)
    ax.fill_between(x[band], 0.16, y[band], color="#f2a33a", alpha=0.85, linewidth=0)
    ax.plot(x, y, color="white", linewidth=3.5, solid_capstyle="round")
    median = x[np.argmax(y)] + 0.03
    ax.plot([median, median], [0.16, np.interp(median, x, y)], color="#1f3b63", linewidth=2.5)
    ax.plot([0.12, 0.88], [0.16, 0.16], color="white", linewidth=3, solid_capstyle="round")
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=SIZE, transparent=True)
    plt.close(fig)
    buf.seek(0)
    return Image.open(buf).convert("RGBA")


def main() -> None:
    root = Path(__file__).resolve().parent.parent
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else root / "vqk/ui/widgets/icons/logo.ico"
    out.parent.mkdir(parents=True, exist_ok=True)
    draw().save(out, format="ICO", sizes=SIZES)
    print(out)


if __name__ == "__main__":
    main()
