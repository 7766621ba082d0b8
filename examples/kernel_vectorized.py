"""A kernel written with NumPy, called with thousands of pairs at a time.

    python examples/kernel_vectorized.py

set_fn2(f, vectorized=True): f(x, y) gets two float64 arrays of shape (m, DIM),
row k being one pair, and returns m values. set_fn1(f, vectorized=True): f(d)
with d = x - y. The values are used in the same order as a per-pair callable's,
so the results are those of a per-pair callable returning the same values. The
order of the batches is not specified: f must be pure.
"""
import numpy as np

import pynelo


def cauchy(x, y):
    d = x - y
    return 1.0 / (1.0 + 25.0 * (d * d).sum(axis=1))


rng = np.random.default_rng(0)
points, weights = rng.random((20000, 3)), rng.random(20000)

solver = pynelo.nelod3()
solver.set_solver_type("fmm")
solver.set_poly_ord(4)
solver.set_trans_sym_flag(1)
solver.set_fn2(cauchy, vectorized=True)
ans = np.zeros(len(points))
solver.solve(points, weights, points, ans)

check = pynelo.nelod3()
check.set_kernel("inverse_quadratic", 5.0)  # 1 / (1 + (5 r)^2), built in
ref = np.zeros(len(points))
check.solve(points, weights, points, ref)
print("vectorised kernel through fmm: relative L2 error", np.linalg.norm(ans - ref) / np.linalg.norm(ref))
