import matplotlib
import matplotlib.pyplot as plt
import pytest
from qtpy import QtCore, QtWidgets

from vqk.ui.widgets.formulaview import FormulaView

BAD = r"\frac{"


@pytest.fixture
def view(keep):
    return lambda *args, **kwargs: keep(FormulaView(*args, **kwargs))


def alphas(pixmap):
    image = pixmap.toImage()
    return [image.pixelColor(x, y).alpha() for x in range(image.width())
            for y in range(image.height())]


def test_loading_sets_the_computer_modern_math_fonts():
    assert matplotlib.rcParams["mathtext.fontset"] == "cm"
    assert b"Cmmi10" in FormulaView.TeX2svg(r"\alpha")


def test_a_view_shows_its_formula(view):
    v = view(r"E_{50}^{ref}")
    assert FormulaView.__doc__ == "Render TeX formula to QLabel."
    assert isinstance(v, QtWidgets.QLabel) and v.TeX == r"E_{50}^{ref}"
    assert not v.pixmap().isNull() and v.text() == ""
    assert v.alignment() == QtCore.Qt.AlignmentFlag.AlignCenter
    assert v.pixmap().size() == FormulaView.TeX2QPixmap(r"E_{50}^{ref}").size()


def test_arguments_go_to_the_label(keep, view):
    parent = keep(QtWidgets.QWidget())
    v = view("x", parent, QtCore.Qt.WindowType.Tool, toolTip="formula")
    assert v.parent() is parent and v.windowFlags() & QtCore.Qt.WindowType.Tool
    assert v.toolTip() == "formula"
    assert view(TeX="y", parent=parent).TeX == "y"


@pytest.mark.parametrize("bad,name", [(5, "int"), (None, "NoneType"), (b"x", "bytes")])
def test_formula_must_be_a_text(view, bad, name):
    text = f"Argument 'TeX' has incorrect type (expected str, got {name})"
    with pytest.raises(TypeError) as err:
        FormulaView(bad)
    assert str(err.value) == text
    v = view("x")
    before = v.pixmap().toImage()
    with pytest.raises(TypeError) as err:
        v.setTeX(bad)
    assert str(err.value) == text
    assert v.TeX == "x" and v.pixmap().toImage() == before


def test_set_tex_renders_the_new_formula(view):
    v = view("x")
    v.setTeX(r"x + y + z")
    assert v.TeX == "x + y + z"
    assert v.pixmap().size() == FormulaView.TeX2QPixmap("x + y + z").size()


def test_a_bad_formula_warns_and_keeps_the_picture(view, message_box, translate):
    translate("FormulaView", {"Warning": "Warnung"})
    v = view("x")
    before = v.pixmap().toImage()
    v.setTeX(BAD)
    [asked] = message_box.asked
    assert asked["warning"] == "Warnung" and asked["parent"] is v
    assert asked["text"].startswith("ValueError(")
    assert v.TeX == BAD and v.pixmap().toImage() == before
    assert plt.get_fignums() == []


def test_a_new_view_with_a_bad_formula_stays_empty(view, message_box):
    v = view(BAD)
    assert len(message_box.asked) == 1 and v.pixmap().isNull()


def test_pixmap_is_transparent_and_grows_with_text_and_size():
    small, wide = FormulaView.TeX2QPixmap("x"), FormulaView.TeX2QPixmap("x + y + z")
    large = FormulaView.TeX2QPixmap(mathTeX="x", fontsize=40)
    assert wide.width() > small.width() and wide.height() == small.height()
    assert large.width() > small.width() and large.height() > small.height()
    a = alphas(wide)
    assert a[0] == 0 and min(a) == 0 and max(a) == 255
    image = wide.toImage()
    assert image.pixelColor(image.width() - 1, 0).alpha() == 0


def test_the_formula_is_inserted_not_formatted():
    assert FormulaView.TeX2QPixmap("{0}").size() == FormulaView.TeX2QPixmap("0").size()
    assert not FormulaView.TeX2QPixmap(5).isNull()       # no type test of its own


def test_svg_document():
    svg = FormulaView.TeX2svg(formula=r"\frac{a}{b}", fontsize=14, dpi=72)
    assert type(svg) is bytes
    assert svg.startswith(b"<?xml") and svg.rstrip().endswith(b"</svg>")
    assert FormulaView.TeX2svg.__doc__.splitlines()[0] == "Render TeX formula to SVG."


@pytest.mark.parametrize("render", [FormulaView.TeX2QPixmap, FormulaView.TeX2svg])
@pytest.mark.parametrize("formula", ["x^2", BAD])
def test_renderings_leave_the_open_figures_as_they_were(render, formula):
    fig = plt.figure()
    try:
        render(formula)
    except ValueError:
        assert formula == BAD
    assert plt.get_fignums() == [fig.number]


def test_screenshot(view, tmp_path):
    v = view(r"\sigma_3' = 100\,\mathrm{kPa}")
    v.resize(200, 50)
    assert v.grab().save(str(tmp_path / "formula.png"))
