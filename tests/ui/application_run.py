"""Runs the real application on the sample project for the application tests
and writes what it saw as JSON.

Usage: python application_run.py predict|texts|show|quit|quit-predicting REPORT.json

predict: waits for the greeting, adds two input parameters in the query tab,
presses the joint-distribution Predict, waits for the figure tab, opens a
further console, then quits. texts: reads the texts and translators, then
quits. show: runs plotting code ending in plt.show() in the console, waits
for its figure tab, then quits through File > Quit. quit: opens two further
consoles, waits for their greeting, then quits through File > Quit.
quit-predicting: on a large project (the sample's rows 300 times, with a
small seeded jitter), presses the joint-distribution Predict and quits through
File > Quit while the prediction runs. Every exception (in a slot, in a
worker) is recorded, not shown; a worker's SystemExit passes silently, as
threading's own hook lets it.
"""
import json
import os
import random
import sys
import threading
import traceback

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import matplotlib  # noqa: E402

matplotlib.use("module://vqk.ui.plotbridge")

from qtpy import QtCore, QtWidgets  # noqa: E402

report = {"exceptions": [], "threads": [], "translators": []}


def record(kind, value, tb):
    report["exceptions"].append("".join(traceback.format_exception(kind, value, tb)))


sys.excepthook = record
threading.excepthook = lambda args: args.exc_type is SystemExit or record(
    args.exc_type, args.exc_value, args.exc_traceback)

qt_app = QtWidgets.QApplication(["vqk"])
install = qt_app.installTranslator
qt_app.installTranslator = lambda t: (report["translators"].append(os.path.basename(t.filePath())), install(t))[1]

from vqk.models import Model  # noqa: E402
from vqk.ui.mainwindow import SAMPLE_PROJECT, VQKMainWindow  # noqa: E402
from vqk.ui.widgets import SplashScreen  # noqa: E402

scenario, out = sys.argv[1], sys.argv[2]
SplashScreen.displayTime = 0
VQKMainWindow.model = Model.load(SAMPLE_PROJECT)
if scenario == "quit-predicting":
    io, rng = VQKMainWindow.model.io, random.Random(1)
    io.database.data = [[None if v is None else v * (1 + rng.uniform(-1e-3, 1e-3)) for v in row]
                        for _ in range(300) for row in io.database.data]
    VQKMainWindow.model = Model(io)

from vqk.ui.application import VQKApplication  # noqa: E402

WELCOME = "Welcome to Velquist!"


def when(condition, then, what, limit=240_000):
    """Runs `then` once `condition()` holds in the running event loop (a splash
    screen may turn events before it), polling every 50 ms; quits with status 1
    after `limit` ms or when either raises."""
    waited = [0]

    def poll():
        try:
            if qt_app.thread().loopLevel() > 0 and condition():
                then()
                return
        except Exception:
            record(*sys.exc_info())
            qt_app.exit(1)
            return
        if waited[0] >= limit:
            report["timeout"] = what
            qt_app.exit(1)
        else:
            waited[0] += 50
            QtCore.QTimer.singleShot(50, poll)

    QtCore.QTimer.singleShot(0, poll)


def app():
    return VQKApplication.instance()


def text_of(console):
    return console._control.toPlainText()


def buttons(widget, text):
    return [b for b in widget.findChildren(QtWidgets.QPushButton) if b.text() == text]


def started():
    a = app()
    window = getattr(a, "window", None)
    return window is not None and window.isVisible() and WELCOME in text_of(a.widget)


def in_gui_thread(name, fn):
    def wrapper(*args, **kwargs):
        report["threads"].append([name, threading.current_thread() is threading.main_thread()])
        return fn(*args, **kwargs)

    return wrapper


def predict():
    a = app()
    window, console = a.window, a.widget
    report["title"] = window.windowTitle()
    report["size"] = [window.width(), window.height()]
    report["welcome"] = WELCOME in text_of(console).splitlines()  # the printed line
    shell = console.kernel_manager.kernel.shell
    shell.push = in_gui_thread("push", shell.push)
    shell.run_cell = in_gui_thread("run_cell", shell.run_cell)

    pane = window.lookupPane()
    add = buttons(pane, pane.tr("Add parameter"))[0]
    add.click()
    add.click()
    report["inputs"] = list(pane.inputKeys)
    report["output"] = pane.jointdistOutputPropertyComboBox.currentText()
    right = pane.jointdistOutputPropertyComboBox.parentWidget()
    (press,) = buttons(right, pane.tr("Predict"))
    press.click()
    stack = pane.pageFrame.pageStack

    def figure_shown():
        return stack.count() > 0 and any(name == "run_cell" for name, _ in report["threads"])

    def done():
        ns = shell.user_ns
        report["namespace"] = {name: type(ns[name]).__name__ for name in ("result", "props") if name in ns}
        report["figure_tabs"] = [stack.tabText(i) for i in range(stack.count())]
        report["canvases"] = list(stack.canvases)
        more = a.new_frontend_master()
        window.add_tab_with_frontend(more)
        when(lambda: WELCOME in text_of(more).splitlines(), lambda: finish(more), "greeting of a further console")

    def finish(more):
        report["further_console_greeted"] = True
        qt_app.exit(0)

    when(figure_shown, done, "figure tab")


def texts():
    a = app()
    pane = a.window.lookupPane()
    tabs = a.window.centralWidget()
    report["title"] = a.window.windowTitle()
    report["tabs"] = [tabs.tabText(i) for i in range(tabs.count())]
    right = pane.jointdistOutputPropertyComboBox.parentWidget()
    report["predict"] = [b.text() for b in right.findChildren(QtWidgets.QPushButton)]
    qt_app.exit(0)


def quit_from_the_menu():
    report["quit"] = True
    app().window.quit_action.trigger()


def show_in_console():
    a = app()
    console, stack = a.widget, a.window.lookupPane().pageFrame.pageStack
    console.execute("import matplotlib.pyplot as plt\nplt.plot([1, 3, 2])\nplt.show()")

    def done():
        report["figure_tabs"] = [stack.tabText(i) for i in range(stack.count())]
        quit_from_the_menu()

    when(lambda: stack.count() > 0 and not console._executing, done, "figure tab")


def quit_while_predicting():
    pane = app().window.lookupPane()
    buttons(pane, pane.tr("Add parameter"))[0].click()
    (press,) = buttons(pane.jointdistOutputPropertyComboBox.parentWidget(), pane.tr("Predict"))
    press.click()

    def quit_now():
        report["running_at_quit"] = pane._jointdistRunning
        quit_from_the_menu()

    QtCore.QTimer.singleShot(1000, quit_now)


def quit_after_consoles():
    a = app()
    more = [a.new_frontend_master() for _ in range(2)]
    for console in more:
        a.window.add_tab_with_frontend(console)
    report["consoles"] = a.window.tab_widget.count()
    when(lambda: all(WELCOME in text_of(c).splitlines() for c in more), quit_from_the_menu,
         "greeting of further consoles")


scenarios = {"predict": predict, "texts": texts, "show": show_in_console, "quit": quit_after_consoles,
             "quit-predicting": quit_while_predicting}
when(lambda: VQKApplication.initialized() and started(), scenarios[scenario], "start-up")
VQKApplication.launch_instance(["--no-confirm-exit"])
with open(out, "w", encoding="utf-8") as f:
    json.dump(report, f)
