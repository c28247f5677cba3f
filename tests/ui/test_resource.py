from importlib.resources import files
from types import SimpleNamespace

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pytest
from matplotlib.collections import LineCollection, PolyCollection
from scipy import stats

from vqk.figure import FigureProperties
from vqk.models import Model
from vqk.ui.resource import getTemplate

TEMPLATES = files("vqk.ui") / "templates"


def test_template_text_is_the_shipped_file():
    text = getTemplate("jointdist.py.in")
    assert text == (TEMPLATES / "jointdist.py.in").read_text(encoding="utf-8-sig")
    assert getTemplate("jointdist.py.in", encoding="ascii") == text
    compile(text, "jointdist.py.in", "exec")


@pytest.mark.parametrize(
    "args, error, match",
    [
        (("missing.py.in",), FileNotFoundError, r"No such template: 'missing.py.in'"),
        (("../resource.py",), ValueError, "must be a file name, got '../resource.py'"),
        (("",), ValueError, "must be a file name"),
        ((b"jointdist.py.in",), TypeError, r"'name' has incorrect type \(expected str, got bytes\)"),
        (("jointdist.py.in", None), TypeError, "'encoding' has incorrect type"),
        (("jointdist.py.in", "no-such-codec"), LookupError, "no-such-codec"),
    ],
)
def test_template_errors(args, error, match):
    with pytest.raises(error, match=match):
        getTemplate(*args)


@pytest.fixture(scope="module")
def model():
    return Model.load(str(files("vqk") / "data" / "clay.json"))


@pytest.fixture(scope="module")
def result(model):
    return model.jointdist.predict(sigma_v=100.0, w=45.0)["su"]


@pytest.fixture
def agg():
    previous = matplotlib.get_backend()
    plt.switch_backend("agg")
    yield
    plt.close("all")
    plt.switch_backend(previous)


PROPS = dict(
    xlabel="su (kPa)", ylabel="PDF",
    label_unconditional_pdf="U pdf", label_unconditional_bounds="U bounds",
    label_conditional_pdf="C pdf", label_conditional_bounds="C bounds",
)


def draw(result):
    namespace = {"result": result, "props": FigureProperties(**PROPS)}
    exec(getTemplate("jointdist.py.in"), namespace)
    return namespace["fig"], namespace["ax"]


def curves(ax):
    """Each drawn density as (x, y) arrays, and the tops of its shaded interval
    and of its median line."""
    shaded = [c for c in ax.collections if isinstance(c, PolyCollection)]
    medians = [c for c in ax.collections if isinstance(c, LineCollection)]
    out = []
    for line, area, median in zip(ax.lines, shaded, medians):
        top = area.get_paths()[0].vertices
        top = top[top[:, 1] > 0]
        out.append((np.asarray(line.get_xdata()), np.asarray(line.get_ydata()), top,
                    median.get_segments()[0][1]))
    return out


def on_curve(x, y, points):
    order = np.argsort(x)
    return np.interp(points[:, 0], x[order], y[order])


def test_jointdist_template_draws_both_densities_with_intervals_and_medians(agg, result):
    fig, ax = draw(result)
    assert plt.get_fignums() == [fig.number] and fig.axes == [ax]
    dists = [result.unconditioning, result.conditioning]
    assert [(list(line.get_xdata()), line.get_label()) for line in ax.lines] == [
        (d.y0, label) for d, label in zip(dists, ["U pdf", "C pdf"])]
    shaded = [c for c in ax.collections if isinstance(c, PolyCollection)]
    assert [c.get_label() for c in shaded] == ["U bounds", "C bounds"]
    for c, d in zip(shaded, dists):
        xs = c.get_paths()[0].vertices[:, 0]
        assert xs.min() == pytest.approx(d.lb) and xs.max() == pytest.approx(d.ub)
    medians = [c for c in ax.collections if isinstance(c, LineCollection)]
    assert [c.get_segments()[0][0][0] for c in medians] == pytest.approx([d.mean for d in dists])
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["U pdf", "U bounds", "C pdf", "C bounds"]
    assert ax.get_xlabel() == "su (kPa)" and ax.get_ylim()[0] == 0


