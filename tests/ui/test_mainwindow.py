import pytest
from qtconsole import qtconsoleapp
from qtconsole.mainwindow import MainWindow
from qtpy import QtCore, QtWidgets
from qtpy.QtTest import QTest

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


HIDDEN = ["new_kernel_tab_act", "slave_kernel_tab_act", "existing_kernel_tab_act", "interrupt_kernel_action",
          "restart_kernel_action", "confirm_restart_kernel_action"]
# Acting on the current console or the console tabs.
CONSOLE = ["close_action", "export_action", "print_action", "undo_action", "redo_action", "cut_action",
           "copy_action", "copy_raw_action", "paste_action", "select_all_action", "increase_font_size",
           "decrease_font_size", "reset_font_size", "clear_action", "prev_tab_act", "next_tab_act",
           "rename_current_tab_act"]


def menu_actions(menu):
    """The actions a user sees in a menu and its submenus."""
    for action in menu.actions():
        if action.isSeparator() or not action.isVisible():
            continue
        yield action
        if action.menu() is not None:
            yield from menu_actions(action.menu())


@pytest.fixture
def application(qapp, model, monkeypatch):
    """The application's own set-up of its first console and main window, on
    an in-process kernel of the test's: the real window, menus and wiring."""
    monkeypatch.setenv("PYDEVD_DISABLE_FILE_VALIDATION", "1")
    from qtconsole.inprocess import QtInProcessKernelManager

    from vqk.ui.application import VQKApplication

    manager = QtInProcessKernelManager()
    manager.start_kernel(show_banner=False)
    client = manager.client()
    client.start_channels()
    app = VQKApplication()
    app.app, app.kernel_manager, app.kernel_client = qapp, manager, client
    app.init_qt_elements()
    app.kernel = manager.kernel
    yield app
    app.window.confirm_exit = False
    app.window.close()
    app.window.deleteLater()
    qapp.processEvents()


def test_menus_offer_what_the_in_process_kernel_can_do(application, qtbot):
    window = application.window
    bar = [a for a in window.menuBar().actions() if a.isVisible()]
    assert [a.text() for a in bar] == ["&File", "&Edit", "&View", "&Window", "&Help"]
    seen = [a for menu in bar for a in menu_actions(menu.menu())]
    assert not {getattr(window, name) for name in HIDDEN} & set(seen)
    assert window.quit_action in seen and window.copy_action in seen and window.clear_action in seen
    # The shortcuts of hidden actions do nothing either (new kernel tab, restart).
    window.show()
    qtbot.waitExposed(window)
    kernel = application.kernel_manager.kernel
    for key in (QtCore.Qt.Key.Key_T, QtCore.Qt.Key.Key_Period):
        QTest.keyClick(window.windowHandle(), key, QtCore.Qt.KeyboardModifier.ControlModifier)
    qtbot.wait(100)
    assert window.tab_widget.count() == 1 and application.kernel_manager.kernel is kernel


@pytest.mark.parametrize("index, on", [(0, False), (1, False), (2, True)])
def test_console_actions_only_on_the_console_tab(application, index, on):
    window = application.window
    window.centralWidget().setCurrentIndex(index)
    assert [getattr(window, name).isEnabled() for name in CONSOLE] == [on] * len(CONSOLE)
    assert all(getattr(window, name).menuAction().isEnabled() is on
               for name in ("completion_menu", "pager_menu", "syntax_style_menu"))
    assert window.quit_action.isEnabled() and window.full_screen_act.isEnabled()


@pytest.mark.parametrize("index", [0, 1, 2])
def test_the_quit_shortcut_closes_the_application_from_every_tab(application, qtbot, index):
    window = application.window
    window.confirm_exit = False
    window.show()
    window.activateWindow()
    qtbot.waitActive(window)
    tabs = window.centralWidget()
    tabs.setCurrentIndex(index)
    focus = [w for w in tabs.currentWidget().findChildren(QtWidgets.QWidget)
             if w.focusPolicy() != QtCore.Qt.FocusPolicy.NoFocus and w.isVisible()][0]
    focus.setFocus()
    # Through the window, as the keyboard delivers it (with shortcuts).
    QTest.keyClick(window.windowHandle(), QtCore.Qt.Key.Key_Q, QtCore.Qt.KeyboardModifier.ControlModifier)
    qtbot.waitUntil(lambda: not window.isVisible())
    assert window.tab_widget.count() == 0 and application.kernel_manager.kernel is None


