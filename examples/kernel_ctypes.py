"""A kernel from a C library through ctypes: compile a small C file, load it and
hand the function pointer to pynelo.

    python examples/kernel_ctypes.py      (needs a C compiler, cc)

Signature: double k(const double *x, const double *y) ("d" classes; float for
"f"); an optional third argument void *user_data. It must be pure and
thread-safe: it is called from several threads at once, without the GIL.
"""
import ctypes
import pathlib
import subprocess
import tempfile

import numpy as np

import pynelo

SOURCE = r"""
#include <math.h>
double inverse_multiquadric(const double *x, const double *y) {
    double r2 = 0.0;
    for (int k = 0; k < 3; ++k) r2 += (x[k] - y[k]) * (x[k] - y[k]);
    return 1.0 / sqrt(1.0 + 4.0 * r2);
}
"""

with tempfile.TemporaryDirectory() as tmp:
    src, lib = pathlib.Path(tmp, "k.c"), pathlib.Path(tmp, "libk.so")
    src.write_text(SOURCE)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", str(src), "-o", str(lib), "-lm"], check=True)
    c = ctypes.CDLL(str(lib))
    c.inverse_multiquadric.restype = ctypes.c_double
    c.inverse_multiquadric.argtypes = [ctypes.POINTER(ctypes.c_double)] * 2

    rng = np.random.default_rng(0)
    x, w = rng.random((5000, 3)), rng.random(5000)
    solver = pynelo.nelod3()
    solver.set_fn2(c.inverse_multiquadric)
    ans = np.zeros(len(x))
    solver.solve(x, w, x, ans)

    ref_solver = pynelo.nelod3()
    ref_solver.set_kernel("inverse_multiquadric", 2.0)
    ref = np.zeros(len(x))
    ref_solver.solve(x, w, x, ref)
    print("ctypes kernel vs built-in: max relative difference", np.max(np.abs(ans - ref) / np.abs(ref)))
