import contextlib
import json
import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest
from jupyter_core.application import NoStart
from qtconsole.inprocess import QtInProcessKernelClient, QtInProcessKernelManager
from qtconsole.qtconsoleapp import JupyterQtConsoleApp
from qtpy import QtCore, QtGui, QtWidgets

import vqk
import vqk.ui.application
from vqk.decorators import execute_in_thread
from vqk.models import Model
from vqk.ui.mainwindow import SAMPLE_PROJECT, VQKMainWindow
from vqk.ui.widgets import ConsolePane


@pytest.fixture
def application():
    return vqk.ui.application


def test_class(application):

    cls = application.VQKApplication
    assert cls.__bases__ == (JupyterQtConsoleApp,)
    assert cls.__doc__ == "Jupyter Qt Console Application with pre-defined contexts"
    assert cls.kernel_manager_class is QtInProcessKernelManager
    assert cls.kernel_client_class is QtInProcessKernelClient
    assert cls.widget_factory is ConsolePane
    assert cls.__annotations__ == {"widget": ConsolePane, "window": VQKMainWindow}
    names = [n for n in vars(cls) if n in {"init_context_variables", "new_frontend_master", "new_frontend_connection",
                                           "new_frontend_slave", "init_qt_app", "launch_instance", "init_qt_elements"}]
    assert names == ["init_context_variables", "new_frontend_master", "new_frontend_connection",
                     "new_frontend_slave", "init_qt_app", "launch_instance", "init_qt_elements"]


class Window:
    def __init__(self, width):
        self._width, self.shown = width, 0

    def width(self):
        return self._width

    def show(self):
        self.shown += 1


class Splash(QtCore.QObject):
    finished = QtCore.Signal(object)
    made = []

    def __init__(self, pixmap, flags):
        super().__init__()
        self.pixmap, self.flags, self.shown = pixmap, flags, 0
        Splash.made.append(self)

    def show(self):
        self.shown += 1


class Screen:
    def __init__(self, width, height):
        self.area = QtCore.QRect(0, 0, width, height)

    def availableGeometry(self):
        return self.area


class QtGuiWith:
    """QtGui whose primary screen is `screen` (None: no screen)."""

    def __init__(self, screen):
        self.QGuiApplication = type("QGuiApplication", (), {"primaryScreen": staticmethod(lambda: screen)})

    def __getattr__(self, name):
        return getattr(QtGui, name)


@pytest.fixture
def launched(application, monkeypatch):
    """A VQKApplication whose instance is a stand-in: launched(width, fail=...)
    returns the calls it saw; start() emits the splash's finished twice, the
    second time with an argument. The primary screen is large unless
    launched.screen(width, height) says otherwise."""
    monkeypatch.setattr(Splash, "made", [])
    monkeypatch.setattr(application, "SplashScreen", Splash)
    monkeypatch.setattr(application, "QtGui", QtGuiWith(Screen(3840, 2160)))
    calls = []

    class App:
        def initialize(self, argv):
            calls.append(("initialize", argv))
            if self.fail:
                raise self.fail

        def start(self):
            splash = Splash.made[-1]
            calls.append(("start", splash.shown, self.window.shown))
            splash.finished.emit(None)
            splash.finished.emit("ignored")

    class Launched(application.VQKApplication):
        @classmethod
        def instance(cls, **kwargs):
            calls.append(("instance", kwargs))
            return app

    app = App()

    def launch(width=1000, argv=None, fail=None, **kwargs):
        app.window, app.fail = Window(width), fail
        calls.clear()
        assert Launched.launch_instance(argv, **kwargs) is None
        return calls

    launch.app = app
    launch.cls = Launched
    launch.screen = lambda *size: monkeypatch.setattr(application, "QtGui",
                                                       QtGuiWith(Screen(*size) if size else None))
    return launch


@pytest.mark.parametrize("width, scaled", [(1000, 1333), (999, 1332), (3, 4)])
def test_launch_shows_the_splash_then_the_window(launched, width, scaled):
    argv = ["--no-confirm-exit"]
    calls = launched(width, argv, colors="linux")
    assert calls == [("instance", {"colors": "linux"}), ("initialize", argv), ("start", 1, 0)]
    assert calls[1][1] is argv
    (splash,) = Splash.made
    assert splash.pixmap.width() == scaled and not splash.pixmap.isNull()
    assert splash.flags == QtCore.Qt.WindowType.WindowStaysOnTopHint
    assert launched.app.window.shown == 2  # once per finished, whatever it carries


