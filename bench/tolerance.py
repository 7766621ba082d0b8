"""The numbers behind pynelo.kernel_sum's choices, and whether its tol is honoured.

    python bench/tolerance.py [--full | --smoke] [--max-n N] [--out DIR] [--parts calibrate,accuracy,...]
                              [--dims 1,2,3] [--kernel inverse_distance] [--tols 1e-3,1e-6]

calibrate  per-stage times of "fmm" and the time of "exact" on uniform points, fitted
           to the cost model of pynelo._api (_tuning.COST); the compressed M2L's
           translation time in 3D (_tuning.M2L_COMPRESSED m2l, m2l1)
accuracy   relative L2 error of "fmm" (trans_sym_flag 1, planned Depth) against
           "exact" per poly_ord on uniform, Plummer (clustered) and sphere-surface
           points in 3D, uniform and two Gaussian mixtures in 2D, uniform in 1D; the
           largest per DIM and poly_ord is _tuning.FMM_ERROR (FMM_ERROR_EVEN: the
           uniform rows at n >= 1e4); with --kernel another kernel's tables
           (_tuning.KERNEL_FMM_ERROR)
float      float32 against the float64 sum: "exact" and "fmm" at high poly_ord
           (_tuning.FLOAT32_FLOOR)
validate   kernel_sum at tol = 1e-2 .. 1e-10: achieved error / tol and time, with
           method "auto" and "fmm" forced (the accuracy part's point sets; --kernel,
           --tols)
crossover  per DIM and tol, the smallest n (targets = sources, uniform) at which
           "fmm" beats "exact", and what "auto" chooses there
kernels    per built-in kernel and epsilon times the points' extent, the poly_ord
           "fmm" needs (error times the safety factor at most tol) beyond the 1/r
           rule, on clustered 2D/3D points and points on an axis-aligned plane
           (_tuning.KERNEL_EXTRA_ORDER); then how often kernel_sum's check
           retries on those inputs at the chosen orders (not in the default parts)
retries    how often kernel_sum's check retries on those inputs (not default)

The default run is short (n up to 2e4, a few orders and tolerances, minutes);
--smoke runs tiny sizes in seconds (the tests use it); --full sweeps every order and
tolerance up to --max-n points (default 1e5, about an hour; 1e6 takes hours).
Errors are measured on at most 1000 sampled targets against "exact" on the same
targets (each target's sum does not depend on the other targets). Times are
process CPU time of one thread (set_threads(1)), so other load on the machine
does not count. kernel_sum's cost model compares these one-thread costs; with
more threads "exact" and "fmm" both speed up.
Writes tolerance.json and tolerance.md to --out (default bench/results/) and
prints the dicts to copy into src/pynelo/_tuning.py.
"""
import argparse
import json
import os
import platform
import sys
import time
from pathlib import Path

import numpy as np

import pynelo
from pynelo import _api, _testing, _tuning

CLASSES = {(8, 1): pynelo.nelod1, (8, 2): pynelo.nelod2, (8, 3): pynelo.nelod3,
           (4, 1): pynelo.nelof1, (4, 2): pynelo.nelof2, (4, 3): pynelo.nelof3}
TOLS = [1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9, 1e-10]
MAX_ORDER = {1: 12, 2: 14, 3: 14}


def points(kind, n, dim, rng):
    """uniform: the unit cube; plummer: a Plummer sphere of scale 1, cut at radius 10
    (98.5% of its mass); sphere: the unit sphere's surface; mixture: Gaussians of
    width 0.02-0.1 around 8 random centres; blobs: of width 0.01-0.05 around 20
    (bench/fmm2d.py's clustered points)."""
    if kind == "uniform":
        return rng.random((n, dim))
    if kind in ("mixture", "blobs"):
        k, lo, hi = (8, 0.02, 0.1) if kind == "mixture" else (20, 0.01, 0.05)
        centres, widths = rng.random((k, dim)), rng.uniform(lo, hi, k)
        which = rng.integers(0, k, n)
        return centres[which] + widths[which, None] * rng.standard_normal((n, dim))
    v = rng.standard_normal((n, 3))
    v /= np.linalg.norm(v, axis=1)[:, None]
    if kind == "sphere":
        return v
    u = rng.random(n) * (1000 / 101 ** 1.5)  # the mass fraction within radius 10
    return v * (1 / np.sqrt(u ** (-2 / 3) - 1))[:, None]


