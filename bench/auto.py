"""What method="auto" chooses, and its time against every solver forced.

    python bench/auto.py [--n 1e5] [--tol 1e-6] [--kinds uniform,plummer,sphere] [--parts calibrate,table] [--dims 1,2,3]

calibrate  CPU times of "adaptive_fmm" (trans_sym_flag 1, default leaf_size) over
           poly_ord on uniform points (3D: 3e4, 1e5 and 3e5 of each), fitted per
           point to point0 + point * nodes
           + m2l * nodes^2 (_tuning.ADAPTIVE_COST); Plummer and sphere-surface
           points in 3D for comparison; the compressed M2L's time per point
           and squared rank in 3D (_tuning.M2L_COMPRESSED adaptive_m2l)
table      kernel_sum(targets, sources, weights, tol=tol, threads=1) with "auto"
           and with each solver forced (each with its check, verify=True, the
           default; --unchecked: verify=False for the forced ones):
           CPU seconds (the better of two runs for "auto", "fmm" and
           "adaptive_fmm") and relative L2 error on 1000 sampled targets. "exact"
           and "nrnmm" cost the same per target whatever the others are, so they
           run on a twentieth of the targets and are scaled (marked ~).

Points (--kinds) as in bench/tolerance.py (uniform, plummer, sphere), or uncut
(Plummer without the cut), plane (z = 0), mixture (8 Gaussian clusters); 3D, n
targets and n sources, weights in [0.5, 1.5). One thread, process CPU time. Writes auto.json and auto.md to --out.
"""
import argparse
import json
import sys
import time
from pathlib import Path

import numpy as np

import pynelo
from pynelo import _api

sys.path.insert(0, str(Path(__file__).resolve().parent))
from tolerance import cpu, kernel_points, problem, reference, rel_err, sample, solver  # noqa: E402

FORCED = ("exact", "fmm", "adaptive_fmm", "tree", "nrnmm")


def inputs(kind, n, seed):
    """bench/tolerance.py's kinds, and: uncut, a Plummer sphere without the radius
    cut (a few points very far out); plane, the unit square at z = 0 in 3D;
    mixture, 8 Gaussian clusters of width 0.02-0.1 in 3D."""
    if kind in ("uniform", "plummer", "sphere"):
        return problem(kind, n, 3, seed)
    rng = np.random.default_rng(seed)
    if kind == "uncut":
        def make():
            v = rng.standard_normal((n, 3))
            v /= np.linalg.norm(v, axis=1)[:, None]
            u = 1.0 - rng.random(n)  # (0, 1]
            with np.errstate(divide="ignore"):
                r = 1 / np.sqrt(np.maximum(u ** (-2 / 3) - 1, 1e-300))
            return v * r[:, None]
        t, s = make(), make()
    else:
        t, s = kernel_points(kind, n, 3, rng), kernel_points(kind, n, 3, rng)
    return t, rng.random(n) + 0.5, s
SCALED = ("exact", "nrnmm")


def best_of_two(f):
    """The shorter of two runs: the first pays for warming up (page faults of new arrays)."""
    return min(cpu(f), cpu(f))


def calibrate(cfg):
    try:
        from scipy.optimize import nnls
    except ImportError:
        def nnls(a, b):
            return (np.clip(np.linalg.lstsq(a, b, rcond=None)[0], 0, None),)
    out = {}
    # 3D over three sizes: the per-point cost of uniform points is not one number (at 1e5
    # the leaves of 192 split one level early, 1.5x the cost per point of 3e4 and 3e5)
    for dim, sizes, orders in ((3, (30000, 100000, 300000), [2, 3, 4, 5, 6, 7]), (2, (50000,), [2, 4, 6, 8, 10]),
                               (1, (100000,), [2, 4, 6, 8, 10, 12])):
        if dim not in cfg.dims:
            continue
        sizes = sorted({min(n, cfg.n) for n in sizes}) if cfg.smoke else list(sizes)
        if cfg.smoke:
            orders = orders[:2]
        rows, compressed = [], []
        for kind in (["uniform", "plummer", "sphere"] if dim == 3 else ["uniform"]):
            for n in (sizes if kind == "uniform" else sizes[:1]):
                t, w, s = problem(kind, n, dim)
                for p in orders:
                    sv = solver(np.float64, dim, "adaptive_fmm", p)
                    c = cpu(lambda: sv.solve(t, w, s, np.zeros(n)))
                    if kind == "uniform":
                        rows.append((p, c / (2 * n)))
                    print(f"  adaptive_fmm {dim}D {kind} n={n} p={p}: {c:.3f} s, {c / (2 * n) * 1e6:.2f} us per point",
                          flush=True)
                if dim == 3 and kind == "uniform":
                    compressed += calibrate_compressed(t, w, s, orders)
        nodes = np.array([(p + 1) ** dim for p, _ in rows], float)
        y = np.array([c for _, c in rows])
        a = np.stack([np.ones_like(nodes), nodes, nodes ** 2], 1)
        scale = a.max(axis=0)
        x = nnls(a / scale / y[:, None], np.ones(len(y)))[0] / scale
        out[dim] = dict(point0=float(x[0]), point=float(x[1]), m2l=float(x[2]))
        if compressed:
            out["adaptive_m2l"] = float(np.median(compressed))
    print("ADAPTIVE_COST = {\n" + "".join(f"    {d}: dict(" + ", ".join(f"{k}={v:.3g}" for k, v in c.items())
                                          + "),\n" for d, c in sorted((d, c) for d, c in out.items() if d != "adaptive_m2l")) + "}")
    if "adaptive_m2l" in out:
        print(f"M2L_COMPRESSED adaptive_m2l={out['adaptive_m2l']:.3g}", flush=True)
    return out


