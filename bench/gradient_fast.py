"""Gradients and dipoles: what a gradient costs beside the potential, and the
error of gradients and dipole potentials against "exact" by poly_ord.

    python bench/gradient_fast.py speed [--sizes 1e5,1e6] [--kinds uniform,plummer,sphere] [--solvers adaptive_fmm,fmm]
    python bench/gradient_fast.py error [--n 20000] [--kinds uniform,plummer,sphere] [--p 2,3,4,5,6]
    python bench/gradient_fast.py kernel_sum [--sizes 2e5] [--kinds ...] [--eps 1e-3,1e-6]
                                             [--json bench/results/gradient_kernel_sum.json]
    python bench/gradient_fast.py float32 [--sizes 1e5] [--tol 1e-5] [--solvers auto,fmm,adaptive_fmm,tree,nrnmm]
    python bench/gradient_fast.py edges [--n 30000] [--p 4,6,8]
    python bench/gradient_fast.py diagnose [--sizes 1e5] [--kinds uniform,plummer] [--solvers adaptive_fmm,fmm]
                                           [--p 4,5,6,7] [--dtype float64|float32] [--sample 1000]
                                           [--arith default|kernel_sum] [--thr 1e-7 | one per --p]
    python bench/gradient_fast.py amplification [--p 2,...,10]
    python bench/gradient_fast.py fmm3d [--sizes 1e5] [--kinds ...] [--solvers adaptive_fmm] [--p 4,5,6,7,8]
                                        [--sources charges,dipoles] [--eps 1e-3,1e-6] [--m2l tied,full]
                                        [--tie 0.333] [--p-tight 6,7,8,9] [--leaf 96,192]
                                        [--leaf-tight 192] [--no-fast] [--no-pot]
                                        [--json bench/results/gradient_fmm3d.json]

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

fmm3d: potential + gradient of charges and of dipoles against fmm3dpy's lfmm3d
(charges=, dipvec=; pg=1 and pg=2, pg=1 left out with --no-pot) at eps 1e-3 and
1e-6, CPU time of one run each (one thread), errors of potential and gradient on
1000 targets. Per fmm3dpy run, pynelo raises p through --p (per M2L setting and
leaf size; --p-tight and --leaf-tight against eps below 1e-4) until both errors are no larger: --m2l "full" is the full M2L,
"tied" the compressed one at threshold --tie times the smaller of that fmm3dpy
run's two errors (kernel_sum's tol / 3), a number that threshold; kernel_sum's arithmetic
(fast_arithmetic, separable_translations, chebyshev_recurrence) unless --no-fast (--no-separable: the
dense M2M / L2L and the cosines beside the fast arithmetic). Each pynelo setting solves potential + gradient twice on one solver
that keeps its structure: "first" pays the tree and the compressed tables
("build", the "M2L compress" stage), "again" reuses them (as pynelo.Plan's
second apply). Then, per fmm3dpy run and M2L kind, the cheapest matching pynelo
run by first and by second solve, and its time over fmm3dpy's. The pynelo runs
keep their stage times (get_timings). Every record is written to --json as it
is made.

kernel_sum: kernel_sum(x, x, w, skip_coincident=True, gradient=True, tol=t,
threads=1) with t = the force (gradient) error of fmm3dpy's lfmm3d(pg=2) at
each eps, as an N-body user calls it; CPU time of each, their errors on 1000
targets, the plan kernel_sum made (info) and the time ratio; then a time step:
a Plan of the same tol applied once, its points moved by update() and applied
again, against the fresh kernel_sum.

float32: float32 kernel_sum(gradient=True) at --tol on uniform points with each
fast solver forced and three kernels: true errors against the float64 sum of
the same float32 points, the check's estimate, and whether it warned.

edges: "fmm" at Depth 4 on --n uniform points, the rms error of the potential
and of the gradient by the target's distance to the nearest face of its leaf.

diagnose: why the gradient loses digits against the potential at the same p
(see diagnose()): total and far-field-only errors, the error by the target's
distance to its leaf's faces, the gradient from its own local expansions (a
compiled kernel per component; needs numba) and what those would cost.

amplification: the Lebesgue constants of a degree-p Chebyshev interpolant and
of its derivative as L2P forms it, and the float32 derivative weights' error
(NumPy only).

error: the relative l2 error of the charges' gradient, the dipoles' potential
and the dipoles' gradient against "exact" on 1000 targets, per poly_ord, for
"adaptive_fmm" (every kind) and "fmm" (uniform), trans_sym_flag 1.
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

import pynelo
from adaptive import depth_for, points
from timing import best_cpu_of, best_of
from tolerance import cpu_name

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


def stage_ms(s, f):
    """CPU seconds of f() and the stage times (ms) it added to solver s."""
    before = s.get_timings()
    t = best_cpu_of(f, 1)
    after = s.get_timings()
    return t, {k: v - before.get(k, 0) for k, v in after.items() if not k.startswith("total") and v != before.get(k, 0)}


def thresholds(args, target):
    """The M2L settings tried against one fmm3dpy run: 0 (full) or a threshold;
    "tied" is --tie times the smaller of that run's two errors (kernel_sum's
    tol / 3; a dipole's potential loses several times the threshold to
    cancellation, so its gradient's smaller error sets the threshold)."""
    out = []
    err = min(target["pot_err"], target["grad_err"])
    for m in args.m2l.split(","):
        out.append(0.0 if m == "full" else float(f"{args.tie * err:.1e}") if m == "tied" else float(m))
    return out


