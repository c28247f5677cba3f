"""Where the time goes between `python -m vqk` and the main window.

    PYTHONPATH=. venv/bin/python bench/startup.py [--runs N]

Each run is a fresh interpreter (Qt's offscreen platform) that runs the
launcher as `python -m vqk` does, on the sample project, with hooks that
time each step of the start-up, and ends at the main window's first paint.
The runs alternate between three start-ups measured side by side:

- as shipped;
- "Qt first": with the Qt binding imported before the launcher imports the
  models and their libraries (once loaded, PySide6 reads the source of every
  module imported after it);
- "Qt splash": with Qt's own splash-screen show, which waits up to a second
  for the window system to report the splash mapped (SplashScreen skips it);
- "both": with both, as the start-up was before either was taken out.

Printed: for each start-up the median seconds of each step, and for the
shipped one its share of the whole (imports split by library family, each
import counted once, to the family that asked for it first); then the whole
of each other start-up as a ratio to the shipped one.

Then the budgeted symbolic work of the start-up (the work that a project's
formula texts cause, which vqk.io sends as requests to its helper processes:
fresh interpreters of vqk._symbolic, one started at vqk.io's import), from the
same runs: the calls into its entry points (HSSIO.predict,
HSSParametersIO.predict, the DatabaseIO transforms YX, XY, Y, X, Ys, Xs and
df_jointdist, and the neural-network equations' parser), the seconds inside
their outermost calls (timed apart from the steps, whose figures stay as they
are) with their share of the whole, the requests made inside them and during
the whole start-up (counted as the envelopes vqk.io pickles for its helpers,
in bench/budgetcost.py), the same HSS evaluations replayed in-process after
the first paint (each formula sympified once with its set's inputs as symbols
and printed, then evaluated with subs and float at each call's inputs), and
the resident memory at the first paint. Then the helper started at vqk.io's
import: vqk.io's import (its module's making, with what it imports that was
not loaded yet), the posix_spawn call that starts a helper, timed alone after
the first paint (the helper's command line with its code replaced by `pass`,
its file actions; the median of 5), and the import without it (the one less
the other); the time from the import until the helper waits for a request (a
thread looks every 2 ms), the first request after the import and how long it
waits for the helper; and at the first paint the helpers running, the
processor time they used (on other processors than the start-up's, where the
machine has them free) and their resident memory.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

# The child: hooks, then the launcher. It prints one JSON line of
# [step, seconds] pairs in the order the steps ran.
PROBE = r"""
import builtins, json, os, sys, time
t0 = time.perf_counter()
sys.path.insert(0, os.environ["VQK_BENCH_DIR"])
import budgetcost                                # os and time only
from budgetcost import requests, resident_bytes
helper_start = budgetcost.HelperStart(watch=True)
steps = {}        # name -> seconds, exclusive of nested steps; in the order first entered
stack = []        # open timed scopes: [name, start, time of nested scopes]

def enter(name):
    steps.setdefault(name, 0.0)
    stack.append([name, time.perf_counter(), 0.0])

def leave():
    name, start, nested = stack.pop()
    took = time.perf_counter() - start
    if stack:
        stack[-1][2] += took
    steps[name] += took - nested

def timed(owner, attr, name):
    fn = owner.__dict__[attr]
    wrap = None
    if isinstance(fn, classmethod):
        fn, wrap = fn.__func__, classmethod
    def wrapper(*args, **kwargs):
        enter(name)
        try:
            return fn(*args, **kwargs)
        finally:
            leave()
    setattr(owner, attr, wrap(wrapper) if wrap else wrapper)

FAMILIES = [
    ("imports: Qt binding (qtpy, PySide6)", ("qtpy", "PySide6", "shiboken6")),
    ("imports: plotting (matplotlib, pyqtgraph)", ("matplotlib", "pyqtgraph", "mpl_toolkits")),
    ("imports: console (qtconsole, ipykernel, IPython)",
     ("qtconsole", "ipykernel", "IPython", "jupyter_client", "jupyter_core", "traitlets", "zmq", "tornado",
      "pygments", "debugpy", "comm", "prompt_toolkit", "jedi", "parso")),
    ("imports: numerics, records (numpy, scipy, pandas, sympy, pydantic)",
     ("numpy", "scipy", "pandas", "sympy", "mpmath", "pydantic", "pydantic_core", "cachetools", "yaml",
      "cryptography", "tomli_w", "sko", "numba", "llvmlite")),
    ("imports: the package's own modules (vqk)", ("vqk",)),
]