def calibrate_compressed(t, w, s, orders):
    """"adaptive_fmm"'s compressed M2L per point and squared modelled rank
    (_tuning.M2L_COMPRESSED adaptive_m2l): its stage time without the factorisation,
    uniform points, over orders and thresholds (the list; the fit takes the median over
    every size). Its M2L stage does not hold the factorisation ("M2L compress", a stage
    of its own here; ms)."""
    per = []
    for p in [p for p in orders if p >= 4] or orders[-1:]:  # below order 4 the rank is the node count
        for threshold in (1e-5, 1e-7, 1e-9):
            sv = solver(np.float64, 3, "adaptive_fmm", p)
            sv.set_m2l_compression(threshold)
            sv.solve(t, w, s, np.zeros(len(t)))
            m2l = sv.get_timings().get("M2L", 0) / 1e3
            r = _api._m2l_rank(3, p, threshold)
            per.append(m2l / (len(t) + len(s)) / (r * r))
            print(f"  adaptive_fmm compressed p={p} threshold={threshold:g} rank={r:.0f}: M2L {m2l:.3f} s, "
                  f"{per[-1]:.3g} per point and squared rank", flush=True)
    return per


def table(cfg):
    rows = []
    for kind in cfg.kinds:
        n = cfg.n
        t, w, s = inputs(kind, n, seed=7)
        idx = sample(n, np.random.default_rng(8))
        ref = reference(t, w, s, idx)
        sub = t[::20]
        res = {}
        c = best_of_two(lambda: res.update(auto=pynelo.kernel_sum(t, s, w, tol=cfg.tol, threads=1,
                                                                  return_info=True)))
        ans, info = res["auto"]
        row = dict(kind=kind, n=n, tol=cfg.tol, auto=dict(seconds=c, error=rel_err(ans[idx], ref),
                                                          info={k: v for k, v in info.items() if k != "timings"},
                                                          timings=info["timings"]))
        print(f"  {kind} n={n}: auto -> {info['method']} p={info.get('poly_ord')} {c:.2f} s "
              f"err {row['auto']['error']:.2e} (estimated {info['estimated_error']})", flush=True)
        for method in cfg.solvers:
            pts = sub if method in SCALED else t
            out = np.zeros(len(pts))
            run = best_of_two if method in ("fmm", "adaptive_fmm") else cpu
            c = run(lambda: pynelo.kernel_sum(pts, s, w, method=method, tol=cfg.tol, threads=1, out=out,
                                              verify=not cfg.unchecked))
            scale = len(t) / len(pts)
            err = None if method in SCALED else rel_err(out[idx], ref)
            row[method] = dict(seconds=c * scale, scaled=method in SCALED, error=err)
            print(f"  {kind} n={n}: {method} {c * scale:.2f} s" + (" (scaled)" if method in SCALED else "")
                  + (f" err {err:.2e}" if err is not None else ""), flush=True)
        best = min(row[m]["seconds"] for m in cfg.solvers)
        row["auto"]["over_best"] = row["auto"]["seconds"] / best
        rows.append(row)
    return rows


def markdown(res):
    lines = [f"# method=\"auto\" against every solver forced ({res['machine']})", ""]
    if "table" in res:
        lines += ["| points, n | auto: choice, p | auto [s] | auto / best | " + " | ".join(FORCED) + " |",
                  "|---|---|---|---|" + "---|" * len(FORCED)]
        for r in res["table"]:
            a = r["auto"]
            lines.append(f"| {r['kind']}, {r['n']:.0e} | {a['info']['method']}, p={a['info'].get('poly_ord', '-')} | "
                         f"{a['seconds']:.2f} | {a['over_best']:.2f} | "
                         + " | ".join(("~" if r[m]["scaled"] else "") + f"{r[m]['seconds']:.2f}" if m in r else ""
                                      for m in FORCED)
                         + " |")
        lines.append("")
    if "calibrate" in res:
        lines += ["```", "ADAPTIVE_COST = " + json.dumps(res["calibrate"]), "```", ""]
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=float, default=1e5)
    ap.add_argument("--tol", type=float, default=1e-6)
    ap.add_argument("--kinds", default="uniform,plummer,sphere")
    ap.add_argument("--parts", default="table")
    ap.add_argument("--dims", default="1,2,3", help="the dimensions calibrate fits")
    ap.add_argument("--solvers", default=",".join(FORCED), help="the solvers forced")
    ap.add_argument("--unchecked", action="store_true", help="the forced solvers with verify=False")
    ap.add_argument("--smoke", action="store_true", help="tiny sizes: checks the script runs")
    ap.add_argument("--out", default=str(Path(__file__).resolve().parent / "results"))
    cfg = ap.parse_args(argv)
    cfg.n = 2000 if cfg.smoke else int(cfg.n)
    cfg.kinds = cfg.kinds.split(",")
    cfg.dims = [int(d) for d in cfg.dims.split(",")]
    cfg.solvers = cfg.solvers.split(",")
    from tolerance import cpu_name
    import os
    res = dict(machine=f"{cpu_name()}, {os.cpu_count()} CPUs, one thread")
    parts = cfg.parts.split(",")
    if "calibrate" in parts:
        res["calibrate"] = calibrate(cfg)
    if "table" in parts:
        res["table"] = table(cfg)
    out = Path(cfg.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "auto.json").write_text(json.dumps(res, indent=1))
    (out / "auto.md").write_text(markdown(res))
    print(markdown(res))
    return res


if __name__ == "__main__":
    main(sys.argv[1:])
