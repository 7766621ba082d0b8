"""
A double-layer potential on a sphere
====================================

Gauss's law: dipoles of density 1 on the unit sphere, normal to it, have the
potential -4 pi inside and 0 outside. The surface is a Fibonacci lattice of N
points, each carrying its area 4 pi / N along the outward normal; pynelo sums
``grad_y K(x, y) . dipoles[j]`` with ``dipoles=``.
"""
import matplotlib.pyplot as plt
import numpy as np

import pynelo

n = 20000
k = np.arange(n) + 0.5
z = 1 - 2 * k / n
phi = np.pi * (3 - np.sqrt(5)) * k
y = np.stack([np.sqrt(1 - z * z) * np.cos(phi), np.sqrt(1 - z * z) * np.sin(phi), z], 1)
dipoles = y * (4 * np.pi / n)

# targets on a line through the sphere, off the surface
s = np.linspace(-2.0, 2.0, 401)
s = s[np.abs(np.abs(s) - 1) > 0.05]
targets = np.stack([s, 0.3 * np.ones_like(s), 0.2 * np.ones_like(s)], 1)
u, info = pynelo.kernel_sum(targets, y, dipoles=dipoles, tol=1e-6, return_info=True)
radius = np.linalg.norm(targets, axis=1)
print(info["method"], "inside:", u[radius < 0.8].min(), u[radius < 0.8].max())

fig, ax = plt.subplots()
ax.plot(s, u, ".", label="pynelo")
ax.plot(s, np.where(radius < 1, -4 * np.pi, 0.0), "k", lw=0.8, label="-4 pi inside, 0 outside")
ax.set_xlabel("x (line y = 0.3, z = 0.2)")
ax.set_ylabel("double-layer potential")
ax.legend()
plt.show()
