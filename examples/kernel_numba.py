"""A kernel compiled with numba: called from C++ on every thread, no GIL.

    pip install numba && python examples/kernel_numba.py

The C signature is double (const double *x, const double *y) for the "d"
classes (float for the "f" classes); a third argument void *user_data is
optional. The function must be pure and thread-safe.
"""
import math

import numba
import numpy as np
from numba import types

import pynelo


@numba.cfunc(types.float64(types.CPointer(types.float64), types.CPointer(types.float64)))
def gaussian(x, y):
    r2 = (x[0] - y[0]) ** 2 + (x[1] - y[1]) ** 2 + (x[2] - y[2]) ** 2
    return math.exp(-25.0 * r2)


rng = np.random.default_rng(0)
points, weights = rng.random((20000, 3)), rng.random(20000)

solver = pynelo.nelod3()
solver.set_solver_type("fmm")
solver.set_poly_ord(5)
solver.set_trans_sym_flag(1)  # the kernel depends on x - y only
solver.set_fn2(gaussian)  # a numba cfunc object (scipy.LowLevelCallable(gaussian.ctypes) works too)
ans = np.zeros(len(points))
solver.solve(points, weights, points, ans)

check = pynelo.nelod3()
check.set_kernel("gaussian", 5.0)  # the same kernel, built in
ref = np.zeros(len(points))
check.solve(points, weights, points, ref)
print("numba kernel through fmm: relative L2 error", np.linalg.norm(ans - ref) / np.linalg.norm(ref))
