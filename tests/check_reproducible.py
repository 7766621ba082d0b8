"""Results must not depend on the architecture flags of the build.

    python tests/check_reproducible.py BUILD_DIR_A BUILD_DIR_B

Runs every solver on the same problems with the module from each build directory
(separate processes) and requires bit-identical results. The runs with
fast_arithmetic on, and the gradient and dipole runs, are left out where a
module predates them (a build of an older version as the reference), as are
the separable_translations runs; every
other run must exist in both.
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
        if hasattr(cls, "solve_full"):  # every solver's gradient and dipoles
            n1 = np.random.default_rng(8).standard_normal((n, dim)).astype(dt)  # not rng: runs after must match
            a1, g1 = np.zeros(n, dt), np.zeros((n, dim), dt)
            s.solve_full(x, w, n1, y, a1, g1)
            print(name, solver, settings, "gradient_dipoles", hashlib.sha256(a1.tobytes() + g1.tobytes()).hexdigest())
        if hasattr(cls, "set_separable_translations") and solver in ("fmm", "tree", "adaptive_fmm"):
            s.set_separable_translations(True)
            s.set_fast_arithmetic(True)
            ans[:] = 0
            s.solve(x, w, y, ans)
            print(name, solver, settings, "separable_translations", hashlib.sha256(ans.tobytes()).hexdigest())
            a1[:] = 0
            g1[:] = 0
            s.solve_full(x, w, n1, y, a1, g1)
            print(name, solver, settings, "separable_translations gradient_dipoles",
                  hashlib.sha256(a1.tobytes() + g1.tobytes()).hexdigest())
    # every built-in kernel, through the direct loop and the fmm near field,
    # in both arithmetics (with targets on sources, subnormal distances and
    # the kernel matrices of "exact_matvec" for the fast one)
    fast = (False, True) if hasattr(cls, "set_fast_arithmetic") else (False,)
    x_special = x[: n // 4].copy()
    x_special[:5] = y[:5]
    x_special[5, 0] = y[5, 0] + dt(1e-170 if dt == np.float64 else 1e-30)
    for kernel in KERNELS:
        for solver in ("exact", "fmm", "adaptive_fmm", "exact_matvec"):
            for on in fast:
                if solver == "exact_matvec" and not on:
                    continue
                s = cls()
                s.set_solver_type(solver)
                s.set_poly_ord(2)
                s.set_trans_sym_flag(1)
                s.set_kernel(kernel, 3.0)
                tag = ""
                if on:
                    s.set_fast_arithmetic(True)
                    tag = " fast_arithmetic"
                ans = np.zeros(n // 4, dt)
                s.solve(x[: n // 4], w, y, ans)
                print(name, solver, kernel + tag, hashlib.sha256(ans.tobytes()).hexdigest())
                if on and solver == "exact":
                    s.solve(x_special, w, y, ans)
                    print(name, solver, kernel + tag + " special", hashlib.sha256(ans.tobytes()).hexdigest())
                # gradients and dipoles (targets on sources included), two columns
                if hasattr(cls, "solve_full") and solver in ("exact", "exact_matvec"):
                    w2 = np.stack([w, w[::-1]], 1)
                    n2 = np.random.default_rng(7).standard_normal((n, 2, dim)).astype(dt)  # not rng: runs after must match
                    a2, g2 = np.zeros((n // 4, 2), dt), np.zeros((n // 4, 2, dim), dt)
                    s.solve_full(x_special, w2, n2, y, a2, g2)
                    print(name, solver, kernel + tag + " gradient_dipoles",
                          hashlib.sha256(a2.tobytes() + g2.tobytes()).hexdigest())
                    # the other common combinations: charges with gradient, dipoles without and with
                    for what, wc, nc, gc in (("charges", w2, None, g2), ("dipole_potential", None, n2, None),
                                             ("dipoles", None, n2, g2)):
                        a2[:] = 0
                        g2[:] = 0
                        s.solve_full(x_special, wc, nc, y, a2, gc)
                        print(name, solver, kernel + tag + " gradient_dipoles " + what,
                              hashlib.sha256(a2.tobytes() + g2.tobytes()).hexdigest())
"""


def run(build_dir):
    return subprocess.run([sys.executable, "-c", PROBE, build_dir], check=True, capture_output=True,
                          text=True).stdout.splitlines()


def by_run(lines):
    return dict(line.rsplit(" ", 1) for line in lines)


def main():
    a, b = by_run(run(sys.argv[1])), by_run(run(sys.argv[2]))
    diff = [key for key in a if key in b and a[key] != b[key]]
    for key in diff:
        print("DIFFERENT:", key, a[key], "|", b[key])
    # only the fast-arithmetic, gradient and separable runs may be missing, in a module without them
    missing = [key for key in set(a) ^ set(b)
               if "fast_arithmetic" not in key and "gradient" not in key and "separable" not in key]
    for key in missing:
        print("ONLY IN ONE BUILD:", key)
    left_out = len(set(a) ^ set(b)) - len(missing)
    if diff or missing or not a:
        sys.exit(1)
    print(f"{len(set(a) & set(b))} solver runs bit-identical between {sys.argv[1]} and {sys.argv[2]}"
          + (f" ({left_out} fast_arithmetic / gradient / separable runs in one build only)" if left_out else ""))


if __name__ == "__main__":
    main()
