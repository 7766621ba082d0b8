"""
A Gaussian-process posterior mean and variances
===============================================

A Gaussian process with the squared-exponential kernel
``k(x, x') = exp(-|x - x'|**2 / (2 l**2))`` (pynelo's "gaussian" at epsilon
1 / (l sqrt 2); scikit-learn's gamma 1 / (2 l^2)) and noise variance s^2 has
the posterior mean ``m(x) = k(x, X) (K + s^2 I)^-1 f``, which is what
:class:`pynelo.KernelRidge` with alpha = s^2 predicts, and the posterior
variance ``v(x) = k(x, x) - k(x, X) (K + s^2 I)^-1 k(X, x)``: one more solve
with the same matrix per point, here a few points as the columns of one
:meth:`pynelo.Plan.solve` (the preconditioner is kept with the plan).
"""
import matplotlib.pyplot as plt
import numpy as np

import pynelo

rng = np.random.default_rng(1)
n, length, noise = 10000, 0.05, 0.1
x = rng.random((n, 2))
truth = lambda p: np.sin(6 * p[:, 0]) * np.cos(4 * p[:, 1])  # noqa: E731
f = truth(x) + noise * rng.standard_normal(n)

model = pynelo.KernelRidge(alpha=noise ** 2, gamma=1 / (2 * length ** 2)).fit(x, f)
info = model.fit_info_
print(f"fit: {info['method']}, preconditioner {info['preconditioner']} (rank {info['preconditioner_rank']}, "
      f"set-up {info['preconditioner_setup_seconds']:.2f} s), {info['iterations']} iterations, "
      f"residual {info['residual']:.1e}")

g = np.linspace(0, 1, 150)
grid = np.stack(np.meshgrid(g, g), -1).reshape(-1, 2)
mean = model.predict(grid)
print("RMS error of the mean against the noiseless function:", np.sqrt(np.mean((mean - truth(grid)) ** 2)))

# variances at a few points: k(X, x*) as columns, one solve for all of them
eps = 1 / (length * np.sqrt(2))
probes = np.array([[0.5, 0.5], [0.9, 0.1], [1.05, 0.5], [1.2, 1.2]])  # inside, near the edge, outside
kx = np.exp(-(eps ** 2) * ((x[:, None, :] - probes[None, :, :]) ** 2).sum(-1))
plan = pynelo.Plan(x, kernel="gaussian", epsilon=eps)
sol = plan.solve(kx, noise ** 2, tol=1e-8)
variance = 1.0 - np.sum(kx * sol, axis=0)
for p, v in zip(probes, variance):
    print(f"posterior variance at {p}: {v:.2e}")

fig, axes = plt.subplots(1, 2, figsize=(9, 4), sharey=True)
axes[0].scatter(x[::10, 0], x[::10, 1], c=f[::10], s=2, cmap="RdBu_r", vmin=-1, vmax=1)
axes[0].set_title(f"{n} noisy observations (every 10th)")
axes[1].imshow(mean.reshape(len(g), len(g)), origin="lower", extent=(0, 1, 0, 1), cmap="RdBu_r", vmin=-1, vmax=1)
axes[1].scatter(probes[:2, 0], probes[:2, 1], c="k", s=12)
axes[1].set_title("posterior mean; variances printed at the dots")
plt.show()
