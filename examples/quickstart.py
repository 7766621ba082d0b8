"""pynelo quickstart: the 1/|x-y| potential of a random point set.

First the one call, pynelo.kernel_sum, at a few tolerances; then every solver
class by hand on the same problem, with its time and relative L2 error against
"exact".
"""
import time

import numpy as np

import pynelo


def main():
    rng = np.random.default_rng(2026)
    n = 20000
    sources = rng.random((n, 3))
    targets = sources + 1e-4 * rng.standard_normal((n, 3))  # near, but never on, a source
    weights = rng.random(n)

    rows = []
    exact = np.zeros(n)
    solver = pynelo.nelod3()  # default solver: "exact"
    t0 = time.perf_counter()
    solver.solve(targets, weights, sources, exact)
    rows.append(("exact", time.perf_counter() - t0, 0.0))

    # The one call: class, solver and settings chosen from the arrays and tol.
    for tol in (1e-3, 1e-6, 1e-9):
        t0 = time.perf_counter()
        ans = pynelo.kernel_sum(targets, sources, weights, tol=tol)
        rows.append((f"kernel_sum tol={tol:g}", time.perf_counter() - t0,
                     np.linalg.norm(ans - exact) / np.linalg.norm(exact)))

    def run(name, n_sub=None, **settings):
        s = pynelo.nelod3()
        s.set_solver_type(name)
        for key, value in settings.items():
            getattr(s, "set_" + key)(value)
        t, src, w, ref = targets, sources, weights, exact
        if n_sub is not None:  # "exact_matvec" stores n_t x n_s values: keep it small
            t, src, w = targets[:n_sub], sources[:n_sub], weights[:n_sub]
            ref = np.zeros(n_sub)
            pynelo.nelod3().solve(t, w, src, ref)
        ans = np.zeros(len(t))
        t0 = time.perf_counter()
        s.solve(t, w, src, ans)
        elapsed = time.perf_counter() - t0
        label = name + (f" (n={n_sub})" if n_sub else "")
        if "poly_ord" in settings:
            label += f" p={settings['poly_ord']}"
        if name == "fmm":
            label += f" sym={settings.get('trans_sym_flag', 0)}"
        rows.append((label, elapsed,
                     np.linalg.norm(ans - ref) / np.linalg.norm(ref)))

    run("exact_matvec", n_sub=4000)
    for p in (2, 4, 6):  # Chebyshev order: p + 1 nodes per axis
        run("fmm", poly_ord=p, trans_sym_flag=1)  # 1/|x-y| depends on x - y: one M2L matrix per offset
    run("fmm", poly_ord=4)  # general M2L mode: kernel matrices per pair of boxes
    run("tree", poly_ord=4)
    run("nrnmm", poly_ord=1)

    print(f"{n} targets, {n} sources, 3D, double, kernel 1/|x-y|")
    print(f"{'solver':<28}{'time [s]':>10}{'rel. L2 error':>16}")
    for name, elapsed, err in rows:
        print(f"{name:<28}{elapsed:>10.3f}{err:>16.2e}")
    print("first values:", exact[:3])
    print(repr(solver))  # a class's settings; get_solver_type(), get_Depth() etc. read them one by one


if __name__ == "__main__":
    main()
