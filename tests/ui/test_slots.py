"""Bound compiled methods as Qt slots: connected like interpreter methods."""
import gc
import threading

import pytest
import shiboken6
from qtpy import QtCore

from vqk.decorators import timing
from vqk.pydantic import HashableBaseModelIO
from vqk.ui.widgets.formulaview import FormulaView
from vqk.ui.widgets.pageframe import PageFrame
from vqk.ui.widgets.pagestack import PageStack


class Sender(QtCore.QObject):
    flag = QtCore.Signal(bool)
    obj = QtCore.Signal(object)
    text = QtCore.Signal(str)
    index = QtCore.Signal(int)
    pair = QtCore.Signal(str, int)


class Canvas:
    """Records the thread of every draw."""

    def __init__(self):
        self.threads = []

    def draw(self):
        self.threads.append(threading.current_thread())


@pytest.fixture
def sender(keep):
    return keep(Sender())


@pytest.fixture
def canvas():
    PageStack.canvases["figure"] = canvas = Canvas()
    return canvas


# Interpreter functions with the parameter lists of some compiled functions.
def _draw(self): pass
def _closeTab(self, index): pass
def _update(self, data=None, **kwargs): pass
def _fromJson(cls, *, string=None, path=None, **kwargs): pass
def _raw(*args, **kwargs): pass


@pytest.mark.parametrize("fn,reference", [
    (PageFrame.draw, _draw),
    (PageFrame.closeTab, _closeTab),
    (HashableBaseModelIO.update, _update),
    (HashableBaseModelIO.__dict__["fromJson"].__func__, _fromJson),
    (timing(_draw), _raw),
])
def test_parameter_list_reads_as_the_interpreter_s(fn, reference):
    code, ref = fn.__code__, reference.__code__
    fields = ("co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_flags", "co_varnames")
    assert [getattr(code, f) for f in fields] == [getattr(ref, f) for f in fields]
    assert code.co_name == fn.__name__ and code.co_qualname == fn.__qualname__
    assert fn.__defaults__ == reference.__defaults__
    assert fn.__kwdefaults__ == reference.__kwdefaults__
    # built once and kept
    assert fn.__code__ is code and fn.__defaults__ is fn.__defaults__
    with pytest.raises(AttributeError):
        fn.__code__ = ref


@pytest.mark.parametrize("signal,args", [("flag", (True,)), ("obj", ({"status": "ok"},))])
def test_signal_arguments_a_method_does_not_take_are_dropped(keep, sender, canvas, signal, args):
    frame = keep(PageFrame())
    getattr(sender, signal).connect(frame.draw)
    getattr(sender, signal).emit(*args)
    assert canvas.threads == [threading.main_thread()]


def test_signal_argument_reaches_the_parameter(keep, frame, sender):
    view = keep(FormulaView("x"))
    sender.text.connect(view.setTeX)
    sender.text.emit("y^2")
    assert view.TeX == "y^2"

    frame.pageStack.addTableTab([[1]], "a")
    frame.pageStack.addTableTab([[2]], "b")
    sender.index.connect(frame.closeTab)
    sender.index.emit(0)
    assert [frame.pageStack.tabText(i) for i in range(frame.pageStack.count())] == ["b"]


def test_a_parameter_list_without_names_takes_every_argument(sender):
    got = []

    class Receiver(QtCore.QObject):
        def record(self, *args):
            got.append(args)

        record = timing(record)

    receiver = Receiver()
    sender.pair.connect(receiver.record)
    sender.pair.emit("a", 1)
    assert got == [("a", 1)]


def test_emission_from_a_thread_runs_in_the_receiver_s_thread(qtbot, frame, sender, canvas):
    sender.obj.connect(frame.draw)
    worker = threading.Thread(target=sender.obj.emit, args=({},))
    worker.start()
    worker.join()
    assert canvas.threads == []       # queued, not run in the worker
    qtbot.waitUntil(lambda: bool(canvas.threads))
    assert canvas.threads == [threading.main_thread()]


def test_disconnect(frame, sender, canvas):
    sender.flag.connect(frame.draw)
    sender.flag.disconnect(frame.draw)
    sender.flag.emit(False)
    assert canvas.threads == []


@pytest.mark.parametrize("how", ["deleted", "collected"])
def test_a_deleted_receiver_s_connection_is_dropped(qapp, sender, canvas, how):
    frame = PageFrame()
    sender.obj.connect(frame.draw)
    if how == "deleted":
        shiboken6.delete(frame)
    else:
        del frame
        gc.collect()
    qapp.processEvents()
    sender.obj.emit(None)
    assert canvas.threads == []
