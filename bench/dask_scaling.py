"""pynelo.dask.kernel_sum on a LocalCluster of 1 and 2 worker processes against
pynelo.kernel_sum on one process, with the stage costs that set the scaling.

    python bench/dask_scaling.py [--targets 1e6] [--sources 1e6] [--tol 1e-4] [--method fmm]

3D double, uniform points in the unit cube, 1/r. Every configuration is run in
this one process, one after the other, so the ratios come from one run of the
(shared) machine. The Dask runs are checked bit-identical to the local sum.
Printed: wall seconds of the local solve (1 and 2 threads), of the Dask solve
on 1 worker x 1 thread and 2 workers x 1 thread (one chunk per worker), and the
time of one chunk alone, split into the source side (a solve with one target)
and the rest.
"""
import argparse
import time

import numpy as np

import pynelo
import pynelo.dask as pdask
from pynelo import _api


def seconds(f):
    start = time.perf_counter()
    value = f()
    return time.perf_counter() - start, value


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--targets", type=float, default=1e6)
    ap.add_argument("--sources", type=float, default=1e6)
    ap.add_argument("--tol", type=float, default=1e-4)
    ap.add_argument("--method", default="fmm")
    args = ap.parse_args()
    from distributed import Client, LocalCluster

    rng = np.random.default_rng(0)
    nt, ns = int(args.targets), int(args.sources)
    t, s, w = rng.random((nt, 3)), rng.random((ns, 3)), rng.random(ns)
    options = dict(method=args.method, tol=args.tol)
    plan = _api._plan(t, s, w, **options)
    print(f"{nt:.0e} targets, {ns:.0e} sources, 3D double, {plan.solver!r}")

    rows = []
    for threads in (1, 2):
        sec, local = seconds(lambda: pynelo.kernel_sum(t, s, w, threads=threads, **options))
        rows.append((f"kernel_sum, 1 process, {threads} thread(s)", sec))
    # The source side alone: one target, with the whole problem's grid pinned.
    solver = plan.solver
    origin, length, depth, nrn_n = solver._grid(t, s)
    if solver.get_solver_type() in ("fmm", "tree", "nrnmm"):
        solver.set_domain(origin, length)
        solver.set_Depth(depth)
        solver.set_nrn_N(nrn_n)
    solver.set_threads(1)
    ans = np.zeros(1)
    sec, _ = seconds(lambda: solver.solve(t[:1], w, s, ans))
    rows.append(("one chunk's source side (1 target, 1 thread)", sec))

    for workers in (1, 2):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                          silence_logs=40) as cluster, Client(cluster) as client:
            result = pdask.kernel_sum(t, s, w, **options)
            sec, got = seconds(lambda: client.compute(result).result())
            assert np.array_equal(got, local), "not bit-identical"
            rows.append((f"pynelo.dask, {workers} worker(s) x 1 thread, {result.numblocks[0]} chunk(s)", sec))
    width = max(len(r[0]) for r in rows)
    for name, sec in rows:
        print(f"{name:<{width}}  {sec:8.2f} s")
    d1, d2 = rows[-2][1], rows[-1][1]
    print(f"speedup 2 workers / 1 worker: {d1 / d2:.2f}; 1 worker / local 1 thread: {rows[0][1] / d1:.2f}")


if __name__ == "__main__":
    main()
