import functools
import threading

import pytest

from vqk.decorators import execute_in_thread, timing


class Model:
    def method(self, x: int, *, y=2) -> tuple:
        """Add."""
        if x is None:
            raise KeyError("x")
        return (self, x, y)

    method.marker = "kept"
    timed = timing(method)
    threaded = execute_in_thread(method)


@pytest.mark.parametrize("name", ["timed", "threaded"])
def test_keeps_identity_of_the_wrapped_method(name):
    w = getattr(Model, name)
    assert w.__name__ == "method" and w.__qualname__ == "Model.method"
    assert w.__doc__ == "Add." and w.__module__ == __name__
    assert w.__wrapped__ is Model.method and w.marker == "kept"
    assert w.__annotations__ == {"x": int, "return": tuple}


def test_binds_as_method_and_passes_calls_through(capsys):
    m = Model()
    assert m.timed(1, y=3) == (m, 1, 3)
    assert Model.timed(m, 4) == (m, 4, 2)
    with pytest.raises(KeyError, match="x"):
        m.timed(None)
    assert capsys.readouterr() == ("", "")


def test_wraps_any_callable_and_nests():
    double = timing(timing(functools.partial(pow, 2)))
    assert double(5) == 32
    assert timing(len).__name__ == "len"


class Worker:
    """Records each call's thread and order; a call waits for `gate` first."""

    def __init__(self, log=None):
        self.log, self.active, self.most = [] if log is None else log, 0, 0
        self.gate = threading.Event()

    @execute_in_thread
    def run(self, x, *, fail=False):
        self.active += 1
        self.most = max(self.most, self.active)
        self.log.append(("start", x, threading.current_thread()))
        self.gate.wait()
        self.active -= 1
        self.log.append(("end", x))
        if fail:
            raise RuntimeError(f"failed {x}")
        return x


def test_call_starts_a_daemon_worker_bound_to_the_object_and_returns_at_once():
    w = Worker()
    thread = w.run(1)
    assert isinstance(thread, threading.Thread) and thread.daemon
    w.gate.set()  # the call returned while its worker waited
    thread.join()
    assert w.log == [("start", 1, thread), ("end", 1)]
    assert thread is not threading.main_thread()


def test_calls_run_one_at_a_time_in_call_order():
    log = []
    w, other = Worker(log), Worker(log)
    threads = [w.run(1), other.run(2), w.run(3)]
    threads[1].join(0.2)
    assert threads[1].is_alive() and [e[:2] for e in log] == [("start", 1)]
    w.gate.set()
    other.gate.set()
    for t in threads:
        t.join()
    assert [e[:2] for e in log] == [("start", 1), ("end", 1), ("start", 2), ("end", 2),
                                   ("start", 3), ("end", 3)]
    assert w.most == other.most == 1


def test_failure_goes_to_the_thread_excepthook_and_later_calls_still_run(monkeypatch):
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(args))
    w = Worker()
    w.gate.set()
    failing, later = w.run(1, fail=True), w.run(2)
    failing.join()
    later.join()
    assert [(type(a.exc_value), str(a.exc_value), a.thread) for a in seen] == [
        (RuntimeError, "failed 1", failing)]
    assert [e[:2] for e in w.log] == [("start", 1), ("end", 1), ("start", 2), ("end", 2)]