def family(name):
    top = name.partition(".")[0]
    for label, tops in FAMILIES:
        if top in tops:
            return label
    return "imports: other modules"

original_import = builtins.__import__

def hooked_import(name, globals=None, locals=None, fromlist=(), level=0):
    if level or name in sys.modules:
        return original_import(name, globals, locals, fromlist, level)
    label = family(name)
    if stack and stack[-1][0] == label:
        return original_import(name, globals, locals, fromlist, level)
    enter(label)
    try:
        return original_import(name, globals, locals, fromlist, level)
    finally:
        leave()

builtins.__import__ = hooked_import

# The budgeted symbolic work: the time inside the outermost call of each
# entry point (not a step: the steps' figures stay as they were), the
# requests sent meanwhile and in the whole start-up, and the HSS evaluations
# asked for, to replay them.
symbolic = {"seconds": 0.0, "calls": {}, "requests": 0, "hss": [], "resident": 0}
depth = [0]

def hss_call(hss, soilType, inputs):
    return hss, soilType, dict(inputs)

# `fn` timed as the entry point `name` of the budgeted work; the outermost
# calls of HSSIO.predict kept to be replayed.
def budgeted(name, fn):
    def wrapper(*args, **kwargs):
        if not depth[0]:
            symbolic["calls"][name] = symbolic["calls"].get(name, 0) + 1
            if name == "HSSIO.predict":
                symbolic["hss"].append(hss_call(*args, **kwargs))
        depth[0] += 1
        before = requests()
        start = time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            depth[0] -= 1
            if not depth[0]:
                symbolic["seconds"] += time.perf_counter() - start
                symbolic["requests"] += requests() - before
    return wrapper

def budget_entries():
    import vqk.io as vio
    import vqk.models.ann as ann
    for cls in (vio.HSSIO, vio.HSSParametersIO):
        cls.predict = budgeted(cls.__name__ + ".predict", cls.__dict__["predict"])
    for attr in ("YX", "XY", "Y", "X", "Ys", "Xs", "df_jointdist"):
        fn = vio.DatabaseIO.__dict__[attr]
        name = "DatabaseIO." + attr
        setattr(vio.DatabaseIO, attr, property(budgeted(name, fn.fget)) if isinstance(fn, property)
                else budgeted(name, fn))
    # The neural-network equations' parser, read from the module at each call.
    ann._sympify = budgeted("_sympify", ann._sympify)

# Seconds of the HSS evaluations of `calls` done in-process from Python: each
# formula parsed once (sympify, then printed), then evaluated with subs and
# float at each call's inputs.
def replay(calls):
    import sympy as sp
    parsed = {}
    start = time.perf_counter()
    for hss, soil, inputs in calls:
        formulas = hss.parameters[soil]
        substitution = {sp.Symbol(k): v for k, v in inputs.items()}
        for formula_set in list(formulas.parameters) + list(formulas.updates):
            if not all(k in inputs for k in formula_set.inputs):
                continue
            needed = tuple(formula_set.inputs)
            for text in formula_set.outputs.values():
                if (text, needed) not in parsed:
                    expr = sp.sympify(text, locals={k: sp.Symbol(k) for k in needed})
                    parsed[text, needed] = expr, str(expr)
                try:
                    float(parsed[text, needed][0].subs(substitution))
                except TypeError:
                    pass
    return time.perf_counter() - start

