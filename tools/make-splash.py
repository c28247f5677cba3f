#!/usr/bin/env python3
"""Draws the start-up picture, vqk/ui/images/splash.png.

The product name, its purpose and the version from pyproject.toml on a dark
blue field at the left; at the right a soil profile: strata with their
patterns under the ground surface, a cone penetration trace and a density
curve of one parameter. The application scales the picture to 4/3 of the main
window's width (1333 pixels for the 1000-pixel window), so it is drawn at
1600 x 600 pixels and only ever scaled down.

Rendered with matplotlib's Agg backend and its bundled DejaVu fonts; the
patterns come from a seeded generator, so a rerun reproduces the file.

Usage: python tools/make-splash.py [output.png]
"""
import sys
import tomllib
from pathlib import Path

import matplotlib

matplotlib.use("agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.colors import to_rgb  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
SEED = 20241221
W, H, DPI = 16.0, 6.0, 100  # 1600 x 600 pixels
NAVY_DARK, NAVY = "#10223a", "#1f3b63"
ORANGE = "#f2a33a"
SOIL_LEFT = 0.50  # where the profile starts, as a fraction of the width

# Strata from the top: (bottom depth as a fraction of the height, colour, pattern).
STRATA = [
    (0.80, "#6b4f2f", "topsoil"),
    (0.62, "#c9a86a", "sand"),
    (0.36, "#7d8a93", "clay"),
    (0.20, "#a99a7c", "silt"),
    (0.00, "#8a7f73", "gravel"),
]
GROUND = 0.86


def version() -> str:
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]["version"]


def boundary(x, level, rng, amplitude=0.012):
    """A gently undulating stratum boundary at `level`."""
    phase = rng.uniform(0, 2 * np.pi, 3)
    waves = (np.sin(6 * x + phase[0]) + 0.5 * np.sin(15 * x + phase[1])
             + 0.3 * np.sin(31 * x + phase[2]))
    return level + amplitude * waves


def pattern(ax, kind, x, lower, upper, rng):
    """Marks of a stratum between the curves `lower` and `upper` over `x`."""
    def inside(n):
        px = rng.uniform(x[0] + 0.005, x[-1], n)
        lo, hi = np.interp(px, x, lower), np.interp(px, x, upper)
        py = lo + rng.uniform(0.08, 0.92, n) * (hi - lo)
        return px, py

    if kind == "sand":
        px, py = inside(900)
        ax.scatter(px, py, s=2.2, color="#8c6d3a", alpha=0.55, linewidths=0, zorder=3)
    elif kind == "gravel":
        px, py = inside(160)
        ax.scatter(px, py, s=rng.uniform(14, 60, px.size), facecolors="none", edgecolors="#5d544b",
                   linewidths=1.1, alpha=0.7, zorder=3)
    elif kind == "clay":
        for f in np.linspace(0.12, 0.88, 7):
            y = lower + f * (upper - lower)
            gaps = np.where(np.sin(40 * x + 7 * f) > 0.75, np.nan, y)
            ax.plot(x, gaps, color="#5b6770", linewidth=1.0, alpha=0.6, zorder=3)
    elif kind == "silt":
        for f in np.linspace(0.2, 0.8, 4):
            y = lower + f * (upper - lower)
            ax.plot(x, y, color="#7a6c52", linewidth=0.9, alpha=0.55, dashes=(2, 4), zorder=3)
        px, py = inside(200)
        ax.scatter(px, py, s=1.5, color="#6d604a", alpha=0.5, linewidths=0, zorder=3)
    elif kind == "topsoil":
        px, py = inside(140)
        ax.scatter(px, py, s=3, color="#3f2c18", alpha=0.5, linewidths=0, zorder=3)


