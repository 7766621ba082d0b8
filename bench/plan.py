"""What a plan saves: a second apply against a kernel_sum of the same points, and k
weight columns in one apply against one column (one thread).

    python bench/plan.py [--n 1e6] [--kinds uniform,plummer] [--methods adaptive_fmm,fmm] [--tol 1e-6]
                         [--p P] [--k 16] [--singles]

For each kind and method (tol 1e-6 plans poly_ord 5 on these points, with kernel_sum's defaults: the
compressed M2L and the fast direct arithmetic; --p forces an order instead, trans_sym_flag 1; verify off so
that only the sums are timed):
- a one-column plan: its set-up, first and second apply of one column (kernel_sum is set-up + first apply);
  the first apply builds what the plan keeps (tree, M2L tables);
- Plan(columns=k), planned for k columns (its Depth or leaf_size), applying k columns at once (one solve
  sharing the kernel values, interpolation weights and M2L matrices among the columns) after a first apply;
  "k cols / 1" is that time over the one-column plan's second apply;
- the one-column plan applying the k columns at once (the tree planned for one column), and with --singles
  k separate applies of one column;
- the stage times of the k-column solve over those of one column (where the time goes).
Times are the process's CPU seconds (one thread; the machine is shared), stage times the solver's wall
milliseconds; compare ratios within one run.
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
    # process CPU time: one thread on a machine that others share
    start = time.process_time()
    out = f()
    return time.process_time() - start, out


def make_plan(x, method, tol, p, columns=1):
    t, plan = timed(lambda: pynelo.Plan(x, method=method, tol=tol, threads=1, verify=False, columns=columns))
    if p is not None:  # the order of this comparison
        plan._solver.set_poly_ord(p)
        plan._solver.set_trans_sym_flag(1)
        plan._start = plan._snapshot()
    return t, plan


def shape(info):
    return "/".join(f"{key} {info[key]}" for key in ("poly_ord", "Depth", "leaf_size") if key in info)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=float, default=1e6)
    ap.add_argument("--kinds", default="uniform,plummer")
    ap.add_argument("--methods", default="adaptive_fmm,fmm")
    ap.add_argument("--tol", type=float, default=1e-6)
    ap.add_argument("--p", type=int, default=None)
    ap.add_argument("--k", type=int, default=16)
    ap.add_argument("--singles", action="store_true", help="also time k separate one-column applies")
    a = ap.parse_args()
    n = int(a.n)
    rng = np.random.default_rng(0)
    w = rng.random((n, a.k))
    print(f"n={n} tol={a.tol:g} p={a.p or 'planned'} k={a.k}, one thread, CPU s")
    print("| points | method | 1 column plan | set-up | set-up + 1st | 2nd apply | 2nd / (set-up + 1st) "
          f"| {a.k} column plan | {a.k} cols | {a.k} cols / 1 | {a.k} cols, 1-column plan | "
          f"{a.k} singles |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for kind in a.kinds.split(","):
        x = points(kind, n, seed=0)
        for method in a.methods.split(","):
            t_setup, plan = make_plan(x, method, a.tol, a.p)
            t_first, _ = timed(lambda: plan.apply(w[:, 0]))
            t_sum = t_setup + t_first  # what kernel_sum does
            t_second, (_, one) = timed(lambda: plan.apply(w[:, 0], return_info=True))
            t_same, _ = timed(lambda: plan.apply(w))
            t_singles = (sum(timed(lambda: plan.apply(w[:, j]))[0] for j in range(a.k))
                         if a.singles else float("nan"))
            _, many_plan = make_plan(x, method, a.tol, a.p, columns=a.k)
            many_plan.apply(w[:, 0])  # builds what the plan keeps
            t_cols, (_, many) = timed(lambda: many_plan.apply(w, return_info=True))
            print(f"| {kind} | {method} | {shape(one)} | {t_setup:.3f} | {t_sum:.2f} | {t_second:.2f} | "
                  f"{t_second / t_sum:.2f} | {shape(many)} | {t_cols:.2f} | {t_cols / t_second:.1f} | "
                  f"{t_same:.2f} | {t_singles:.2f} |", flush=True)
            k_ms, one_ms = many["stage_ms"], one["stage_ms"]
            print("    stage ms, k columns / one column: " + ", ".join(
                f"{key} {k_ms.get(key, 0):.0f}/{one_ms.get(key, 0):.0f}" for key in sorted(set(k_ms) | set(one_ms))
                if not key.startswith("total") and max(k_ms.get(key, 0), one_ms.get(key, 0)) >= 1), flush=True)


if __name__ == "__main__":
    main()
