import subprocess
import sys

import matplotlib.pyplot as plt
import pytest
from qtpy import QtWidgets

import vqk.ui.plotbridge as plotbridge


def tab_texts(stack):
    return [stack.tabText(i) for i in range(stack.count())]


def test_backend_classes():
    assert plotbridge.FigureCanvas is plotbridge.CustomFigureCanvasQTAgg
    assert plotbridge.FigureCanvas.manager_class is plotbridge.CustomFigureManagerQT
    assert issubclass(plotbridge.CustomFigureManagerQT, plotbridge.FigureManagerQT)
    fig = plt.figure()
    assert type(fig.canvas) is plotbridge.CustomFigureCanvasQTAgg
    assert type(fig.canvas.manager) is plotbridge.CustomFigureManagerQT


def test_loading_does_not_import_the_main_window():
    code = (
        "import sys, vqk.ui.plotbridge; "
        "assert 'vqk.ui.mainwindow' not in sys.modules; "
        "assert not any(m.startswith('vqk.ui.widgets.') for m in sys.modules)"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_shown_figure_becomes_a_tab(main_window, new_figure):
    frame = main_window.lookupPane().pageFrame
    stack = frame.pageStack
    fig = new_figure()
    fig.show()
    assert tab_texts(stack) == ["Figure 1"]
    assert stack.currentWidget() is fig.canvas.manager.window
    assert stack.canvases == {"Figure 1": fig.canvas}
    assert frame.isVisible()
    assert not fig.canvas.manager.window.isWindow()


def test_showing_again_selects_the_tab(main_window, new_figure):
    frame = main_window.lookupPane().pageFrame
    stack = frame.pageStack
    first, second = new_figure(), new_figure()
    first.show()
    second.show()
    assert tab_texts(stack) == ["Figure 1", "Figure 2"]
    assert stack.currentIndex() == 1
    frame.hide()
    first.canvas.manager.show()
    assert tab_texts(stack) == ["Figure 1", "Figure 2"]
    assert stack.currentIndex() == 0
    assert frame.isVisible()


def test_pyplot_show_routes_every_figure(main_window, new_figure):
    stack = main_window.lookupPane().pageFrame.pageStack
    new_figure(), new_figure()
    plt.show(block=False)
    assert tab_texts(stack) == ["Figure 1", "Figure 2"]


def test_without_main_window_the_figure_opens_its_own_window(mainwindow_module, new_figure):
    assert plotbridge.getVqkMainWindow() is None
    fig = new_figure()
    fig.show()
    window = fig.canvas.manager.window
    assert window.isWindow() and window.isVisible()
    assert plotbridge.FigureCanvas.__module__ == "vqk.ui.plotbridge"


def test_first_main_window_in_qt_order_gets_the_tab(keep, mainwindow_module, new_figure):
    windows = [keep(mainwindow_module.VQKMainWindow()) for _ in range(2)]
    for w in windows:
        keep(w.pane.pageFrame)
    first = next(w for w in QtWidgets.QApplication.topLevelWidgets() if w in windows)
    assert plotbridge.getVqkMainWindow() is first
    new_figure().show()
    counts = {id(w): w.pane.pageFrame.pageStack.count() for w in windows}
    assert counts[id(first)] == 1
    # the registries are shared, so the other frame adds no tab of its own
    assert sum(counts.values()) == 1


class NoLookup(QtWidgets.QMainWindow):
    pass


class PaneWithoutFrame(QtWidgets.QMainWindow):
    def lookupPane(self):
        return object()


class FailingFrame(QtWidgets.QMainWindow):
    """lookupPane works, but an AttributeError escapes from inside the way."""

    def lookupPane(self):
        raise AttributeError("inside")


@pytest.mark.parametrize("cls", [NoLookup, PaneWithoutFrame, FailingFrame])
def test_attribute_error_on_the_way_falls_back(keep, install_mainwindow, new_figure, cls):
    install_mainwindow(cls)
    window = keep(cls())
    assert plotbridge.getVqkMainWindow() is window
    fig = new_figure()
    fig.show()
    assert fig.canvas.manager.window.isVisible()
    assert fig.canvas.manager.window.isWindow()


def test_other_errors_propagate_without_a_window(keep, install_mainwindow, new_figure):
    class Broken(QtWidgets.QMainWindow):
        def lookupPane(self):
            raise RuntimeError("no pane")

    install_mainwindow(Broken)
    keep(Broken())
    fig = new_figure()
    with pytest.raises(RuntimeError, match="no pane"):
        fig.canvas.manager.show()
    assert not fig.canvas.manager.window.isVisible()


def test_missing_main_window_module_raises_import_error(monkeypatch, new_figure):
    monkeypatch.setitem(sys.modules, "vqk.ui.mainwindow", None)
    fig = new_figure()
    with pytest.raises(ImportError):
        plotbridge.getVqkMainWindow()
    with pytest.raises(ImportError):
        fig.canvas.manager.show()
    assert not fig.canvas.manager.window.isVisible()


def test_module_without_the_class_raises_import_error(monkeypatch):
    import types

    monkeypatch.setitem(sys.modules, "vqk.ui.mainwindow", types.ModuleType("vqk.ui.mainwindow"))
    with pytest.raises(ImportError, match="cannot import name 'VQKMainWindow'"):
        plotbridge.getVqkMainWindow()


def test_show_takes_no_arguments(main_window, new_figure):
    manager = new_figure().canvas.manager
    with pytest.raises(TypeError):
        manager.show(True)
    with pytest.raises(TypeError):
        manager.show(block=False)
    assert main_window.lookupPane().pageFrame.pageStack.count() == 0


def test_documentation():
    assert plotbridge.getVqkMainWindow.__doc__ == "Return the main window for the application."
    assert plotbridge.CustomFigureManagerQT.__doc__ == (
        "Custom figure manager for the qt backend that adds a window for displaying matplotlib figures."
    )


def test_interactive_figure_moves_into_its_tab_when_shown(main_window):
    # in interactive mode the Qt manager opens the figure's own window at once
    plt.ion()
    try:
        fig, ax = plt.subplots()
    finally:
        plt.ioff()
    window = fig.canvas.manager.window
    assert window.isWindow() and window.isVisible()
    fig.show()
    stack = main_window.lookupPane().pageFrame.pageStack
    assert tab_texts(stack) == ["Figure 1"]
    assert not window.isWindow() and stack.currentWidget() is window
