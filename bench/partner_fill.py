""""adaptive_fmm"'s M2L on clustered points against uniform ones, and the planner's estimate of it.

    python bench/partner_fill.py [--n 1e5] [--p 6] [--kinds uniform,plummer,uncut,sphere,plane,mixture]

Per kind (3D, bench/auto.py's points, n targets and n sources): the M2L stage
time of "adaptive_fmm" (trans_sym_flag 1, default leaf_size, the full M2L, one
thread; the best of two solves) per point over uniform points', against
_api._partner_fill (the estimate the planner multiplies the M2L term by) as
the mean over occupied boxes of the boxes 2 steps away (other CPUs' plans)
and per point over the tree's M2L lists with crowded boxes as uniform points
(_tuning.PARTNER_FILL_CROWDED {3: 8}, the Zen 5's 3D plans).
"""
import argparse
import os
import sys
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from pynelo import _api, _tuning  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from auto import inputs  # noqa: E402
from tolerance import solver  # noqa: E402


def m2l_seconds(t, w, s, p):
    sv = solver(np.float64, 3, "adaptive_fmm", p)
    best = np.inf
    for _ in range(2):
        sv.solve(t, w, s, np.zeros(len(t)))
        best = min(best, sum(v for k, v in sv.get_timings().items() if "M2L" in k) / 1e3)
    return best


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=float, default=1e5)
    ap.add_argument("--p", type=int, default=6)
    ap.add_argument("--kinds", default="uniform,plummer,uncut,sphere,plane,mixture")
    cfg = ap.parse_args(argv)
    n = int(cfg.n)
    base = None
    print("| points | M2L s | M2L / uniform's | _partner_fill (box mean) | per point, M2L lists, crowded 8 |\n"
          "|---|---|---|---|---|")
    for kind in cfg.kinds.split(","):
        t, w, s = inputs(kind, n, 7)
        m2l = m2l_seconds(t, w, s, cfg.p)
        base = m2l if base is None else base
        fills = []
        saved = _tuning.PARTNER_FILL_CROWDED
        for crowd in ({}, {3: 8}):
            _tuning.PARTNER_FILL_CROWDED = crowd
            fills.append(_api._partner_fill(t, s, 3))
        _tuning.PARTNER_FILL_CROWDED = saved
        print(f"| {kind} | {m2l:.3f} | {m2l / base:.2f} | {fills[0]:.2f} | {fills[1]:.2f} |", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
