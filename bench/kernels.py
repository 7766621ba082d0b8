"""Kernel speed: every built-in kernel in "exact" against the default 1/r, a
numba cfunc and a vectorised NumPy Gaussian, and "fmm" with a Gaussian by kernel
kind.

    python bench/kernels.py [--quick] [--threads K]

One thread unless --threads is given. 3D double. Wall-clock seconds, best of a
few runs.
"""
import argparse
import math

import numpy as np

import pynelo
from timing import best_of

NAMES = list(pynelo._pynelo.kernel_names)  # the built-in kernels, in the library's order
EPS = 5.0



def gaussian_py(x, y):
    r2 = 0.0
    for a, b in zip(x, y):
        d = a - b
        r2 = r2 + d * d
    return math.exp(-EPS * EPS * r2)


def gaussian_np(x, y):
    d = x - y
    return np.exp(-EPS * EPS * (d * d).sum(1))


def numba_gaussian():
    try:
        import numba
        from numba import types
    except ImportError:
        return None
    e2 = EPS * EPS

    @numba.cfunc(types.float64(types.CPointer(types.float64), types.CPointer(types.float64)))
    def g(x, y):
        d0, d1, d2 = x[0] - y[0], x[1] - y[1], x[2] - y[2]
        return math.exp(-e2 * (d0 * d0 + d1 * d1 + d2 * d2))

    return g


def solver(kind, threads, **settings):
    s = pynelo.nelod3()
    s.set_solver_type(kind)
    s.set_threads(threads)
    for k, v in settings.items():
        getattr(s, "set_" + k)(v)
    return s


def exact_rates(n, threads, repeats):
    rng = np.random.default_rng(0)
    x, y, w = rng.random((n, 3)), rng.random((n, 3)), rng.random(n)
    ans = np.zeros(n)
    base = None
    print(f"\"exact\", n = {n} targets x {n} sources, {threads} thread(s)")
    for name in NAMES:
        s = solver("exact", threads)
        s.set_kernel(name, 1.0 if name == "inverse_distance" else EPS)
        t = best_of(lambda: s.solve(x, w, y, ans), repeats)
        rate = n * n / t
        base = base or rate
        print(f"  {name:<22} {rate / 1e9:6.3f} G pairs/s  ({rate / base:4.2f} of the default)")
    g = numba_gaussian()
    if g is not None:
        s = solver("exact", threads)
        s.set_fn2(g)
        t = best_of(lambda: s.solve(x, w, y, ans), repeats)
        print(f"  {'numba cfunc gaussian':<22} {n * n / t / 1e9:6.3f} G pairs/s")
    s = solver("exact", threads)
    s.set_fn2(gaussian_np, vectorized=True)
    t = best_of(lambda: s.solve(x, w, y, ans), 1)
    print(f"  {'vectorised NumPy gauss':<22} {n * n / t / 1e6:6.1f} M pairs/s")
    m = 300
    s = solver("exact", threads)
    s.set_fn2(gaussian_py)
    t = best_of(lambda: s.solve(x[:m], w[:m], y[:m], ans[:m]), 1)
    print(f"  {'per-pair Python gauss':<22} {m * m / t / 1e6:6.2f} M pairs/s")


def fmm_table(n, threads, repeats):
    rng = np.random.default_rng(1)
    x, w = rng.random((n, 3)), rng.random(n)
    settings = dict(poly_ord=4, trans_sym_flag=1, Depth=5)
    print(f"\"fmm\" p=4, Gaussian eps {EPS}, n = {n} (targets = sources), Depth 5, {threads} thread(s)")
    ref = np.zeros(n)
    s = solver("exact", threads)
    s.set_kernel("gaussian", EPS)
    t = best_of(lambda: s.solve(x, w, x, ref), 1)
    print(f"  {'exact, built-in':<26} {t:8.2f} s")
    rows = [("built-in", lambda s: s.set_kernel("gaussian", EPS)),
            ("vectorised NumPy", lambda s: s.set_fn2(gaussian_np, vectorized=True))]
    g = numba_gaussian()
    if g is not None:
        rows.insert(1, ("numba cfunc", lambda s: s.set_fn2(g)))
    for label, setup in rows:
        s = solver("fmm", threads, **settings)
        setup(s)
        ans = np.zeros(n)
        t = best_of(lambda: s.solve(x, w, x, ans), repeats)
        err = np.linalg.norm(ans - ref) / np.linalg.norm(ref)
        print(f"  {'fmm, ' + label:<26} {t:8.2f} s   rel. L2 error {err:.1e}")
    # the per-pair callable on a smaller problem, scaled by n to this size
    m = n // 50
    s = solver("fmm", threads, poly_ord=4, trans_sym_flag=1, Depth=3)
    s.set_fn2(gaussian_py)
    ans = np.zeros(m)
    t = best_of(lambda: s.solve(x[:m], w[:m], x[:m], ans), 1)
    print(f"  {'fmm, per-pair Python':<26} {t * n / m:8.0f} s   (measured {t:.1f} s at n = {m}, Depth 3, scaled)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--threads", type=int, default=1)
    a = ap.parse_args()
    exact_rates(3000 if a.quick else 12000, a.threads, 1 if a.quick else 3)
    fmm_table(20000 if a.quick else 100000, a.threads, 1 if a.quick else 2)


if __name__ == "__main__":
    main()