def problem(kind, n, dim, seed=0):
    rng = np.random.default_rng(seed)
    t, s = points(kind, n, dim, rng), points(kind, n, dim, rng)
    return t, rng.random(n) + 0.5, s


def cpu(f):
    t0 = time.process_time()
    f()
    return time.process_time() - t0


def cpu_best(f):
    """Best of at least two runs, and of enough runs to fill about 0.1 s."""
    first = cpu(f)
    return min([first] + [cpu(f) for _ in range(max(1, min(50, int(0.1 / max(first, 1e-6)))))])


def solver(dtype, dim, method="exact", p=None, depth=None):
    s = CLASSES[np.dtype(dtype).itemsize, dim]()
    s.set_threads(1)
    s.set_solver_type(method)
    if p is not None:  # kernel_sum's arithmetic for the built-in kernels
        s.set_poly_ord(p)
        s.set_trans_sym_flag(1)
        s.set_separable_translations(True)
        s.set_chebyshev_recurrence(True)
    if depth is not None:
        s.set_Depth(depth)
    return s


def sample(n, rng, m=1000):
    return np.arange(n) if n <= m else np.sort(rng.choice(n, m, replace=False))


def reference(t, w, s, idx, kernel="inverse_distance"):
    """float64 "exact" on the sampled targets."""
    ref = np.zeros(len(idx))
    sv = solver(np.float64, t.shape[1])
    sv.set_kernel(kernel, 1.0)
    sv.solve(t[idx].astype(np.float64), w.astype(np.float64), s.astype(np.float64), ref)
    return ref


def rel_err(a, ref):
    """Over the targets whose sum is finite (float32 rounding can make points coincide)."""
    ok = np.isfinite(ref)
    return float(np.linalg.norm(np.asarray(a, np.float64)[ok] - ref[ok]) / np.linalg.norm(ref[ok]))


def problem_sizes(cfg, full):
    return [n for n in (full if cfg.full else [2000, 20000]) if n <= cfg.max_n] or [cfg.max_n]


