"""
Kernel density estimate of clustered data, against SciPy
========================================================

:class:`pynelo.gaussian_kde` has the interface of :class:`scipy.stats.gaussian_kde`
and sums with :func:`pynelo.kernel_sum` to ``tol``. Here 20,000 points in three
clusters, evaluated on a grid, beside SciPy's direct sum on a few hundred points.
"""
import time

import matplotlib.pyplot as plt
import numpy as np
from scipy import stats

import pynelo

rng = np.random.default_rng(0)
data = np.concatenate([rng.normal([0, 0], 1.0, (10000, 2)),
                       rng.normal([3, 3], 0.3, (6000, 2)),
                       rng.normal([-2, 3], 0.5, (4000, 2))]).T  # (d, n), as SciPy

g = np.linspace(-4, 5, 150)
grid = np.stack(np.meshgrid(g, g)).reshape(2, -1)
start = time.perf_counter()
density = pynelo.gaussian_kde(data, tol=1e-6)(grid)
print(f"pynelo: {grid.shape[1]} points in {time.perf_counter() - start:.2f} s")

sample = grid[:, rng.choice(grid.shape[1], 300, replace=False)]
start = time.perf_counter()
reference = stats.gaussian_kde(data)(sample)
print(f"SciPy: 300 points in {time.perf_counter() - start:.2f} s")
mine = pynelo.gaussian_kde(data, tol=1e-6)(sample)
print("relative L2 difference:", np.linalg.norm(mine - reference) / np.linalg.norm(reference))

fig, axes = plt.subplots(1, 2, figsize=(9, 4))
axes[0].contourf(g, g, density.reshape(len(g), len(g)), levels=20)
axes[0].set_title("pynelo.gaussian_kde")
axes[1].loglog(reference, np.abs(mine - reference) + 1e-18, ".")
axes[1].set_xlabel("SciPy's density")
axes[1].set_ylabel("|pynelo - SciPy|")
axes[1].set_title("difference at 300 points")
plt.show()
