import os
import subprocess
import sys

import matplotlib
import matplotlib.pyplot as plt
import pytest
from qtpy import QtCore, QtGui, QtWidgets

from vqk.ui.widgets.pageframe import PageFrame
from vqk.ui.widgets.pagestack import PageStack
from vqk.version import __version__

Yes = QtWidgets.QMessageBox.StandardButton.Yes
No = QtWidgets.QMessageBox.StandardButton.No


def texts(stack):
    return [stack.tabText(i) for i in range(stack.count())]


def add_figure(frame, fig):
    manager = fig.canvas.manager
    return frame.pageStack.addFigureTab(manager.window, manager.canvas)


@pytest.fixture
def filled(frame, new_figure):
    """A frame with two figure tabs and a table tab between them."""
    figs = [new_figure("a"), new_figure("b")]
    add_figure(frame, figs[0])
    frame.pageStack.addTableTab([[1, 2]], "Table")
    add_figure(frame, figs[1])
    return frame, figs


def test_new_frame(frame):
    stack = frame.pageStack
    assert not frame.isVisible()
    assert frame.windowTitle() == f"Velquist {__version__}"
    assert (frame.width(), frame.height()) == (640, 480)
    assert frame.centralWidget() is stack and isinstance(stack, PageStack)
    assert stack.parent() is frame
    assert stack.count() == 0
    assert stack.tabPosition() == QtWidgets.QTabWidget.TabPosition.South
    assert stack.tabsClosable()
    assert not frame.windowIcon().isNull()
    assert PageFrame.__doc__ == "Window for displaying tabbed matplotlib figures or data tables."
    assert PageFrame.closeEvent.__doc__ == "Close all figures when closing window."


def test_declared_argument_types():
    assert PageFrame.closeEvent.__annotations__ == {"event": QtGui.QCloseEvent}
    assert PageFrame.closeTab.__annotations__ == {"index": int}


CJK_FAMILIES = ["WenQuanYi Micro Hei", "Noto Sans CJK SC", "Source Han Sans SC", "SimHei"]


def test_loading_sets_the_default_font_family():
    # The family asked for, CJK fonts of other systems, then matplotlib's own.
    assert matplotlib.rcParams["font.family"] == ["MicroSoft YaHei", *CJK_FAMILIES, "DejaVu Sans"]


def test_a_cjk_font_unknown_to_matplotlib_s_font_cache_is_found(cjk_font):
    # As after a font installed once matplotlib's cache was made: the cache
    # lacks it, and loading the module adds what fontconfig lists.
    code = f"""
import matplotlib, matplotlib.font_manager as fm
fm.fontManager.ttflist[:] = [f for f in fm.fontManager.ttflist if f.name not in {CJK_FAMILIES!r}]
import vqk.ui.widgets.pageframe
path = fm.findfont(fm.FontProperties(family=matplotlib.rcParams["font.family"]),
                   fallback_to_default=False)
print(fm.get_font(path).family_name)
"""
    found = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                           env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    assert found.stdout.strip() in CJK_FAMILIES


def test_constructor_passes_arguments_to_qt(keep):
    parent = keep(QtWidgets.QWidget())
    frame = PageFrame(parent, QtCore.Qt.WindowType.Tool)
    assert frame.parent() is parent
    assert frame.windowFlags() & QtCore.Qt.WindowType.Tool
    frame = keep(PageFrame(windowTitle="ignored"))
    assert frame.windowTitle() == f"Velquist {__version__}"


def test_close_answered_no_changes_nothing(filled, message_box):
    frame, figs = filled
    frame.show()
    assert frame.close() is False
    assert frame.isVisible()
    (asked,) = message_box.asked
    assert asked["text"] == "Close all windows?"
    assert asked["buttons"] == Yes | No
    assert asked["default"] == No
    assert asked["parent"] is None
    assert texts(frame.pageStack) == ["Figure 1", "Table", "Figure 2"]
    assert plt.get_fignums() == [1, 2]
    assert list(PageStack.canvases) == ["Figure 1", "Figure 2"]
    assert list(PageStack.tabs) == ["Figure 1", "Table", "Figure 2"]


