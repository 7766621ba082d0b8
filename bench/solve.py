"""Solves with the kernel matrix, one thread (pynelo's threads and BLAS): a Gaussian
process (2D unit square, Gaussian kernel of length scale 0.05, i.e. epsilon
1 / (0.05 sqrt 2) = 14.14, noise variance 1e-2, relative residual 1e-6) against
SciPy cho_factor + cho_solve with K formed, and a thin-plate-spline RBF fit of
degree 1 of Franke's function (smoothing 0, relative residual 1e-8) against SciPy's
RBFInterpolator.

    python bench/solve.py [--large]    # --large adds n = 1e5
    python bench/solve.py --huge       # n = 1e6 only (bench/results/solve_1e6.txt)

The dense side runs in a child process with OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE
removed from its environment (they slow OpenBLAS on some CPUs; nothing else is
changed), and prints the BLAS kernel threadpoolctl reports. Results go to
bench/results/solve.txt."""
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits

EPS, NOISE = 1 / (0.05 * np.sqrt(2)), 1e-2


def data(n, seed=0):
    """Noisy observations for the Gaussian process."""
    rng = np.random.default_rng(seed)
    x = rng.random((n, 2))
    return x, np.sin(6 * x[:, 0]) * np.cos(4 * x[:, 1]) + 0.1 * rng.standard_normal(n)


def franke(n, seed=0):
    """Franke's function at scattered points, the interpolation test."""
    x = np.random.default_rng(seed).random((n, 2))
    a, b = 9 * x[:, 0], 9 * x[:, 1]
    f = (0.75 * np.exp(-((a - 2) ** 2 + (b - 2) ** 2) / 4) + 0.75 * np.exp(-(a + 1) ** 2 / 49 - (b + 1) / 10)
         + 0.5 * np.exp(-((a - 7) ** 2 + (b - 3) ** 2) / 4) - 0.2 * np.exp(-(a - 4) ** 2 - (b - 7) ** 2))
    return x, f


def dense(kind, n):
    """The SciPy side (run in the child process)."""
    from scipy.linalg import cho_factor, cho_solve
    from scipy.spatial.distance import cdist

    x, f = data(n) if kind == "gp" else franke(n)
    with threadpool_limits(1):
        blas = [(i["internal_api"], i.get("architecture"), i["num_threads"]) for i in threadpool_info()]
        start = time.perf_counter()
        if kind == "gp":
            k = np.exp(-(EPS ** 2) * cdist(x, x, "sqeuclidean"))
            k[np.diag_indices_from(k)] += NOISE
            c = cho_solve(cho_factor(k, lower=True), f)
            seconds = time.perf_counter() - start
            np.save(f"/tmp/bench_solve_gp_{n}.npy", c)
        else:
            from scipy.interpolate import RBFInterpolator

            interp = RBFInterpolator(x, f, kernel="thin_plate_spline", degree=1)
            seconds = time.perf_counter() - start
            probe = np.random.default_rng(9).random((2000, 2))
            np.save(f"/tmp/bench_solve_rbf_{n}.npy", interp(probe))
    print(json.dumps(dict(seconds=seconds, blas=blas)))


def run_dense(kind, n):
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    out = subprocess.run([sys.executable, __file__, "--dense", kind, str(n)], env=env, capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def ours(kind, n, **options):
    import pynelo

    x, f = data(n) if kind == "gp" else franke(n)
    with threadpool_limits(1):
        start = time.perf_counter()
        if kind == "gp":
            plan = pynelo.Plan(x, kernel="gaussian", epsilon=EPS, threads=1)
            c, info = plan.solve(f, NOISE, tol=1e-6, return_info=True, **options)
            seconds = time.perf_counter() - start
            return seconds, info, c
        interp = pynelo.RBFInterpolator(x, f, kernel="thin_plate_spline", degree=1, tol=1e-8, **options)
        seconds = time.perf_counter() - start
        probe = np.random.default_rng(9).random((2000, 2))
        return seconds, interp.info, interp(probe)


def main():
    lines = []

    def say(s):
        print(s, flush=True)
        lines.append(s)

    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    say(f"CPU {cpu}, one thread")
    huge = "--huge" in sys.argv
    larger = (1000000,) if huge else (30000, 100000) if "--large" in sys.argv else (30000,)
    for kind in ("gp", "rbf"):
        if not huge:
            n = 10000
            d = run_dense(kind, n)
            t, info, got = ours(kind, n)
            ref = np.load(f"/tmp/bench_solve_{kind}_{n}.npy")
            agreement = (f"|c - c_dense| / |c_dense| {np.linalg.norm(got - ref) / np.linalg.norm(ref):.1e}"
                         if kind == "gp" else f"max |ours - SciPy| at 2000 points {np.max(np.abs(got - ref)):.1e} "
                                              f"(values of order {np.max(np.abs(ref)):.1f})")
            say(f"{describe(kind, n, t, info)}; {DENSE[kind]} {d['seconds']:.2f} s (BLAS {d['blas']}); ratio "
                f"{t / d['seconds']:.3f}; {agreement}")
            t0, info0, _ = ours(kind, n, preconditioner="none", maxiter=3000)
            say(f"{describe(kind, n, t0, info0)}, without preconditioner")
        for n in larger:
            say(describe(kind, n, *ours(kind, n)[:2]))
    out = Path(__file__).parent / "results" / ("solve_1e6.txt" if huge else "solve.txt")
    out.write_text("\n".join(lines) + "\n")


DENSE = dict(gp="SciPy cho_factor + cho_solve with K formed", rbf="SciPy RBFInterpolator fit")


def describe(kind, n, seconds, info):
    what = "GP" if kind == "gp" else "RBF thin-plate degree 1"
    pre = info["preconditioner"]
    if pre == "nystrom":
        pre += f" rank {info['preconditioner_rank']} {info['preconditioner_dtype']}"
    elif pre == "schwarz":
        pre += f" coarse {info['preconditioner_coarse']}"
    return (f"{what} n={n}: pynelo {seconds:.2f} s ({info['method']}, {info['iterations']} iterations, "
            f"{info['products']} products, {pre}, set-up {info['preconditioner_setup_seconds']:.2f} s, residual "
            f"{info['residual']:.2e})")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--dense"]:
        dense(sys.argv[2], int(sys.argv[3]))
    else:
        import warnings

        warnings.simplefilter("ignore")
        main()
