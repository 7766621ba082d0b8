"""pynelo.dask.kernel_sum on a LocalCluster of 1 and 2 worker processes against
pynelo.kernel_sum on one process, with the stage costs that set the scaling.

    python bench/dask_scaling.py [--targets 1e6] [--sources 1e6] [--tol 1e-4] [--method fmm]

3D double, uniform points in the unit cube, 1/r. Every configuration is run in
this one process, one after the other, so the ratios come from one run of the
(shared) machine. The Dask runs are checked bit-identical to the local sum.
Printed: the stage times of the whole solve on one thread; wall seconds of the
local solve (1 and 2 threads), of the source side alone (the solve of one
target with the whole problem's plan pinned: what every chunk repeats), and of
the Dask solve on 1 worker x 1 thread and 2 workers x 1 thread (one chunk per
worker); and the CPU seconds of each chunk when the targets are cut into 1, 2, 4
chunks (run one after the other, so the machine's load hardly matters), with the
speed-up they give: the cost model measured.
"""
import argparse
import copy
import time

import numpy as np

import pynelo
import pynelo.dask as pdask
from pynelo import _testing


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
    ap.add_argument("--split", type=int, nargs="*", default=[1, 2, 4],
                    help="chunk counts whose per-chunk CPU time is measured (include 1)")
    args = ap.parse_args()
    from distributed import Client, LocalCluster

    rng = np.random.default_rng(0)
    nt, ns = int(args.targets), int(args.sources)
    t, s, w = rng.random((nt, 3)), rng.random((ns, 3)), rng.random(ns)
    options = dict(method=args.method, tol=args.tol)
    plan = _testing.plan(t, s, w, **options)
    print(f"{nt:.0e} targets, {ns:.0e} sources, 3D double, {plan.solver!r}")

    rows = []
    for threads in (1, 2):
        sec, local = seconds(lambda: pynelo.kernel_sum(t, s, w, threads=threads, **options))
        rows.append((f"kernel_sum, 1 process, {threads} thread(s)", sec))
    # The source side alone: one target, with the whole problem's grid pinned.
    solver = plan.solver
    depth, nrn_n = solver._grid(t, s)[2:]
    if solver.get_solver_type() in ("fmm", "tree", "nrnmm"):
        solver._set_domain_of_points(t, s)
        solver.set_Depth(depth)
        solver.set_nrn_N(nrn_n)
    solver.set_threads(1)
    full = np.zeros(nt)
    solver.solve(t, w, s, full)
    assert np.array_equal(full, local), "pinning the plan changed bits"
    stages = {k: v / 1000 for k, v in solver.get_timings().items() if not k.startswith("total")}
    print("stages of the whole solve, 1 thread [s]: " + ", ".join(f"{k} {v:.2f}" for k, v in stages.items()))
    ans = np.zeros(1)
    sec, _ = seconds(lambda: solver.solve(t[:1], w, s, ans))
    rows.append(("one chunk's source side (1 target, 1 thread)", sec))

    # CPU seconds of each chunk when the targets are cut into W chunks as pynelo.dask
    # cuts them, solved one after the other on one thread: what each of W workers
    # would spend, independent of the machine's load.
    order = pdask._morton_order(t)
    cpu = {}
    for workers in args.split:
        size = -(-nt // workers)
        times = []
        for i in range(0, nt, size):
            chunk = t[order[i:i + size]]
            out = np.zeros(len(chunk))
            start = time.process_time()
            solver.solve(chunk, w, s, out)
            times.append(time.process_time() - start)
            assert np.array_equal(out, local[order[i:i + size]])
        cpu[workers] = times
        speedup = f"; modelled speed-up over W = 1: {sum(cpu[1]) / max(times):.2f}" if 1 in cpu else ""
        print(f"W = {workers}: CPU seconds per chunk " + ", ".join(f"{x:.2f}" for x in times) + speedup)

    # One worker solving 8 chunks one after the other, each on its own copy of the
    # solver as pynelo.dask's tasks are: the source side built per chunk, against
    # built once and shared (what pynelo.dask does).
    size = -(-nt // 8)
    for keep in (False, True):
        solver._keep_sources(keep)
        start = time.process_time()
        for i in range(0, nt, size):
            out = np.zeros(len(order[i:i + size]))
            copy.copy(solver).solve(t[order[i:i + size]], w, s, out)
            assert np.array_equal(out, local[order[i:i + size]])
        rows.append((f"8 chunks on 1 worker, CPU s, source side {'shared' if keep else 'per chunk'}",
                     time.process_time() - start))
    solver._keep_sources(False)

    solved = {}
    for workers in (1, 2):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                          silence_logs=40) as cluster, Client(cluster) as client:
            plan_sec, result = seconds(lambda: pdask.kernel_sum(t, s, w, **options))
            rows.append((f"  planning and graph on the client ({workers} worker(s))", plan_sec))
            sec, got = seconds(lambda: client.compute(result).result())
            assert np.array_equal(got, local), "not bit-identical"
            solved[workers] = sec
            rows.append((f"pynelo.dask, {workers} worker(s) x 1 thread, {result.numblocks[0]} chunk(s)", sec))
    width = max(len(r[0]) for r in rows)
    for name, sec in rows:
        print(f"{name:<{width}}  {sec:8.2f} s")
    d1, d2 = solved[1], solved[2]
    print(f"speedup 2 workers / 1 worker: {d1 / d2:.2f}; 1 worker / local 1 thread: {rows[0][1] / d1:.2f}")


if __name__ == "__main__":
    main()
