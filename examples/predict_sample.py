"""Joint-distribution prediction on the sample clay project.

Run from the work tree after building the modules:
    PYTHONPATH=. venv/bin/python examples/predict_sample.py
"""
from importlib.resources import files

from vqk.config import config
from vqk.io import VQKIO
from vqk.models import Jointdist

config.verbose = True  # show the calibration report of each variable

project = VQKIO.fromJson(path=str(files("vqk") / "data" / "clay.json"))
inputs = project.database.inputs
given = {"sigma_v": 80.0, "w": 55.0}

results = Jointdist(io=project).predict(**given)

print("Given: " + ", ".join(f"{k} = {v} {inputs[k].unit}" for k, v in given.items()))
print(f"{'key':<10}{'unconditioned 95 % interval (median)':>40}{'conditioned 95 % interval (median)':>40}")
for key, result in results.items():
    cells = [f"{d.lb:.4g} .. {d.ub:.4g} ({d.mean:.4g})"
             for d in (result.unconditioning, result.conditioning)]
    print(f"{key:<10}{cells[0]:>40}{cells[1]:>40}  {inputs[key].unit}")
