"""High-accuracy 1/r sums: "fmm" with the full and the compressed M2L side by
side, and fmm3dpy if it is importable.

    python bench/high_accuracy.py [--n 100000,1000000] [--dist uniform,plummer,sphere]
                                  [--configs p:depth:threshold,a:p:leaf_size:threshold,...] [--no-fmm3d]
                                  [--eps 1e-3,1e-6,1e-9]
    python bench/high_accuracy.py --matched [--n ...] [--dist ...] [--eps 1e-3,1e-6,1e-9] [--out FILE]

--matched: per point set, fmm3dpy at each eps, then pynelo with the error
fmm3dpy reached there as the target, m2l_compression on (threshold tol / 3)
and off side by side, in two forms: "kernel_sum" (method "auto", tol = that
error, one thread, verify off as fmm3dpy has no check; "again": a second apply
of a pynelo.Plan of the same arguments, the compressed tables reused) and
"lowest order" (kernel_sum's method and settings with the lowest poly_ord of
--orders, default kernel_sum's and 4 below, whose error is no larger; "again":
a second solve with the structure kept). Per row: CPU seconds, the M2L and
P2P split of the second run (each stage's share of the wall time, in its CPU
seconds: the stages are timed on the wall clock, which a loaded machine
stretches), the translation operators of a level ("lowest order": the 56
distinct r x r matrices plus U and U^T, rank from pynelo's model of it; full:
316 slots of nodes^2), the relative L2
error on --sample targets against a NumPy direct sum. Rows go to --out (JSON,
rewritten after each row) and are printed as a Markdown table. Plummer points
are cut at radius 100 (99.99% of the mass). --no-again leaves out the Plan.

3D float64, n targets and n other sources (weights in [0.5, 1.5)), one thread
(OMP_NUM_THREADS=1 for fmm3dpy at each --eps). A configuration is "fmm" at a
Depth (p:depth:threshold) or "adaptive_fmm" at a leaf_size
(a:p:leaf_size:threshold). Per configuration: the process CPU time of one
solve, the stage split ("M2L compress", "M2L", "P2P" and the rest; "fmm" reports
whole ms per stage), and the relative L2 error on 200 sampled targets against a
NumPy direct sum over all sources. threshold 0 is the full (uncompressed) M2L
with trans_sym_flag 1; a second solve of the same solver object with
keep_structure reuses the compressed tables (column "again"). The stage split is wall time (the rest: "other").
--fast: the configurations with kernel_sum's arithmetic (set_fast_arithmetic,
set_separable_translations and set_chebyshev_recurrence), otherwise the classes' default.
"""
import argparse
import os

os.environ.setdefault("OMP_NUM_THREADS", "1")

import time  # noqa: E402

import numpy as np  # noqa: E402

import pynelo  # noqa: E402


def points(dist, n, rng):
    if dist == "uniform":
        return rng.random((n, 3))
    if dist == "plummer":
        cut = 100.0
        u = rng.random(n) * (cut ** 3 / (cut ** 2 + 1) ** 1.5)  # the mass fraction within the cut
        r = 1.0 / np.sqrt(u ** (-2.0 / 3.0) - 1.0)
        v = rng.normal(size=(n, 3))
        return v / np.linalg.norm(v, axis=1)[:, None] * r[:, None]
    if dist == "sphere":
        v = rng.normal(size=(n, 3))
        return v / np.linalg.norm(v, axis=1)[:, None]
    raise ValueError(f"dist must be uniform, plummer or sphere but {dist!r}")


