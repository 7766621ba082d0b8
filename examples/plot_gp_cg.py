"""
A Gaussian-process posterior mean through CG
============================================

The posterior mean of a Gaussian process with a squared-exponential kernel at
new points is K_* (K + sigma^2 I)^{-1} f. A :class:`pynelo.Plan` of the data
points gives K as a SciPy LinearOperator, so conjugate gradients solves the
system with fast products; a second plan evaluates the mean on a grid.
"""
import matplotlib.pyplot as plt
import numpy as np
from scipy.sparse.linalg import LinearOperator, cg

import pynelo

rng = np.random.default_rng(1)
n, eps, noise = 2000, 12.0, 0.1
x = rng.random((n, 2))
truth = lambda p: np.sin(6 * p[:, 0]) * np.cos(4 * p[:, 1])  # noqa: E731
f = truth(x) + noise * rng.standard_normal(n)

plan = pynelo.Plan(x, kernel="gaussian", epsilon=eps, tol=1e-6)
k = plan.as_linear_operator()
op = LinearOperator(k.shape, matvec=lambda c: k.matvec(c) + noise ** 2 * c, dtype=k.dtype)
iterations = []
alpha, flag = cg(op, f, rtol=1e-6, maxiter=2000, callback=lambda _: iterations.append(1))
print(f"CG: flag {flag}, {len(iterations)} iterations, plan {plan.info['method']} p={plan.info.get('poly_ord')}")

g = np.linspace(0, 1, 120)
grid = np.stack(np.meshgrid(g, g), -1).reshape(-1, 2)
mean = pynelo.kernel_sum(grid, x, alpha, kernel="gaussian", epsilon=eps, tol=1e-6)
print("RMS error against the noiseless function:", np.sqrt(np.mean((mean - truth(grid)) ** 2)))

fig, axes = plt.subplots(1, 2, figsize=(9, 4), sharey=True)
axes[0].scatter(x[:, 0], x[:, 1], c=f, s=2, cmap="RdBu_r", vmin=-1, vmax=1)
axes[0].set_title(f"{n} noisy observations")
axes[1].imshow(mean.reshape(len(g), len(g)), origin="lower", extent=(0, 1, 0, 1), cmap="RdBu_r", vmin=-1, vmax=1)
axes[1].set_title("posterior mean")
plt.show()
