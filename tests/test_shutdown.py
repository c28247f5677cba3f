"""Leaving the interpreter while daemon workers are inside compiled calls: the
workers stop at their next check, and the process ends with the program's
own status, nothing printed."""
import signal
import textwrap

import pytest

# Each worker's `start` starts a daemon thread that sets `ready` once it is
# where the main thread should leave it.
WORKERS = {
    "a prediction on a large project": """
        import random
        from importlib.resources import files
        from vqk.io import VQKIO
        from vqk.models.jointdist import Jointdist
        io = VQKIO.fromJson(path=str(files("vqk") / "data" / "clay.json"))
        rng = random.Random(1)
        io.database.data = [[None if v is None else v * (1 + rng.uniform(-1e-3, 1e-3)) for v in row]
                            for _ in range(300) for row in io.database.data]
        model = Jointdist(io=io)

        def work():
            threading.Timer(1.0, ready.set).start()  # well inside the prediction
            model.predict(sigma_v=80.0, w=55.0)
            finished.set()

        start = threading.Thread(target=work, daemon=True).start
        """,
    # The application's workers: execute_in_thread's daemon threads.
    "Python code called from a compiled function": """
        from vqk.decorators import execute_in_thread

        @execute_in_thread
        def start():
            ready.set()
            while True:
                sum(range(1000))
        """,
    "code that swallows the first stop": """
        from vqk.decorators import execute_in_thread

        @execute_in_thread
        def start():
            ready.set()
            try:
                while True:
                    sum(range(1000))
            except SystemExit:
                pass
            while True:
                sum(range(1000))
        """,
    # A C call without the interpreter's lock that outlasts the application's
    # stop (5 s) and returns while the interpreter would finalize.
    "a call that blocks longer than the application's stop waits": """
        from vqk.decorators import execute_in_thread

        @execute_in_thread
        def start():
            ready.set()
            time.sleep(5.5)
            while True:
                sum(range(1000))


        class SlowClosing:
            def __del__(self, sleep=time.sleep):
                sleep(1.5)


        sys.modules["slow_closing"] = types.ModuleType("slow_closing")
        sys.modules["slow_closing"].closing = SlowClosing()
        """,
    # Inside a compiled call most of the time, but between calls at times.
    "compiled calls one after another": """
        import numpy as np
        from vqk.corr import corr_bootstrap

        class Scores:
            def __array__(self, dtype=None, copy=None):
                sum(range(10000))
                return np.array([[1.0, 2.0], [2.0, 1.0], [3.0, 5.0]])

        def work():
            ready.set()
            while True:
                corr_bootstrap(Scores(), bootstraps=1)

        start = threading.Thread(target=work, daemon=True).start
        """,
    "a native loop without the interpreter's lock": """
        import numpy as np
        from vqk.corr import corr_bootstrap
        X = np.random.default_rng(1).normal(size=(2000, 4))

        def work():
            threading.Timer(0.3, ready.set).start()
            corr_bootstrap(X, bootstraps=10**9)
            finished.set()

        start = threading.Thread(target=work, daemon=True).start
        """,
}

MAIN = """
import sys
import threading
import time
import types
ready, finished = threading.Event(), threading.Event()
{worker}


class Closing:
    # Waits while the interpreter finalizes (as closing a file or a socket
    # may), so that the workers get the lock then. Kept by a module of its own:
    # the workers' frames keep this module's names alive.
    def __del__(self, sleep=time.sleep):
        sleep(0.1)


sys.modules["closing"] = types.ModuleType("closing")
sys.modules["closing"].closing = Closing()
start()
assert ready.wait(60)
print("left while working:", not finished.is_set(), flush=True)
sys.exit({status})
"""


def leave_while_working(run_python, worker, status=0):
    code = MAIN.format(worker=textwrap.dedent(WORKERS[worker]), status=status)
    return run_python(code, timeout=120)


@pytest.mark.parametrize("worker", WORKERS)
def test_the_interpreter_exits_cleanly_while_a_worker_is_inside_a_compiled_call(run_python, worker):
    run = leave_while_working(run_python, worker)
    assert (run.returncode, run.stderr) == (0, ""), run.stderr
    assert run.stdout == "left while working: True\n"


def test_the_exit_status_stays_the_program_s(run_python):
    run = leave_while_working(run_python, "a native loop without the interpreter's lock", status=3)
    assert (run.returncode, run.stderr) == (3, ""), run.stderr


def test_a_ctrl_c_while_the_exit_waits_ends_the_process_as_interrupted(run_python):
    # The worker sleeps far longer than the test runs. An atexit handler
    # registered after the stop's runs just before it; a second after, Ctrl-C.
    code = MAIN.format(worker=textwrap.dedent("""
        import atexit
        import os
        import signal
        from vqk.decorators import execute_in_thread

        @execute_in_thread
        def start():
            ready.set()
            time.sleep(600)

        exiting = threading.Event()

        def interrupt():
            exiting.wait()
            time.sleep(1.0)
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt, daemon=True).start()
        atexit.register(exiting.set)
        """), status=0)
    # what the program printed before it exited, unflushed then, is kept
    code = code.replace(", flush=True)", ")")
    run = run_python(code, timeout=60)
    assert (run.returncode, run.stderr) == (-signal.SIGINT, ""), run.stderr
    assert run.stdout == "left while working: True\n"
