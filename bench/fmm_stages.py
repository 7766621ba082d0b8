"""3D "fmm" stage times per Depth with kernel_sum's arithmetic, and a fit of the cost model to them.

    python bench/fmm_stages.py run [--kinds uniform,sphere,mixture] [--n 3e4,1e5,3e5] [--orders 2,3,4,6]
                                   [--out bench/results/fmm_stages_<kinds>.json]
    python bench/fmm_stages.py fit [--planner] [--terms near,near_leaf,...] bench/results/fmm_stages_*.json

run: per points (bench/auto.py's kinds; n targets and n other sources), order
and Depth, the solver kernel_sum configures for 1/r (its separable
translations, recurrence-formed P2M / L2P, trans_sym_flag 1, no compression;
one thread) at that poly_ord and Depth: each stage's time (the solver's
timings, ms; best of two solves) and the counts the cost model can use (the
near-field pairs in blocks of 16 targets, the occupied neighbour leaves, the
M2L pairs and boxes the solver runs on the occupied boxes, every leaf).
Depths whose rough price passes --cap (s) are skipped.

fit: non-negative least squares in relative error against those counts, the
terms of pynelo._api._fmm_cost: point and point0 from the P2M and L2P stages,
then the others (--terms) from the rest of the solve time; --planner takes the
counts as the planner sees them (its sampled grid, _Grid.far_fill) in place of
the exact ones. Prints the constants and the model against every run.
"""
import argparse
import json
import os
import sys
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from pynelo import _api, _testing, _tuning  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from auto import inputs  # noqa: E402
from tolerance import cpu, cpu_name  # noqa: E402

STAGES = ("P2M", "M2M", "M2L", "L2L", "L2P", "P2P")


def counts(t, s, depth):
    """Exact counts of the occupied boxes for this Depth (every point binned)."""
    saved, _api._PLANNING_SAMPLE = _api._PLANNING_SAMPLE, 1 << 40
    try:
        grid = _api._Grid(t, s, depth)
    finally:
        _api._PLANNING_SAMPLE = saved
    tc, sc = grid.counts[depth]
    tl, sl = (tc > 0).astype(np.int64), (sc > 0).astype(np.int64)
    pairs = boxes = full_pairs = 0.0
    for level in range(2, depth):
        a, b = ((c > 0).astype(np.int32) for c in grid.counts[level + 1])
        pairs += _api._m2l_pairs(a, b)
        full_pairs += _api._m2l_pairs(np.ones_like(a), np.ones_like(b))
        boxes += (a.sum() + b.sum()) / 2
    return dict(near=grid.near_pairs(depth, 16), near_leaves=float((tl * _api._window_sum(sl, 1)).sum()),
                target_leaves=float(tl.sum()), source_leaves=float(sl.sum()), leaves=float(8 ** (depth - 1)),
                pairs=pairs, full_pairs=full_pairs, boxes=float(boxes),
                all_boxes=float(sum(8 ** level for level in range(2, depth))))


def run(cfg):
    res = dict(machine=f"{cpu_name()}, one thread", command="python bench/fmm_stages.py " + " ".join(sys.argv[1:]),
               rows=[])
    name = f"fmm_stages_{cfg.kinds.replace(',', '_')}.json"
    out = Path(cfg.out or Path(__file__).resolve().parent / "results" / name)
    for kind in cfg.kinds.split(","):
        for n in (int(float(v)) for v in cfg.n.split(",")):
            t, w, s = inputs(kind, n, 7)
            for p in (int(v) for v in cfg.orders.split(",")):
                for depth in range(3, 8):
                    f = counts(t, s, depth)
                    nodes = (p + 1) ** 3  # a rough price on the occupied boxes
                    if 3.5e-10 * f["near"] + 1.2e-11 * nodes * nodes * f["pairs"] + 2e-7 * n > cfg.cap:
                        continue
                    sv = _testing.plan(t, s, w, tol=1e-3, threads=1, method="fmm", m2l_compression=False).solver
                    sv.set_poly_ord(p)
                    sv.set_Depth(depth)
                    best = None
                    for _ in range(2):
                        before = sv.get_timings()  # the stages add up over solves
                        c = cpu(lambda: sv.solve(t, w, s, np.zeros(n)))
                        if best is None or c < best[0]:
                            tm = sv.get_timings()
                            best = (c, {k: (tm.get(k, 0.0) - before.get(k, 0.0)) / 1e3 for k in STAGES})
                    row = dict(kind=kind, n=n, p=p, depth=depth, seconds=best[0], stages=best[1], **f)
                    res["rows"].append(row)
                    print(f"{kind} n={n:g} p={p} Depth={depth}: {best[0]:.4f} s "
                          + " ".join(f"{k} {v * 1e3:.1f}" for k, v in best[1].items()), flush=True)
                    out.write_text(json.dumps(res, indent=1))
    return res


