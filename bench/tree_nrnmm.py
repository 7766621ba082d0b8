"""Time and relative error against "exact" of the solvers "tree" and "nrnmm".

    python bench/tree_nrnmm.py [dim] [n ...]

Uniform random targets and sources in the unit cube (as many targets as
sources), weights in [0.5, 1.5), default kernel, default Depth and nrn_N rules.
"""
import sys
import time

import numpy as np

import pynelo

CLASSES = {1: (pynelo.nelod1, pynelo.nelof1), 2: (pynelo.nelod2, pynelo.nelof2), 3: (pynelo.nelod3, pynelo.nelof3)}


def timed(cls, solver_type, t, w, s, poly_ord=1, repeats=3):
    best, ans = float("inf"), None
    for _ in range(repeats):
        o = cls()
        o.set_solver_type(solver_type)
        o.set_poly_ord(poly_ord)
        ans = np.zeros(len(t), t.dtype)
        t0 = time.perf_counter()
        o.solve(t, w, s, ans)
        best = min(best, time.perf_counter() - t0)
    return best, ans


def main():
    dim = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    sizes = [int(a) for a in sys.argv[2:]] or [2000, 8000, 20000]
    print(f"{'class':<7} {'n':>6} {'solver':<6} {'p':>2} {'time [s]':>9} {'rel. error':>10}")
    for cls in CLASSES[dim]:
        for n in sizes:
            rng = np.random.default_rng(n)
            dt = np.float64 if cls.__name__.startswith("nelod") else np.float32
            t, s = rng.random((n, dim)).astype(dt), rng.random((n, dim)).astype(dt)
            w = (rng.random(n) + 0.5).astype(dt)
            te, ref = timed(cls, "exact", t, w, s, repeats=1)
            ref = ref.astype(np.float64)
            print(f"{cls.__name__:<7} {n:>6} {'exact':<6} {'':>2} {te:9.4f}")
            for solver_type in ("tree", "nrnmm"):
                for p in (0, 1, 2, 4, 6):
                    try:
                        tt, a = timed(cls, solver_type, t, w, s, p)
                    except RuntimeError as e:  # a stage this build lacks
                        print(f"{cls.__name__:<7} {n:>6} {solver_type:<6} {p:>2}   n/a ({e})")
                        break
                    err = np.linalg.norm(a - ref) / np.linalg.norm(ref)
                    print(f"{cls.__name__:<7} {n:>6} {solver_type:<6} {p:>2} {tt:9.4f} {err:10.2e}")


if __name__ == "__main__":
    main()