def fmm3d(args):
    import fmm3dpy

    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                            cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()
    res = dict(machine=f"{cpu_name()}, {os.cpu_count()} CPUs, one thread", commit=commit,
               command="python bench/gradient_fast.py " + " ".join(sys.argv[1:]), runs=[], matched=[])
    if args.json and os.path.exists(args.json):
        with open(args.json) as f:
            old = json.load(f)
        # keep the records of other sizes, kinds and sources
        keep = lambda r: not (r["kind"] in args.kinds.split(",") and r["n"] in sizes(args)  # noqa: E731
                              and r["sources"] in args.sources.split(","))
        res["runs"] = [r for r in old.get("runs", []) if keep(r)]
        res["matched"] = [r for r in old.get("matched", []) if keep(r)]

    def save():
        if args.json:
            with open(args.json, "w") as f:
                json.dump(res, f, indent=1)

    def record(**r):
        r["load"] = os.getloadavg()[0]
        res["runs"].append(r)
        save()
        pot = f"{r['pot_s']:7.2f}" if r.get("pot_s") is not None else f"{'':7}"
        again = f"{r['again_s']:7.2f}" if r.get("again_s") is not None else f"{'':7}"
        build = f"{r['build_s']:6.2f}" if r.get("build_s") else f"{'':6}"
        print(f"{r['kind']:<8} {r['n']:>8} {r['sources']:<8} {r['lib']:<13} {r['setting']:<30} {pot} "
              f"{r['pot_grad_s']:7.2f} {again} {build} {r['pot_err']:8.1e} {r['grad_err']:8.1e}  load {r['load']:.1f}",
              flush=True)
        return r

    print(f"{'kind':<8} {'n':>8} {'sources':<8} {'lib':<13} {'setting':<30} {'pot s':>7} {'+grad s':>7} "
          f"{'again s':>7} {'build':>6} {'pot err':>8} {'grad err':>8}   (CPU s)", flush=True)
    for kind in args.kinds.split(","):
        for n in sizes(args):
            x = points(kind, n)
            w = np.random.default_rng(1).random(n)
            dip = np.random.default_rng(3).standard_normal((n, 3))
            idx = np.sort(np.random.default_rng(2).choice(n, min(SAMPLE, n), replace=False))
            src = np.ascontiguousarray(x.T)
            for sources in args.sources.split(","):
                ref_p, ref_g = reference(x, idx, w=w) if sources == "charges" else reference(x, idx, dip=dip)
                given = dict(charges=w) if sources == "charges" else dict(dipvec=np.ascontiguousarray(dip.T))
                weights, dipoles = (w, None) if sources == "charges" else (None, dip)
                base = dict(kind=kind, n=n, sources=sources)
                theirs, ours = [], {}
                for eps in (float(e) for e in args.eps.split(",")):
                    out = {}
                    t1 = None
                    if args.pot:
                        t1 = best_cpu_of(lambda: fmm3dpy.lfmm3d(eps=eps, sources=src, pg=1, **given), args.repeats)
                    t2 = best_cpu_of(lambda: out.__setitem__(2, fmm3dpy.lfmm3d(eps=eps, sources=src, pg=2, **given)),
                                     args.repeats)
                    pot = out[2].pot.real * (4 * np.pi)
                    grad = out[2].grad.real.T * (4 * np.pi)
                    theirs.append(record(**base, lib="fmm3dpy", setting=f"eps={eps:g}", eps=eps, pot_s=t1, pot_grad_s=t2,
                                         pot_err=rel(pot[idx], ref_p), grad_err=rel(grad[idx], ref_g)))
                    del out

                def run(method, p, thr, leaf):
                    """One pynelo setting: potential + gradient twice on one solver that keeps its
                    structure (the second reuses the tree and the compressed tables, as a Plan does)."""
                    key = (method, p, thr, leaf)
                    if key in ours:
                        return ours[key]

                    def make():
                        s = solver(kind, n, method, p)
                        s.set_fast_arithmetic(args.fast)
                        s.set_separable_translations(args.fast and args.separable)
                        s.set_chebyshev_recurrence(args.fast and args.separable)
                        if method == "adaptive_fmm":
                            s.set_leaf_size(leaf)
                        if thr > 0:
                            s.set_m2l_compression(thr)
                        return s
                    pot, grad = np.zeros(n), np.zeros((n, 3))
                    t1 = st1 = None
                    if args.pot:
                        s = make()
                        t1, st1 = stage_ms(s, lambda: s.solve_full(x, weights, dipoles, x, pot, None))
                    s = make()
                    s._keep_structure(True)
                    pot2, grad2, pot3, grad3 = np.zeros(n), np.zeros((n, 3)), np.zeros(n), np.zeros((n, 3))
                    t2, st2 = stage_ms(s, lambda: s.solve_full(x, weights, dipoles, x, pot2, grad2))
                    t3, st3 = stage_ms(s, lambda: s.solve_full(x, weights, dipoles, x, pot3, grad3))
                    # the charges' potential keeps its bits beside the gradient; a kept structure gives the same bits
                    assert not args.pot or sources == "dipoles" or np.array_equal(pot, pot2)
                    assert np.array_equal(pot2, pot3) and np.array_equal(grad2, grad3)
                    build = st2.get("M2L compress", 0.0) / 1e3
                    setting = f"p={p} {'m2l=' + format(thr, '.1e') if thr else 'full'}"
                    if method == "adaptive_fmm":
                        setting += f" leaf={leaf}"
                    setting += (" fast" + (" separable" if args.separable else "")) if args.fast else ""
                    ours[key] = record(**base, lib=method, setting=setting, p=p, threshold=thr, leaf=leaf,
                                       fast=args.fast, separable=args.fast and args.separable, pot_s=t1, pot_grad_s=t2, again_s=t3, build_s=build,
                                       pot_err=rel(pot2[idx], ref_p), grad_err=rel(grad2[idx], ref_g),
                                       pot_stages_ms=st1, pot_grad_stages_ms=st2, again_stages_ms=st3)
                    return ours[key]

                def meets(o, t):
                    return o["pot_err"] <= t["pot_err"] and o["grad_err"] <= t["grad_err"]

                for t in theirs:
                    for method in args.solvers.split(","):
                        if method == "fmm" and kind != "uniform":
                            continue
                        for thr in thresholds(args, t):
                            for leaf in (int(v) for v in (args.leaf_tight if t["eps"] < 1e-4 else args.leaf).split(",")) \
                                    if method == "adaptive_fmm" else (0,):
                                for p in (int(v) for v in (args.p_tight if t["eps"] < 1e-4 else args.p).split(",")):
                                    if meets(run(method, p, thr, leaf), t):
                                        break  # matched; higher p costs more
                    ok = [o for o in ours.values() if meets(o, t)]
                    for label, pick in (("full", lambda o: not o["threshold"]), ("compressed", lambda o: o["threshold"])):
                        cands = [o for o in ok if pick(o)]
                        if not cands:
                            continue
                        first = min(cands, key=lambda o: o["pot_grad_s"])
                        again = min(cands, key=lambda o: o["again_s"])
                        m = dict(**base, m2l=label, fmm3dpy=t["setting"], fmm3dpy_s=t["pot_grad_s"],
                                 pynelo=f"{first['lib']} {first['setting']}", pynelo_s=first["pot_grad_s"],
                                 ratio=first["pot_grad_s"] / t["pot_grad_s"], pynelo_again=f"{again['lib']} {again['setting']}",
                                 pynelo_again_s=again["again_s"], ratio_again=again["again_s"] / t["pot_grad_s"])
                        res["matched"].append(m)
                        save()
                        print(f"  matched {kind} {n} {sources} {label}: fmm3dpy {t['setting']} {t['pot_grad_s']:.2f} s; "
                              f"first {m['pynelo']} {m['pynelo_s']:.2f} s: {m['ratio']:.2f}x; "
                              f"again {m['pynelo_again']} {m['pynelo_again_s']:.2f} s: {m['ratio_again']:.2f}x",
                              flush=True)


