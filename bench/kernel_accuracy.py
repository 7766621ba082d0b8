"""Relative L2 error of "fmm" against "exact" for every built-in kernel, by
poly_ord: a guide for choosing settings.

    python bench/kernel_accuracy.py [n] [epsilon]

3D double, n uniform random points in the unit cube as targets and sources
(default 20,000), weights in [0.5, 1.5), epsilon 3 (1 for inverse_distance),
trans_sym_flag 1, Depth 4.
"""
import sys

import numpy as np

import pynelo

NAMES = list(pynelo._pynelo.kernel_names)  # the built-in kernels, in the library's order
ORDERS = [2, 4, 6]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    eps = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
    rng = np.random.default_rng(0)
    x, y, w = rng.random((n, 3)), rng.random((n, 3)), rng.random(n) + 0.5
    print(f"| kernel (epsilon {eps:g}) | " + " | ".join(f"p = {p}" for p in ORDERS) + " |")
    print("|---|" + "---|" * len(ORDERS))
    for name in NAMES:
        e = 1.0 if name == "inverse_distance" else eps
        ref = np.zeros(n)
        s = pynelo.nelod3()
        s.set_kernel(name, e)
        s.solve(x, w, y, ref)
        errs = []
        for p in ORDERS:
            f = pynelo.nelod3()
            f.set_kernel(name, e)
            f.set_solver_type("fmm")
            f.set_poly_ord(p)
            f.set_trans_sym_flag(1)
            f.set_Depth(4)
            ans = np.zeros(n)
            f.solve(x, w, y, ans)
            errs.append(np.linalg.norm(ans - ref) / np.linalg.norm(ref))
        print(f"| \"{name}\" | " + " | ".join(f"{v:.1e}" for v in errs) + " |", flush=True)


if __name__ == "__main__":
    main()