class QuitBox(QtWidgets.QMessageBox):
    """Records the quit question and answers with `answer`."""

    answer = QtWidgets.QMessageBox.StandardButton.Cancel
    asked = []

    def exec(self):
        quit = self.button(QtWidgets.QMessageBox.StandardButton.Yes)
        type(self).asked.append({"title": self.windowTitle(), "text": self.text(), "info": self.informativeText(),
                                 "quit": quit.text(), "icon": self.iconPixmap().toImage(),
                                 "default": self.defaultButton() is quit})
        return int(self.answer.value)


@pytest.fixture
def quit_box(monkeypatch):
    monkeypatch.setattr(QuitBox, "asked", [])
    monkeypatch.setattr(QuitBox, "answer", QuitBox.answer)
    monkeypatch.setattr(QtWidgets, "QMessageBox", QuitBox)
    return QuitBox


@pytest.mark.parametrize("language, text, button", [("en", "Quit Velquist?", "&Quit"),
                                                     ("zh_CN", "退出 Velquist？", "退出(&Q)")])
def test_the_quit_question_names_the_application(application, quit_box, request, language, text, button):
    if language == "zh_CN":
        request.getfixturevalue("zh_cn")
    window = application.window
    window.quit_action.trigger()
    (asked,) = quit_box.asked
    assert (asked["text"], asked["quit"], asked["info"]) == (text, button, "")
    assert asked["title"] == window.windowTitle() and asked["default"]
    assert asked["icon"] == window.windowIcon().pixmap(QtCore.QSize(64, 64)).toImage()
    # Cancelled: nothing closes.
    assert window.tab_widget.count() == 1 and application.kernel_manager.kernel is not None
    quit_box.answer = QtWidgets.QMessageBox.StandardButton.Yes
    window.show()
    window.quit_action.trigger()
    assert not window.isVisible() and window.tab_widget.count() == 0


def test_closing_the_last_console_asks_to_quit(application, quit_box):
    window = application.window
    window.centralWidget().setCurrentIndex(2)
    window.close_action.trigger()
    assert [a["text"] for a in quit_box.asked] == ["Quit Velquist?"]
    assert window.tab_widget.count() == 1


class Canvas:
    draws = 0

    def draw(self):
        self.draws += 1


def test_one_draw_per_execution(application, qtbot):
    from vqk.ui.widgets.pagestack import PageStack

    console = application.widget
    qtbot.waitUntil(lambda: not console._starting)
    canvas = PageStack.canvases["Figure 9"] = Canvas()
    for n, code in enumerate(["x = 1", "x + 1", "print(x)"], start=1):
        console.execute(code)
        qtbot.waitUntil(lambda: not console._executing)
        qtbot.wait(50)
        assert canvas.draws == n
    console.input_buffer = "x * 3"  # as typed, then Enter
    console.execute(interactive=True)
    qtbot.waitUntil(lambda: not console._executing)
    qtbot.wait(50)
    assert canvas.draws == 4 and "Out[" in console._control.toPlainText()


def test_quitting_ends_the_kernel_threads(application):
    iopub = application.kernel.iopub_thread
    window = application.window
    window.confirm_exit = False
    window.close()
    assert not iopub.thread.is_alive()
    assert iopub._event_pipe_gc_task is None or iopub._event_pipe_gc_task.done()


def test_both_panes_fit_the_window_at_its_start_size(qapp, keep, qtbot, window):
    from vqk.ui.widgets import ConsolePane

    window.add_tab_with_frontend(keep(ConsolePane()))
    window.init_menu_bar()
    window.resize(1000, 600)
    window.show()
    window.activateWindow()
    qtbot.waitActive(window)
    tabs = window.centralWidget()
    for index in (0, 1):
        tabs.setCurrentIndex(index)
        qapp.processEvents()
        area = tabs.widget(index)
        assert not area.verticalScrollBar().isVisible() and not area.horizontalScrollBar().isVisible()
    assert (window.width(), window.height()) == (1000, 600)
