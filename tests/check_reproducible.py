"""Results must not depend on the architecture flags of the build or the CPU level.

    python tests/check_reproducible.py MODULE_A MODULE_B [MODULE_C ...]
    python tests/check_reproducible.py --all-levels MODULE

A MODULE is a build directory (its pynelo/ imported first) or "installed" (the
installed package), either followed by @LEVEL to force that compiled CPU level
(PYNELO_CPU_LEVEL). --all-levels checks MODULE at every level it was built
for that this CPU runs. Runs every solver on the same problems with each
(separate processes) and requires bit-identical results. The runs with
fast_arithmetic on, and the gradient and dipole runs, are left out where a
module predates them (a build of an older version as the reference), as are
the separable_translations and chebyshev_recurrence runs; every other run must
exist in both.
"""
import os
import subprocess
import sys

PROBE = r"""
import sys
if sys.argv[1] != "installed":
    sys.path.insert(0, sys.argv[1])
import hashlib
import numpy as np
import pynelo
print("LEVEL", getattr(pynelo._pynelo, "cpu_level", "unknown"))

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
        # kernel_sum's arithmetic, setting by setting: each run on top of the ones before
        for setter, solvers in (("set_separable_translations", ("fmm", "tree", "adaptive_fmm")),
                                ("set_chebyshev_recurrence", ("fmm", "tree", "nrnmm", "adaptive_fmm"))):
            if not hasattr(cls, setter) or solver not in solvers:
                continue
            getattr(s, setter)(True)
            s.set_fast_arithmetic(True)
            tag = setter[4:]
            ans[:] = 0
            s.solve(x, w, y, ans)
            print(name, solver, settings, tag, hashlib.sha256(ans.tobytes()).hexdigest())
            a1[:] = 0
            g1[:] = 0
            s.solve_full(x, w, n1, y, a1, g1)
            print(name, solver, settings, tag + " gradient_dipoles",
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


ENV = "PYNELO_CPU_LEVEL"


def run(spec):
    """The probe's lines for MODULE[@LEVEL], checking that the level ran."""
    where, _, level = spec.partition("@")
    env = {k: v for k, v in os.environ.items() if k != ENV}
    if level:
        env[ENV] = level
    lines = subprocess.run([sys.executable, "-c", PROBE, where], check=True, capture_output=True, text=True,
                           env=env).stdout.splitlines()
    ran = lines.pop(0).split()[1]
    if level and ran != level:
        sys.exit(f"{spec}: level {ran} ran, not {level}")
    return lines


def levels_of(where):
    """The levels MODULE was built for that this CPU runs."""
    code = ("import sys\nif sys.argv[1] != 'installed': sys.path.insert(0, sys.argv[1])\nimport pynelo\n"
            "c = pynelo.show_config(mode='dicts')\n"
            "print(' '.join(lv for lv in c['built_levels'] if lv in c['cpu_levels']))")
    env = {k: v for k, v in os.environ.items() if k != ENV}
    return subprocess.run([sys.executable, "-c", code, where], check=True, capture_output=True, text=True,
                          env=env).stdout.split()


def by_run(lines):
    return dict(line.rsplit(" ", 1) for line in lines)


def main():
    args = sys.argv[1:]
    specs = [f"{args[1]}@{lv}" for lv in levels_of(args[1])] if args[:1] == ["--all-levels"] else args
    if args[:1] == ["--all-levels"] and len(specs) == 1:
        print(f"{args[1]}: only {specs[0]} runs on this CPU, nothing to compare")
        return
    if len(specs) < 2:
        sys.exit("need two modules to compare: " + " ".join(specs))
    ref = by_run(run(specs[0]))
    failed = not ref
    for spec in specs[1:]:
        b = by_run(run(spec))
        diff = [key for key in ref if key in b and ref[key] != b[key]]
        for key in diff:
            print("DIFFERENT:", key, ref[key], "|", b[key])
        # only the fast-arithmetic, gradient, separable and recurrence runs may be missing, in a module without them
        missing = [key for key in set(ref) ^ set(b)
                   if not any(tag in key for tag in ("fast_arithmetic", "gradient", "separable", "recurrence"))]
        for key in missing:
            print("ONLY IN ONE BUILD:", key)
        left_out = len(set(ref) ^ set(b)) - len(missing)
        failed = failed or bool(diff or missing)
        print(f"{len(set(ref) & set(b))} solver runs bit-identical between {specs[0]} and {spec}"
              + (f" ({left_out} fast_arithmetic / gradient / separable / recurrence runs in one build only)" if left_out else "")
              if not (diff or missing) else f"{specs[0]} and {spec} differ")
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