def kernel_sum_vs_fmm3d(args):
    """kernel_sum as an N-body user calls it (no hand-set order, leaf size or
    threshold) at the force error of fmm3dpy's lfmm3d(pg=2) per eps; then, at the
    same tol, a step of a Plan moved by update() against the fresh call."""
    import fmm3dpy

    res = dict(machine=f"{cpu_name()}, {os.cpu_count()} CPUs, one thread",
               command="python bench/gradient_fast.py " + " ".join(sys.argv[1:]), runs=[])
    print(f"{'kind':<8} {'n':>8} {'lib':<10} {'setting':<12} {'CPU s':>7} {'pot err':>8} {'grad err':>8} "
          f"{'ratio':>6}  plan", flush=True)
    for kind, n, x, w, idx in problems(args):
        ref_p, ref_g = reference(x, idx, w=w)
        src = np.ascontiguousarray(x.T)
        for eps in (float(e) for e in args.eps.split(",")):
            out = {}
            t_f = best_cpu_of(lambda: out.__setitem__(0, fmm3dpy.lfmm3d(eps=eps, sources=src, charges=w, pg=2)),
                              args.repeats)
            f_pot, f_grad = out[0].pot.real * (4 * np.pi), out[0].grad.real.T * (4 * np.pi)
            tol = float(f"{rel(f_grad[idx], ref_g):.2g}")  # the force error a user would match
            del out
            row = dict(kind=kind, n=n, eps=eps, tol=tol, fmm3dpy_s=t_f, fmm3dpy_pot_err=rel(f_pot[idx], ref_p),
                       fmm3dpy_grad_err=rel(f_grad[idx], ref_g))
            print(f"{kind:<8} {n:>8} {'fmm3dpy':<10} {'eps=' + format(eps, 'g'):<12} {t_f:7.2f} "
                  f"{row['fmm3dpy_pot_err']:8.1e} {row['fmm3dpy_grad_err']:8.1e}", flush=True)
            got = {}
            t_k = best_cpu_of(lambda: got.__setitem__(0, pynelo.kernel_sum(
                x, x, w, skip_coincident=True, gradient=True, tol=tol, threads=1, return_info=True)),
                args.repeats)
            (pot, grad), info = got.pop(0)
            plan_s = {k: info.get(k) for k in ("method", "poly_ord", "Depth", "leaf_size", "m2l_compression",
                                               "retries", "estimated_errors")}
            row.update(kernel_sum_s=t_k, pot_err=rel(pot[idx], ref_p), grad_err=rel(grad[idx], ref_g),
                       ratio=t_k / t_f, info=plan_s, timings=info["timings"])
            print(f"{kind:<8} {n:>8} {'kernel_sum':<10} {'tol=' + format(tol, 'g'):<12} {t_k:7.2f} "
                  f"{row['pot_err']:8.1e} {row['grad_err']:8.1e} {t_k / t_f:6.2f}  {plan_s}", flush=True)
            # a time step: the plan's points moved by update(), against the fresh call above
            plan = pynelo.Plan(x, skip_coincident=True, gradient=True, tol=tol, threads=1)
            plan.apply(w, gradient=True)
            moved = x + 1e-4 * np.random.default_rng(4).standard_normal(x.shape)
            t_u = best_cpu_of(lambda: plan.update(moved).apply(w, gradient=True), args.repeats)
            row.update(step_s=t_u, step_ratio=t_u / t_k, step_timings=plan.info["last_apply"]["timings"])
            print(f"{kind:<8} {n:>8} {'step':<10} {'update':<12} {t_u:7.2f} {'':8} {'':8} {t_u / t_k:6.2f}  "
                  f"(of the fresh kernel_sum)", flush=True)
            # the same with a fixed domain around the motion: the cube side stays, so the compressed
            # tables (keyed by it) are kept from step to step
            lo, side = x.min(0), float((x.max(0) - x.min(0)).max())
            plan = pynelo.Plan(x, skip_coincident=True, gradient=True, tol=tol, threads=1,
                               domain=(lo - 0.1 * side, 1.2 * side))
            plan.apply(w, gradient=True)
            t_d = best_cpu_of(lambda: plan.update(moved).apply(w, gradient=True), args.repeats)
            row.update(domain_step_s=t_d, domain_step_ratio=t_d / t_k,
                       domain_step_timings=plan.info["last_apply"]["timings"],
                       domain_step_stage_ms=plan.info["last_apply"].get("stage_ms"))
            print(f"{kind:<8} {n:>8} {'step':<10} {'+ domain':<12} {t_d:7.2f} {'':8} {'':8} {t_d / t_k:6.2f}  "
                  f"(of the fresh kernel_sum)", flush=True)
            res["runs"].append(row)
            if args.json:
                with open(args.json, "w") as f:
                    json.dump(res, f, indent=1)


