"""Gauss's law with a double layer: the potential of dipoles of density 1 on the
unit sphere, normal to it, is -4*pi inside and 0 outside.

u(x) = integral over the sphere of grad_y (1 / |x - y|) . n(y) dS(y), a
quadrature on a Fibonacci lattice of N points (each carrying the area 4*pi / N
and the outward normal n(y) = y): pynelo sums grad_y K . dipoles[j] with
kernel_sum(..., dipoles=...). The gradient of u, which vanishes on both
sides, comes with gradient=True.
"""
import time

import numpy as np

import pynelo


def fibonacci_sphere(n):
    """n nearly evenly spread points on the unit sphere."""
    k = np.arange(n) + 0.5
    z = 1 - 2 * k / n
    phi = np.pi * (3 - np.sqrt(5)) * k
    r = np.sqrt(1 - z * z)
    return np.stack([r * np.cos(phi), r * np.sin(phi), z], 1)


def main():
    n = 20000
    y = fibonacci_sphere(n)
    dipoles = y * (4 * np.pi / n)  # normal times the area of each point
    rng = np.random.default_rng(1)
    directions = fibonacci_sphere(50)
    inside = directions * rng.uniform(0.0, 0.6, (50, 1))
    outside = directions * rng.uniform(1.6, 3.0, (50, 1))
    targets = np.concatenate([inside, outside])

    t0 = time.perf_counter()
    u, grad = pynelo.kernel_sum(targets, y, dipoles=dipoles, method="exact", gradient=True)
    seconds = time.perf_counter() - t0
    print(f"{n} dipoles, {len(targets)} targets, {seconds:.3f} s")
    print(f"inside:  u / 4pi from {u[:50].min() / (4 * np.pi):+.8f} to {u[:50].max() / (4 * np.pi):+.8f}")
    print(f"outside: |u| at most {np.abs(u[50:]).max():.2e}")
    print(f"|grad u| at most {np.abs(grad).max():.2e}")
    assert np.allclose(u[:50], -4 * np.pi, rtol=1e-6)
    assert np.allclose(u[50:], 0, atol=1e-6)
    assert np.abs(grad).max() < 1e-4


if __name__ == "__main__":
    main()
