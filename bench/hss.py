"""The HSS tab's cost per change of its inputs: through vqk.io, where the
evaluations go as requests to a helper process of the budget of symbolic work
(a fresh interpreter of vqk._symbolic, started at vqk.io's import), and the
same formulas evaluated in-process from Python.

    PYTHONPATH=. venv/bin/python bench/hss.py [--rounds N] [--changes N]

Each measurement runs in a fresh interpreter as large as the application's
(what a request costs there is what the tab pays; the in-process side's
collector goes through all of it): before measuring it loads matplotlib with
its Qt back end, qtconsole's application, PySide6's widgets and the package's
GUI modules, makes a QApplication on Qt's offscreen platform and starts an
in-process kernel, as the application does, then waits until the helper
waits for a request. The rounds (--rounds, default 5) alternate between the
two sides, each in its own interpreter; each runs, on the sample project's
HSS formulas with every input given at its default, for the soil types 黏土
(clay) and 砂土 (sand) in turn:

- the first evaluation: through vqk.io one HSSIO.predict (its formulas parsed
  in one request and kept here, then evaluated in another); in-process each
  formula sympified with its set's inputs as symbols and printed, then
  evaluated as below;
- --changes N (default 30) changes: every input value scaled by 1 + 1e-4 k at
  the k-th change (new values: no cache holds them); through vqk.io one
  HSSIO.predict (one request, the helper parses each formula once for its
  evaluations); in-process float(expr.subs({Symbol(name): value})) of each
  formula its set's inputs let evaluate.

The requests are counted as the envelopes vqk.io pickles for its helpers and
checked against the helpers' reads (bench/budgetcost.py). The vqk.io
interpreter also times a request with next to no work (the parse of "x"
through vqk.io, one request, less sympy's own parse, the median of 21 pairs).

Printed: the medians over the rounds of each interpreter's first evaluation
and median change, per soil type, in milliseconds; the requests made; the
difference per change (the budget's cost, an upper bound: it holds vqk.io's
checks of the given values and its result cache too); the largest relative
difference of the two sides' values; and the resident size of the
interpreters.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

from budgetcost import Window, count_requests, request_alone, resident_bytes, wait_ready

SOILS = {"黏土": "clay", "砂土": "sand"}


def as_large_as_the_application():
    """What the application holds before its first HSS evaluation; returns
    what must stay alive while measuring."""
    os.environ["QT_QPA_PLATFORM"] = "offscreen"
    os.environ.setdefault("QT_API", "pyside6")
    import matplotlib
    matplotlib.use("QtAgg")
    import matplotlib.pyplot  # noqa: F401
    from PySide6 import QtWidgets
    import qtconsole.qtconsoleapp  # noqa: F401
    from qtconsole.inprocess import QtInProcessKernelManager
    import vqk.ui.application  # noqa: F401
    app = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])
    manager = QtInProcessKernelManager()
    manager.start_kernel(show_banner=False)
    return app, manager


class InProcess:
    """The formulas of a soil type that the given inputs let evaluate, parsed
    once each (sympify with the set's inputs as symbols, then printed) and
    evaluated with subs and float, -1 where the value is not real."""

    def __init__(self, hss, soil, inputs):
        import sympy as sp
        self.sp = sp
        formulas = hss.parameters[soil]
        self.formulas = []
        for formula_set in list(formulas.parameters) + list(formulas.updates):
            if not all(name in inputs for name in formula_set.inputs):
                continue
            symbols = {name: sp.Symbol(name) for name in formula_set.inputs}
            for output, text in formula_set.outputs.items():
                expr = sp.sympify(text, locals=symbols)
                str(expr)
                self.formulas.append((output, expr))

    def predict(self, inputs):
        substitution = {self.sp.Symbol(name): value for name, value in inputs.items()}
        values = {}
        for output, expr in self.formulas:
            try:
                values[output] = float(expr.subs(substitution))
            except TypeError:
                values[output] = -1.0
        return values


def measure(side, changes):
    """One side in this fresh interpreter: per soil type the seconds of the
    first evaluation and of each change, the requests made, the last values."""
    from importlib.resources import files
    count_requests()
    held = as_large_as_the_application()
    from vqk.io import VQKIO
    hss = VQKIO.fromJson(path=str(files("vqk") / "data" / "clay.json")).database.hss
    wait_ready()
    defaults = {i.name: float(i.default) for i in hss.inputs}
    figures = {"resident": resident_bytes()}
    for soil in SOILS:
        givens = [{name: value * (1.0 + 1e-4 * k) for name, value in defaults.items()} for k in range(changes + 1)]
        window = Window()
        start = time.perf_counter()
        if side == "vqk.io":
            evaluate = lambda given: hss.predict(soil, given)[1]
        else:
            plain = InProcess(hss, soil, givens[0])
            evaluate = plain.predict
        values = evaluate(givens[0])
        first = time.perf_counter() - start
        first_requests, _ = window.end()
        took = []
        window = Window()
        for given in givens[1:]:
            start = time.perf_counter()
            values = evaluate(given)
            took.append(time.perf_counter() - start)
        figures[soil] = {"first": first, "first requests": first_requests, "change": statistics.median(took),
                         "change requests": window.end()[0] / changes, "values": values}
    if side == "vqk.io":
        figures["alone"] = request_alone()
    del held
    return figures


SIDES = ("vqk.io", "in-process")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5, help="interpreters of each side (default 5)")
    parser.add_argument("--changes", type=int, default=30, help="changes per soil type (default 30)")
    parser.add_argument("--side", choices=SIDES, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.side:
        print("FIGURES " + json.dumps(measure(args.side, args.changes)))
        return
    results = {side: [] for side in SIDES}
    for r in range(args.rounds):
        for side in (SIDES if r % 2 == 0 else SIDES[::-1]):
            out = subprocess.run([sys.executable, "-W", "ignore", __file__, "--side", side, "--changes",
                                  str(args.changes)], env=dict(os.environ, PYDEVD_DISABLE_FILE_VALIDATION="1"),
                                 capture_output=True, text=True, check=True, timeout=600).stdout
            line = next(line for line in out.splitlines() if line.startswith("FIGURES "))
            results[side].append(json.loads(line[len("FIGURES "):]))

    def median(side, soil, name):
        return statistics.median(r[soil][name] for r in results[side])

    def requests(soil, name):
        return "/".join(f"{n:g}" for n in sorted({r[soil][name] for r in results["vqk.io"]}))

    def difference(soil):
        worst = 0.0
        for ours, plain in zip(results["vqk.io"], results["in-process"]):
            for output, value in plain[soil]["values"].items():
                worst = max(worst, abs(ours[soil]["values"][output] - value) / max(abs(value), 1e-300))
        return f"{worst:.1e}"

    ms = lambda v: f"{v * 1e3:.2f} ms"
    rows = [
        ("first evaluation: vqk.io", lambda soil: ms(median("vqk.io", soil, "first"))),
        ("  requests to the helper", lambda soil: requests(soil, "first requests")),
        ("first evaluation: in-process", lambda soil: ms(median("in-process", soil, "first"))),
        ("per change: vqk.io (HSSIO.predict)", lambda soil: ms(median("vqk.io", soil, "change"))),
        ("  requests to the helper per change", lambda soil: requests(soil, "change requests")),
        ("per change: in-process (subs, float)", lambda soil: ms(median("in-process", soil, "change"))),
        ("per change: vqk.io less in-process",
         lambda soil: ms(median("vqk.io", soil, "change") - median("in-process", soil, "change"))),
        ("largest relative difference of the values", difference),
    ]
    resident = statistics.median(r["resident"] for side in SIDES for r in results[side])
    print(f"The HSS tab on the sample, every input at its default, in interpreters as large as the "
          f"application's ({resident / 2**20:.0f} MiB resident); medians of {args.rounds} interpreters "
          f"of each side, {args.changes} changes each")
    print(f"{'':<48}" + "".join(f"{soil + ' (' + name + ')':>14}" for soil, name in SOILS.items()))
    for text, show in rows:
        print(f"{text:<48}" + "".join(f"{show(soil):>14}" for soil in SOILS))
    alone = statistics.median(r["alone"] for r in results["vqk.io"])
    label = 'a request with next to no work (parsing "x")'
    print(f"{label:<48}{ms(alone):>14}")


if __name__ == "__main__":
    main()