def float32(args):
    """float32 kernel_sum(gradient=True) at --tol on uniform points, every fast
    solver forced (--solvers, default "auto" and every fast one): the true
    errors against the float64 "exact" sum, the estimates, whether
    ToleranceWarning came, and the call's CPU seconds."""
    import time
    import warnings

    print(f"{'kernel':<22} {'solver':<13} {'p':>3} {'retries':>7} {'pot err':>8} {'grad err':>8} {'est grad':>8} "
          f"{'warned':<6} {'s':>6}", flush=True)
    for n in sizes(args):
        x = points("uniform", n)
        w = np.random.default_rng(1).random(n)
        idx = np.sort(np.random.default_rng(2).choice(n, min(SAMPLE, n), replace=False))
        x32, w32 = x.astype(np.float32), w.astype(np.float32)
        for kernel, eps in (("inverse_distance", None), ("inverse_multiquadric", 5.0), ("gaussian", 3.0)):
            s = pynelo.nelod3()
            s.set_kernel(kernel, eps or 1.0)
            s.set_skip_coincident(True)
            ref_p, ref_g = np.zeros(idx.size), np.zeros((idx.size, 3))
            s.solve_full(np.ascontiguousarray(x32[idx], np.float64), w32.astype(np.float64), None,
                         x32.astype(np.float64), ref_p, ref_g)
            for method in args.solvers.split(","):
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always", pynelo.ToleranceWarning)
                    t0 = time.process_time()
                    (pot, grad), info = pynelo.kernel_sum(x32, x32, w32, kernel=kernel, epsilon=eps, method=method,
                                                          tol=args.tol, skip_coincident=True, gradient=True,
                                                          threads=1, return_info=True)
                    t = time.process_time() - t0
                warned = any(issubclass(c.category, pynelo.ToleranceWarning) for c in caught)
                label = "auto: " + info["method"] if method == "auto" else method
                est = info.get("estimated_errors", {}).get("gradient", float("nan"))
                print(f"{kernel:<22} {label:<13} {str(info.get('poly_ord')):>3} {info.get('retries', 0):>7} "
                      f"{rel(pot[idx], ref_p):8.1e} {rel(grad[idx], ref_g):8.1e} {est:8.1e} {str(warned):<6} "
                      f"{t:6.2f}", flush=True)


