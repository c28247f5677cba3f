import pytest
from pyqtgraph.widgets.TableWidget import TableWidget
from qtpy import QtWidgets

from vqk.ui.widgets.pagestack import PageStack


class Title(str):
    pass


@pytest.fixture
def stack(keep):
    return keep(PageStack())


def texts(stack):
    return [stack.tabText(i) for i in range(stack.count())]


def show(stack, fig):
    manager = fig.canvas.manager
    return stack.addFigureTab(manager.window, manager.canvas)


def test_class_registries_and_docs():
    assert PageStack.__annotations__ == {
        "canvases": "dict[str, FigureCanvas]",
        "tabs": "dict[str, QtWidgets.QWidget]",
    }
    assert PageStack.__doc__ == "Page stack with methods for adding tabs of any types."
    assert PageStack.getCanvas.__doc__ == "Get canvas with given label."
    assert PageStack.getFigure.__doc__ == "Get figure with given label."
    assert PageStack.figures.__doc__ == "Get all figures."
    assert issubclass(PageStack, QtWidgets.QTabWidget)


@pytest.mark.parametrize(
    "member, annotations",
    [
        ("addAnyTab", {"widget": "Type | QtWidgets.QWidget", "title": "str"}),
        ("addFigureTab", {"window": "MatplotlibMainWindow", "canvas": "FigureCanvas"}),
        ("addTableTab", {"title": "str", "return": "TableWidget"}),
        ("getCanvas", {"label": "str", "return": "FigureCanvas"}),
        ("getFigure", {"label": "str", "return": "Figure"}),
    ],
)
def test_annotations_are_source_texts(member, annotations):
    assert getattr(PageStack, member).__annotations__ == annotations


def test_figures_property_declares_its_result():
    assert PageStack.figures.fget.__annotations__ == {"return": "dict[str, Figure]"}


@pytest.mark.parametrize("title", ["Notes", ""])
def test_add_any_tab_from_class_and_instance(stack, title):
    label = stack.addAnyTab(QtWidgets.QLabel, title, "hello")
    assert isinstance(label, QtWidgets.QLabel) and label.text() == "hello"
    edit = QtWidgets.QLineEdit()
    assert stack.addAnyTab(edit, title + "2", "ignored", unknown=1) is edit
    assert texts(stack) == [title, title + "2"]
    assert stack.currentWidget() is edit
    assert stack.tabs == {title: label, title + "2": edit}


def test_existing_title_selects_its_page(stack):
    first = stack.addAnyTab(QtWidgets.QLabel, "a")
    stack.addAnyTab(QtWidgets.QLabel, "b")

    class Never(QtWidgets.QWidget):
        def __init__(self, *args, **kwargs):
            raise AssertionError("must not be built")

    assert stack.addAnyTab(Never, "a", 1, x=2) is first
    assert stack.addAnyTab(QtWidgets.QLabel(), "a") is first
    assert texts(stack) == ["a", "b"]
    assert stack.currentIndex() == 0


@pytest.mark.parametrize("bad", [None, 1, Title("t")])
def test_titles_and_labels_must_be_exact_strings(stack, bad):
    with pytest.raises(TypeError, match="'title'.*expected str"):
        stack.addAnyTab(QtWidgets.QLabel, bad)
    with pytest.raises(TypeError, match="'title'.*expected str"):
        stack.addTableTab([[1]], bad)
    for method in (stack.getCanvas, stack.getFigure):
        with pytest.raises(TypeError, match="'label'.*expected str"):
            method(bad)
    assert stack.count() == 0 and stack.tabs == {}


def test_non_widget_page_is_refused_and_not_registered(stack):
    with pytest.raises(TypeError):
        stack.addAnyTab(lambda: QtWidgets.QLabel(), "factory")
    assert stack.tabs == {} and stack.count() == 0


def test_table_tab_shows_rows_and_refills(stack):
    table = stack.addTableTab([[1, 2.5], [3, 4]], "Table")
    assert isinstance(table, TableWidget)
    assert (table.rowCount(), table.columnCount()) == (2, 2)
    assert table.item(0, 1).text() == "2.5"
    data = [{"x": 1, "y": 4}, {"x": 2, "y": 5}, {"x": 3, "y": 6}]
    assert stack.addTableTab(data, title="Table") is table
    assert stack.count() == 1
    assert (table.rowCount(), table.columnCount()) == (3, 2)
    assert [table.horizontalHeaderItem(i).text() for i in range(2)] == ["x", "y"]
    assert table.item(2, 1).text() == "6"


def test_table_title_of_a_page_without_set_data(stack):
    label = stack.addAnyTab(QtWidgets.QLabel, "Plain")
    stack.addAnyTab(QtWidgets.QLabel, "Other")
    with pytest.raises(AttributeError):
        stack.addTableTab([[1]], "Plain")
    assert stack.currentWidget() is label


def test_figure_tabs_and_lookups(stack, new_figure):
    assert stack.figures == {}
    first, second = new_figure(), new_figure()
    page = show(stack, first)
    assert page is first.canvas.manager.window
    show(stack, second)
    assert texts(stack) == ["Figure 1", "Figure 2"]
    assert stack.canvases == {"Figure 1": first.canvas, "Figure 2": second.canvas}
    figures = stack.figures
    assert figures == {"Figure 1": first, "Figure 2": second}
    assert figures is not stack.figures
    figures.clear()
    assert len(stack.figures) == 2
    assert stack.getCanvas("Figure 2") is second.canvas
    assert stack.getFigure("Figure 1") is first
    with pytest.raises(KeyError, match="Figure 3"):
        stack.getFigure("Figure 3")
    assert show(stack, first) is page
    assert texts(stack) == ["Figure 1", "Figure 2"] and stack.currentIndex() == 0


def test_canvas_without_figure_registers_nothing(stack):
    with pytest.raises(AttributeError):
        stack.addFigureTab(QtWidgets.QWidget(), object())
    assert stack.canvases == {} and stack.tabs == {}


def test_label_follows_translation(keep, new_figure):
    class German(PageStack):
        def tr(self, text):
            return {"Figure": "Abbildung"}.get(text, text)

    stack = keep(German())
    show(stack, new_figure())
    assert texts(stack) == ["Abbildung 1"]


def test_reused_number_shows_the_new_figure_in_place(stack, new_figure):
    import matplotlib.pyplot as plt

    old = new_figure()
    show(stack, old)
    stack.addTableTab([[1]], "T")
    plt.close(old)  # closed outside the window: its page stays
    new = new_figure()
    assert new.number == old.number
    page = show(stack, new)
    assert page is new.canvas.manager.window
    assert texts(stack) == ["Figure 1", "T"]
    assert stack.widget(0) is page and stack.currentIndex() == 0
    assert stack.tabs["Figure 1"] is page
    assert stack.getFigure("Figure 1") is new


def test_registries_are_shared_between_stacks(keep, stack):
    other = keep(PageStack())
    label = stack.addAnyTab(QtWidgets.QLabel, "shared")
    assert other.addAnyTab(QtWidgets.QLabel, "shared") is label
    assert other.count() == 0
    assert other.tabs is stack.tabs is PageStack.tabs