def features(r):
    """The terms of _api._fmm_cost (their constants' names) for a run."""
    nodes = (r["p"] + 1) ** 3
    fp = _api._FAR_PARTNERS[3]
    pairs = r["pairs"] / r["full_pairs"] * r["all_boxes"] if r["full_pairs"] else 0.0  # boxes' worth of M2L
    return dict(near=r["near"], near_leaf=r["near_leaves"], m2l=fp * nodes * nodes * pairs, m2l1=fp * nodes * pairs,
                table=_api._SLOTS[3] * nodes * nodes * (r["depth"] - 2), m2l_box=r["boxes"] * nodes * nodes,
                box=r["boxes"], box_nodes=r["boxes"] * nodes, leaf=r["leaves"],
                leaf_nodes=(r["target_leaves"] + r["source_leaves"]) * nodes,
                point=2 * r["n"] * nodes, point0=2 * r["n"])


def planner_view(rows):
    """The rows with the counts the planner sees in their place (its sampled
    grid down to the deepest Depth it plans, _Grid.far_fill's fill per level)."""
    grids = {}
    for r in rows:
        key = (r["kind"], r["n"], _api._deepest_depth(3, r["p"], 8, 2 * r["n"], True))
        if key not in grids:
            t, _, s = inputs(r["kind"], r["n"], 7)
            grids[key] = _api._Grid(t, s, key[2])
        grid, depth = grids[key], r["depth"]
        fills = [(8 ** level, grid.far_fill(level)) for level in range(2, depth)]
        r.update(near=grid.near_pairs(depth, 16), pairs=sum(n * f[0] for n, f in fills),
                 full_pairs=r["all_boxes"], boxes=sum(n * f[1] for n, f in fills))
        tc, sc = grid.counts[depth]
        r.update(near_leaves=float(((tc > 0) * _api._window_sum((sc > 0).astype(np.int64), 1)).sum()),
                 target_leaves=float((tc > 0).sum()), source_leaves=float((sc > 0).sum()))
    return rows


def fit(cfg):
    """Two steps: point and point0 from the per-point stages (P2M with the
    binning of the sources, L2P), then the other terms from the rest of the solve."""
    from scipy.optimize import nnls
    rows = [r for f in cfg.files for r in json.loads(Path(f).read_text())["rows"]]
    if cfg.planner:
        rows = planner_view(rows)
    feats = [features(r) for r in rows]
    total = np.array([r["seconds"] for r in rows])

    def relative_nnls(a, b, scale_by):
        scale = a.max(axis=0)
        scale[scale == 0] = 1
        return nnls(a / scale / scale_by[:, None], b / scale_by)[0] / scale

    per_point = np.array([r["stages"]["P2M"] + r["stages"]["L2P"] for r in rows])
    timed = per_point > 0.004  # the stage times are whole milliseconds
    a = np.array([[f["point"], f["point0"]] for f in feats])
    point, point0 = relative_nnls(a[timed], per_point[timed], per_point[timed])
    names = [k for k in cfg.terms.split(",") if k not in ("point", "point0")]
    a = np.array([[f[k] for k in names] for f in feats])
    rest = total - np.array([f["point"] * point + f["point0"] * point0 for f in feats])
    x = relative_nnls(a, rest, total)
    fitted = dict(zip(names, (float(v) for v in x)), point=float(point), point0=float(point0))
    print("fitted: " + ", ".join(f"{k}={v:.3g}" for k, v in fitted.items()))
    ratios = []
    for r, f in zip(rows, feats):
        m = sum(fitted[k] * f[k] for k in fitted)
        ratios.append(m / r["seconds"])
        print(f"  {r['kind']} n={r['n']:g} p={r['p']} Depth={r['depth']}: model {m * 1e3:.1f} ms, "
              f"solve {r['seconds'] * 1e3:.1f} ms, {m / r['seconds']:.2f}")
    print(f"model / solve: {min(ratios):.2f}-{max(ratios):.2f}, median {np.median(ratios):.2f}")
    return fitted


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run")
    r.add_argument("--kinds", default="uniform,sphere,mixture")
    r.add_argument("--n", default="3e4,1e5,3e5")
    r.add_argument("--orders", default="2,3,4,5,6,8")
    r.add_argument("--cap", type=float, default=1.5, help="skip Depths modelled slower than this (s)")
    r.add_argument("--out")
    f = sub.add_parser("fit")
    f.add_argument("files", nargs="+")
    f.add_argument("--planner", action="store_true", help="the counts as the planner sees them")
    f.add_argument("--terms", default="near,near_leaf,m2l,m2l1,table,m2l_box,box,leaf")
    cfg = ap.parse_args(argv)
    return run(cfg) if cfg.cmd == "run" else fit(cfg)


if __name__ == "__main__":
    main(sys.argv[1:])