@pytest.mark.parametrize("screen, window, scaled", [
    ((1280, 800), 1000, 1280),   # 1333 would not fit: as wide as the screen
    ((1024, 768), 1000, 1024),
    ((1280, 300), 1000, 800),    # too low for 1280 x 480: as high as the screen
    ((1280, 800), 600, 800),     # fits: 4/3 of the window
    (None, 1000, 1333),          # no screen to fit
])
def test_the_splash_fits_the_available_screen(launched, screen, window, scaled):
    launched.screen(*(screen or ()))
    launched(window)
    picture = Splash.made[0].pixmap
    assert picture.width() == scaled
    assert abs(picture.width() / picture.height() - 1600 / 600) < 0.01  # the picture's aspect
    if screen:
        assert picture.width() <= screen[0] and picture.height() <= screen[1]


@pytest.mark.parametrize("ending", [None, KeyboardInterrupt, SystemExit])
def test_the_workers_stop_when_the_application_ends(launched, ending):
    # however it ends: an exception out of its event loop too
    ready, done, seen = threading.Event(), threading.Event(), []

    @execute_in_thread
    def work(kind):
        ready.set()
        try:
            while kind == "endless" and not done.is_set():
                sum(range(1000))
        except SystemExit:
            seen.append("stopped")
            return
        seen.append("done")

    def start():
        launched.worker = work("endless")
        assert ready.wait(10)
        if ending:
            raise ending

    launched.app.start = start
    with pytest.raises(ending) if ending else contextlib.nullcontext():
        launched()
    stopped = list(seen)
    done.set()
    launched.worker.join(10)
    assert stopped == ["stopped"] and not launched.worker.is_alive()
    work("once").join(10)  # work started afterwards runs as before
    assert seen == ["stopped", "done"]


def test_at_the_exit_the_workers_stop_before_qt_tears_down(run_python):
    # The exit's stop registers itself with atexit at the first import of a
    # module of the package, the Qt binding its teardown when imported later.
    code = textwrap.dedent("""
        import threading
        import vqk.decorators
        from qtpy import QtCore, QtWidgets
        import vqk.ui.application as application
        from vqk.decorators import execute_in_thread

        qapp = QtWidgets.QApplication([])


        class Window:
            def width(self):
                return 600


        class App:
            window = Window()

            def initialize(self, argv):
                pass

            def start(self):
                pass


        class Launched(application.VQKApplication):
            @classmethod
            def instance(cls, **kwargs):
                return App()


        Launched.launch_instance()
        ready = threading.Event()


        @execute_in_thread
        def work():
            ready.set()
            try:
                while True:
                    sum(range(1000))
            except SystemExit:
                print("Qt there when stopped:", QtCore.QCoreApplication.instance() is qapp, flush=True)
                raise


        work()
        assert ready.wait(10)
        """)
    run = run_python(code, env={"QT_QPA_PLATFORM": "offscreen"}, timeout=120)
    assert (run.returncode, run.stderr, run.stdout) == (0, "", "Qt there when stopped: True\n"), run.stderr


def test_launch_without_argv(launched):
    assert launched()[1] == ("initialize", None)


def test_a_window_of_no_width_gets_an_empty_splash_picture(launched):
    launched(0)
    assert Splash.made[0].pixmap.isNull()


def test_argv_must_be_a_list(launched):
    with pytest.raises(TypeError, match=r"'argv' has incorrect type \(expected list, got tuple\)"):
        launched.cls.launch_instance(("--no-confirm-exit",))
    assert Splash.made == []


def test_a_cancelled_start_ends_quietly(launched):
    assert launched(fail=NoStart()) == [("instance", {}), ("initialize", None)]
    assert Splash.made == []


def test_other_failures_reach_the_caller(launched):
    with pytest.raises(RuntimeError, match="boom"):
        launched(fail=RuntimeError("boom"))


class QtCoreWith:
    """QtCore with another QLibraryInfo."""

    def __init__(self, info):
        self.QLibraryInfo = info

    def __getattr__(self, name):
        return getattr(QtCore, name)


@pytest.fixture
def installed(application, qapp, monkeypatch):
    """Runs init_qt_app for a language: the translators it installs, in order."""
    from vqk.config import config

    monkeypatch.setitem(vars(config), "_language", "C")
    got = []
    monkeypatch.setattr(qapp, "installTranslator", got.append, raising=False)

    def run(language):
        config.language = language
        got.clear()
        application.VQKApplication().init_qt_app()
        return [os.path.basename(t.filePath()) for t in got]

    run.got = got
    yield run
    for translator in qapp.findChildren(QtCore.QTranslator):
        translator.setParent(None)


@pytest.mark.parametrize("language, files", [
    ("zh_CN", ["qtbase_zh_CN.qm", "vqk_zh_CN.qm"]),
    ("de", ["qtbase_de.qm"]),
    ("C", []),
])
def test_translators_installed_only_when_they_load(installed, qapp, language, files):
    assert installed(language) == files
    assert all(t.parent() is qapp for t in installed.got)
    if "vqk_zh_CN.qm" in files:
        assert installed.got[1].translate("LookupPane", "Predict") == "预测"


