"""Clustered and uniform inputs: "fmm", "adaptive_fmm" and fmm3dpy side by side.

    python bench/adaptive.py [--sizes 1e4,1e5,1e6] [--kinds uniform,plummer,sphere] [--libs ...] [--quick]

Three input kinds in 3D (double, kernel 1/|x - y|, targets = sources, the
coincident pair skipped, weights uniform in [0, 1)):
  uniform  the unit cube;
  plummer  a Plummer sphere of scale length 1 (r = 1 / sqrt(u^(-2/3) - 1), u
           uniform in (0, 1), isotropic directions), radius cut at 100;
  sphere   uniform on the unit sphere's surface.
Every run is a separate process on one core (OMP_NUM_THREADS=1, one pynelo
thread), so that its peak memory (ru_maxrss, including Python, NumPy and the
points) is its own. Error: relative l2 error over 1000 fixed targets against a
direct float64 sum ("exact" on those targets, coincident pair skipped). "fmm" runs with the Depth of about 30 points per leaf and one
deeper; "fmm" on clustered inputs above --fmm-clustered-max points is skipped
(minutes per run).
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

SAMPLE = 1000


def points(kind, n, seed=0):
    rng = np.random.default_rng(seed)
    if kind == "uniform":
        return rng.random((n, 3))
    if kind == "sphere":
        x = rng.standard_normal((n, 3))
        return x / np.linalg.norm(x, axis=1)[:, None]
    if kind == "plummer":
        r = np.empty(0)
        while r.size < n:
            u = rng.random(2 * n)
            u = u[u > 0]
            rr = 1.0 / np.sqrt(u ** (-2.0 / 3.0) - 1.0)
            r = np.concatenate([r, rr[rr <= 100.0]])
        r = r[:n]
        d = rng.standard_normal((n, 3))
        d /= np.linalg.norm(d, axis=1)[:, None]
        return d * r[:, None]
    raise ValueError(kind)


def run_one(lib, path, setting):
    """In the child: solve, save the sample potentials, print time and memory."""
    x = np.load(path + ".x.npy")
    w = np.load(path + ".w.npy")
    idx = np.load(path + ".idx.npy")
    n = x.shape[0]
    if lib == "fmm3dpy":
        import fmm3dpy
        src = np.ascontiguousarray(x.T)
        t0 = time.perf_counter()
        out = fmm3dpy.lfmm3d(eps=float(setting["eps"]), sources=src, charges=w, pg=1)
        t = time.perf_counter() - t0
        pot = out.pot.real * (4.0 * np.pi)  # fmm3dpy's Laplace kernel is 1/(4 pi r)
    else:
        import pynelo
        s = pynelo.nelod3()
        s.set_solver_type(lib)
        s.set_threads(1)
        s.set_skip_coincident(True)
        s.set_poly_ord(int(setting["p"]))
        s.set_trans_sym_flag(1)
        if "depth" in setting:
            s.set_Depth(int(setting["depth"]))
        if "leaf" in setting:
            s.set_leaf_size(int(setting["leaf"]))
        pot = np.zeros(n)
        t0 = time.perf_counter()
        s.solve(x, w, x, pot)
        t = time.perf_counter() - t0
    np.save(path + ".out.npy", pot[idx])
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"time": t, "rss_mib": rss}))


def reference(x, w, idx):
    import pynelo
    s = pynelo.nelod3()
    s.set_solver_type("exact")
    s.set_skip_coincident(True)
    ref = np.zeros(idx.size)
    s.solve(np.ascontiguousarray(x[idx]), w, x, ref)
    return ref


def depth_for(n, per_leaf=30):
    """Depth with about per_leaf points per leaf on uniform points."""
    return max(3, int(round(np.log(n / per_leaf) / np.log(8))) + 1)


def settings(kind, n, args):
    runs = [("fmm3dpy", {"eps": e}) for e in (1e-3, 1e-6)]
    for p in args.adaptive_p:
        runs.append(("adaptive_fmm", {"p": p}))
    if kind == "uniform" or n <= args.fmm_clustered_max:
        d = depth_for(n)
        for p in args.fmm_p:
            for depth in (d, d + 1):
                runs.append(("fmm", {"p": p, "depth": depth}))
    return [r for r in runs if r[0] in args.libs.split(",")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1e4,1e5,1e6")
    ap.add_argument("--kinds", default="uniform,plummer,sphere")
    ap.add_argument("--adaptive-p", default="3,4,5,6")
    ap.add_argument("--fmm-p", default="4,5")
    ap.add_argument("--fmm-clustered-max", type=float, default=1e5)
    ap.add_argument("--libs", default="fmm3dpy,adaptive_fmm,fmm", help="libraries / solvers to run")
    ap.add_argument("--quick", action="store_true", help="1e4 and 1e5 points only")
    ap.add_argument("--one", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one:
        run_one(args.one[0], args.one[1], json.loads(args.one[2]))
        return
    if args.quick:
        args.sizes = "1e4,1e5"
    args.adaptive_p = [int(p) for p in args.adaptive_p.split(",")]
    args.fmm_p = [int(p) for p in args.fmm_p.split(",")]
    env = dict(os.environ, OMP_NUM_THREADS="1")
    print(f"{'kind':<8} {'n':>8} {'library':<13} {'setting':<18} {'time s':>8} {'us/pt':>7} {'rel err':>9} "
          f"{'MiB':>6}", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        for kind in args.kinds.split(","):
            for n in (int(float(s)) for s in args.sizes.split(",")):
                x = points(kind, n)
                w = np.random.default_rng(1).random(n)
                idx = np.sort(np.random.default_rng(2).choice(n, min(SAMPLE, n), replace=False))
                path = os.path.join(tmp, f"{kind}{n}")
                np.save(path + ".x.npy", x)
                np.save(path + ".w.npy", w)
                np.save(path + ".idx.npy", idx)
                ref = reference(x, w, idx)
                for lib, st in settings(kind, n, args):
                    r = subprocess.run([sys.executable, __file__, "--one", lib, path, json.dumps(st)],
                                       capture_output=True, text=True, env=env)
                    label = ", ".join(f"{k}={v}" for k, v in st.items())
                    if r.returncode != 0:
                        print(f"{kind:<8} {n:>8} {lib:<13} {label:<18} failed: {r.stderr.strip()[-200:]}", flush=True)
                        continue
                    res = json.loads(r.stdout.strip().splitlines()[-1])
                    out = np.load(path + ".out.npy")
                    err = np.linalg.norm(out - ref) / np.linalg.norm(ref)
                    print(f"{kind:<8} {n:>8} {lib:<13} {label:<18} {res['time']:8.2f} {res['time'] / n * 1e6:7.2f} "
                          f"{err:9.1e} {res['rss_mib']:6.0f}", flush=True)


if __name__ == "__main__":
    main()