def on_application(module):
    # Everything below is loaded by now, in the launcher's own order.
    budget_entries()
    from qtconsole import qtconsoleapp
    from jupyter_client.consoleapp import JupyterConsoleApp
    timed(JupyterConsoleApp, "init_kernel_manager", "kernel start")
    timed(JupyterConsoleApp, "init_kernel_client", "kernel start")
    timed(qtconsoleapp.JupyterQtConsoleApp, "initialize", "console application set-up (traitlets, arguments)")
    from vqk.models import Model
    from vqk.ui.widgets import ConsolePane
    import vqk.ui.application as application
    cls = qtconsoleapp.MainWindow
    def make(*args, **kwargs):
        enter("main window (sample project, query and HSS tabs, menus)")
        try:
            window = cls(*args, **kwargs)
        finally:
            leave()
        return window
    qtconsoleapp.MainWindow = make
    timed(cls, "init_menu_bar", "main window (sample project, query and HSS tabs, menus)")
    timed(Model, "load", "main window (sample project, query and HSS tabs, menus)")
    App = application.VQKApplication
    def factory(*args, **kwargs):
        enter("console widget")
        try:
            return ConsolePane(*args, **kwargs)
        finally:
            leave()
    App.widget_factory = staticmethod(factory)
    timed(App, "init_qt_app", "Qt application and translators")
    timed(App, "init_qt_elements", "greeting, wiring, title, icon, size")
    timed(App, "init_context_variables", "greeting, wiring, title, icon, size")
    if os.environ.get("VQK_BENCH_QT_SPLASH"):
        del application.SplashScreen.event
    splash = application.SplashScreen
    class Splash(splash):
        def __init__(self, *args):
            enter("splash picture and screen")
            try:
                super().__init__(*args)
            finally:
                leave()
        def show(self):
            enter("splash picture and screen")
            try:
                super().show()
            finally:
                leave()
    application.SplashScreen = Splash
    launch = App.__dict__["launch_instance"].__func__
    def launch_instance(cls, *args, **kwargs):
        enter("launch_instance: the rest (splash picture load and scaling)")
        try:
            return launch(cls, *args, **kwargs)
        finally:
            leave()
    App.launch_instance = classmethod(launch_instance)
    start = qtconsoleapp.JupyterQtConsoleApp.start
    def started(self):
        from qtpy import QtCore
        enter("event loop until the window's first paint")
        app = self.app
        class FirstPaint(QtCore.QObject):
            def eventFilter(self, obj, event):
                if event.type() == QtCore.QEvent.Type.Paint and obj is getattr(App.instance(), "window", None):
                    app.removeEventFilter(self)
                    leave()
                    symbolic["resident"] = resident_bytes()
                    symbolic["helpers"] = budgetcost.helper_usage()
                    QtCore.QTimer.singleShot(0, lambda: app.exit(0))
                return False
        self._first_paint = FirstPaint()
        app.installEventFilter(self._first_paint)
        return start(self)
    qtconsoleapp.JupyterQtConsoleApp.start = started