def calibrate(cfg):
    """CPU times of "fmm" runs over orders and depths on uniform points, fitted to the
    cost model (non-negative least squares in relative error), and of "exact"."""
    out = {}
    for dim in cfg.dims:
        n = {1: 200000, 2: 100000, 3: 40000}[dim] if cfg.full else {1: 50000, 2: 40000, 3: 20000}[dim]
        n = min(n, 4 * cfg.max_n)
        t, w, s = problem("uniform", n, dim)
        rows = []
        orders = [1, 2] if cfg.smoke else [1, 2, 4, 6, 8] + ([10] if dim < 3 else [])
        for p in orders:
            nodes = (p + 1) ** dim
            deepest = _api._deepest_depth(dim, p, 8, 2 * n)
            grid = _api._Grid(t, s, deepest)
            cap = 4 if cfg.full else 0.2 if cfg.smoke else 1.5
            for depth in range(3, deepest + 1):
                if _api._fmm_cost(dim, p, 2 * n, depth, 0) > cap:
                    break
                near = grid.near_pairs(depth, 16)
                if _api._fmm_cost(dim, p, 2 * n, depth, near) > 2 * cap:
                    continue  # mostly near field: "exact" under another name
                sv = solver(np.float64, dim, "fmm", p, depth)
                ans = np.zeros(n)
                c = cpu(lambda: sv.solve(t, w, s, ans))
                boxes = sum(2 ** (level * dim) for level in range(2, depth))
                rows.append(dict(p=p, depth=depth, near=near, seconds=c, features=[
                    _api._FAR_PARTNERS[dim] * nodes ** 2 * boxes, _api._FAR_PARTNERS[dim] * nodes * boxes, _api._SLOTS[dim] * nodes ** 2 * (depth - 2), boxes,
                    2 ** ((depth - 1) * dim), 2 * n * nodes, 2 * n]))
                print(f"  calibrate {dim}D p={p} Depth={depth}: {c:.3f} s", flush=True)
        # every constant at once, non-negative, in relative terms (each run's error over
        # its time; columns scaled, they differ by decades)
        try:
            from scipy.optimize import nnls
        except ImportError:  # least squares, clipped
            def nnls(a, b):
                return (np.clip(np.linalg.lstsq(a, b, rcond=None)[0], 0, None),)
        a = np.array([[r["near"]] + r["features"] for r in rows], float)
        b = np.array([r["seconds"] for r in rows])
        scale = a.max(axis=0)
        x = nnls(a / scale / b[:, None], np.ones(len(b)))[0] / scale
        near, m2l, m2l1, table, box, leaf, point, point0 = (float(v) for v in x)
        m = min(4000 if dim == 3 else 8000, cfg.max_n)
        te, we, se = problem("uniform", m, dim, seed=1)
        exact_s = min(cpu(lambda: solver(np.float64, dim).solve(te, we, se, np.zeros(m))) for _ in range(2))
        out[dim] = dict(exact=exact_s / m / m, near=near, m2l=m2l, m2l1=m2l1, table=table, box=box, leaf=leaf, point=point,
                        point0=point0)
        print(f"COST[{dim}] = {out[dim]}", flush=True)
        saved, _tuning.COST[dim] = _tuning.COST[dim], out[dim]
        for r in rows:
            model = _api._fmm_cost(dim, r["p"], 2 * n, r["depth"], r["near"])
            print(f"  model/measured {dim}D p={r['p']} Depth={r['depth']}: {model:.3f} / {r['seconds']:.3f} s "
                  f"= {model / r['seconds']:.2f}")
        _tuning.COST[dim] = saved
    print("COST = {\n" + "".join(f"    {d}: dict(" + ", ".join(f"{k}={v:.3g}" for k, v in c.items()) + "),\n"
                                  for d, c in out.items()) + "}", flush=True)
    out["m2l_compressed"] = calibrate_compressed(cfg, nnls)
    return out


def compressed_m2l_seconds(sv):
    """(translation, build) seconds of the compressed M2L in the solver's last solve: its
    M2L stage holds the tables' factorisation ("M2L compress"; stage times in ms)."""
    t = sv.get_timings()
    return max(0.0, t.get("M2L", 0) - t.get("M2L compress", 0)) / 1e3, t.get("M2L compress", 0) / 1e3


def calibrate_compressed(cfg, nnls):
    """The compressed M2L's translation constants (_tuning.M2L_COMPRESSED m2l, m2l1):
    its stage time without the factorisation, 3D 1/r "fmm" on uniform points over
    orders, thresholds and depths, fitted per far partner and box to m2l * rank^2 + m2l1
    with the planner's modelled rank; the build per cubed node count for comparison."""
    n = min(50000, 4 * cfg.max_n)
    t, w, s = problem("uniform", n, 3)
    rows, builds = [], []
    orders = [4] if cfg.smoke else [4, 6, 8]
    for p in orders:
        for depth in ([3] if cfg.smoke else [4, 5]):
            for threshold in (1e-5, 1e-7, 1e-9):
                sv = solver(np.float64, 3, "fmm", p, depth)
                sv.set_m2l_compression(threshold)
                sv.solve(t, w, s, np.zeros(n))
                m2l, build = compressed_m2l_seconds(sv)
                r = _api._m2l_rank(3, p, threshold)
                partners = _api._FAR_PARTNERS[3] * sum(2 ** (3 * level) for level in range(2, depth))
                rows.append((partners * r * r, partners, m2l))
                builds.append(build / (p + 1) ** 9)
                print(f"  compressed M2L p={p} Depth={depth} threshold={threshold:g} rank={r:.0f}: {m2l:.3f} s, "
                      f"build {build:.3f} s", flush=True)
    a = np.array([r[:2] for r in rows], float)
    y = np.array([max(r[2], 1e-6) for r in rows])
    scale = a.max(axis=0)
    x = nnls(a / scale / y[:, None], np.ones(len(y)))[0] / scale
    res = dict(m2l=float(x[0]), m2l1=float(x[1]), build_per_cubed_node=float(np.median(builds)))
    print(f"M2L_COMPRESSED m2l={res['m2l']:.3g}, m2l1={res['m2l1']:.3g} (build {res['build_per_cubed_node']:.3g} "
          "per cubed node count, median)", flush=True)
    return res


