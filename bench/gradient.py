"""Pairs per second of the direct gradient and dipole sums ("exact"), 3D, one thread (CPU time).

    python bench/gradient.py [n]

For a few built-in kernels in double and float: the potential alone (solve),
potential and gradient of charges (solve_gradient), the potential of dipoles,
and potential and gradient of charges and dipoles together (solve_full).
"""
import sys

import numpy as np

import pynelo
from timing import best_cpu_of


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 8000
    rng = np.random.default_rng(0)
    for cls, dt in ((pynelo.nelod3, np.float64), (pynelo.nelof3, np.float32)):
        x = rng.random((n, 3)).astype(dt)
        y = (x + dt(1e-3)).astype(dt)
        w = rng.random(n).astype(dt)
        dip = rng.standard_normal((n, 3)).astype(dt)
        for kernel in ("inverse_distance", "gaussian", "matern32"):
            s = cls()
            s.set_threads(1)
            s.set_kernel(kernel, 1.0)
            ans, grad = np.zeros(n, dt), np.zeros((n, 3), dt)
            runs = (("potential", lambda: s.solve(x, w, y, ans)),
                    ("potential+gradient", lambda: s.solve_gradient(x, w, y, ans, grad)),
                    ("dipole potential", lambda: s.solve_full(x, None, dip, y, ans, None)),
                    ("all", lambda: s.solve_full(x, w, dip, y, ans, grad)))
            for what, f in runs:
                t = best_cpu_of(f)
                print(f"{cls.__name__} {kernel:<17} {what:<19} n={n:<6} {n * n / t / 1e9:6.3f} G pairs/s")


if __name__ == "__main__":
    main()
