"""
Time steps of a Plummer sphere with a moving plan
=================================================

A star cluster in equilibrium (a Plummer sphere, G = M = a = 1) integrated with
the leapfrog (kick-drift-kick). Gravity is Plummer-softened with length ``b``:
``phi(x) = -sum_j m_j / sqrt(|x - y_j|^2 + b^2)``, which is ``-1/b`` times the
sum of the kernel "inverse_multiquadric" ``1 / sqrt(1 + (epsilon r)^2)`` with
``epsilon = 1/b``. One :class:`pynelo.Plan` serves every step:
``plan.update(x)`` moves its points and keeps its choices (solver, order, leaf
size, compression threshold), so a step is an apply without the planning (about
the time of a fresh call: the solve of the moved points is nearly all of it);
each apply still checks the potential and the forces against tol. The total energy stays
within about 1e-6 of its start here.
"""
import time

import matplotlib.pyplot as plt
import numpy as np

import pynelo

rng = np.random.default_rng(0)
n, b, dt, steps = 20000, 0.02, 0.01, 12
# Positions: radii by inverting the mass profile M(r) = r^3 / (r^2 + 1)^(3/2)
r = 1 / np.sqrt(rng.uniform(0, 0.98, n) ** (-2 / 3) - 1)


def directions(k):
    d = rng.standard_normal((k, 3))
    return d / np.linalg.norm(d, axis=1, keepdims=True)


x = r[:, None] * directions(n)
# Speeds: a fraction q of the escape speed, q drawn from q^2 (1 - q^2)^(7/2) by rejection
q = np.empty(0)
while q.size < n:
    trial = rng.random(2 * n)
    q = np.concatenate([q, trial[rng.random(2 * n) * 0.1 < trial ** 2 * (1 - trial ** 2) ** 3.5]])
v = (q[:n] * np.sqrt(2.0) * (1 + r ** 2) ** -0.25)[:, None] * directions(n)
m = np.full(n, 1.0 / n)
# "adaptive_fmm" forced: at this small n (a gallery run) "auto" may sum directly, as it would beyond 1e5 stars not
options = dict(kernel="inverse_multiquadric", epsilon=1 / b, skip_coincident=True, gradient=True, tol=1e-5,
               method="adaptive_fmm")


def energy(x, v, phi_sum):
    return 0.5 * (m * (v * v).sum(1)).sum() - 0.5 * (m * phi_sum).sum() / b


plan = pynelo.Plan(x, **options)
phi_sum, grad = plan.apply(m, gradient=True)
e0 = energy(x, v, phi_sum)
drift, step_seconds = [], []
for _ in range(steps):
    v += 0.5 * dt * grad / b  # kick: the acceleration is -grad phi = grad(sum) / b
    x += dt * v  # drift (the plan keeps its own copy of the old points)
    start = time.perf_counter()
    phi_sum, grad = plan.update(x).apply(m, gradient=True)
    step_seconds.append(time.perf_counter() - start)
    v += 0.5 * dt * grad / b  # kick
    drift.append(abs(energy(x, v, phi_sum) / e0 - 1))

start = time.perf_counter()
pynelo.kernel_sum(x, x, m, **options)
fresh = time.perf_counter() - start
info = plan.info["last_apply"]
print(f"{info['method']} p={info['poly_ord']}, estimated errors {info['estimated_errors']}")
print(f"a step: {np.median(step_seconds):.3f} s, a fresh kernel_sum: {fresh:.3f} s; "
      f"largest energy drift {max(drift):.1e}")

# %%
# The relative change of the total energy over the steps.
fig, ax = plt.subplots(figsize=(5, 3.2))
ax.semilogy(dt * np.arange(1, steps + 1), drift)
ax.set_xlabel("time")
ax.set_ylabel("|E / E0 - 1|")
ax.set_title(f"leapfrog, {n} stars, softening {b}")
fig.tight_layout()
plt.show()
