#!/usr/bin/env python3
"""Draws the application's icon, vqk/ui/icons/logo.ico.

A dark blue rounded square: a white V above the ground surface and three
strata below it (sand, clay, gravel), the colours of the start-up picture.
Rendered with matplotlib's Agg backend and stored by Pillow at the usual icon
sizes; the small sizes are drawn with fewer details so they stay crisp.

Usage: python tools/make-app-icon.py [output.ico]
"""
import io
import sys
from pathlib import Path

import matplotlib

matplotlib.use("agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.patches import FancyBboxPatch, Polygon  # noqa: E402
from PIL import Image  # noqa: E402

NAVY = "#1f3b63"
GRASS = "#6f9a45"
STRATA = [("#c9a86a", 0.38), ("#7d8a93", 0.24), ("#8a7f73", 0.04)]  # colour, bottom
GROUND = 0.50
SIZES = [16, 24, 32, 48, 64, 128, 256]


def draw(size: int) -> Image.Image:
    detailed = size >= 48
    fig = plt.figure(figsize=(1, 1), dpi=size * 4)  # drawn large, then reduced
    fig.patch.set_alpha(0)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    ax.axis("off")
    square = FancyBboxPatch((0.04, 0.04), 0.92, 0.92, boxstyle="round,pad=0,rounding_size=0.16",
                            facecolor=NAVY, edgecolor="none")
    ax.add_patch(square)

    x = np.linspace(0, 1, 200)
    top = np.full_like(x, GROUND)
    for colour, level in STRATA:
        bottom = level + (0.02 * np.sin(7 * x + 10 * level) if detailed and level > 0.1 else 0 * x)
        band = ax.fill_between(x, bottom, top, color=colour, linewidth=0)
        band.set_clip_path(square)
        top = bottom
    ground = ax.plot([0, 1], [GROUND, GROUND], color=GRASS, linewidth=0.035 * 72)[0]
    ground.set_clip_path(square)

    # The V: a bold chevron standing on the ground surface.
    outer = [(0.22, 0.88), (0.40, 0.88), (0.50, 0.64), (0.60, 0.88), (0.78, 0.88),
             (0.56, GROUND + 0.05), (0.44, GROUND + 0.05)]
    ax.add_patch(Polygon(outer, closed=True, facecolor="white", edgecolor="none"))

    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=size * 4, transparent=True)
    plt.close(fig)
    buf.seek(0)
    return Image.open(buf).convert("RGBA").resize((size, size), Image.LANCZOS)


def main() -> None:
    root = Path(__file__).resolve().parent.parent
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else root / "vqk/ui/icons/logo.ico"
    out.parent.mkdir(parents=True, exist_ok=True)
    images = [draw(size) for size in SIZES]
    images[-1].save(out, format="ICO", sizes=[(s, s) for s in SIZES], append_images=images[:-1])
    print(out)


if __name__ == "__main__":
    main()
