from importlib.resources import files

import matplotlib
import matplotlib.pyplot as plt
import pytest
from matplotlib.collections import LineCollection, PolyCollection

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
def result():
    model = Model.load(str(files("vqk") / "data" / "clay.json"))
    return model.jointdist.predict(sigma_v=100.0, w=45.0)["su"]


@pytest.fixture
def agg():
    previous = matplotlib.get_backend()
    plt.switch_backend("agg")
    yield
    plt.close("all")
    plt.switch_backend(previous)


def test_jointdist_template_draws_both_densities_with_intervals_and_medians(agg, result):
    props = FigureProperties(
        xlabel="su (kPa)", ylabel="PDF",
        label_unconditional_pdf="U pdf", label_unconditional_bounds="U bounds",
        label_conditional_pdf="C pdf", label_conditional_bounds="C bounds",
    )
    namespace = {"result": result, "props": props}
    exec(getTemplate("jointdist.py.in"), namespace)
    fig, ax = namespace["fig"], namespace["ax"]
    assert plt.get_fignums() == [fig.number] and fig.axes == [ax]
    dists = [result.unconditioning, result.conditioning]
    assert [(list(line.get_xdata()), list(line.get_ydata()), line.get_label()) for line in ax.lines] == [
        (d.y0, d.pdf, label) for d, label in zip(dists, ["U pdf", "C pdf"])]
    shaded = [c for c in ax.collections if isinstance(c, PolyCollection)]
    assert [c.get_label() for c in shaded] == ["U bounds", "C bounds"]
    for c, d in zip(shaded, dists):
        xs = c.get_paths()[0].vertices[:, 0]
        assert xs.min() == pytest.approx(d.lb) and xs.max() == pytest.approx(d.ub)
    medians = [c for c in ax.collections if isinstance(c, LineCollection)]
    assert [c.get_segments()[0][0][0] for c in medians] == pytest.approx([d.mean for d in dists])
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["U pdf", "U bounds", "C pdf", "C bounds"]
    assert ax.get_xlabel() == "su (kPa)" and ax.get_ylim()[0] == 0