def leaf_faces(x, depth, origin, length):
    """The leaf index of each point in the "fmm" grid of Depth depth over the
    cube (origin, length), and its distance to the leaf's nearest face in leaf sides."""
    u = (x - np.asarray(origin)) / length * 2 ** (depth - 1)
    cell = np.minimum(np.floor(u), 2 ** (depth - 1) - 1)
    frac = u - cell
    return cell.astype(np.int64), np.minimum(frac, 1 - frac).min(1)


FACE_BINS = (0, 0.05, 0.1, 0.2, 0.3, 0.5)


def edges(args):
    """Where a gradient loses its digits: "fmm" on --n uniform points at Depth 4,
    the rms error of potential and gradient (each over its own rms) by the
    target's distance to the nearest face of its leaf (in leaf sides)."""
    n, depth = args.n, 4
    x = points("uniform", n)
    w = np.random.default_rng(1).random(n)

    def run(method, p):
        s = solver("uniform", n, method, p)
        if method == "fmm":
            s.set_Depth(depth)
        a, g = np.zeros(n), np.zeros((n, 3))
        s.solve_gradient(x, w, x, a, g)
        return a, g
    ea, eg = run("exact", 0)
    face = leaf_faces(x, depth, x.min(0), (x.max(0) - x.min(0)).max())[1]
    print(f"{'p':>2} {'to face':<11} {'targets':>7} {'pot rms':>8} {'grad rms':>8} {'ratio':>6}", flush=True)
    for p in (int(v) for v in args.p.split(",")):
        a, g = run("fmm", p)
        ep = np.abs(a - ea) / np.sqrt((ea ** 2).mean())
        egr = np.linalg.norm(g - eg, axis=1) / np.sqrt((eg ** 2).sum(1).mean())
        for lo, hi in zip(FACE_BINS[:-1], FACE_BINS[1:]):
            m = (face >= lo) & (face < hi)
            pr, gr = np.sqrt((ep[m] ** 2).mean()), np.sqrt((egr[m] ** 2).mean())
            print(f"{p:>2} [{lo:.2f}, {hi:.2f}) {m.sum():>7} {pr:8.1e} {gr:8.1e} {gr / pr:6.0f}", flush=True)


