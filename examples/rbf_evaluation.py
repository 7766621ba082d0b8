"""Evaluate a fitted scipy.interpolate.RBFInterpolator at many points with pynelo.

SciPy's interpolant is s(x) = sum_j K(epsilon |x - y_j|) c_j + sum_k a_k P_k(x):
a kernel part over the data points y_j with the fitted coefficients c_j, and a
polynomial part in x shifted and scaled as SciPy does. pynelo.kernel_sum sums
the kernel part (SciPy's kernel names are pynelo's), NumPy the polynomial part.

The coefficients c_j of an RBF fit have both signs and cancel: |sum_j K c_j| is
far below sum_j |K c_j|. kernel_sum's tol is relative to the norm of the sum it
computes (the kernel part), and its fast solvers' errors scale with the size of
the terms, so the orders it needs grow with the cancellation; its check raises
them (or takes "exact" when that is affordable) and reports the estimate. The
amplification printed below is ||sum_j |K| |c_j| || / ||sum_j K c_j||.

    python examples/rbf_evaluation.py [n_data] [n_eval] [kernel]
"""
import sys
import time

import numpy as np
from scipy.interpolate import RBFInterpolator

import pynelo


# SciPy's kernels of r = epsilon |x - y| (for the cancellation measure only)
KERNELS = {
    "thin_plate_spline": lambda r: np.where(r > 0, r * r * np.log(np.where(r > 0, r, 1.0)), 0.0),
    "cubic": lambda r: r ** 3, "quintic": lambda r: -r ** 5, "linear": lambda r: -r,
    "multiquadric": lambda r: -np.sqrt(r * r + 1), "inverse_multiquadric": lambda r: 1 / np.sqrt(r * r + 1),
    "inverse_quadratic": lambda r: 1 / (r * r + 1), "gaussian": lambda r: np.exp(-r * r),
}


def evaluate(interp, x, tol=1e-6, threads=None):
    """interp(x) with pynelo for the kernel part; returns (values, kernel_sum's info)."""
    coeffs = interp._coeffs[:, 0]
    n = len(interp.y)
    kernel_part, info = pynelo.kernel_sum(x, interp.y, coeffs[:n], kernel=interp.kernel, epsilon=interp.epsilon,
                                          tol=tol, threads=threads, return_info=True)
    xhat = (x - interp._shift) / interp._scale
    poly = np.prod(xhat[:, None, :] ** interp.powers[None, :, :], axis=-1)  # (m, number of monomials)
    return kernel_part + poly @ coeffs[n:], info


def main(n_data=4000, n_eval=100000, kernel="thin_plate_spline"):
    rng = np.random.default_rng(0)
    y = rng.random((n_data, 2))
    values = np.sin(6 * y[:, 0]) * np.cos(4 * y[:, 1]) + 0.01 * rng.standard_normal(n_data)
    interp = RBFInterpolator(y, values, kernel=kernel, epsilon=3.0, smoothing=1e-6)
    x = rng.random((n_eval, 2))

    t0 = time.perf_counter()
    ref = interp(x)
    t_scipy = time.perf_counter() - t0
    t0 = time.perf_counter()
    got, info = evaluate(interp, x)
    t_nelo = time.perf_counter() - t0

    # the cancellation, on 2000 of the points: sum_j |K c_j| against |sum_j K c_j|
    c = interp._coeffs[:n_data, 0]
    k = KERNELS[kernel](interp.epsilon * np.linalg.norm(x[:2000, None, :] - y[None, :, :], axis=-1))
    amplification = np.linalg.norm(np.abs(k) @ np.abs(c)) / np.linalg.norm(k @ c)
    print(f"{kernel}, {n_data} data points, {n_eval} evaluation points (2D)")
    print(f"  kernel_sum: {info['method']} poly_ord={info.get('poly_ord')}, retries {info['retries']}, "
          f"estimated error {info['estimated_error']:.1e} (tol 1e-6)")
    print(f"  relative L2 error against SciPy's evaluation: {np.linalg.norm(got - ref) / np.linalg.norm(ref):.1e}")
    print(f"  cancellation: ||sum_j |K c_j| || / ||sum_j K c_j|| = {amplification:.1e} "
          f"(|c_j| up to {np.abs(c).max():.1e}, sum_j c_j = {c.sum():.1e})")
    print(f"  time: SciPy {t_scipy:.2f} s, pynelo {t_nelo:.2f} s ({t_scipy / t_nelo:.1f}x)")


if __name__ == "__main__":
    args = sys.argv[1:]
    main(*(int(a) for a in args[:2]), *args[2:3])
