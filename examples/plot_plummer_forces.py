"""
Gravitational forces in a Plummer sphere
========================================

The acceleration of every star of a Plummer sphere under the pull of all the
others, ``a = -grad phi`` with ``phi(x) = -sum_j m_j / |x - y_j|`` (G = 1): one call of
:func:`pynelo.kernel_sum` with ``gradient=True``, the pair of a star with itself
left out by ``skip_coincident``. The radial acceleration follows the Plummer
model's own, ``-M r / (r^2 + a^2)^(3/2)``.
"""
import time

import matplotlib.pyplot as plt
import numpy as np

import pynelo

rng = np.random.default_rng(0)
n, a = 20000, 1.0
# Plummer radii by inverting the mass profile M(r) = r^3 / (r^2 + a^2)^(3/2)
u = rng.uniform(0, 0.95, n)
r = a / np.sqrt(u ** (-2 / 3) - 1)
direction = rng.standard_normal((n, 3))
x = r[:, None] * direction / np.linalg.norm(direction, axis=1, keepdims=True)
m = np.full(n, 1.0 / n)  # total mass 1

start = time.perf_counter()
(potential, grad), info = pynelo.kernel_sum(x, x, m, skip_coincident=True, gradient=True, tol=1e-4,
                                            return_info=True)
seconds = time.perf_counter() - start
accel = grad  # grad of sum m/|x-y| is the acceleration (phi = -that sum)
print(f"{info['method']} p={info['poly_ord']}: {seconds:.2f} s for {n} stars")

# %%
# Check a few stars against a direct NumPy sum.
pick = rng.choice(n, 200, replace=False)
d = x[pick, None, :] - x[None, :, :]
r3 = np.linalg.norm(d, axis=-1) ** 3
np.divide(1.0, r3, out=r3, where=r3 > 0)
direct = -(d * (m * r3)[..., None]).sum(axis=1)
print("relative L2 error of the accelerations:",
      np.linalg.norm(accel[pick] - direct) / np.linalg.norm(direct))

# %%
# The radial acceleration against the model's.
radial = (accel * x).sum(axis=1) / r
grid = np.logspace(-1.5, 1, 200)
fig, ax = plt.subplots()
ax.loglog(r, -radial, ",", alpha=0.3, label="pynelo, every star")
ax.loglog(grid, 0.95 * grid / (grid ** 2 + a ** 2) ** 1.5, "k", label="Plummer model (mass 0.95)")
ax.set_xlabel("radius r")
ax.set_ylabel("inward acceleration")
ax.legend()
plt.show()