def direct_sum(targets, sources, weights):
    out = np.zeros(len(targets))
    step = max(1, 4_000_000 // len(sources))
    for i0 in range(0, len(targets), step):
        d = targets[i0:i0 + step, None, :] - sources[None, :, :]
        out[i0:i0 + step] = (weights / np.sqrt((d * d).sum(-1))).sum(1)
    return out


def rel_l2(a, ref):
    return float(np.linalg.norm(a - ref) / np.linalg.norm(ref))


def run_nelo(t, w, s, p, depth, thr, idx, ref, fast=False, leaf=0):
    """"fmm" at Depth depth, or "adaptive_fmm" with leaf_size leaf when leaf > 0."""
    sol = pynelo.nelod3()
    sol.set_fast_arithmetic(fast)
    sol.set_separable_translations(fast)
    sol.set_chebyshev_recurrence(fast)
    if leaf > 0:
        sol.set_solver_type("adaptive_fmm")
        sol.set_leaf_size(leaf)
    else:
        sol.set_solver_type("fmm")
        sol.set_Depth(depth)
    sol.set_poly_ord(p)
    sol.set_trans_sym_flag(1)
    sol.set_threads(1)
    if thr > 0:
        sol.set_m2l_compression(thr)
        sol._keep_structure(True)  # as pynelo.Plan does
    ans = np.zeros(len(t))
    c0, w0 = time.process_time(), time.perf_counter()
    sol.solve(t, w, s, ans)
    cpu, wall = time.process_time() - c0, time.perf_counter() - w0
    tm = dict(sol.get_timings())
    again = float("nan")
    if thr > 0:
        c0 = time.process_time()
        sol.solve(t, w, s, np.zeros(len(t)))
        again = time.process_time() - c0
    build = tm.get("M2L compress", 0.0) / 1e3
    # "fmm" times the factorisation inside its "M2L" stage, "adaptive_fmm" before it
    m2l = tm.get("M2L", 0.0) / 1e3 - (build if leaf == 0 else 0.0)
    p2p = tm.get("P2P", 0.0) / 1e3
    m2m_l2l = (tm.get("M2M", 0.0) + tm.get("L2L", 0.0)) / 1e3
    rest = wall - build - m2l - p2p - m2m_l2l  # the stages are timed on the wall clock
    return cpu, again, build, m2l, p2p, m2m_l2l, rest, rel_l2(ans[idx], ref)


def run_fmm3d(t, w, s, eps, idx, ref):
    import fmm3dpy

    c0 = time.process_time()
    out = fmm3dpy.lfmm3d(eps=eps, sources=np.ascontiguousarray(s.T), charges=w, targets=np.ascontiguousarray(t.T),
                         pgt=1)
    cpu = time.process_time() - c0
    # fmm3dpy's Laplace potential carries the factor 1 / (4 pi).
    return cpu, rel_l2(out.pottarg[idx] * (4 * np.pi), ref)


def problems(a, sample):
    """(dist, n, targets, weights, sources, sampled targets, their direct sums) per point set and n."""
    for dist in a.dist.split(","):
        for n in (int(float(x)) for x in a.n.split(",")):
            rng = np.random.default_rng(0)
            t, s = points(dist, n, rng), points(dist, n, rng)
            w = rng.random(n) + 0.5
            idx = rng.choice(n, min(n, sample), replace=False)
            yield dist, n, t, w, s, idx, direct_sum(t[idx], s, w)


def run_kernel_sum(t, w, s, tol, compression, idx, ref, again=True):
    """kernel_sum's choice at tol: one call, then (again) a Plan of the same arguments applied twice."""
    c0 = time.process_time()
    ans, info = pynelo.kernel_sum(t, s, w, tol=tol, threads=1, verify=False, return_info=True,
                                  m2l_compression=compression)
    cpu = time.process_time() - c0
    settings = {k: info[k] for k in ("method", "poly_ord", "Depth", "leaf_size", "m2l_compression") if k in info}
    if not again:
        return dict(cpu=cpu, again=float("nan"), error=rel_l2(ans[idx], ref), kept_bytes=0, split_cpu={}, **settings)
    plan = pynelo.Plan(t, s, tol=tol, threads=1, verify=False, m2l_compression=compression)
    plan.apply(w)
    c0 = time.process_time()
    again = plan.apply(w)
    again_cpu = time.process_time() - c0
    assert np.array_equal(again, ans), "a Plan's apply must give kernel_sum's bits"
    # The stages are timed on the wall clock, which a loaded machine stretches: the
    # split is their share of the apply's wall total times its CPU seconds.
    stage = plan.info["last_apply"]["stage_ms"]
    total = sum(v for k, v in stage.items() if k.startswith("total")) or 1.0
    split = {k: v / total * again_cpu for k, v in stage.items() if not k.startswith("total")}
    return dict(cpu=cpu, again=again_cpu, error=rel_l2(ans[idx], ref), kept_bytes=plan._solver._kept_bytes(),
                split_cpu=split, **settings)


def run_search(t, w, s, tol, compression, idx, ref, method, orders):
    """The lowest poly_ord of `orders` whose error is at most tol: the class with
    kernel_sum's other settings (method, trans_sym_flag 1, fast arithmetic, the
    threshold tol / 3 or none, "fmm"'s Depth planned for it); its first solve,
    and a second with the structure kept (as a Plan applies). The last order is
    kept whatever its error."""
    from pynelo import _api, _tuning

    thr = tol * _tuning.M2L_THRESHOLD_PER_TOL if compression else 0.0
    near_scale = _tuning.FAST_DIRECT["inverse_distance"] if compression else 1.0
    for p in orders:
        sol = pynelo.nelod3()
        sol.set_solver_type(method)
        sol.set_poly_ord(p)
        sol.set_trans_sym_flag(1)
        sol.set_fast_arithmetic(True)
        sol.set_separable_translations(True)
        sol.set_chebyshev_recurrence(True)
        sol.set_threads(1)
        if method == "fmm":
            sol.set_Depth(_api._plan_depth(t, s, 3, p, 8, thr, 1, near_scale)[0])
        if thr:
            sol.set_m2l_compression(thr)
        sol._keep_structure(True)
        ans = np.zeros(len(t))
        c0 = time.process_time()
        sol.solve(t, w, s, ans)
        cpu = time.process_time() - c0
        err = rel_l2(ans[idx], ref)
        if err <= tol or p == orders[-1]:
            break
    before = dict(sol.get_timings())
    c0 = time.process_time()
    sol.solve(t, w, s, np.zeros(len(t)))
    again = time.process_time() - c0
    stage = {k: v - before.get(k, 0.0) for k, v in sol.get_timings().items() if not k.startswith("total")}
    total = sum(stage.values()) or 1.0
    nodes = (p + 1) ** 3
    rank = _api._m2l_rank(3, p, thr) if thr else nodes
    return dict(cpu=cpu, again=again, error=err, method=method, poly_ord=p, m2l_compression=thr,
                Depth=sol.get_Depth() if method == "fmm" else None,
                # the translation operators a level keeps, modelled rank: the full M2L 316 slots of nodes^2,
                # the compressed one the 56 distinct rank^2 matrices (offsets >= 0) plus U and U^T
                operator_bytes=((56 * rank * rank + 2 * nodes * rank) if thr else _api._SLOTS[3] * nodes * nodes) * 8,
                split_cpu={k: v / total * again for k, v in stage.items()})


def matched(a):
    import json
    import platform

    out = a.out or os.path.join(os.path.dirname(__file__), "results", "high_accuracy.json")
    rows = []
    header = dict(machine=platform.processor() or platform.machine(), cpus=os.cpu_count(),
                  load=os.getloadavg(), pynelo=getattr(pynelo, "__version__", "dev"))
    print("| points | n | eps | fmm3dpy s | fmm3dpy error | pynelo | compression | s | again s | M2L s | P2P s "
          "| operators MB | error | time / fmm3dpy | again / fmm3dpy |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for dist, n, t, w, s, idx, ref in problems(a, a.sample):
        for eps in (float(x) for x in a.eps.split(",")):
            f_cpu, f_err = run_fmm3d(t, w, s, eps, idx, ref)
            for compression in (True, False):
                if a.lowest_only:  # kernel_sum's method only, from its plan
                    from pynelo import _testing
                    kind = _testing.plan(t, s, w, tol=max(f_err, 1e-9), m2l_compression=compression) \
                        .solver.get_solver_type()
                    r = dict(method=kind if kind in ("fmm", "adaptive_fmm") else "fmm")
                else:
                    r = run_kernel_sum(t, w, s, f_err, compression, idx, ref, not a.no_again)
                    r.update(dist=dist, n=n, eps=eps, fmm3d_cpu=f_cpu, fmm3d_error=f_err, compression=compression,
                             kind="kernel_sum")
                    rows.append(r)
                if a.orders:
                    given = {float(e): ps for e, ps in (x.split(":") for x in a.orders.split(","))}
                    orders = [int(q) for q in given[eps].split("/")]
                else:
                    orders = list(range(max(2, r["poly_ord"] - 4), r["poly_ord"] + 1)) if "poly_ord" in r else []
                if orders:
                    q = run_search(t, w, s, f_err, compression, idx, ref, r["method"], orders)
                    q.update(dist=dist, n=n, eps=eps, fmm3d_cpu=f_cpu, fmm3d_error=f_err, compression=compression,
                             kind="lowest order")
                    rows.append(q)
                with open(out, "w") as f:
                    json.dump(dict(header, rows=rows), f, indent=1)
                for r in rows[-(bool(orders) + (not a.lowest_only)):]:
                    st = r["split_cpu"]
                    setting = ", ".join(f"{k} {r[k]}" for k in ("method", "poly_ord", "Depth", "leaf_size")
                                        if r.get(k) is not None)
                    print(f"| {dist} | {n:.0e} | {eps:g} | {f_cpu:.2f} | {f_err:.1e} | {r['kind']}: {setting} "
                          f"| {r.get('m2l_compression', 0):.2g} | {r['cpu']:.2f} | {r['again']:.2f} "
                          f"| {st.get('M2L', 0):.2f} | {st.get('P2P', 0):.2f} "
                          f"| {r.get('operator_bytes', 0) / 1e6:.0f} | {r['error']:.1e} | {r['cpu'] / f_cpu:.2f} "
                          f"| {r['again'] / f_cpu:.2f} |", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", default="100000")
    ap.add_argument("--dist", default="uniform")
    ap.add_argument("--configs", default="5:6:0,5:6:1e-7,7:6:0,7:6:1e-9")
    ap.add_argument("--no-fmm3d", action="store_true")
    ap.add_argument("--fast", action="store_true",
                    help="--configs with kernel_sum's arithmetic (fast_arithmetic, separable_translations, "
                         "chebyshev_recurrence)")
    ap.add_argument("--matched", action="store_true")
    ap.add_argument("--eps", default="1e-3,1e-6,1e-9")
    ap.add_argument("--sample", type=int, default=2000)
    ap.add_argument("--out", default=None)
    ap.add_argument("--no-again", action="store_true", help="--matched without the Plan (a shorter run)")
    ap.add_argument("--lowest-only", action="store_true", help="--matched: the lowest order rows only (needs --orders)")
    ap.add_argument("--orders", default=None,
                    help="--matched: eps:p/p/...,... the orders to try for the lowest (default: kernel_sum's and 4 below)")
    a = ap.parse_args()
    if a.matched:
        matched(a)
        return
    # p:depth:threshold ("fmm") or a:p:leaf_size:threshold ("adaptive_fmm")
    configs = []
    for c in (c.split(":") for c in a.configs.split(",") if c):
        configs.append((int(c[1]), 0, float(c[3]), int(c[2])) if c[0] == "a" else (int(c[0]), int(c[1]), float(c[2]), 0))
    have_fmm3d = not a.no_fmm3d
    if have_fmm3d:
        try:
            import fmm3dpy  # noqa: F401
        except ImportError:
            have_fmm3d = False
    print("| points | n | solver | poly_ord | Depth | threshold | cpu s | again s | compress s | M2L s | P2P s "
          "| M2M + L2L s | other s | rel. L2 error |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for dist, n, t, w, s, idx, ref in problems(a, 200):
        for p, depth, thr, leaf in configs:
            cpu, again, build, m2l, p2p, m2m_l2l, rest, err = run_nelo(t, w, s, p, depth, thr, idx, ref, a.fast, leaf)
            name = f"adaptive_fmm, leaf {leaf}" if leaf else "fmm"
            print(f"| {dist} | {n:.0e} | {name}{' fast' if a.fast else ''} | {p} | {depth or ''} | {thr:g} | {cpu:.2f} "
                  f"| {again:.2f} | {build:.2f} | {m2l:.2f} | {p2p:.2f} | {m2m_l2l:.2f} | {rest:.2f} | {err:.1e} |",
                  flush=True)
        if have_fmm3d:
            for eps in (float(e) for e in a.eps.split(",")):
                cpu, err = run_fmm3d(t, w, s, eps, idx, ref)
                print(f"| {dist} | {n:.0e} | fmm3dpy eps {eps:g} | | | | {cpu:.2f} | | | | | | | {err:.1e} |",
                      flush=True)


if __name__ == "__main__":
    main()
