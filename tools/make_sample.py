"""Generates the sample project vqk/data/clay.json (a synthetic soft-clay database).

No raw public database can be shipped, so the rows are drawn from a chain of
published transformation models with lognormal scatter; see vqk/data/README.md.
Run from the work tree after building the modules in place:

    PYTHONPATH=. python tools/make_sample.py [output.json]
"""

import json
import math
import sys
from pathlib import Path

import numpy as np
from scipy.stats import norm

from vqk.io import VQKIO

SEED = 20241221
ROWS = 600
PA = 101.325  # atmospheric pressure, kPa
GAMMA_W = 9.81  # unit weight of water, kN/m3

# Database keys: (name, unit, decimals). The record base writes YAML with its
# mapping keys sorted, so every mapping of the project is kept in sorted order
# and the project reads back from YAML unchanged.
KEYS = dict(sorted({
    "LL": ("Liquid limit", "%", 1),
    "PI": ("Plasticity index", "%", 1),
    "w": ("Water content", "%", 1),
    "sigma_v": ("Vertical effective stress", "kPa", 1),
    "sigma_p": ("Preconsolidation stress", "kPa", 1),
    "su": ("Undrained shear strength", "kPa", 1),
    "St": ("Sensitivity", "-", 2),
    "qt": ("Corrected cone resistance", "kPa", 0),
}.items()))

# Share of missing values per key (sigma_v is always known).
GAPS = {"LL": 0.04, "PI": 0.05, "w": 0.03, "sigma_v": 0.0, "sigma_p": 0.12,
        "su": 0.06, "St": 0.18, "qt": 0.15}


def lognormal(rng, median, cov, size):
    """Lognormal factors with the given median and coefficient of variation."""
    sigma = math.sqrt(math.log(1.0 + cov * cov))
    return median * np.exp(rng.normal(0.0, sigma, size))


def generate(rng):
    n = ROWS
    depth = rng.uniform(2.0, 30.0, n)  # m, water table at the surface
    sigma_v = 7.5 * depth * lognormal(rng, 1.0, 0.05, n)  # buoyant unit weight ~7.5 kN/m3
    pop = lognormal(rng, 30.0, 0.5, n)  # pre-overburden pressure, kPa
    ocr = (sigma_v + pop) / sigma_v
    sigma_p = ocr * sigma_v * lognormal(rng, 1.0, 0.08, n)  # oedometer scatter

    ll = np.maximum(22.0, lognormal(rng, 48.0, 0.22, n))
    pi = 0.73 * (ll - 20.0) * lognormal(rng, 1.0, 0.15, n)  # about the A-line
    pl = ll - pi
    # Liquidity index from the preconsolidation stress (Stas & Kulhawy 1984).
    li = (1.11 - np.log10(ocr * sigma_v / PA)) / 1.62 + rng.normal(0.0, 0.08, n)
    w = (pl + li * pi) * lognormal(rng, 1.0, 0.04, n)

    su = 0.23 * ocr ** 0.8 * sigma_v * lognormal(rng, 1.0, 0.2, n)  # SHANSEP, S = 0.23, m = 0.8
    su_r = 170.0 * np.exp(-4.6 * li) * lognormal(rng, 1.0, 0.3, n)  # remoulded strength, kPa
    st = np.maximum(su / su_r, 1.0)  # remoulding never strengthens
    nkt = lognormal(rng, 14.0, 0.15, n)  # cone factor
    qt = nkt * su + sigma_v + GAMMA_W * depth  # net resistance plus total vertical stress

    columns = {"LL": ll, "PI": pi, "w": w, "sigma_v": sigma_v, "sigma_p": sigma_p,
               "su": su, "St": st, "qt": qt}
    rows = []
    missing = {k: rng.random(n) < GAPS[k] for k in GAPS}
    for i in range(n):
        row = []
        for key, (_, _, decimals) in KEYS.items():
            row.append(None if missing[key][i] else round(float(columns[key][i]), decimals))
        rows.append(row)
    return rows


def first_fit(values, z=0.43, tolerance=0.01):
    """The percentile rule of the Johnson fit: family and D, or the reason it fails."""
    ya, yb, yc, yd = np.percentile(values, [100 * norm.cdf(k * z) for k in (-3, -1, 1, 3)])
    m, n, p = yd - yc, yb - ya, yc - yb
    if not (m > 0 and n > 0 and p > 0):
        return None, "m, n, and p must be positive"
    d = m * n / p ** 2
    if d - 1 > tolerance:
        return "su", d
    if d - 1 < -tolerance:
        return "sb", d
    if not (m / p > 1):
        return None, "m / p > 1 and m >= 0 must be true"
    return "sl", d


# Transform of each key (its joint-distribution variable); every one has a
# single inverse. Each must give a usable percentile fit at z = 0.43, clear of
# the SL band.
TRANSFORMS = {
    "LL": ("{}", lambda x: x),
    "PI": ("{}**0.5", np.sqrt),
    "w": ("{}", lambda x: x),
    "sigma_v": ("log({})", np.log),
    "sigma_p": ("log({})", np.log),
    "su": ("log({})", np.log),
    "St": ("log({})", np.log),
    "qt": ("log({})", np.log),
}


