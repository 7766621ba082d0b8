"""High-accuracy 1/r sums: "fmm" with the full and the compressed M2L side by
side, and fmm3dpy if it is importable.

    python bench/high_accuracy.py [--n 100000,1000000] [--dist uniform,plummer,sphere]
                                  [--configs p:depth:threshold,...] [--no-fmm3d]

3D float64, n targets and n other sources (weights in [0.5, 1.5)), one thread
(OMP_NUM_THREADS=1 for fmm3dpy). Per configuration: the process CPU time of one
solve, the stage split ("M2L compress", "M2L", "P2P" and the rest; "fmm" reports
whole ms per stage), and the relative L2 error on 200 sampled targets against a
NumPy direct sum over all sources. threshold 0 is the full (uncompressed) M2L
with trans_sym_flag 1; a second solve of the same solver object with
keep_structure reuses the compressed tables (column "again"). The stage split is wall time (the rest: "other").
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
        r = 1.0 / np.sqrt(rng.random(n) ** (-2.0 / 3.0) - 1.0)
        r = np.minimum(r, 20.0)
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


def run_nelo(t, w, s, p, depth, thr, idx, ref):
    sol = pynelo.nelod3()
    sol.set_solver_type("fmm")
    sol.set_poly_ord(p)
    sol.set_Depth(depth)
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
    m2l = tm.get("M2L", 0.0) / 1e3 - build
    p2p = tm.get("P2P", 0.0) / 1e3
    rest = wall - build - m2l - p2p  # the stages are timed on the wall clock
    return cpu, again, build, m2l, p2p, rest, rel_l2(ans[idx], ref)


def run_fmm3d(t, w, s, eps, idx, ref):
    import fmm3dpy

    c0 = time.process_time()
    out = fmm3dpy.lfmm3d(eps=eps, sources=np.ascontiguousarray(s.T), charges=w, targets=np.ascontiguousarray(t.T),
                         pgt=1)
    cpu = time.process_time() - c0
    # fmm3dpy's Laplace potential carries the factor 1 / (4 pi).
    return cpu, rel_l2(out.pottarg[idx] * (4 * np.pi), ref)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", default="100000")
    ap.add_argument("--dist", default="uniform")
    ap.add_argument("--configs", default="5:6:0,5:6:1e-7,7:6:0,7:6:1e-9")
    ap.add_argument("--no-fmm3d", action="store_true")
    a = ap.parse_args()
    configs = [(int(p), int(d), float(thr)) for p, d, thr in (c.split(":") for c in a.configs.split(",") if c)]
    have_fmm3d = not a.no_fmm3d
    if have_fmm3d:
        try:
            import fmm3dpy  # noqa: F401
        except ImportError:
            have_fmm3d = False
    print("| points | n | solver | poly_ord | Depth | threshold | cpu s | again s | compress s | M2L s | P2P s "
          "| other s | rel. L2 error |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for dist in a.dist.split(","):
        for n in (int(float(x)) for x in a.n.split(",")):
            rng = np.random.default_rng(0)
            t, s = points(dist, n, rng), points(dist, n, rng)
            w = rng.random(n) + 0.5
            idx = rng.choice(n, 200, replace=False)
            ref = direct_sum(t[idx], s, w)
            for p, depth, thr in configs:
                cpu, again, build, m2l, p2p, rest, err = run_nelo(t, w, s, p, depth, thr, idx, ref)
                print(f"| {dist} | {n:.0e} | fmm | {p} | {depth} | {thr:g} | {cpu:.2f} | {again:.2f} | {build:.2f} "
                      f"| {m2l:.2f} | {p2p:.2f} | {rest:.2f} | {err:.1e} |", flush=True)
            if have_fmm3d:
                for eps in (1e-3, 1e-6, 1e-9):
                    cpu, err = run_fmm3d(t, w, s, eps, idx, ref)
                    print(f"| {dist} | {n:.0e} | fmm3dpy eps {eps:g} | | | | {cpu:.2f} | | | | | | {err:.1e} |",
                          flush=True)


if __name__ == "__main__":
    main()