def accuracy(cfg):
    rows = []
    cases = [(3, "uniform"), (3, "plummer"), (3, "sphere"), (2, "uniform"), (2, "mixture"), (2, "blobs"),
             (1, "uniform")]
    sizes = problem_sizes(cfg, [1000, 10000, 100000])
    for dim, kind in (c for c in cases if c[0] in cfg.dims):
        for n in sizes:
            t, w, s = problem(kind, n, dim)
            idx = sample(n, np.random.default_rng(2))
            ref = reference(t, w, s, idx, cfg.kernel)
            orders = (range(MAX_ORDER[dim] + 1) if cfg.full else range(3) if cfg.smoke
                      else range(0, MAX_ORDER[dim] + 1, 2))
            for p in orders:
                depth = max(3, _api._plan_depth(t, s, dim, p, 8)[0])  # at least one level of far field
                if _api._fmm_cost(dim, p, 2 * n, depth, 0) > (60 if cfg.full else 10):
                    continue
                sv = solver(np.float64, dim, "fmm", p, depth)
                sv.set_kernel(cfg.kernel, 1.0)
                ans = np.zeros(n)
                c = cpu(lambda: sv.solve(t, w, s, ans))
                rows.append(dict(dim=dim, kind=kind, n=n, poly_ord=p, Depth=depth, error=rel_err(ans[idx], ref),
                                 seconds=c))
                print(f"  accuracy {dim}D {kind} n={n} p={p} Depth={depth}: {rows[-1]['error']:.2e} {c:.2f} s",
                      flush=True)
    def worst(dim, keep):
        errs = [max([r["error"] for r in rows if r["dim"] == dim and r["poly_ord"] == p and keep(r)] or [np.nan])
                for p in range(MAX_ORDER[dim] + 1)]
        # orders not measured (quick run) take the error of the order below
        for p in range(1, len(errs)):
            if np.isnan(errs[p]):
                errs[p] = errs[p - 1]
        return [float(f"{e:.2g}") for e in errs]
    table = {dim: worst(dim, lambda r: True) for dim in cfg.dims}
    print("FMM_ERROR =", json.dumps(table), flush=True)
    # points that fill their cube (kernel_sum's _fills_cube): the uniform rows at n >= 1e4
    even = {dim: worst(dim, lambda r: r["kind"] == "uniform" and r["n"] >= 10000) for dim in cfg.dims if dim > 1}
    print("FMM_ERROR_EVEN =", json.dumps(even), flush=True)
    return rows, table


