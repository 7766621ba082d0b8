"""Work only where points are: "fmm", "tree" and "nrnmm" with and without
skipping empty boxes, on clustered points; and a solve of 1% of the targets
with a fixed domain against the whole solve.

    python bench/prune.py [--n 100000]

3D double, one thread, wall-clock seconds of one solve each, targets = sources
= n points, weights in [0.5, 1.5), default kernel. "off" is the full grid (the
test switch pynelo._testing.set_pruning(solver, False)), "on" the default; both give the same
bits (checked here). Point sets:
  - Plummer sphere: radius a / sqrt(u^(-2/3) - 1), u uniform in (0, 1), a = 1,
    isotropic directions, cut at 100 a (the cube is 200 a wide, half the points
    lie within 1.3 a: most boxes are empty, and the near field of the dense
    core costs the same either way);
  - the surface of the unit sphere, uniform.
Subset: the fixed domain is the points' bounding cube; 1% of the targets
(random) against all of them, pruning on; "upward" is the P2M + M2M time of
the whole solve (the source-side pass every solve pays).

Measured (2-core Intel Xeon, shared with other jobs, so only ratios within
one run mean much; n = 1e5):

| points | solver | off [s] | on [s] | off / on | far field off / on [s] | 1% subset [s] | subset / whole | upward [s] |
|---|---|---|---|---|---|---|---|---|
| Plummer | fmm | 19.30 | 15.23 | 1.3 | 4.64 / 0.19 | 0.265 | 0.017 | 0.037 |
| Plummer | tree | 26.45 | 27.35 | 1.0 | 6.13 / 4.84 | 0.326 | 0.012 | 0.038 |
| Plummer | nrnmm | 34.04 | 23.88 | 1.4 | - | 0.274 | 0.011 | 0.030 |
| sphere | fmm | 6.91 | 0.73 | 9.5 | 6.82 / 0.63 | 0.349 | 0.480 | 0.073 |
| sphere | tree | 5.92 | 2.25 | 2.6 | 5.84 / 2.19 | 0.089 | 0.039 | 0.068 |
| sphere | nrnmm | 7.96 | 4.60 | 1.7 | - | 0.126 | 0.027 | 0.033 |

(fmm: p = 4, trans_sym_flag 1, Depth 6; tree: p = 3, Depth 6; nrnmm: p = 2,
default nrn_N = 12; 2 min 56 s in all, with the machine's load average near 4.)
On the Plummer sphere the near field of the dense core (about 15 s) is the
same either way, and the tree code's interaction lists around the core are
seldom empty. On the sphere's surface 1% of the targets fall into 869 of the
4451 occupied leaf boxes of Depth 6, so "fmm" still does a fair share of the
M2L; a subset solve of "fmm" also builds the translation table of each level
(about 0.06 s here) whatever the number of targets.
"""
import argparse
import time

import numpy as np

import pynelo
from pynelo import _testing

SOLVERS = [("fmm", {"poly_ord": 4, "trans_sym_flag": 1, "Depth": 6}),
           ("tree", {"poly_ord": 3, "Depth": 6}),
           ("nrnmm", {"poly_ord": 2})]


def plummer(n, rng, cut=100.0):
    pts = []
    while sum(len(p) for p in pts) < n:
        u = rng.random(n)
        r = 1.0 / np.sqrt(u ** (-2.0 / 3.0) - 1.0)
        d = rng.standard_normal((n, 3))
        d /= np.linalg.norm(d, axis=1)[:, None]
        pts.append((r[:, None] * d)[r < cut])
    return np.concatenate(pts)[:n]


def sphere_surface(n, rng):
    d = rng.standard_normal((n, 3))
    return d / np.linalg.norm(d, axis=1)[:, None]


def solve(solver, settings, t, w, s, pruning, domain=None):
    o = pynelo.nelod3()
    o.set_solver_type(solver)
    o.set_threads(1)
    for key, value in settings.items():
        getattr(o, "set_" + key)(value)
    if domain is not None:
        o.set_domain(*domain)
    _testing.set_pruning(o, pruning)
    ans = np.zeros(len(t))
    t0 = time.perf_counter()
    o.solve(t, w, s, ans)
    return time.perf_counter() - t0, ans, o.get_timings()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=100_000)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    sets = {"Plummer": plummer(args.n, rng), "sphere": sphere_surface(args.n, rng)}
    w = rng.random(args.n) + 0.5
    print("| points | solver | off [s] | on [s] | off / on | far field off / on [s] | 1% subset [s] "
          "| subset / whole | upward [s] |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, p in sets.items():
        lo, hi = p.min(0), p.max(0)
        domain = (list(lo), float((hi - lo).max()))
        pick = rng.permutation(len(p))[: len(p) // 100]
        for solver, settings in SOLVERS:
            off, a_off, tm_off = solve(solver, settings, p, w, p, False, domain)
            on, a_on, tm = solve(solver, settings, p, w, p, True, domain)
            assert np.array_equal(a_off, a_on)
            sub, a_sub, _ = solve(solver, settings, p[pick], w, p, True, domain)
            assert np.array_equal(a_sub, a_on[pick])
            upward = (tm.get("P2M", 0) + tm.get("M2M", 0)) / 1000
            # everything but the direct near field (nrnmm times its stages only roughly)
            far = "-" if solver == "nrnmm" else " / ".join(
                f"{(m[f'total time({solver})'] - m['P2P']) / 1000:.2f}" for m in (tm_off, tm))
            print(f"| {name} | {solver} | {off:.2f} | {on:.2f} | {off / on:.1f} | {far} | {sub:.3f} | {sub / on:.3f} "
                  f"| {upward:.3f} |", flush=True)


if __name__ == "__main__":
    main()
