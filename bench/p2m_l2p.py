"""P2M / L2P with the trigonometric Chebyshev polynomials against their recurrence (chebyshev_recurrence).

    python bench/p2m_l2p.py [--cases 2d:clustered:200000,...] [--repeat 3]

The class "fmm" on one thread with kernel_sum's other arithmetic (separable
M2M / L2L, trans_sym_flag 1, the Depth kernel_sum's planner takes for this
order, pynelo._api._plan_depth), n targets and n other sources as in
bench/fmm2d.py: 2D "log" at poly_ord 12, 3D "inverse_distance" at poly_ord 5. Per case the two
settings alternate --repeat times so that a loaded machine stretches them
alike; the table gives the median stage times (P2M, L2P, the whole solve; wall
ms from get_timings) and on / off ratios.
"""
import argparse
import os

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import pynelo  # noqa: E402
from pynelo import _api  # noqa: E402

CASES = "2d:clustered:200000,2d:uniform:200000,2d:clustered:1000000,2d:uniform:1000000,3d:uniform:200000"


def points(dim, kind, n, rng):
    """uniform: the unit cube; clustered: 20 Gaussian blobs of width 0.01-0.05 (as bench/fmm2d.py)."""
    if kind == "uniform":
        return rng.random((n, dim))
    centres = rng.random((20, dim))
    widths = rng.uniform(0.01, 0.05, 20)
    k = rng.integers(0, 20, n)
    return centres[k] + rng.standard_normal((n, dim)) * widths[k, None]


def timed(t, x, w, dim, depth, recurrence):
    s = pynelo.nelod2() if dim == 2 else pynelo.nelod3()
    s.set_solver_type("fmm")
    s.set_poly_ord(12 if dim == 2 else 5)
    s.set_Depth(depth)
    s.set_trans_sym_flag(1)
    s.set_kernel("log" if dim == 2 else "inverse_distance", 1.0)
    s.set_threads(1)
    s.set_separable_translations(True)
    s.set_chebyshev_recurrence(recurrence)
    ans = np.zeros(len(t))
    s.solve(t, w, x, ans)
    ms = s.get_timings()
    return ms["P2M"], ms["L2P"], ms["total time(fmm)"], ans


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cases", default=CASES)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    print("| case | p | Depth | P2M ms off / on | L2P ms off / on | solve ms off / on | P2M+L2P on/off | solve on/off "
          "| rel. diff |")
    print("|---|---|---|---|---|---|---|---|---|")
    for case in a.cases.split(","):
        dim, kind, n = case.split(":")
        dim, n = int(dim[0]), int(n)
        rng = np.random.default_rng(3)
        t, x, w = points(dim, kind, n, rng), points(dim, kind, n, rng), rng.random(n)
        depth = _api._plan_depth(t, x, dim, 12 if dim == 2 else 5, 8, builtin=True, occupied=True)[0]
        runs = {False: [], True: []}
        ans = {}
        for _ in range(a.repeat):
            for rec in (False, True):
                *ms, ans[rec] = timed(t, x, w, dim, depth, rec)
                runs[rec].append(ms)
        off, on = (np.median(np.array(runs[r]), axis=0) for r in (False, True))
        diff = np.linalg.norm(ans[True] - ans[False]) / np.linalg.norm(ans[False])
        print(f"| {dim}D {kind} {n:.0e} | {12 if dim == 2 else 5} | {depth} | {off[0]:.0f} / {on[0]:.0f} "
              f"| {off[1]:.0f} / {on[1]:.0f} | {off[2]:.0f} / {on[2]:.0f} | {(on[0] + on[1]) / (off[0] + off[1]):.2f} "
              f"| {on[2] / off[2]:.2f} | {diff:.1e} |", flush=True)


if __name__ == "__main__":
    main()
