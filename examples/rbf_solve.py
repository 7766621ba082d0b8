"""Fit an RBF interpolant by an iterative solve with pynelo's products.

The coefficients c of s(x) = sum_j K(epsilon |x - y_j|) c_j solve (A + lam I) c = f,
A_ij = K(epsilon |y_i - y_j|) on the data points y (a small lam regularises, as in
Gaussian-process regression). A pynelo.Plan over the data points is made once;
its LinearOperator gives SciPy's CG (or GMRES) one fast product per iteration,
with one fixed order (no per-product check: the operator stays one linear map).
The fit is then checked against the data, and on points between them against
the function sampled.

    python examples/rbf_solve.py [n] [kernel] [cg|gmres]

kernel: "gaussian" (default) or "inverse_multiquadric"; epsilon follows the
point spacing (about 3 spacings per kernel width).
"""
import sys
import time

import numpy as np
from scipy.sparse.linalg import LinearOperator, cg, gmres

import pynelo


def f(x):
    return np.sin(3 * x[:, 0]) * np.cos(2 * x[:, 1]) + x[:, 2] ** 2


def main(n=100_000, kernel="gaussian", solver="cg", tol=1e-6, lam=1e-3, seed=0):
    rng = np.random.default_rng(seed)
    y = rng.random((n, 3))
    data = f(y)
    epsilon = n ** (1 / 3)  # width about one point spacing
    start = time.perf_counter()
    plan = pynelo.Plan(y, kernel=kernel, epsilon=epsilon, tol=tol)
    a = plan.as_linear_operator()
    setup = time.perf_counter() - start
    products = 0

    def matvec(c):
        nonlocal products
        products += 1
        return a.matvec(c) + lam * c

    op = LinearOperator(a.shape, matvec=matvec, dtype=a.dtype)
    start = time.perf_counter()
    if solver == "cg":
        c, flag = cg(op, data, rtol=1e-6, maxiter=3000)
    else:
        c, flag = gmres(op, data, rtol=1e-6, restart=100, maxiter=30)
    elapsed = time.perf_counter() - start
    fit = a.matvec(c)
    residual = np.linalg.norm(fit + lam * c - data) / np.linalg.norm(data)
    at_data = np.linalg.norm(fit - data) / np.linalg.norm(data)
    x = rng.random((2000, 3)) * 0.8 + 0.1  # between the data points, away from the faces
    between = pynelo.kernel_sum(x, y, c, kernel=kernel, epsilon=epsilon, tol=tol)
    between_error = np.linalg.norm(between - f(x)) / np.linalg.norm(f(x))
    print(f"n={n} kernel={kernel} epsilon={epsilon:.3g} {solver}: flag {flag}, {products} products in "
          f"{elapsed:.2f} s ({elapsed / max(products, 1) * 1e3:.1f} ms each), set-up {setup:.3f} s")
    print(f"plan: {plan}")
    print(f"system residual {residual:.2e}; fit at the data {at_data:.2e}; at 2000 points between them "
          f"{between_error:.2e}")
    if n <= 20_000:  # the dense product for comparison (n^2 values)
        d = np.linalg.norm(y[:, None, :] - y[None, :, :], axis=-1) * epsilon
        dense = np.exp(-d * d) if kernel == "gaussian" else 1 / np.sqrt(1 + d * d)
        del d
        start = time.perf_counter()
        for _ in range(5):
            dense @ c
        print(f"dense NumPy product: {(time.perf_counter() - start) / 5 * 1e3:.1f} ms; "
              f"pynelo vs dense {np.linalg.norm(a.matvec(c) - dense @ c) / np.linalg.norm(dense @ c):.1e}")
    return flag, residual, at_data, between_error


if __name__ == "__main__":
    args = sys.argv[1:]
    main(int(float(args[0])) if args else 100_000, *(args[1:3]))
