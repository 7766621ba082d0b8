"""What a plan saves: a second apply against a kernel_sum of the same points, and k
weight columns in one apply against k single-column applies (one thread).

    python bench/plan.py [--n 1e6] [--kinds uniform,plummer] [--methods adaptive_fmm,fmm] [--p 5] [--k 16]

For each kind and method (poly_ord p, trans_sym_flag 1, verify off so that only
the sums are timed): the plan's set-up, the first and second apply of one
column (kernel_sum is set-up + first apply), then k columns at once (one solve sharing the kernel values,
interpolation weights and M2L matrices among the columns) and k separate applies, and the stage times of the
k-column solve over those of one column (where the time goes). Ratios are within one run (the machine is shared).
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from adaptive import points  # noqa: E402

import pynelo  # noqa: E402


def timed(f):
    start = time.perf_counter()
    out = f()
    return time.perf_counter() - start, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=float, default=1e6)
    ap.add_argument("--kinds", default="uniform,plummer")
    ap.add_argument("--methods", default="adaptive_fmm,fmm")
    ap.add_argument("--p", type=int, default=5)
    ap.add_argument("--k", type=int, default=16)
    a = ap.parse_args()
    n = int(a.n)
    rng = np.random.default_rng(0)
    w = rng.random((n, a.k))
    print(f"n={n} p={a.p} k={a.k}, one thread, times in s")
    print("| points | method | set-up | set-up + 1st | 1st apply | 2nd apply | 2nd / (set-up + 1st) | k columns "
          "| k singles | k columns / 1 |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for kind in a.kinds.split(","):
        x = points(kind, n, seed=0)
        for method in a.methods.split(","):
            opts = dict(method=method, tol=1e-3, threads=1, verify=False)
            t_setup, plan = timed(lambda: pynelo.Plan(x, **opts))
            solver = plan._solver  # the order and tables of this comparison
            solver.set_poly_ord(a.p)
            solver.set_trans_sym_flag(1)
            plan._start = plan._snapshot()
            t_first, _ = timed(lambda: plan.apply(w[:, 0]))
            t_sum = t_setup + t_first  # what kernel_sum does
            t_second, _ = timed(lambda: plan.apply(w[:, 0]))
            one = plan.apply(w[:, 0], return_info=True)[1]["stage_ms"]
            t_cols, (_, info) = timed(lambda: plan.apply(w, return_info=True))
            t_singles = sum(timed(lambda: plan.apply(w[:, j]))[0] for j in range(a.k))
            print(f"| {kind} | {method} | {t_setup:.3f} | {t_sum:.2f} | {t_first:.2f} | {t_second:.2f} | "
                  f"{t_second / t_sum:.2f} | {t_cols:.2f} | {t_singles:.2f} | {t_cols / t_second:.1f} |", flush=True)
            many = info["stage_ms"]
            print("    stage ms, k columns / one column: " + ", ".join(
                f"{key} {many[key]:.0f}/{one[key]:.0f}" for key in many
                if not key.startswith("total") and key in one and one[key] > 0), flush=True)


if __name__ == "__main__":
    main()