def choose_transforms(rows):
    data = np.array([[np.nan if v is None else v for v in row] for row in rows])
    chosen = []
    for j, key in enumerate(KEYS):
        column = data[:, j]
        text, fn = TRANSFORMS[key]
        family, d = first_fit(fn(column[~np.isnan(column)]))
        if family is None or abs(d - 1) <= 2 * 0.01:
            raise SystemExit(f"{text.format(key)} fails the first fit: {family}, {d}")
        chosen.append(text.format(key))
        print(f"{key}: {text.format(key)} -> {family}, D = {d:.4f}")
    return chosen


# HSS settings ------------------------------------------------------------------

HSS_INPUTS = [
    # name, unit, decimals, default, minimum, maximum, singleStep
    # Ranges keep each correlation inside the data it was fitted to: Brinkgreve et al.
    # for RD from 20 %, Hardin & Black for void ratios up to about 2 (w up to 80 %),
    # and the stress normalisation of G0 away from zero stress.
    ("RD", "%", 1, 50.0, 20.0, 100.0, 5.0),
    ("w", "%", 1, 45.0, 15.0, 80.0, 1.0),
    ("LL", "%", 1, 50.0, 15.0, 200.0, 1.0),
    ("PI", "%", 1, 25.0, 1.0, 150.0, 1.0),
    ("OCR", "-", 2, 1.5, 1.0, 20.0, 0.1),
    ("sigma_v", "kPa", 1, 100.0, 10.0, 2000.0, 10.0),
    ("qt", "kPa", 0, 700.0, 50.0, 20000.0, 50.0),
    ("pref", "kPa", 0, 100.0, 10.0, 1000.0, 10.0),
]

HSS_OUTPUTS = [
    ("γunsat", "kN/m³", 2),
    ("γsat", "kN/m³", 2),
    ("E50ref", "kPa", 0),
    ("Eoedref", "kPa", 0),
    ("Eurref", "kPa", 0),
    ("G0ref", "kPa", 0),
    ("m", "-", 3),
    ("γ0.7", "-", "scientific"),
    ("φ'", "°", 1),
    ("ψ", "°", 1),
    ("Rf", "-", 3),
]

# Void ratio of a saturated clay with Gs = 2.7: e = 2.7 w / 100.
E0 = "(0.027*w)"

CLAY = {
    "parameters": [
        (["w"], {"γunsat": f"(2.7 + {E0})/(1 + {E0})*9.81",
                 "γsat": f"(2.7 + {E0})/(1 + {E0})*9.81"}),
        # Oedometer stiffness from Cc = 0.009 (LL - 10) and e0 at pref.
        (["w", "LL", "pref"], {"Eoedref": f"log(10)*(1 + {E0})*pref/(0.009*(LL - 10))",
                               "E50ref": f"2*log(10)*(1 + {E0})*pref/(0.009*(LL - 10))",
                               "Eurref": f"6*log(10)*(1 + {E0})*pref/(0.009*(LL - 10))"}),
        # Hardin & Black, G0 in kPa with the OCR exponent k growing with PI.
        (["w", "PI", "OCR", "pref"],
         {"G0ref": f"3230*(2.973 - {E0})**2/(1 + {E0})*OCR**(0.5*(1 - exp(-PI/45)))*sqrt(pref)"}),
        (["PI"], {"φ'": "asin(0.8 - 0.094*log(PI))*180/pi"}),
        # Darendeli's reference strain; gamma_0.7 = 0.385 gamma_r.
        (["PI", "OCR", "sigma_v"],
         {"γ0.7": "0.385*(0.0352 + 0.001*PI*OCR**0.3246)*(sigma_v/101.3)**0.3483/100"}),
        ([], {"m": "1", "ψ": "0", "Rf": "9/10"}),
    ],
    "updates": [
        # Mayne & Rix: G0 from the cone resistance and the void ratio, referred to pref.
        (["qt", "w", "sigma_v", "pref"], {"G0ref": f"406*qt**0.695*{E0}**(-1.13)*pref/sigma_v"}),
    ],
}

SAND = {
    "parameters": [
        # Brinkgreve, Engin & Engin (2010), RD in %.
        (["RD"], {"γunsat": "15 + 4*RD/100",
                  "γsat": "19 + 1.6*RD/100",
                  "E50ref": "60000*RD/100",
                  "Eoedref": "60000*RD/100",
                  "Eurref": "180000*RD/100",
                  "G0ref": "60000 + 68000*RD/100",
                  "m": "0.7 - RD/320",
                  "γ0.7": "(2 - RD/100)*1e-4",
                  "φ'": "28 + 12.5*RD/100",
                  "ψ": "-2 + 12.5*RD/100",
                  "Rf": "1 - RD/800"}),
    ],
    "updates": [
        # No negative dilatancy for loose sand.
        (["RD"], {"ψ": "Max(0, -2 + 12.5*RD/100)"}),
    ],
}