def test_close_answered_yes_closes_everything(filled, message_box, new_figure):
    frame, figs = filled
    message_box.answer = Yes
    frame.show()
    assert frame.close() is False
    assert frame.isVisible()
    assert plt.get_fignums() == []
    assert PageStack.canvases == {} and PageStack.tabs == {}
    assert frame.pageStack.count() == 0
    again = new_figure()
    assert again.number == 1
    add_figure(frame, again)
    assert texts(frame.pageStack) == ["Figure 1"]
    assert frame.pageStack.currentWidget() is again.canvas.manager.window


@pytest.mark.parametrize("answer", [Yes, No])
def test_close_of_an_empty_frame_still_asks(frame, message_box, answer):
    message_box.answer = answer
    frame.show()
    assert frame.close() is False
    assert len(message_box.asked) == 1
    assert frame.isVisible() and frame.pageStack.count() == 0


def test_close_figure_tab(filled):
    frame, (first, second) = filled
    frame.closeTab(0)
    assert texts(frame.pageStack) == ["Table", "Figure 2"]
    assert plt.get_fignums() == [second.number]
    assert list(PageStack.canvases) == ["Figure 2"]
    assert list(PageStack.tabs) == ["Table", "Figure 2"]


def test_close_table_tab_closes_no_figure(filled):
    frame, figs = filled
    frame.closeTab(1)
    assert texts(frame.pageStack) == ["Figure 1", "Figure 2"]
    assert plt.get_fignums() == [1, 2]
    assert list(PageStack.tabs) == ["Figure 1", "Figure 2"]


def test_close_button_closes_tabs_down_to_none(filled):
    frame, figs = filled
    frame.show()
    for left in (2, 1, 0):
        frame.pageStack.tabCloseRequested.emit(0)
        assert frame.pageStack.count() == left
    assert PageStack.tabs == {} and PageStack.canvases == {}
    assert plt.get_fignums() == []
    assert frame.isVisible()


@pytest.mark.parametrize("index", [True, 0.0, "0", None])
def test_close_tab_index_must_be_an_int(filled, index):
    frame, figs = filled
    with pytest.raises(TypeError, match="'index'.*expected int"):
        frame.closeTab(index)
    assert frame.pageStack.count() == 3 and len(PageStack.tabs) == 3


def test_close_tab_without_registry_entry(frame, new_figure):
    stack = frame.pageStack
    fig = new_figure()
    add_figure(frame, fig)
    del PageStack.tabs["Figure 1"]
    with pytest.raises(KeyError, match="Figure 1"):
        frame.closeTab(0)
    assert stack.count() == 1
    assert PageStack.canvases == {} and plt.get_fignums() == []


def test_draw_redraws_every_canvas_in_order(frame, new_figure, monkeypatch):
    frame.draw()
    drawn = []
    figs = [new_figure() for _ in range(3)]
    for fig in figs:
        add_figure(frame, fig)
        monkeypatch.setattr(fig.canvas, "draw", lambda n=fig.number: drawn.append(n))
    frame.pageStack.setCurrentIndex(0)
    frame.draw()
    assert drawn == [1, 2, 3]


def test_screenshot_with_figure_and_table_tab(frame, new_figure, tmp_path):
    fig = new_figure()
    fig.axes[0].set_title("density")
    add_figure(frame, fig)
    frame.pageStack.addTableTab([{"key": "E50", "value": 12.5}], "Table")
    frame.pageStack.setCurrentIndex(0)
    frame.show()
    fig.canvas.draw()
    QtWidgets.QApplication.processEvents()
    pixmap = frame.grab()
    path = tmp_path / "frame.png"
    assert pixmap.save(str(path))
    image = pixmap.toImage()
    assert (image.width(), image.height()) == (640, 480)
    colours = {image.pixel(x, y) for x in range(0, 640, 16) for y in range(0, 480, 16)}
    assert len(colours) > 3
