import os
import subprocess
import sys
import time
from pathlib import Path

import pytest
from qtpy import QtCore, QtWidgets

import vqk
import vqk.ui.plotbridge
from vqk import launcher

SAMPLE = Path(vqk.__file__).parent / "data" / "clay.json"


class MessageBox(QtWidgets.QMessageBox):
    """Records each box instead of showing it; `during` runs inside exec."""

    shown = []
    during = None

    def exec(self):
        MessageBox.shown.append((self.windowTitle(), self.text(), self.detailedText(), self.parent(), self.icon()))
        if MessageBox.during:
            MessageBox.during()
        return 0


@pytest.fixture
def boxes(qapp, monkeypatch):
    monkeypatch.setattr(MessageBox, "shown", [])
    monkeypatch.setattr(MessageBox, "during", None)
    monkeypatch.setattr(QtWidgets, "QMessageBox", MessageBox)
    monkeypatch.setattr(vqk.ui.plotbridge, "getVqkMainWindow", lambda: None)
    return MessageBox


def raised(error):
    try:
        raise error
    except Exception as e:
        return type(e), e, e.__traceback__


def test_hook_prints_the_traceback_and_shows_it(boxes, capsys, monkeypatch, qtbot):
    window = QtWidgets.QMainWindow()
    qtbot.addWidget(window)
    window.setWindowTitle("Velquist 0.1.0")
    monkeypatch.setattr(vqk.ui.plotbridge, "getVqkMainWindow", lambda: window)
    launcher.excepthook(*raised(ValueError("no such parameter")))
    err = capsys.readouterr().err
    assert err.startswith("Traceback (most recent call last):") and err.endswith("ValueError: no such parameter\n")
    ((title, text, details, parent, icon),) = boxes.shown
    assert (title, text, parent) == ("Velquist 0.1.0", "ValueError: no such parameter", window)
    assert details == err and icon == QtWidgets.QMessageBox.Icon.Critical


def test_an_error_while_a_report_is_open_is_only_printed(boxes, capsys):
    boxes.during = lambda: launcher.excepthook(*raised(KeyError("inner")))
    launcher.excepthook(*raised(RuntimeError("outer")))
    assert [text for _, text, *_ in boxes.shown] == ["RuntimeError: outer"]
    assert "KeyError: 'inner'" in capsys.readouterr().err
    boxes.during = None
    launcher.excepthook(*raised(RuntimeError("later")))
    assert [text for _, text, *_ in boxes.shown] == ["RuntimeError: outer", "RuntimeError: later"]


def test_hook_outside_the_gui_thread_only_prints(boxes, capsys):
    import threading

    worker = threading.Thread(target=lambda: launcher.excepthook(*raised(ValueError("worker"))))
    worker.start()
    worker.join()
    assert boxes.shown == [] and "ValueError: worker" in capsys.readouterr().err


@pytest.mark.qt_no_exception_capture
def test_an_exception_in_a_slot_is_reported_and_the_loop_goes_on(boxes, capfd, monkeypatch, qtbot):
    monkeypatch.setattr(sys, "excepthook", launcher.excepthook)
    ran = []

    def slot():
        ran.append(len(ran))
        raise ZeroDivisionError(f"slot {len(ran)}")

    timer = QtCore.QTimer()
    timer.setInterval(0)
    timer.timeout.connect(slot)
    timer.start()
    qtbot.waitUntil(lambda: len(ran) >= 2)
    timer.stop()
    assert [text for _, text, *_ in boxes.shown[:2]] == ["ZeroDivisionError: slot 1", "ZeroDivisionError: slot 2"]
    assert capfd.readouterr().err.count("Traceback") >= 2


def run_vqk(*args):
    """python -m vqk with a Qt platform that does not exist: any window or Qt
    application it made would abort the process."""
    env = dict(os.environ, QT_QPA_PLATFORM="no-such-platform")
    return subprocess.run([sys.executable, "-m", "vqk", *args], capture_output=True, text=True, env=env,
                          timeout=120)


def invalid_project():
    return SAMPLE.read_text(encoding="utf-8").replace('"database"', '"databank"', 1)


def sample_with(old, new):
    return lambda: SAMPLE.read_text(encoding="utf-8").replace(old, new, 1)