def gradient_kernels(dtype):
    """Compiled kernels K_d(x - y) = d/dx_d 1/|x - y|, d = 0, 1, 2, in dtype:
    with one of them as a solver's kernel, its "potential" is that gradient
    component from the component's own local expansions (interpolated at L2P,
    not differentiated), through the same tree, order and translations."""
    import numba

    t = numba.types.float32 if dtype == np.float32 else numba.types.float64
    out = []
    for d in range(3):
        def make(d):
            @numba.cfunc(t(numba.types.CPointer(t)))
            def k(v):
                r2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2]
                return -v[d] / (r2 * np.sqrt(r2))
            return k
        out.append(make(d))
    return out


def near_part(x, w, idx, cell, dtype):
    """The near field of "fmm" at targets x[idx] (sources in the target's leaf and
    its neighbours), potential and gradient, in float64 NumPy."""
    pot, grad = np.zeros(idx.size), np.zeros((idx.size, 3))
    xs, ws = x.astype(np.float64), w.astype(np.float64)
    for k, i in enumerate(idx):
        m = np.abs(cell - cell[i]).max(1) <= 1
        m[i] = False  # the coincident pair
        dv = xs[i] - xs[m]
        r = np.sqrt((dv ** 2).sum(1))
        pot[k] = (ws[m] / r).sum()
        grad[k] = -(ws[m][:, None] * dv / r[:, None] ** 3).sum(0)
    return pot, grad


