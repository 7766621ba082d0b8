"""Gradients and dipoles: what a gradient costs beside the potential, and the
error of gradients and dipole potentials against "exact" by poly_ord.

    python bench/gradient_fast.py speed [--sizes 1e5,1e6] [--kinds uniform,plummer,sphere] [--solvers adaptive_fmm,fmm]
    python bench/gradient_fast.py error [--n 20000] [--kinds uniform,plummer,sphere] [--p 2,3,4,5,6]

3D, double, kernel 1/|x - y|, targets = sources, the coincident pair skipped,
charges uniform in [0, 1), dipole vectors standard normal; one pynelo thread
(OMP_NUM_THREADS=1 for fmm3dpy). The point sets are those of
bench/adaptive.py (uniform cube, Plummer sphere, sphere surface).

speed: wall time (best of --repeats) of the potential alone (solve) and of the
potential with the gradient (solve_gradient), per solver and poly_ord, and
fmm3dpy's lfmm3d with pg=1 and pg=2 when fmm3dpy is importable (its kernel is
1/(4 pi r): results scaled by 4 pi). Error: relative l2 error of the potential
and of the gradient (all components) over 1000 fixed targets against "exact".
"fmm" runs with the Depth of about 30 points per leaf; on clustered inputs it
is skipped above 1e5 points.

error: the relative l2 error of the charges' gradient, the dipoles' potential
and the dipoles' gradient against "exact" on 1000 targets, per poly_ord, for
"adaptive_fmm" (every kind) and "fmm" (uniform), trans_sym_flag 1.
"""
import argparse
import os
import sys

import numpy as np

import pynelo
from adaptive import depth_for, points
from timing import best_of

SAMPLE = 1000


def rel(a, ref):
    return float(np.linalg.norm(np.asarray(a) - ref) / np.linalg.norm(ref))


def solver(kind, n, method, p):
    s = pynelo.nelod3()
    s.set_solver_type(method)
    s.set_threads(1)
    s.set_skip_coincident(True)
    if method in ("fmm", "adaptive_fmm"):
        s.set_poly_ord(p)
        s.set_trans_sym_flag(1)
    if method == "fmm":
        s.set_Depth(depth_for(n))
    return s


def reference(x, idx, w=None, dip=None):
    """Potential and gradient at the sample targets by "exact"."""
    s = solver(None, len(x), "exact", 0)
    pot = np.zeros(idx.size)
    grad = np.zeros((idx.size, 3))
    s.solve_full(np.ascontiguousarray(x[idx]), w, dip, x, pot, grad)
    return pot, grad


def speed(args):
    have_fmm3d = True
    try:
        import fmm3dpy
    except ImportError:
        have_fmm3d = False
    print(f"{'kind':<8} {'n':>8} {'solver':<13} {'setting':<10} {'pot s':>7} {'pot+grad s':>10} {'ratio':>6} "
          f"{'pot err':>8} {'grad err':>8}", flush=True)
    for kind in args.kinds.split(","):
        for n in (int(float(v)) for v in args.sizes.split(",")):
            x = points(kind, n)
            w = np.random.default_rng(1).random(n)
            idx = np.sort(np.random.default_rng(2).choice(n, min(SAMPLE, n), replace=False))
            ref_p, ref_g = reference(x, idx, w=w)
            for method in args.solvers.split(","):
                if method == "fmm" and kind != "uniform" and n > 1e5:
                    continue
                for p in (int(v) for v in args.p.split(",")):
                    s = solver(kind, n, method, p)
                    pot, pot2, grad = np.zeros(n), np.zeros(n), np.zeros((n, 3))
                    t1 = best_of(lambda: s.solve(x, w, x, pot), args.repeats)
                    t2 = best_of(lambda: s.solve_gradient(x, w, x, pot2, grad), args.repeats)
                    assert np.array_equal(pot, pot2)  # the potential keeps its bits
                    print(f"{kind:<8} {n:>8} {method:<13} {'p=' + str(p):<10} {t1:7.2f} {t2:10.2f} {t2 / t1:6.2f} "
                          f"{rel(pot[idx], ref_p):8.1e} {rel(grad[idx], ref_g):8.1e}", flush=True)
            if have_fmm3d:
                src = np.ascontiguousarray(x.T)
                for eps in (1e-3, 1e-6):
                    out = {}
                    t1 = best_of(lambda: out.__setitem__(1, fmm3dpy.lfmm3d(eps=eps, sources=src, charges=w, pg=1)),
                              args.repeats)
                    t2 = best_of(lambda: out.__setitem__(2, fmm3dpy.lfmm3d(eps=eps, sources=src, charges=w, pg=2)),
                              args.repeats)
                    pot = out[2].pot.real * (4 * np.pi)
                    grad = out[2].grad.real.T * (4 * np.pi)
                    print(f"{kind:<8} {n:>8} {'fmm3dpy':<13} {'eps=' + format(eps, 'g'):<10} {t1:7.2f} {t2:10.2f} "
                          f"{t2 / t1:6.2f} {rel(pot[idx], ref_p):8.1e} {rel(grad[idx], ref_g):8.1e}", flush=True)


def error(args):
    print(f"{'kind':<8} {'solver':<13} {'p':>2} {'charge grad':>11} {'dipole pot':>10} {'dipole grad':>11}",
          flush=True)
    n = args.n
    for kind in args.kinds.split(","):
        x = points(kind, n)
        w = np.random.default_rng(1).random(n)
        dip = np.random.default_rng(3).standard_normal((n, 3))
        idx = np.sort(np.random.default_rng(2).choice(n, min(SAMPLE, n), replace=False))
        _, ref_g = reference(x, idx, w=w)
        ref_np, ref_ng = reference(x, idx, dip=dip)
        for method in ("adaptive_fmm", "fmm") if kind == "uniform" else ("adaptive_fmm",):
            for p in (int(v) for v in args.p.split(",")):
                s = solver(kind, n, method, p)
                pot, grad = np.zeros(n), np.zeros((n, 3))
                s.solve_gradient(x, w, x, pot, grad)
                eg = rel(grad[idx], ref_g)
                s.solve_full(x, None, dip, x, pot, grad)
                print(f"{kind:<8} {method:<13} {p:>2} {eg:11.1e} {rel(pot[idx], ref_np):10.1e} "
                      f"{rel(grad[idx], ref_ng):11.1e}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=("speed", "error"))
    ap.add_argument("--sizes", default="1e5")
    ap.add_argument("--kinds", default="uniform,plummer,sphere")
    ap.add_argument("--solvers", default="adaptive_fmm,fmm")
    ap.add_argument("--p", default=None)
    ap.add_argument("--n", type=int, default=20000)
    ap.add_argument("--repeats", type=int, default=1)
    args = ap.parse_args()
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    if args.mode == "speed":
        args.p = args.p or "4,6"
        speed(args)
    else:
        args.p = args.p or "2,3,4,5,6"
        error(args)


if __name__ == "__main__":
    sys.exit(main())
