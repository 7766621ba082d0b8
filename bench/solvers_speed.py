"""One-thread time of every solver, two builds of the module side by side in one run.

    python bench/solvers_speed.py --new build/dev --old /path/to/other/build [--n 1e5] [--rounds 2]
                                  [--kinds uniform,plummer] [--out bench/results/solvers_speed.md]

Each directory must hold an importable `pynelo` (a build directory or an installed
package's parent). Every case runs in a fresh process per module, the modules
alternating case by case and round by round (the machine is shared: only the
ratio within one run means anything); the table gives the best time of the
rounds and new / old. The results must also be bit-identical (checked).

Points: uniform in the unit cube and a Plummer sphere (cut at radius 100), n
of each (targets = sources, weights uniform in [0, 1)). The direct solvers run
on fewer points ("exact" 3e4, "exact_matvec" 1e4: its matrix is n^2 values).
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from adaptive import points  # noqa: E402

# (label, solver, settings, kernel, n cap)
CASES = [
    ("exact", "exact", {}, None, 30000),
    ("exact yukawa", "exact", {}, ("yukawa", 2.0), 30000),
    ("exact_matvec", "exact_matvec", {}, None, 10000),
    ("fmm p4 ts1", "fmm", {"poly_ord": 4, "trans_sym_flag": 1}, None, None),
    ("fmm p4 ts0", "fmm", {"poly_ord": 4}, None, None),
    ("fmm p4 ts1 gaussian", "fmm", {"poly_ord": 4, "trans_sym_flag": 1}, ("gaussian", 0.2), None),
    ("tree p4", "tree", {"poly_ord": 4}, None, None),
    ("nrnmm p3", "nrnmm", {"poly_ord": 3}, None, None),
    ("adaptive_fmm p5 ts1", "adaptive_fmm", {"poly_ord": 5, "trans_sym_flag": 1}, None, None),
    ("adaptive_fmm p4 ts0", "adaptive_fmm", {"poly_ord": 4}, None, None),
]

CHILD = r"""
import sys, time, hashlib, json
sys.path.insert(0, sys.argv[1])
import numpy as np
import pynelo
x = np.load(sys.argv[2]); w = np.load(sys.argv[3])
solver, settings, kernel = json.loads(sys.argv[4])
s = pynelo.nelod3()
s.set_solver_type(solver)
s.set_threads(1)
for k, v in settings.items():
    getattr(s, "set_" + k)(v)
if kernel:
    s.set_kernel(kernel[0], kernel[1])
ans = np.zeros(len(x))
t0 = time.perf_counter()
s.solve(x, w, x, ans)
t = time.perf_counter() - t0
print(json.dumps([t, hashlib.sha256(ans.tobytes()).hexdigest()]))
"""


def run(module_dir, xf, wf, case):
    _, solver, settings, kernel, _ = case
    out = subprocess.run([sys.executable, "-c", CHILD, module_dir, xf, wf, json.dumps([solver, settings, kernel])],
                         check=True, capture_output=True, text=True, env={**os.environ, "OMP_NUM_THREADS": "1"})
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--new", required=True)
    ap.add_argument("--old", required=True)
    ap.add_argument("--n", type=float, default=1e5)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--kinds", default="uniform,plummer")
    ap.add_argument("--cases", default="", help="comma-separated labels (default: all)")
    ap.add_argument("--out", default="")
    a = ap.parse_args()
    cases = [c for c in CASES if not a.cases or c[0] in a.cases.split(",")]
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for kind in a.kinds.split(","):
            full = points(kind, int(a.n), seed=0)
            wts = np.random.default_rng(1).random(len(full))
            for case in cases:
                n = min(len(full), case[4] or len(full))
                xf, wf = os.path.join(tmp, "x.npy"), os.path.join(tmp, "w.npy")
                np.save(xf, np.ascontiguousarray(full[:n]))
                np.save(wf, wts[:n])
                best = {"new": float("inf"), "old": float("inf")}
                digest = {}
                for r in range(a.rounds):
                    order = ("new", "old") if r % 2 == 0 else ("old", "new")
                    for which in order:
                        t, h = run(getattr(a, which), xf, wf, case)
                        best[which] = min(best[which], t)
                        digest[which] = h
                same = digest["new"] == digest["old"]
                rows.append((kind, case[0], n, best["old"], best["new"], best["new"] / best["old"], same))
                print(f"{kind:8s} {case[0]:22s} n={n:7d} old {best['old']:7.3f} s  new {best['new']:7.3f} s  "
                      f"ratio {best['new'] / best['old']:.3f}  {'same bits' if same else 'BITS DIFFER'}", flush=True)
    if a.out:
        with open(a.out, "w") as f:
            f.write("| points | solver | n | old (s) | new (s) | new / old | bits |\n|---|---|---|---|---|---|---|\n")
            for kind, label, n, to, tn, ratio, same in rows:
                f.write(f"| {kind} | {label} | {n} | {to:.3f} | {tn:.3f} | {ratio:.3f} | "
                        f"{'same' if same else 'differ'} |\n")
        with open(os.path.splitext(a.out)[0] + ".json", "w") as f:
            json.dump(rows, f, indent=1)
    if not all(r[-1] for r in rows):
        sys.exit("results differ between the two modules")


if __name__ == "__main__":
    main()
