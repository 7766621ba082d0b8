"""Time "adaptive_fmm" on one thread against leaf_size (and "fmm" at its planned Depth) on uniform, Plummer
and sphere-surface points, to choose the default leaf_size.

python bench/adaptive_leaf.py [n] [poly_ord] [leaf sizes ...]   (PYTHONPATH=<build dir> for a build tree)"""
import sys
import time

import numpy as np

import pynelo


def plummer(n, rng, a=1.0):
    u = rng.random(n)
    r = a / np.sqrt(u ** (-2.0 / 3.0) - 1.0)
    while (r > 100 * a).any():  # cut at 100 scale lengths
        bad = r > 100 * a
        r[bad] = a / np.sqrt(rng.random(bad.sum()) ** (-2.0 / 3.0) - 1.0)
    d = rng.normal(size=(n, 3))
    return d / np.linalg.norm(d, axis=1)[:, None] * r[:, None]


def sphere(n, rng):
    d = rng.normal(size=(n, 3))
    return d / np.linalg.norm(d, axis=1)[:, None]


def rel_err(a, t, s, w, sample=200):
    idx = np.arange(0, len(t), max(1, len(t) // sample))
    d = t[idx, None, :] - s[None, :, :]
    with np.errstate(divide="ignore"):
        k = 1 / np.sqrt((d * d).sum(-1))
    k[~np.isfinite(k)] = 0
    ref = k @ w
    return float(np.linalg.norm(a[idx] - ref) / np.linalg.norm(ref))


def run(solver, t, w, s):
    ans = np.zeros(len(t))
    t0 = time.perf_counter()
    solver.solve(t, w, s, ans)
    return time.perf_counter() - t0, ans


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    p = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    leaves = [int(x) for x in sys.argv[3:]] or [32, 64, 128, 256]
    rng = np.random.default_rng(1)
    for name, pts in (("uniform", rng.random((n, 3))), ("plummer", plummer(n, rng)), ("sphere", sphere(n, rng))):
        w = rng.random(n) + 0.5
        for leaf in leaves:
            s = pynelo.nelod3()
            s.set_solver_type("adaptive_fmm")
            s.set_poly_ord(p)
            s.set_trans_sym_flag(1)
            s.set_leaf_size(leaf)
            s.set_threads(1)
            s.set_skip_coincident(True)
            sec, ans = run(s, pts, w, pts)
            stages = {k: v for k, v in s.get_timings().items() if not k.startswith("total")}
            print(f"{name:8s} n={n} p={p} leaf={leaf:4d} {sec:7.2f} s  err {rel_err(ans, pts, pts, w):.1e}  {stages}",
                  flush=True)


if __name__ == "__main__":
    main()