def float_floor(cfg):
    rows = []
    sizes = problem_sizes(cfg, [1000, 10000, 100000])
    for dim in (1, 2, 3):
        for kind in (["uniform", "plummer", "sphere"] if dim == 3 else ["uniform"]):
            for n in sizes:
                t, w, s = (a.astype(np.float32) for a in problem(kind, n, dim))
                idx = sample(n, np.random.default_rng(3))
                ref = reference(t, w, s, idx)
                for method, p in (("exact", None), ("fmm", 5 if dim == 3 else 7)):
                    sv = solver(np.float32, dim, method, p)
                    if p is not None:
                        sv.set_Depth(max(3, _api._plan_depth(t, s, dim, p, 4)[0]))
                    tt = t[idx] if method == "exact" else t
                    ans = np.zeros(len(tt), np.float32)
                    sv.solve(tt, w, s, ans)
                    err = rel_err(ans if method == "exact" else ans[idx], ref)
                    rows.append(dict(dim=dim, kind=kind, n=n, method=method, poly_ord=p, error=err))
                    print(f"  float32 {dim}D {kind} n={n} {method}: {err:.2e}", flush=True)
    return rows


def validate(cfg):
    rows = []
    tols = cfg.tols or (TOLS if cfg.full else [1e-3] if cfg.smoke else [1e-2, 1e-4, 1e-6, 1e-8, 1e-10])
    sizes = problem_sizes(cfg, [1000, 10000, 100000, 1000000])
    kernel = cfg.kernel
    cases = [(3, "uniform"), (3, "plummer"), (3, "sphere"), (2, "uniform"), (2, "mixture"), (2, "blobs"),
             (1, "uniform")]
    for dim, kind in (c for c in cases if c[0] in cfg.dims):
        for n in sizes:
            t, w, s = problem(kind, n, dim, seed=5)
            idx = sample(n, np.random.default_rng(4))
            got = []
            exact_s = cpu(lambda: got.append(reference(t, w, s, idx, kernel))) * n / len(idx)
            ref = got[0]
            for tol in tols:
                for method in ("auto", "fmm"):
                    plan = _testing.plan(t, s, w, kernel=kernel, method=method, tol=tol)
                    sv = plan.solver
                    if method == "fmm" and (_api._fmm_cost(dim, sv.get_poly_ord(), 2 * n, max(sv.get_Depth(), 1), 0)
                                            > (120 if cfg.full else 10)):
                        continue
                    ans = np.zeros(n)
                    c = cpu(lambda: pynelo.kernel_sum(t, s, w, kernel=kernel, method=method, tol=tol, out=ans,
                                                      threads=1))
                    err = rel_err(ans[idx], ref)
                    rows.append(dict(dim=dim, kind=kind, n=n, kernel=kernel, tol=tol, method=method,
                                     solver=sv.get_solver_type(),
                                     poly_ord=sv.get_poly_ord(), Depth=sv.get_Depth(), error=err, ratio=err / tol,
                                     seconds=c, exact_seconds=exact_s))
                    print(f"  validate {dim}D {kind} n={n} tol={tol:g} {method}->{sv.get_solver_type()} "
                          f"p={sv.get_poly_ord()} D={sv.get_Depth()}: err/tol={err / tol:.2f} {c:.3f} s "
                          f"(exact {exact_s:.3f} s)", flush=True)
    return rows


def crossover(cfg):
    """Smallest n (on a factor-1.5 grid) from which "fmm" at the planned settings beats
    "exact" there and at the next n."""
    rows = []
    tols = [1e-2, 1e-4, 1e-6, 1e-8, 1e-10] if cfg.full else [1e-3] if cfg.smoke else [1e-3, 1e-6]
    for dim in (1, 2, 3):
        for tol in tols:
            n, wins = 200, []
            while n <= min(cfg.max_n, 200000) and len(wins) < 2:
                t, w, s = problem("uniform", n, dim, seed=6)
                plan = _testing.plan(t, s, w, method="fmm", tol=tol, threads=1)
                f = cpu_best(lambda: plan.solver.solve(*plan.args, np.zeros(n)))
                e = cpu_best(lambda: solver(np.float64, dim).solve(t, w, s, np.zeros(n)))
                auto = _testing.plan(t, s, w, tol=tol).solver.get_solver_type()
                wins = wins + [dict(n=n, fmm_seconds=f, exact_seconds=e, auto=auto)] if f < e else []
                print(f"  crossover {dim}D tol={tol:g} n={n}: fmm {f:.4f} s exact {e:.4f} s auto={auto}", flush=True)
                n = int(n * 1.5)
            rows.append(dict(dim=dim, tol=tol, **(wins[0] if wins else dict(n=None))))
    return rows


