"""Pairs per second of the direct solvers ("exact", "exact_matvec"), 3D.

    python bench/direct.py [n]

Default kernel in double and float, and a Python kernel (interpreter-bound).
"""
import sys

import numpy as np

import pynelo
from timing import best_of



def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    rng = np.random.default_rng(0)
    for cls, dt in ((pynelo.nelod3, np.float64), (pynelo.nelof3, np.float32)):
        x = rng.random((n, 3)).astype(dt)
        y = (x + dt(1e-3)).astype(dt)
        w = rng.random(n).astype(dt)
        for solver_type, m in (("exact", n), ("exact_matvec", min(n, 8000))):
            s = cls()
            s.set_solver_type(solver_type)
            ans = np.zeros(m, dt)
            t = best_of(lambda: s.solve(x[:m], w[:m], y[:m], ans))
            print(f"{cls.__name__} {solver_type:<13} n={m:<7} {m * m / t / 1e9:6.3f} G pairs/s")
        s = cls()
        s.set_fn2(lambda a, b: 1.0 / ((a[0] - b[0]) ** 2 + (a[1] - b[1]) ** 2 + (a[2] - b[2]) ** 2) ** 0.5)
        m = 600
        ans = np.zeros(m, dt)
        t = best_of(lambda: s.solve(x[:m], w[:m], y[:m], ans), 1)
        print(f"{cls.__name__} exact/Python kernel n={m:<5} {m * m / t / 1e6:6.2f} M pairs/s")


if __name__ == "__main__":
    main()