def test_the_densities_are_those_of_the_key(agg, model, result):
    # su is predicted through log(su): its drawn densities hold the mass over su.
    for (x, y, top, median), d in zip(curves(draw(result)[1]), [result.unconditioning,
                                                                 result.conditioning]):
        assert np.trapezoid(y, x) == pytest.approx(1, abs=0.03)
        assert np.trapezoid(d.pdf, d.y0) != pytest.approx(1, abs=0.5)
        assert top[:, 1] == pytest.approx(on_curve(x, y, top), rel=1e-9)
        assert median[1] == pytest.approx(on_curve(x, y, np.array([median]))[0], rel=1e-9)
    # w is its own variable: the densities are drawn as they are.
    w = model.jointdist.predict(sigma_v=100.0, su=40.0)["w"]
    for (x, y, _, _), d in zip(curves(draw(w)[1]), [w.unconditioning, w.conditioning]):
        assert list(y) == d.pdf


def standard_normal_onto(key):
    """y ~ N(0, 1) mapped onto its key by `key`, as a prediction would hold it."""
    y = np.linspace(stats.norm.ppf(0.001), stats.norm.ppf(0.999), 1000)
    inner = np.linspace(stats.norm.ppf(0.025), stats.norm.ppf(0.975), 1000)
    dist = SimpleNamespace(y=list(y), y0=list(key(y)), pdf=list(stats.norm.pdf(y)),
                           bounds=list(key(inner)), pdf_bounds=list(stats.norm.pdf(inner)),
                           lb=float(key(inner[0])), ub=float(key(inner[-1])), mean=float(key(0.0)))
    return SimpleNamespace(unconditioning=dist, conditioning=dist)


@pytest.mark.parametrize("key,density", [
    (lambda y: y, stats.norm.pdf),
    (np.exp, stats.lognorm(1).pdf),                  # rising mapping
    (lambda y: np.exp(-y), stats.lognorm(1).pdf),    # falling: the grids run downwards
    (lambda y: 10 - 2 * y, stats.norm(10, 2).pdf),
])
def test_mapped_densities_follow_the_key_s_distribution(agg, key, density):
    for x, y, top, median in curves(draw(standard_normal_onto(key))[1]):
        assert y == pytest.approx(density(x), rel=1e-3)
        assert top[:, 1] == pytest.approx(density(top[:, 0]), rel=1e-3)
        assert top[:, 0].min() == pytest.approx(min(key(stats.norm.ppf([0.025, 0.975]))))
        assert median[1] == pytest.approx(density(median[0]), rel=1e-3)


@pytest.fixture(scope="module")
def unconditioned(model):
    """A prediction without inputs: both densities the same, the legend at its widest."""
    return model.jointdist.predict()["su"]


LONG_PROPS = dict(
    PROPS, ylabel="Probability density function (PDF)",
    label_unconditional_pdf="Unconditional PDF", label_conditional_pdf="Conditional PDF",
    label_unconditional_bounds="Unconditional 95% CI \n(lb=7.60, ub=75.46, median=33.56)",
    label_conditional_bounds="Conditional 95% CI \n(lb=7.60, ub=75.46, median=33.56)",
)


# The figure's canvas in the query tab of the smallest main window, and a larger one.
@pytest.mark.parametrize("pixels", [(426, 313), (620, 463), (900, 700)])
def test_labels_stay_inside_and_the_legend_clear_of_the_curves(agg, unconditioned, pixels):
    namespace = {"result": unconditioned, "props": FigureProperties(**LONG_PROPS)}
    exec(getTemplate("jointdist.py.in"), namespace)
    fig, ax = namespace["fig"], namespace["ax"]
    fig.set_size_inches(pixels[0] / fig.dpi, pixels[1] / fig.dpi)   # the tab resizes the canvas
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    width, height = pixels
    shown = [label for axis in (ax.xaxis, ax.yaxis)
             for label, at in zip(axis.get_ticklabels(), axis.get_ticklocs())
             if min(axis.get_view_interval()) <= at <= max(axis.get_view_interval())]
    texts = [ax.xaxis.label, ax.yaxis.label] + shown
    for text in texts:
        box = text.get_window_extent(renderer)
        assert box.x0 >= -1 and box.y0 >= -1 and box.x1 <= width + 1 and box.y1 <= height + 1, (
            text.get_text(), box)
    legend = ax.get_legend().get_window_extent(renderer)
    for line in ax.lines:
        points = ax.transData.transform(np.column_stack([line.get_xdata(), line.get_ydata()]))
        assert not legend.count_contains(points), line.get_label()