@pytest.mark.parametrize("name, content, problem", [
    ("missing.json", None, "Cannot open project {}: No such file or directory"),
    ("notes.json", lambda: "soil samples: 12\n", "Invalid project {}: Expecting value: line 1 column 1"),
    ("invalid.json", invalid_project, "Invalid project {}: database: Field required"),
    ("clay.ini", lambda: "[project]\n", "Cannot open project {}: unknown file type '.ini'"),
    # integers out of range, refused at load instead of failing later
    ("bootstraps.json", sample_with('"bootstraps": 1000', f'"bootstraps": {10**30}'),
     "Invalid project {}: database.jointdist: Value error, bootstraps must be at most 9223372036854775807"),
    ("decimals.json", sample_with('"decimals": 1,\n                    "default"',
                                  f'"decimals": {10**30},\n                    "default"'),
     "Invalid project {}: database.hss.inputs.0: Value error, decimals must be an integer from 0 to 323"),
])
def test_a_project_that_cannot_be_opened_is_one_line_and_status_2(tmp_path, name, content, problem):
    path = tmp_path / name
    if content:
        path.write_text(content(), encoding="utf-8")
    before = path.read_bytes() if content else None
    result = run_vqk(str(path))
    assert result.returncode == 2, result.stderr
    assert result.stderr.count("\n") == 1 and result.stderr.startswith(problem.format(repr(str(path))))
    assert result.stdout == ""
    assert (path.read_bytes() if content else path.exists()) == (before if content else False)


def test_usage(tmp_path):
    result = run_vqk("--help")
    assert result.returncode == 0 and result.stdout.startswith("usage: vqk [-h] [PROJECT]")
    result = run_vqk("a.json", "b.json")
    assert result.returncode == 2 and "unrecognized arguments: b.json" in result.stderr


# The launcher up to the start of the application, which is cancelled.
UP_TO_THE_APPLICATION = """
import sys
from jupyter_core.application import NoStart
from qtconsole import qtconsoleapp

def initialize(self, argv=None):
    raise NoStart()

qtconsoleapp.JupyterQtConsoleApp.initialize = initialize
from vqk.launcher import main
sys.exit(main([]))
"""


@pytest.mark.parametrize("value, shown", [("xx", "'xx'"), (b"zh_CN\xff", "'zh_CN\\udcff'"), ("zh_CN", None)])
def test_an_unknown_language_is_one_line_of_the_command(value, shown):
    env = {k: v for k, v in os.environ.items() if k != "VQK_LANGUAGE"}
    env["QT_QPA_PLATFORM"] = "offscreen"
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(Path(vqk.__file__).parent.parent), env.get("PYTHONPATH")]))
    env[b"VQK_LANGUAGE" if isinstance(value, bytes) else "VQK_LANGUAGE"] = value
    result = subprocess.run([sys.executable, "-c", UP_TO_THE_APPLICATION], capture_output=True, text=True, env=env,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    expected = f"vqk: warning: VQK_LANGUAGE={shown} is no language Qt knows; texts stay in English\n" if shown else ""
    assert result.stderr == expected


@pytest.mark.parametrize("make, kind", [
    (os.mkfifo, "a named pipe"),                                  # its opening would block
    (lambda p: os.symlink("/dev/zero", p), "a character device"),  # its reading would never end
])
def test_a_project_that_is_no_regular_file_is_refused_before_reading(tmp_path, run_python, make, kind):
    path = tmp_path / "x.json"
    make(path)
    start = time.monotonic()
    result = run_python(None, "-m", "vqk", str(path), memory=4 << 30, timeout=60,
                        env={"QT_QPA_PLATFORM": "no-such-platform"})
    assert time.monotonic() - start < 30
    assert result.returncode == 2, result.stderr
    assert result.stderr == f"Cannot open project {str(path)!r}: not a regular file ({kind})\n"


def test_a_project_name_that_is_no_utf8_is_opened_by_its_name(tmp_path, run_python):
    path = os.path.join(os.fsencode(tmp_path), b"clay\xff.json")
    with open(path, "wb") as f:
        f.write(SAMPLE.read_bytes())
    code = """
import sys
from vqk import launcher
from vqk.ui.application import VQKApplication
from vqk.ui.mainwindow import VQKMainWindow
VQKApplication.launch_instance = classmethod(lambda cls, argv=None, **kw: print(VQKMainWindow.model.io.database.keys))
sys.exit(launcher.main())
"""
    # The application stays away; the backend is chosen before its module imports pyplot.
    result = run_python(code, path, timeout=120, env={"QT_QPA_PLATFORM": "offscreen", "QT_API": "pyside6",
                                                      "MPLBACKEND": "module://vqk.ui.plotbridge"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("['LL', 'PI',")