KERNEL_CASES = [(3, "plummer"), (3, "plane"), (2, "mixture"), (3, "uniform")]
KERNEL_SCALES = [0.3, 1.0, 3.0, 10.0, 30.0]


def kernel_points(kind, n, dim, rng):
    """points(), and plane: the unit square at z = 0."""
    if kind == "plane":
        return np.c_[rng.random((n, 2)), np.zeros(n)]
    return points(kind, n, dim, rng)


def kernel_cases(cfg, seed):
    """(sizes, names, scales, tols) of the kernels parts, and each case's (dim, kind, t, w, s, extent)."""
    n = 600 if cfg.smoke else 4000
    names = ["gaussian", "inverse_distance"] if cfg.smoke else list(_api._KERNEL_NAMES)
    scales, tols = ([1.0], [1e-3]) if cfg.smoke else (KERNEL_SCALES, [1e-3, 1e-6])
    cases = []
    for dim, kind in KERNEL_CASES[:2] if cfg.smoke else KERNEL_CASES:
        rng = np.random.default_rng(seed)
        t, s = kernel_points(kind, n, dim, rng), kernel_points(kind, n, dim, rng)
        lo, hi = _api._bounds(t, s)
        cases.append((dim, kind, t, rng.random(n) + 0.5, s, float((hi - lo).max())))
    return n, names, scales, tols, cases


def kernels(cfg):
    n, names, scales, tols, cases = kernel_cases(cfg, 9)
    rows = []
    for dim, kind, t, w, s, extent in cases:
        idx = sample(n, np.random.default_rng(10), 300)
        for name in names:
            for scale in (scales if name not in _api._SCALE_FREE or name == "thin_plate_spline" else [1.0]):
                eps = scale / extent
                ex = solver(np.float64, dim)
                ex.set_kernel(name, eps)
                ref = np.zeros(len(idx))
                ex.solve(t[idx], w, s, ref)
                errs = {}
                for tol in tols:
                    base = _api._poly_ord(dim, tol) + _api._flat_order(t, s)
                    p = max(0, base - 2)
                    while p <= base + 6:
                        if p not in errs:
                            sv = solver(np.float64, dim, "fmm", p, max(3, _api._plan_depth(t, s, dim, p, 8)[0]))
                            sv.set_kernel(name, eps)
                            ans = np.zeros(n)
                            sv.solve(t, w, s, ans)
                            errs[p] = rel_err(ans[idx], ref)
                        if errs[p] * _tuning.SAFETY <= tol:
                            break
                        p += 1
                    rows.append(dict(dim=dim, kind=kind, kernel=name, scale=scale, tol=tol, base=base, needed=p,
                                     extra=p - base))
                    print(f"  kernels {dim}D {kind} {name} eps*extent={scale:g} tol={tol:g}: p={p} "
                          f"(1/r rule {base}, extra {p - base})", flush=True)
    table = {}
    for name in names:
        cols = []
        for scale in KERNEL_SCALES:
            extra = [r["extra"] for r in rows if r["kernel"] == name and
                     (r["scale"] == scale or r["kernel"] in _api._SCALE_FREE and r["kernel"] != "thin_plate_spline")]
            cols.append(max(-1, max(extra)) if extra else None)
        table[name] = cols
    print("KERNEL_SCALES =", KERNEL_SCALES)
    print("KERNEL_EXTRA_ORDER = {\n" + "".join(f"    {k!r}: {v},\n" for k, v in table.items()) + "}", flush=True)
    return dict(rows=rows, table=table)


