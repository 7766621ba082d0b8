"""
Error and time against tol
==========================

``tol`` is the relative L2 error over all targets against the float64 direct
sum. For a range of tolerances, the error reached (against a direct NumPy sum),
kernel_sum's own estimate from its check, and the time, on clustered points.
"""
import time

import matplotlib.pyplot as plt
import numpy as np

import pynelo

rng = np.random.default_rng(0)
n = 20000
x = np.concatenate([rng.normal(0, 1, (n // 2, 3)), rng.normal(3, 0.2, (n // 2, 3))])
w = rng.random(n)
sample = rng.choice(n, 400, replace=False)
d = np.linalg.norm(x[sample, None, :] - x[None, :, :], axis=-1)
d[d == 0] = np.inf
exact = (w / d).sum(axis=1)

tols = [1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8]
errors, estimates, seconds, labels = [], [], [], []
for tol in tols:
    start = time.perf_counter()
    ans, info = pynelo.kernel_sum(x, x, w, tol=tol, skip_coincident=True, return_info=True)
    seconds.append(time.perf_counter() - start)
    errors.append(np.linalg.norm(ans[sample] - exact) / np.linalg.norm(exact))
    estimates.append(info["estimated_error"])
    labels.append(f"{info['method']} p={info.get('poly_ord')}")
    print(f"tol {tol:.0e}: {labels[-1]}, error {errors[-1]:.1e}, estimate {estimates[-1]}, {seconds[-1]:.2f} s")

fig, axes = plt.subplots(1, 2, figsize=(9, 4))
axes[0].loglog(tols, errors, "o-", label="error at 400 targets")
axes[0].loglog(tols, [e if e else np.nan for e in estimates], "s--", label="kernel_sum's estimate")
axes[0].loglog(tols, tols, "k:", label="error = tol")
axes[0].set_xlabel("tol")
axes[0].set_ylabel("relative L2 error")
axes[0].legend()
axes[1].semilogx(tols, seconds, "o-")
for t, s, text in zip(tols, seconds, labels):
    axes[1].annotate(text, (t, s), fontsize=7)
axes[1].set_xlabel("tol")
axes[1].set_ylabel("seconds")
plt.show()
