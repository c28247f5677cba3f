import pytest
from qtconsole import qtconsoleapp
from qtconsole.mainwindow import MainWindow
from qtpy import QtWidgets

from vqk.models import Model
from vqk.ui import mainwindow
from vqk.ui.tabs import LookupPane, StiffPane


@pytest.fixture
def model(monkeypatch):
    model = Model.load(mainwindow.SAMPLE_PROJECT)
    monkeypatch.setattr(mainwindow.VQKMainWindow, "model", model)
    return model


@pytest.fixture
def window(qapp, keep, model):
    return keep(mainwindow.VQKMainWindow(qapp, confirm_exit=False))


def test_the_console_application_builds_this_window():
    assert qtconsoleapp.MainWindow is mainwindow.VQKMainWindow
    assert mainwindow.VQKMainWindow.__bases__ == (MainWindow,)
    assert mainwindow.VQKMainWindow.model is None


def test_query_hss_and_console_tabs(window, model):
    tabs = window.centralWidget()
    assert isinstance(tabs, QtWidgets.QTabWidget)
    assert [tabs.tabText(i) for i in range(tabs.count())] == ["Query", "HSS", "Console"]
    assert tabs.currentIndex() == 0
    # Each pane scrolls where the window is smaller than it.
    assert tabs.widget(0).widget() is window.lookupPane() and isinstance(window.lookupPane(), LookupPane)
    assert tabs.widget(1).widget() is window.stiffPane() and isinstance(window.stiffPane(), StiffPane)
    assert all(tabs.widget(i).widgetResizable() for i in (0, 1))
    assert window.model is model and window.lookupPane().model is model and window.stiffPane().model is model
    # The base's console tabs live on in the third tab and take the consoles.
    assert tabs.widget(2) is window.tab_widget
    console = QtWidgets.QWidget()
    window.tab_widget.addTab(console, "kernel 0")
    assert window.tab_widget.widget(0) is console and window.active_frontend is console


def test_without_a_model_the_sample_project_is_shown(qapp, keep):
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


def test_both_panes_fit_the_window_at_its_start_size(qapp, keep, qtbot, window):
    from vqk.ui.widgets import ConsolePane

    window.add_tab_with_frontend(keep(ConsolePane()))
    window.init_menu_bar()
    window.resize(1000, 600)
    window.show()
    qtbot.waitExposed(window)
    tabs = window.centralWidget()
    for index in (0, 1):
        tabs.setCurrentIndex(index)
        qapp.processEvents()
        area = tabs.widget(index)
        assert not area.verticalScrollBar().isVisible() and not area.horizontalScrollBar().isVisible()
    assert (window.width(), window.height()) == (1000, 600)
