"""
A custom kernel compiled with numba
===================================

Any kernel K(x, y) can be summed. A numba ``cfunc`` is called from C++ without
the interpreter, on every thread, in every solver. Here a Cauchy kernel
``1 / (1 + 25 |x - y|^2)`` (built in as "inverse_quadratic" at epsilon 5, so it can
be compared bit for bit against nothing but itself, and in value against the
built-in one).
"""
import math
import time

import matplotlib.pyplot as plt
import numba
import numpy as np

import pynelo


@numba.cfunc(numba.types.float64(numba.types.CPointer(numba.types.float64),
                                 numba.types.CPointer(numba.types.float64)))
def cauchy(x, y):
    return 1.0 / (1.0 + 25.0 * ((x[0] - y[0]) ** 2 + (x[1] - y[1]) ** 2))


rng = np.random.default_rng(0)
x = rng.random((20000, 2))
w = rng.standard_normal(20000)
times = {}
for name, kernel, extra in (("numba cfunc", cauchy, {}),
                            ("built-in inverse_quadratic", "inverse_quadratic", {"epsilon": 5.0})):
    start = time.perf_counter()
    ans, info = pynelo.kernel_sum(x, x, w, kernel=kernel, method="fmm", tol=1e-6, return_info=True, **extra)
    times[name] = time.perf_counter() - start
    print(f"{name}: {times[name]:.2f} s, estimated error {info['estimated_error']:.1e}")
    if name == "numba cfunc":
        mine = ans
print("relative difference:", np.linalg.norm(mine - ans) / np.linalg.norm(ans))

fig, ax = plt.subplots()
r = np.linspace(0, 1, 200)
ax.plot(r, 1 / (1 + 25 * r ** 2), label="K(r) = 1 / (1 + 25 r^2)")
ax.set_xlabel("r = |x - y|")
ax.set_ylabel("kernel value")
ax.set_title(", ".join(f"{k}: {v:.2f} s" for k, v in times.items()), fontsize=8)
ax.legend()
plt.show()
assert math.isfinite(float(mine.sum()))
