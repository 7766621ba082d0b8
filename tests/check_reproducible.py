"""Results must not depend on the architecture flags of the build.

    python tests/check_reproducible.py BUILD_DIR_A BUILD_DIR_B

Runs every solver on the same problems with the module from each build directory
(separate processes) and requires bit-identical results.
"""
import subprocess
import sys

PROBE = r"""
import sys
sys.path.insert(0, sys.argv[1])
import hashlib
import numpy as np
import pynelo

KERNELS = ["inverse_distance", "yukawa", "log", "gaussian", "exponential", "matern32", "matern52",
           "inverse_multiquadric", "inverse_quadratic", "multiquadric", "thin_plate_spline", "linear", "cubic",
           "quintic"]
rng = np.random.default_rng(1)
for name, dim in (("nelod3", 3), ("nelof3", 3), ("nelod2", 2), ("nelof2", 2), ("nelod1", 1), ("nelof1", 1)):
    cls = getattr(pynelo, name)
    dt = np.float64 if name[4] == "d" else np.float32
    n = 2000
    x, y = rng.random((n, dim)).astype(dt), rng.random((n, dim)).astype(dt)
    w = rng.random(n).astype(dt)
    for solver, settings in (("exact", {}), ("exact_matvec", {}), ("fmm", {"poly_ord": 4, "trans_sym_flag": 1}),
                             ("fmm", {"poly_ord": 3}), ("tree", {"poly_ord": 3}), ("nrnmm", {"poly_ord": 2}),
                             ("adaptive_fmm", {"poly_ord": 4, "trans_sym_flag": 1, "leaf_size": 16}),
                             ("adaptive_fmm", {"poly_ord": 3, "leaf_size": 16})):
        s = cls()
        s.set_solver_type(solver)
        for key, value in settings.items():
            getattr(s, "set_" + key)(value)
        ans = np.zeros(n, dt)
        s.solve(x, w, y, ans)
        print(name, solver, settings, hashlib.sha256(ans.tobytes()).hexdigest())
    # every built-in kernel, through the direct loop and the fmm near field
    for kernel in KERNELS:
        for solver in ("exact", "fmm", "adaptive_fmm"):
            s = cls()
            s.set_solver_type(solver)
            s.set_poly_ord(2)
            s.set_trans_sym_flag(1)
            s.set_kernel(kernel, 3.0)
            ans = np.zeros(n // 4, dt)
            s.solve(x[: n // 4], w, y, ans)
            print(name, solver, kernel, hashlib.sha256(ans.tobytes()).hexdigest())
"""


def run(build_dir):
    return subprocess.run([sys.executable, "-c", PROBE, build_dir], check=True, capture_output=True,
                          text=True).stdout.splitlines()


def main():
    a, b = run(sys.argv[1]), run(sys.argv[2])
    diff = [(x, y) for x, y in zip(a, b) if x != y]
    for x, y in diff:
        print("DIFFERENT:", x, "|", y.rsplit(" ", 1)[-1])
    if diff or len(a) != len(b) or not a:
        sys.exit(1)
    print(f"{len(a)} solver runs bit-identical between {sys.argv[1]} and {sys.argv[2]}")


if __name__ == "__main__":
    main()