def test_qt_catalogues_from_path_else_location(installed, application, monkeypatch, tmp_path):
    class Empty:  # a binding whose translations folder holds nothing
        LibraryPath = QtCore.QLibraryInfo.LibraryPath

        @staticmethod
        def path(where):
            assert where == QtCore.QLibraryInfo.LibraryPath.TranslationsPath
            return str(tmp_path)

    class Older:  # a binding without QLibraryInfo.path
        LibraryPath = QtCore.QLibraryInfo.LibraryPath
        location = staticmethod(QtCore.QLibraryInfo.path)

    monkeypatch.setattr(application, "QtCore", QtCoreWith(Empty))
    assert installed("zh_CN") == ["vqk_zh_CN.qm"]
    monkeypatch.setattr(application, "QtCore", QtCoreWith(Older))
    assert installed("zh_CN") == ["qtbase_zh_CN.qm", "vqk_zh_CN.qm"]


def test_init_qt_app_keeps_the_debugger_quiet(installed, monkeypatch):
    monkeypatch.delenv("PYDEVD_DISABLE_FILE_VALIDATION", raising=False)
    installed("C")
    assert os.environ["PYDEVD_DISABLE_FILE_VALIDATION"] == "1"


def run_application(tmp_path, scenario, language=None):
    """The real application in a process of its own (application_run.py): its
    report and stderr."""
    env = {k: v for k, v in os.environ.items() if k not in ("VQK_LANGUAGE", "PYDEVD_DISABLE_FILE_VALIDATION")}
    env["QT_QPA_PLATFORM"] = "offscreen"
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(Path(vqk.__file__).parent.parent), env.get("PYTHONPATH")]))
    if language is not None:
        env["VQK_LANGUAGE"] = language
    out = tmp_path / "report.json"
    run = subprocess.run([sys.executable, str(Path(__file__).with_name("application_run.py")), scenario, str(out)],
                         env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    return json.loads(out.read_text(encoding="utf-8")), run.stderr


def test_a_prediction_in_the_query_tab_ends_as_a_figure(tmp_path):
    report, err = run_application(tmp_path, "predict")
    assert report["exceptions"] == [], report["exceptions"][0]
    assert report["title"] == "Velquist 0.1.0" and report["size"] == [1000, 600]
    assert report["welcome"] is True and report["further_console_greeted"] is True
    keys = Model.load(SAMPLE_PROJECT).io.database.keys
    assert report["inputs"] == keys[:2] and report["output"] == keys[2]
    assert report["namespace"] == {"result": "JointdistConditionalResult", "props": "FigureProperties"}
    assert report["figure_tabs"] == report["canvases"] == ["Figure 1"]
    # push and the plotting code ran in the GUI thread, though emitted from the worker
    assert {name for name, _ in report["threads"]} == {"push", "run_cell"}
    assert all(in_gui for _, in_gui in report["threads"])
    for noise in ("Traceback", "Debugger warning", "_pythonToCppCopy"):
        assert noise not in err


@pytest.mark.parametrize("language, translators, texts", [
    ("zh_CN", ["qtbase_zh_CN.qm", "vqk_zh_CN.qm"], (["查询", "HSS", "控制台"], ["预测"])),
    ("xx", [], (["Query", "HSS", "Console"], ["Predict"])),
])
def test_texts_follow_the_configured_language(tmp_path, language, translators, texts):
    report, err = run_application(tmp_path, "texts", language)
    assert report["exceptions"] == []
    assert report["translators"] == translators
    assert (report["tabs"], report["predict"]) == texts
    assert report["title"] == "Velquist 0.1.0"
    assert ("VQK_LANGUAGE='xx' is no language Qt knows; texts stay in English" in err) is (language == "xx")


def test_plt_show_in_the_console_starts_no_second_event_loop(tmp_path):
    report, err = run_application(tmp_path, "show")
    assert report["exceptions"] == [] and report["quit"] is True
    assert report["figure_tabs"] == ["Figure 1"]
    assert "already running" not in err, err


def test_quitting_while_a_prediction_runs_ends_cleanly(tmp_path):
    report, err = run_application(tmp_path, "quit-predicting")
    assert report["running_at_quit"] == 1 and report["quit"] is True
    assert report["exceptions"] == []
    for noise in ("terminate called", "Traceback", "Exception ignored"):
        assert noise not in err, err


def test_quitting_after_further_consoles_ends_the_kernel_threads_cleanly(tmp_path):
    report, err = run_application(tmp_path, "quit")
    assert report["exceptions"] == [] and report["quit"] is True and report["consoles"] == 3
    assert "Task was destroyed" not in err and "pending" not in err, err