import importlib.abc
class Watch(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == "vqk.ui.application":
            sys.meta_path.remove(self)
            import importlib.util
            spec = importlib.util.find_spec(name)
            loader = spec.loader
            exec_module = loader.exec_module
            def run(module):
                exec_module(module)
                on_application(module)
            loader.exec_module = run
            return spec
        return None
sys.meta_path.insert(0, Watch())

if os.environ.get("VQK_BENCH_QT_FIRST"):
    os.environ["QT_API"] = "pyside6"
    enter("imports: Qt binding (qtpy, PySide6)")
    import qtpy.QtCore
    leave()
enter("launcher (arguments, settings)")
import vqk.launcher
vqk.launcher.main([])
leave()
started = time.time() - (time.perf_counter() - t0)
symbolic["all requests"] = requests()
symbolic["replayed"] = replay(symbolic.pop("hss"))
symbolic["import"] = helper_start.import_seconds
symbolic["spawn"] = budgetcost.spawn_call()
symbolic["ready"] = helper_start.ready_after()
# None where the start-up sends no request
symbolic["first"] = None if helper_start.first is None else helper_start.first - helper_start.imported
symbolic["waited"] = helper_start.waited
print(json.dumps({"steps": list(steps.items()), "started": started, "symbolic": symbolic}))
"""


VARIANTS = {"shipped": {}, "Qt first": {"VQK_BENCH_QT_FIRST": "1"}, "Qt splash": {"VQK_BENCH_QT_SPLASH": "1"},
            "both": {"VQK_BENCH_QT_FIRST": "1", "VQK_BENCH_QT_SPLASH": "1"}}


def run(variant):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", PYDEVD_DISABLE_FILE_VALIDATION="1",
               VQK_BENCH_DIR=os.path.dirname(os.path.abspath(__file__)), **VARIANTS[variant])
    env.pop("VQK_LANGUAGE", None)
    spawned = time.time()
    out = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True, text=True, timeout=600,
                         check=True).stdout
    report = json.loads(out.strip().splitlines()[-1])
    return {"interpreter start": report["started"] - spawned, **dict(report["steps"])}, report["symbolic"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3, help="runs of each start-up (default 3)")
    runs = parser.parse_args().runs
    results = {variant: [] for variant in VARIANTS}
    symbolic = {variant: [] for variant in VARIANTS}
    for _ in range(runs):
        for variant in VARIANTS:
            steps, work = run(variant)
            results[variant].append(steps)
            symbolic[variant].append(work)

    def median(variant, name):
        return statistics.median(steps.get(name, 0.0) for steps in results[variant])

    def whole(variant, only=""):
        return statistics.median(sum(v for k, v in steps.items() if k.startswith(only)) for steps in results[variant])

    names = list(dict.fromkeys(name for steps in results["shipped"] for name in steps))
    total = whole("shipped")
    others = [v for v in VARIANTS if v != "shipped"]
    print(f"`python -m vqk` on the sample project to the main window's first paint "
          f"(Qt offscreen, medians of {runs} runs, seconds)")
    def row(label, shipped, share, other):
        print(f"{label:66s} {shipped:8.3f} {share:6.2f}" + "".join(f" {other(v):10.3f}" for v in others))

    print(f"{'step':66s} {'shipped':>8s} {'share':>6s}" + "".join(f" {v:>10s}" for v in others))
    for name in names:
        seconds = median("shipped", name)
        row(name, seconds, seconds / total, lambda v: median(v, name))
    row("whole (the steps together)", total, 1, whole)
    imports = whole("shipped", "imports")
    row("of which imports", imports, imports / total, lambda v: whole(v, "imports"))
    print()
    for v in others:
        print(f"{v}: {whole(v) / total:.2f} x the shipped whole")

    def work(variant, name):
        return statistics.median(w[name] for w in symbolic[variant])

    def counts(variant, pick):
        return "/".join(str(n) for n in sorted({pick(w) for w in symbolic[variant]}))

    print("\nbudgeted symbolic work during the start-up (HSSIO.predict, HSSParametersIO.predict, the "
          "DatabaseIO transforms, the neural-network parser)")
    print(f"{'':66s} {'shipped':>8s} {'':>6s}" + "".join(f" {v:>10s}" for v in others))
    for label, pick in (("calls into them", lambda w: sum(w["calls"].values())),
                        ("requests to the helpers made in them", lambda w: w["requests"]),
                        ("requests in the whole start-up (from vqk.io's import on)", lambda w: w["all requests"])):
        print(f"{label:66s} {counts('shipped', pick):>8s} {'':>6s}" + "".join(f" {counts(v, pick):>10s}" for v in others))
    inside = work("shipped", "seconds")
    row("seconds inside them", inside, inside / total, lambda v: work(v, "seconds"))
    replayed = work("shipped", "replayed")
    row("the same HSS evaluations in-process, from Python", replayed, replayed / total, lambda v: work(v, "replayed"))
    mib = lambda v, pick=lambda w: w["resident"]: f"{statistics.median(pick(w) for w in symbolic[v]) / 2**20:.0f} MiB"
    print(f"{'resident memory at the first paint':66s} {mib('shipped'):>8s} {'':>6s}"
          + "".join(f" {mib(v):>10s}" for v in others))

    print("\nthe helper process started at vqk.io's import (seconds)")
    print(f"{'':66s} {'shipped':>8s} {'share':>6s}" + "".join(f" {v:>10s}" for v in others))
    for label, name in (("vqk.io's import (its module's making, with what it imports)", "import"),
                        ("  of which the helper's start (posix_spawn, timed alone)", "spawn")):
        seconds = work("shipped", name)
        row(label, seconds, seconds / total, lambda v: work(v, name))
    without = lambda v: statistics.median(w["import"] - w["spawn"] for w in symbolic[v])
    row("  the import without it", without("shipped"), without("shipped") / total, without)
    seconds = work("shipped", "ready")
    row("the helper ready, after vqk.io's import", seconds, seconds / total, lambda v: work(v, "ready"))

    def first(variant, name):  # "none" where a run sent no request
        if any(w[name] is None for w in symbolic[variant]):
            return f"{'none':>10s}"
        return f" {work(variant, name):9.3f}"
    for label, name in (("the first request, after vqk.io's import", "first"),
                        ("  its wait for the helper", "waited")):
        print(f"{label:66s} {first('shipped', name)[2:]:>8s} {'':>6s}"
              + "".join(f" {first(v, name)}" for v in others))
    print(f"{'helpers at the first paint':66s} {counts('shipped', lambda w: w['helpers'][0]):>8s} {'':>6s}"
          + "".join(f" {counts(v, lambda w: w['helpers'][0]):>10s}" for v in others))
    cpu = lambda v: statistics.median(w["helpers"][1] for w in symbolic[v])
    row("  their processor time by then (on other processors)", cpu("shipped"), cpu("shipped") / total, cpu)
    helper_mib = lambda w: w["helpers"][2]
    print(f"{'  their resident memory':66s} {mib('shipped', helper_mib):>8s} {'':>6s}"
          + "".join(f" {mib(v, helper_mib):>10s}" for v in others))

if __name__ == "__main__":
    main()
