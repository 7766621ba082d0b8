"""Pairs per second of "exact" with fast_arithmetic off and on, 3D, one thread.

    python bench/fast_arithmetic.py [n] [kernel ...]

Each built-in kernel given (default: the two the setting changes), double and
float, n targets x n sources (default 12000), best of 3,
and the largest relative difference of the two results.
"""
import sys

import numpy as np

import pynelo
from timing import best_of

DEFAULT = ["inverse_distance", "inverse_multiquadric"]


def rate(cls, dt, kernel, fast, x, y, w):
    s = cls()
    s.set_threads(1)
    s.set_kernel(kernel, 1.0)
    s.set_fast_arithmetic(fast)
    ans = np.zeros(len(x), dt)
    t = best_of(lambda: s.solve(x, w, y, ans), 3)
    return len(x) * len(y) / t / 1e9, ans


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 12000
    kernels = sys.argv[2:] or DEFAULT
    rng = np.random.default_rng(0)
    print("| kernel | dtype | off (G pairs/s) | on (G pairs/s) | on / off | max rel. difference |")
    print("|---|---|---|---|---|---|")
    for cls, dt in ((pynelo.nelod3, np.float64), (pynelo.nelof3, np.float32)):
        x = rng.random((n, 3)).astype(dt)
        y = (rng.random((n, 3)) + 1e-3).astype(dt)
        w = rng.random(n).astype(dt)
        for kernel in kernels:
            off, a = rate(cls, dt, kernel, False, x, y, w)
            on, b = rate(cls, dt, kernel, True, x, y, w)
            diff = float(np.max(np.abs(a.astype(np.float64) - b) / np.abs(a.astype(np.float64))))
            print(f"| {kernel} | {np.dtype(dt).name} | {off:.3f} | {on:.3f} | {on / off:.2f} | {diff:.1e} |",
                  flush=True)


if __name__ == "__main__":
    main()
