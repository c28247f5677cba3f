import importlib.util
import sys
import types

import pytest
from qtconsole import qtconsoleapp
from qtconsole.mainwindow import MainWindow
from qtpy import QtCore, QtWidgets

from vqk.models import Model


class StandInPane(QtWidgets.QWidget):
    codeAwaited = QtCore.Signal(str)
    contextAwaited = QtCore.Signal(dict)

    def __init__(self, model, parent=None):
        super().__init__(parent)
        self.model = model


@pytest.fixture(scope="module")
def mainwindow():
    """vqk.ui.mainwindow, over stand-in tabs where the real ones are not built."""
    for name, cls in [("lookuppane", "LookupPane"), ("stiffpane", "StiffPane")]:
        full = f"vqk.ui.tabs.{name}"
        if full not in sys.modules and importlib.util.find_spec(full) is None:
            module = types.ModuleType(full)
            setattr(module, cls, type(cls, (StandInPane,), {}))
            sys.modules[full] = module
    import vqk.ui.mainwindow

    return vqk.ui.mainwindow


@pytest.fixture
def model(mainwindow, monkeypatch):
    model = Model.load(mainwindow.SAMPLE_PROJECT)
    monkeypatch.setattr(mainwindow.VQKMainWindow, "model", model)
    return model


@pytest.fixture
def window(qapp, keep, mainwindow, model):
    return keep(mainwindow.VQKMainWindow(qapp, confirm_exit=False))


def test_the_console_application_builds_this_window(mainwindow):
    assert qtconsoleapp.MainWindow is mainwindow.VQKMainWindow
    assert mainwindow.VQKMainWindow.__bases__ == (MainWindow,)
    assert mainwindow.VQKMainWindow.model is None


def test_query_hss_and_console_tabs(window, model, mainwindow):
    tabs = window.centralWidget()
    assert isinstance(tabs, QtWidgets.QTabWidget)
    assert [tabs.tabText(i) for i in range(tabs.count())] == ["Query", "HSS", "Console"]
    assert tabs.currentIndex() == 0
    assert tabs.widget(0) is window.lookupPane() and type(window.lookupPane()).__name__ == "LookupPane"
    assert tabs.widget(1) is window.stiffPane() and type(window.stiffPane()).__name__ == "StiffPane"
    assert window.model is model and window.lookupPane().model is model and window.stiffPane().model is model
    # The base's console tabs live on in the third tab and take the consoles.
    assert tabs.widget(2) is window.tab_widget
    console = QtWidgets.QWidget()
    window.tab_widget.addTab(console, "kernel 0")
    assert window.tab_widget.widget(0) is console and window.active_frontend is console


def test_without_a_model_the_sample_project_is_shown(qapp, keep, mainwindow):
    window = keep(mainwindow.VQKMainWindow(qapp))
    assert isinstance(window.model, Model)
    assert window.model.io.database.keys == Model.load(mainwindow.SAMPLE_PROJECT).io.database.keys
    assert window.lookupPane().model is window.model


def test_menu_hides_what_an_in_process_kernel_cannot_do(qapp, keep, window):
    from vqk.ui.widgets import ConsolePane

    window.add_tab_with_frontend(keep(ConsolePane()))
    window.init_menu_bar()
    hidden = {window.slave_kernel_tab_act, window.existing_kernel_tab_act, window.interrupt_kernel_action}
    assert all(not action.isVisible() for action in hidden)
    shown = [a for a in window.file_menu.actions() + window.kernel_menu.actions()
             if not a.isSeparator() and a not in hidden]
    assert window.new_kernel_tab_act in shown and window.restart_kernel_action in shown
    assert all(a.isVisible() for a in shown)