def check_retries(cfg):
    """How often kernel_sum's check retries on the kernels' inputs with the current rule."""
    import warnings
    _, names, scales, tols, inputs = kernel_cases(cfg, 11)
    runs = retried = warned = 0
    cases = []
    for dim, kind, t, w, s, extent in inputs:
        for name in names:
            for scale in scales:
                for tol in tols:
                    with warnings.catch_warnings(record=True) as caught:
                        warnings.simplefilter("always")
                        _, info = pynelo.kernel_sum(t, s, w, kernel=name, epsilon=scale / extent,
                                                    method="fmm", tol=tol, return_info=True)
                    runs += 1
                    retried += info["retries"] > 0
                    warned += bool(caught)
                    if info["retries"] or caught:
                        cases.append(dict(dim=dim, kind=kind, kernel=name, scale=scale, tol=tol,
                                          errors=info["errors"], warned=bool(caught)))
                        print(f"  retried: {cases[-1]}", flush=True)
    print(f"check retries: {retried} of {runs} runs retried, {warned} warned", flush=True)
    return dict(runs=runs, retried=retried, warned=warned, cases=cases)


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            return next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        return platform.processor() or platform.machine()


def markdown(res):
    kernel = "" if res.get("kernel", "inverse_distance") == "inverse_distance" else f", kernel {res['kernel']!r}"
    lines = [f"# kernel_sum tolerance and cost ({res['machine']}, pynelo {res['commit']}{kernel})", ""]
    if "accuracy" in res:
        width = max(len(errs) for errs in res["accuracy"]["table"].values())
        lines += ["## Largest rel. L2 error of \"fmm\" per poly_ord", "",
                  "| DIM | " + " | ".join(f"p={p}" for p in range(width)) + " |", "|---|" + "---|" * width]
        for dim, errs in res["accuracy"]["table"].items():
            lines.append(f"| {dim} | " + " | ".join(f"{e:.1e}" for e in errs) + " |" + " |" * (width - len(errs)))
        lines.append("")
    if "float" in res:
        lines += ["## float32 against the float64 sum", "", "| DIM | points | n | method | rel. L2 error |",
                  "|---|---|---|---|---|"]
        lines += [f"| {r['dim']} | {r['kind']} | {r['n']} | {r['method']} | {r['error']:.1e} |" for r in res["float"]]
        lines.append("")
    if "validate" in res:
        for method, title in (("auto", 'method "auto"'), ("fmm", 'method "fmm" forced')):
            rows = [r for r in res["validate"] if r["method"] == method]
            tols = sorted({r["tol"] for r in rows}, reverse=True)
            lines += [f"## kernel_sum, {title}: error / tol, CPU time [s] (e: \"exact\" chosen)", "",
                      "| DIM, points, n | exact [s] | " + " | ".join(f"{t:g}" for t in tols) + " |",
                      "|---|---|" + "---|" * len(tols)]
            for key in dict.fromkeys((r["dim"], r["kind"], r["n"]) for r in rows):
                cells = {r["tol"]: r for r in rows if (r["dim"], r["kind"], r["n"]) == key}
                first = next(iter(cells.values()))
                lines.append(f"| {key[0]}D {key[1]} {key[2]:.0e} | {first['exact_seconds']:.3g} | ".replace("e+0", "e")
                             + " | ".join(f"{cells[t]['ratio']:.2f}, {cells[t]['seconds']:.3g}"
                                          + (" e" if cells[t]["solver"] == "exact" else "") if t in cells else ""
                                          for t in tols) + " |")
            lines.append("")
        lines += ["## kernel_sum: achieved error / tol and CPU time", "",
                  "| DIM | points | n | tol | method | solver, p, Depth | error / tol | time [s] | exact [s] |",
                  "|---|---|---|---|---|---|---|---|---|"]
        for r in res["validate"]:
            lines.append(f"| {r['dim']} | {r['kind']} | {r['n']} | {r['tol']:g} | {r['method']} | {r['solver']}, "
                         f"{r['poly_ord']}, {r['Depth']} | {r['ratio']:.2f} | {r['seconds']:.3g} | "
                         f"{r['exact_seconds']:.3g} |")
        lines.append("")
    if "crossover" in res:
        lines += ["## Crossover: smallest n from which \"fmm\" beats \"exact\" (there and at the next n; uniform, "
                  "n targets and n sources)", "",
                  "| DIM | tol | n | fmm [s] | exact [s] | auto chooses |", "|---|---|---|---|---|---|"]
        for r in res["crossover"]:
            if r["n"] is None:
                lines.append(f"| {r['dim']} | {r['tol']:g} | none measured | | | |")
            else:
                lines.append(f"| {r['dim']} | {r['tol']:g} | {r['n']} | {r['fmm_seconds']:.4f} | "
                             f"{r['exact_seconds']:.4f} | {r['auto']} |")
        lines.append("")
    if "kernels" in res:
        k = res["kernels"]
        lines += ["## poly_ord beyond the 1/r rule per kernel (columns: epsilon times the points' extent)", "",
                  "| kernel | " + " | ".join(f"{x:g}" for x in KERNEL_SCALES) + " |", "|---|" + "---|" * len(KERNEL_SCALES)]
        lines += [f"| {name} | " + " | ".join("" if v is None else str(v) for v in cols) + " |"
                  for name, cols in k["table"].items()]
        lines.append("")
    if "retries" in res:
        r = res["retries"]
        lines += [f"kernel_sum's check (method \"fmm\", every kernel and epsilon above, tol 1e-3 and 1e-6) retried in "
                  f"{r['retried']} of {r['runs']} runs ({r['warned']} warnings).", ""]
    if "calibrate" in res:
        lines += ["## Cost model constants (seconds)", "", "```", json.dumps(res["calibrate"], indent=1), "```", ""]
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--smoke", action="store_true", help="tiny sizes, a few seconds: checks the script runs")
    ap.add_argument("--max-n", type=float, default=1e5)
    ap.add_argument("--out", default=str(Path(__file__).resolve().parent / "results"))
    ap.add_argument("--parts", default="calibrate,accuracy,float,validate,crossover")
    ap.add_argument("--dims", default="1,2,3", help="the dimensions calibrate, accuracy and validate run")
    ap.add_argument("--kernel", default="inverse_distance",
                    help="the kernel of accuracy and validate (a scale-free built-in one)")
    ap.add_argument("--tols", default=None, help="validate's tolerances, comma-separated")
    cfg = ap.parse_args(argv)
    cfg.dims = [int(d) for d in cfg.dims.split(",")]
    cfg.tols = [float(v) for v in cfg.tols.split(",")] if cfg.tols else None
    cfg.max_n = 1000 if cfg.smoke else int(cfg.max_n)
    import subprocess
    try:
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                                cwd=Path(__file__).parent).stdout.strip()
    except OSError:
        commit = "?"
    res = dict(machine=f"{cpu_name()}, {os.cpu_count()} CPUs, one thread", commit=commit,
               full=cfg.full, max_n=cfg.max_n, kernel=cfg.kernel)
    parts = cfg.parts.split(",")
    if "calibrate" in parts:
        res["calibrate"] = calibrate(cfg)
    if "accuracy" in parts:
        rows, table = accuracy(cfg)
        res["accuracy"] = dict(rows=rows, table=table)
    if "float" in parts:
        res["float"] = float_floor(cfg)
    if "validate" in parts:
        res["validate"] = validate(cfg)
    if "crossover" in parts:
        res["crossover"] = crossover(cfg)
    if "kernels" in parts:
        res["kernels"] = kernels(cfg)
    if "retries" in parts:
        res["retries"] = check_retries(cfg)
    out = Path(cfg.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "tolerance.json").write_text(json.dumps(res, indent=1))
    (out / "tolerance.md").write_text(markdown(res))
    print(f"wrote {out / 'tolerance.json'} and {out / 'tolerance.md'}")
    return res


if __name__ == "__main__":
    main(sys.argv[1:])
