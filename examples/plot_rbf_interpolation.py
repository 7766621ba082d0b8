"""
RBF interpolation of scattered data
===================================

:class:`scipy.interpolate.RBFInterpolator` fits the coefficients; evaluating the
interpolant at many points is a kernel sum: the kernel part
``sum_j phi(epsilon |x - y_j|) c_j`` is ``kernel_sum(x, interp.y, c, kernel=interp.kernel,
epsilon=interp.epsilon)`` (SciPy's kernel names), the polynomial part NumPy on
the shifted and scaled points, as SciPy does.
"""
import time

import matplotlib.pyplot as plt
import numpy as np
from scipy.interpolate import RBFInterpolator

import pynelo

rng = np.random.default_rng(0)
y = rng.random((2000, 2))
f = np.exp(-8 * ((y[:, 0] - 0.4) ** 2 + (y[:, 1] - 0.6) ** 2)) + 0.5 * np.sin(5 * y[:, 0])
interp = RBFInterpolator(y, f, kernel="thin_plate_spline", smoothing=1e-6)

g = np.linspace(0, 1, 200)
x = np.stack(np.meshgrid(g, g), -1).reshape(-1, 2)
start = time.perf_counter()
kernel_part = pynelo.kernel_sum(x, interp.y, interp._coeffs[:len(y), 0], kernel=interp.kernel,
                                epsilon=interp.epsilon, tol=1e-6)
powers = interp.powers
scaled = (x - interp._shift) / interp._scale
poly = np.prod(scaled[:, None, :] ** powers[None, :, :], axis=-1) @ interp._coeffs[len(y):, 0]
values = kernel_part + poly
print(f"pynelo: {len(x)} points in {time.perf_counter() - start:.2f} s")
start = time.perf_counter()
reference = interp(x)
print(f"SciPy: {time.perf_counter() - start:.2f} s; relative L2 difference",
      np.linalg.norm(values - reference) / np.linalg.norm(reference))

fig, ax = plt.subplots()
im = ax.imshow(values.reshape(len(g), len(g)), origin="lower", extent=(0, 1, 0, 1))
ax.plot(y[:, 0], y[:, 1], "k.", ms=1)
fig.colorbar(im)
ax.set_title("thin-plate spline through 2000 points")
plt.show()
