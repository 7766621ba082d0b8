"""
A Gaussian-process posterior mean through CG
============================================

The posterior mean of a Gaussian process with a squared-exponential kernel at
new points is K_* (K + sigma^2 I)^{-1} f. :meth:`pynelo.Plan.solve` solves
the system by conjugate gradients on the plan's fast products, preconditioned
by a low-rank (Nystrom) factor plus the noise, and checks the true residual;
kernel_sum evaluates the mean on a grid.
"""
import matplotlib.pyplot as plt
import numpy as np

import pynelo

rng = np.random.default_rng(1)
n, eps, noise = 2000, 12.0, 0.1
x = rng.random((n, 2))
truth = lambda p: np.sin(6 * p[:, 0]) * np.cos(4 * p[:, 1])  # noqa: E731
f = truth(x) + noise * rng.standard_normal(n)

plan = pynelo.Plan(x, kernel="gaussian", epsilon=eps)
alpha, info = plan.solve(f, noise ** 2, tol=1e-6, return_info=True)
print(f"{info['method']}: {info['iterations']} iterations, checked residual {info['residual']:.1e}, "
      f"preconditioner {info['preconditioner']} (rank {info['preconditioner_rank']})")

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