def diagnose(args):
    """Why the gradient loses digits against the potential at the same order.
    Per point set, solver and p: the relative l2 errors of the potential and of
    the gradient (all components) on the sample targets and their ratio; the
    same for the far field alone ("fmm": the near field, computed in NumPy from
    the leaf grid, taken out of both the fast and the "exact" result); the
    gradient's rms error over the potential's by the target's distance to its
    leaf's nearest face (--sample targets); and the gradient from its own local expansions
    (gradient_kernels, one solve per component) with the ratio of the two
    gradient errors. With --arith kernel_sum, the solvers run kernel_sum's
    arithmetic (fast_arithmetic, separable_translations, chebyshev_recurrence, the compressed M2L at
    --thr, one value or one per --p) and the stage times give the time a solve with the gradient's own
    locals would add: 3 x (M2L + L2L) of the potential's."""
    dtype = np.float32 if args.dtype == "float32" else np.float64
    kern = gradient_kernels(dtype)
    ps = [int(v) for v in args.p.split(",")]
    thr = [float(v) for v in args.thr.split(",")]
    thr = dict(zip(ps, thr if len(thr) == len(ps) else thr * len(ps)))
    print(f"{'kind':<8} {'n':>7} {'solver':<13} {'p':>2} {'pot':>8} {'grad':>8} {'ratio':>5} | {'far pot':>8} "
          f"{'far grad':>8} {'ratio':>5} | {'face<.05':>8} {'.1-.2':>5} {'>.3':>5} | {'own loc':>8} {'gain':>5} | "
          f"{'s':>6} {'M2L':>6} {'L2L':>6} {'+3 locs':>7}", flush=True)
    for kind, n, x, w, idx in problems(args, args.sample):
        x, w = x.astype(dtype), w.astype(dtype)
        ref_p, ref_g = np.zeros(idx.size), np.zeros((idx.size, 3))
        s = pynelo.nelod3()
        s.set_skip_coincident(True)
        s.solve_gradient(np.ascontiguousarray(x[idx], np.float64), w.astype(np.float64), x.astype(np.float64),
                         ref_p, ref_g)  # the float64 sum of the same points
        depth = depth_for(n)
        grid = solver(kind, n, "fmm", 1)._grid(x.astype(np.float64), x.astype(np.float64))
        cell, face = leaf_faces(x.astype(np.float64), depth, grid[0], grid[1])
        near_p, near_g = near_part(x, w, idx, cell, dtype)
        for method in args.solvers.split(","):
            for p in ps:
                def make(kernel=None):
                    s = (pynelo.nelof3 if dtype == np.float32 else pynelo.nelod3)()
                    s.set_solver_type(method)
                    s.set_threads(1)
                    s.set_skip_coincident(True)
                    s.set_poly_ord(p)
                    s.set_trans_sym_flag(1)
                    if kernel is not None:
                        s.set_fn1(kernel)
                    if method == "fmm":
                        s.set_Depth(depth)
                    if args.arith == "kernel_sum":
                        s.set_fast_arithmetic(True)
                        s.set_separable_translations(True)
                        s.set_chebyshev_recurrence(True)
                        s.set_m2l_compression(thr[p])
                    return s
                s = make()
                a, g = np.zeros(n, dtype), np.zeros((n, 3), dtype)
                t = best_cpu_of(lambda: s.solve_gradient(x, w, x, a, g), 1)
                st = s.get_timings()
                a, g = a[idx].astype(np.float64), g[idx].astype(np.float64)
                ep, eg = rel(a, ref_p), rel(g, ref_g)
                row = f"{kind:<8} {n:>7} {method:<13} {p:>2} {ep:8.1e} {eg:8.1e} {eg / ep:5.0f} | "
                if method == "fmm":
                    fp, fg = rel(a - near_p, ref_p - near_p), rel(g - near_g, ref_g - near_g)
                    bp = np.abs(a - ref_p) / np.sqrt((ref_p ** 2).mean())
                    bg = np.linalg.norm(g - ref_g, axis=1) / np.sqrt((ref_g ** 2).sum(1).mean())
                    f = face[idx]
                    by = []
                    for lo, hi in ((0, 0.05), (0.1, 0.2), (0.3, 0.5)):
                        m = (f >= lo) & (f < hi)
                        by.append(np.sqrt((bg[m] ** 2).mean() / (bp[m] ** 2).mean()))
                    row += f"{fp:8.1e} {fg:8.1e} {fg / fp:5.0f} | {by[0]:8.0f} {by[1]:5.0f} {by[2]:5.0f} | "
                else:
                    row += f"{'':8} {'':8} {'':5} | {'':8} {'':5} {'':5} | "
                own = np.zeros((n, 3), dtype)
                for d in range(3):
                    col = np.zeros(n, dtype)
                    make(kern[d].ctypes).solve(x, w, x, col)
                    own[:, d] = col
                eo = rel(own[idx].astype(np.float64), ref_g)
                m2l, l2l = st.get("M2L", 0) / 1e3, st.get("L2L", 0) / 1e3
                print(row + f"{eo:8.1e} {eg / eo:5.1f} | {t:6.2f} {m2l:6.2f} {l2l:6.2f} {t + 3 * (m2l + l2l):7.2f}",
                      flush=True)


def amplification(args):
    """The derivative of a degree-p Chebyshev interpolant on [-1, 1], as L2P forms
    it (cheb_weights: T_i'(u) = i U_{i-1}(u) by recurrence): the Lebesgue
    constant of the values, that of the derivative (sum_j |l_j'(u)|, what a
    rounding of the node values is multiplied by) at the ends and inside
    |u| <= 1/2, against p^2 (Markov) and p; and the float32 derivative weights'
    largest error over the largest weight."""
    def weights(n, u, dt):
        i = np.arange(1, n)
        xj = np.cos((2 * np.arange(n) + 1) / (2 * n) * np.pi).astype(dt)
        txc = np.cos(np.outer(np.arccos(xj.astype(np.float64)), i)).astype(dt) * (dt(2) / dt(n))
        u = u.astype(dt)
        tu = np.cos(np.outer(np.arccos(u.astype(np.float64)), i)).astype(dt)
        U = np.zeros((u.size, n), dt)
        U[:, 0] = 1
        if n > 1:
            U[:, 1] = u + u
        for k in range(1, n - 1):
            U[:, k + 1] = (u + u) * U[:, k] - U[:, k - 1]
        return dt(1) / dt(n) + tu @ txc.T, (U[:, :n - 1] * i.astype(dt)) @ txc.T
    u = np.linspace(-1, 1, 4001)
    inner = np.abs(u) <= 0.5
    print(f"{'p':>2} {'Lebesgue':>8} {'deriv, ends':>11} {'p^2':>4} {'deriv, |u|<=1/2':>15} {'f32 weights':>11}")
    for p in (int(v) for v in args.p.split(",")):
        L, D = weights(p + 1, u, np.float64)
        D32 = weights(p + 1, u, np.float32)[1]
        dl = np.abs(D).sum(1)
        print(f"{p:>2} {np.abs(L).sum(1).max():8.2f} {dl.max():11.1f} {p * p:>4} {dl[inner].max():15.1f} "
              f"{np.abs(D32 - D).max() / np.abs(D).max():11.1e}")