def soil_profile(ax, rng):
    x = np.linspace(SOIL_LEFT, 1.0, 500)
    top = np.full_like(x, GROUND)
    for level, colour, kind in STRATA:
        bottom = boundary(x, level, rng) if level > 0 else np.zeros_like(x)
        ax.fill_between(x, bottom, top, color=colour, linewidth=0, zorder=2)
        pattern(ax, kind, x, bottom, top, rng)
        ax.plot(x, bottom, color="#2b2b2b", linewidth=0.8, alpha=0.35, zorder=3)
        top = bottom
    # Grass line along the ground surface.
    ax.plot(x, np.full_like(x, GROUND), color="#6f9a45", linewidth=4, zorder=4,
            solid_capstyle="butt")

    # Cone penetration trace: the resistance grows with depth and changes with
    # the strata (high in sand and gravel, low in clay).
    depth = np.linspace(GROUND, 0.03, 600)

    def layer(top, bottom, value):
        return value / (1 + np.exp((depth - top) / 0.006)) / (1 + np.exp((bottom - depth) / 0.006))

    qc = 0.012 + 0.035 * (GROUND - depth)
    qc += layer(0.80, 0.62, 0.075) + layer(0.36, 0.20, 0.018) + layer(0.20, -1, 0.09)
    qc += 0.012 * np.convolve(rng.standard_normal(depth.size), np.ones(25) / 25, mode="same")
    base = 0.62
    ax.plot([base, base], [GROUND + 0.03, 0.03], color="white", linewidth=1, alpha=0.5, zorder=5)
    ax.plot(base + qc[5:-5], depth[5:-5], color="white", linewidth=2, zorder=5)
    ax.text(base, GROUND + 0.045, "CPT", color="white", fontsize=12, ha="center", va="bottom",
            fontweight="bold", zorder=5)

    # A density curve of one parameter with its 95 % interval, above the ground.
    cx = np.linspace(0.80, 0.97, 200)
    z = (cx - 0.86) / 0.03
    cy = np.exp(-0.5 * (np.arcsinh(z) * 1.2 + 0.25) ** 2) / np.sqrt(1 + z * z)
    cy = GROUND + 0.015 + 0.075 * cy / cy.max()
    band = (cx > 0.83) & (cx < 0.93)
    ax.fill_between(cx[band], GROUND + 0.015, cy[band], color=ORANGE, alpha=0.85, linewidth=0,
                    zorder=5)
    ax.plot(cx, cy, color="white", linewidth=2.2, zorder=6)


def field(rows=256):
    """The blue field's colour from the top row to the bottom row."""
    top, bottom = np.array(to_rgb(NAVY)), np.array(to_rgb(NAVY_DARK))
    t = np.linspace(0, 1, rows)[:, None]
    return (1 - t) * top + t * bottom


def fade(ax, width=0.14):
    """Blends the left edge of the profile into the blue field."""
    rgb = field()
    alpha = np.linspace(1, 0, 256) ** 1.5
    image = np.concatenate([np.repeat(rgb[:, None, :], 256, axis=1),
                            np.broadcast_to(alpha[None, :, None], (256, 256, 1))], axis=2)
    ax.imshow(image, extent=(SOIL_LEFT, SOIL_LEFT + width, 0, 1), aspect="auto", zorder=7,
              interpolation="bilinear")
    ax.imshow(field()[:, None, :], extent=(0, SOIL_LEFT + 0.001, 0, 1), aspect="auto", zorder=7)


def texts(ax):
    ax.text(0.055, 0.60, "Velquist", color="white", fontsize=84, fontweight="bold", va="baseline",
            zorder=10)
    ax.plot([0.058, 0.115], [0.53, 0.53], color=ORANGE, linewidth=5, solid_capstyle="butt",
            zorder=10)
    ax.text(0.058, 0.41, "Soil parameters from measured data", color="#dbe4ef", fontsize=24,
            va="baseline", zorder=10)
    ax.text(0.058, 0.33, "Joint distribution  ·  Neural network  ·  HSS stiffness",
            color="#9fb2c8", fontsize=15, va="baseline", zorder=10)
    ax.text(0.058, 0.09, f"Version {version()}", color="#9fb2c8", fontsize=15, va="baseline",
            zorder=10)


def draw(out: Path) -> None:
    rng = np.random.default_rng(SEED)
    plt.rcParams.update({"font.family": "DejaVu Sans"})
    fig = plt.figure(figsize=(W, H), dpi=DPI)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    ax.axis("off")
    ax.imshow(field()[:, None, :], extent=(0, 1, 0, 1), aspect="auto", zorder=0)
    soil_profile(ax, rng)
    fade(ax)
    texts(ax)
    fig.savefig(out, dpi=DPI, metadata={"Software": None})
    plt.close(fig)


def main() -> None:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "vqk/ui/images/splash.png"
    out.parent.mkdir(parents=True, exist_ok=True)
    draw(out)
    print(out)


if __name__ == "__main__":
    main()