def formula_sets(sets):
    return [{"inputs": inputs, "outputs": outputs} for inputs, outputs in sets]


def hss():
    return {
        "inputs": [dict(zip(("name", "unit", "decimals", "default", "minimum", "maximum",
                             "singleStep"), row)) for row in HSS_INPUTS],
        "outputs": [{"name": n, "unit": u, "decimals": d} for n, u, d in HSS_OUTPUTS],
        "parameters": {
            "黏土": {k: formula_sets(v) for k, v in CLAY.items()},
            "砂土": {k: formula_sets(v) for k, v in SAND.items()},
        },
    }


# Neural-network equations --------------------------------------------------------

ANN_OUTPUTS = {"su": ["sigma_v", "sigma_p"], "St": ["w", "LL", "PI"], "qt": ["su", "sigma_v"]}
HIDDEN = 4


def train(x, y, rng, steps=4000, rate=0.01):
    """One hidden tanh layer, linear output, squared error, full-batch Adam."""
    n_in = x.shape[1]
    params = [rng.normal(0, 1 / math.sqrt(n_in), (n_in, HIDDEN)), np.zeros(HIDDEN),
              rng.normal(0, 1 / math.sqrt(HIDDEN), HIDDEN), np.zeros(1)]
    moments = [(np.zeros_like(p), np.zeros_like(p)) for p in params]
    for t in range(1, steps + 1):
        w1, b1, w2, b2 = params
        h = np.tanh(x @ w1 + b1)
        err = h @ w2 + b2 - y
        g_out = 2 * err / len(y)
        g_h = np.outer(g_out, w2) * (1 - h ** 2)
        grads = [x.T @ g_h, g_h.sum(0), h.T @ g_out, np.array([g_out.sum()])]
        for i, g in enumerate(grads):
            m, v = moments[i]
            m[:] = 0.9 * m + 0.1 * g
            v[:] = 0.999 * v + 0.001 * g * g
            params[i] = params[i] - rate * (m / (1 - 0.9 ** t)) / (np.sqrt(v / (1 - 0.999 ** t)) + 1e-8)
    return params


def num(v):
    return f"{v:.6g}"


def equation(inputs, mu, sd, ymu, ysd, params):
    """The network as a text over its inputs: log-output, standardised inputs."""
    w1, b1, w2, b2 = params
    scaled = [f"(log({k}) - {num(mu[i])})/{num(sd[i])}" for i, k in enumerate(inputs)]
    hidden = []
    for j in range(HIDDEN):
        terms = " + ".join(f"{num(w1[i, j])}*{scaled[i]}" for i in range(len(inputs)))
        hidden.append(f"{num(w2[j])}*tanh({num(b1[j])} + {terms})")
    return f"exp({num(ymu)} + {num(ysd)}*({num(b2[0])} + {' + '.join(hidden)}))"


def ann(rows, rng):
    keys = list(KEYS)
    data = np.array([[np.nan if v is None else v for v in row] for row in rows])
    equations = {}
    for out, inputs in ANN_OUTPUTS.items():
        cols = [keys.index(k) for k in inputs]
        sel = data[:, cols + [keys.index(out)]]
        sel = np.log(sel[~np.isnan(sel).any(axis=1)])
        x, y = sel[:, :-1], sel[:, -1]
        mu, sd = x.mean(0), x.std(0)
        ymu, ysd = y.mean(), y.std()
        params = train((x - mu) / sd, (y - ymu) / ysd, rng)
        text = equation(inputs, mu, sd, ymu, ysd, params)
        # Check the text against the network itself.
        w1, b1, w2, b2 = params
        pred = ymu + ysd * (np.tanh(((x - mu) / sd) @ w1 + b1) @ w2 + b2[0])
        r2 = 1 - np.mean((pred - y) ** 2) / np.var(y)
        print(f"ANN {out}({', '.join(inputs)}): R2 (log) = {r2:.3f}")
        equations[out] = {"inputs": inputs, "equation": text}
    return equations


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[1] / "vqk" / "data" / "clay.json"
    rng = np.random.default_rng(SEED)
    rows = generate(rng)
    project = {
        "database": {
            "inputs": {k: {"name": n, "unit": u, "decimals": d} for k, (n, u, d) in KEYS.items()},
            "data": rows,
            "stats": {},
            "ann": {"equations": ann(rows, rng)},
            "jointdist": {"inputs": choose_transforms(rows), "tolerance": 0.01, "bootstraps": 1000,
                          "optimizer": "Scipy-LBFGSB", "optimizer_options": {}},
            "hss": hss(),
        }
    }
    project = json.loads(json.dumps(project, sort_keys=True))
    record = VQKIO.fromDict(data=project)
    out.parent.mkdir(parents=True, exist_ok=True)
    record.toJson(path=str(out))
    print(f"wrote {out}: {len(rows)} rows, {len(KEYS)} keys")


if __name__ == "__main__":
    main()