def problems(args, sample=SAMPLE):
    """(kind, n, points, charges, sample targets) per --kinds and --sizes."""
    for kind in args.kinds.split(","):
        for n in sizes(args):
            x = points(kind, n)
            yield (kind, n, x, np.random.default_rng(1).random(n),
                   np.sort(np.random.default_rng(2).choice(n, min(sample, n), replace=False)))


def sizes(args):
    return [int(float(v)) for v in args.sizes.split(",")]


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
    ap.add_argument("mode", choices=("speed", "error", "fmm3d", "kernel_sum", "float32", "edges", "diagnose",
                                     "amplification"))
    ap.add_argument("--tol", type=float, default=1e-5)
    ap.add_argument("--sizes", default="1e5")
    ap.add_argument("--kinds", default="uniform,plummer,sphere")
    ap.add_argument("--solvers", default="adaptive_fmm,fmm")
    ap.add_argument("--p", default=None)
    ap.add_argument("--n", type=int, default=20000)
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--json", default="bench/results/gradient_fmm3d.json")
    ap.add_argument("--sources", default="charges,dipoles")
    ap.add_argument("--eps", default="1e-3,1e-6")
    ap.add_argument("--m2l", default="tied", help="full, tied (--tie x fmm3dpy's potential error) or thresholds")
    ap.add_argument("--tie", type=float, default=1 / 3)
    ap.add_argument("--p-tight", default=None, help="--p against fmm3dpy's eps below 1e-4 (default --p)")
    ap.add_argument("--leaf", default="192")
    ap.add_argument("--leaf-tight", default=None, help="--leaf against fmm3dpy's eps below 1e-4 (default --leaf)")
    ap.add_argument("--no-fast", dest="fast", action="store_false", help="the default arithmetic in pynelo")
    ap.add_argument("--no-separable", dest="separable", action="store_false",
                    help="the fast arithmetic with the dense M2M / L2L and the cosines of P2M / L2P")
    ap.add_argument("--no-pot", dest="pot", action="store_false", help="skip the potential-alone runs")
    ap.add_argument("--sample", type=int, default=SAMPLE, help="diagnose: the sample targets")
    ap.add_argument("--dtype", default="float64", choices=("float64", "float32"))
    ap.add_argument("--arith", default="default", choices=("default", "kernel_sum"))
    ap.add_argument("--thr", default="1e-7", help="diagnose --arith kernel_sum: the M2L threshold, or one per --p")
    args = ap.parse_args()
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    if args.mode == "speed":
        args.p = args.p or "4,6"
        speed(args)
    elif args.mode == "kernel_sum":
        kernel_sum_vs_fmm3d(args)
    elif args.mode == "float32":
        args.solvers = args.solvers if args.solvers != "adaptive_fmm,fmm" else "auto,fmm,adaptive_fmm,tree,nrnmm"
        float32(args)
    elif args.mode == "diagnose":
        args.p = args.p or "4,5,6,7"
        diagnose(args)
    elif args.mode == "amplification":
        args.p = args.p or "2,3,4,5,6,7,8,9,10"
        amplification(args)
    elif args.mode == "edges":
        args.p = args.p or "4,6,8"
        edges(args)
    elif args.mode == "fmm3d":
        args.p = args.p or "4,5,6,7,8"
        args.solvers = args.solvers if args.solvers != "adaptive_fmm,fmm" else "adaptive_fmm"
        args.p_tight = args.p_tight or args.p
        args.leaf_tight = args.leaf_tight or args.leaf
        fmm3d(args)
    else:
        args.p = args.p or "2,3,4,5,6"
        error(args)


if __name__ == "__main__":
    sys.exit(main())
