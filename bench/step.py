"""A time step of a moved Plan against a fresh kernel_sum, side by side.

    cd bench && PYTHONPATH=../build/dev python step.py --sizes 1e6 --kinds uniform,plummer,sphere \
        --tols 1e-6,1e-3 --repeats 3

3D, double, 1/r, one thread: Plan(x, skip_coincident=True, gradient=True, tol=t)
applied once; then per repeat the points move by 1e-4 (standard normal) and
three calls run in turn on the moved points: the plan's step
(update(x).apply(w, gradient=True)), a fresh kernel_sum(x, x, w,
skip_coincident=True, gradient=True, tol=t) as a user calls it, and the same
fresh call with the cube's side left unquantised (the rule before
set_quantised_side, for the cost of the quantised cube). Each point set is new,
so nothing a step keeps comes from equal points. Process CPU seconds, best of
the repeats; the step's stages (the solver's milliseconds) from its last repeat.
"""
import argparse
import json
import os
import sys
import time

import numpy as np

import pynelo
from pynelo import _api
from adaptive import points
from tolerance import cpu_name


def cpu(f):
    t0 = time.process_time()
    f()
    return time.process_time() - t0


def unquantised(f):
    """f() with kernel_sum's cube side as before quantisation (planning's point counts too)."""
    configure, cube = _api._configure, _api._pynelo._geometry.cube

    def plain_configure(*a, **k):
        plan = configure(*a, **k)
        plan.solver.set_quantised_side(False)
        return plan

    _api._configure = plain_configure
    _api._pynelo._geometry.cube = lambda t, s, finest, quantise=False: cube(t, s, finest)
    try:
        return f()
    finally:
        _api._configure, _api._pynelo._geometry.cube = configure, cube


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="2e5")
    ap.add_argument("--kinds", default="uniform,plummer,sphere")
    ap.add_argument("--tols", default="1e-6,1e-3")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--json", default=None)
    args = ap.parse_args()
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    res = dict(machine=f"{cpu_name()}, {os.cpu_count()} CPUs, one thread",
               command="python bench/step.py " + " ".join(sys.argv[1:]), runs=[])
    print(f"{'kind':<8} {'n':>8} {'tol':>8} {'fresh s':>8} {'unquant s':>9} {'step s':>7} {'step/fresh':>10} "
          f"{'fresh q/u':>9}  plan; step stages ms", flush=True)
    for kind in args.kinds.split(","):
        for n in (int(float(v)) for v in args.sizes.split(",")):
            x0 = points(kind, n)
            w = np.random.default_rng(1).random(n)
            for tol in (float(t) for t in args.tols.split(",")):
                opts = dict(skip_coincident=True, gradient=True, tol=tol, threads=1)
                plan = pynelo.Plan(x0, **opts)
                plan.apply(w, gradient=True)
                rng = np.random.default_rng(4)
                x = x0
                fresh, plain, step = [], [], []
                for _ in range(args.repeats):
                    x = x + 1e-4 * rng.standard_normal(x.shape)
                    before = dict(plan._solver.get_timings())
                    step.append(cpu(lambda: plan.update(x).apply(w, gradient=True)))
                    after = plan._solver.get_timings()
                    stages = {k: v - before.get(k, 0.0) for k, v in after.items()
                              if not k.startswith("total") and v - before.get(k, 0.0)}
                    fresh.append(cpu(lambda: pynelo.kernel_sum(x, x, w, **opts)))
                    plain.append(cpu(lambda: unquantised(lambda: pynelo.kernel_sum(x, x, w, **opts))))
                info = plan.info
                chosen = {k: info.get(k) for k in ("method", "poly_ord", "Depth", "m2l_compression")}
                row = dict(kind=kind, n=n, tol=tol, fresh_s=min(fresh), unquantised_s=min(plain), step_s=min(step),
                           ratio=min(step) / min(fresh), fresh_vs_unquantised=min(fresh) / min(plain),
                           fresh_all=fresh, unquantised_all=plain, step_all=step, plan=chosen, step_stage_ms=stages)
                res["runs"].append(row)
                print(f"{kind:<8} {n:>8} {tol:8.2g} {row['fresh_s']:8.2f} {row['unquantised_s']:9.2f} "
                      f"{row['step_s']:7.2f} {row['ratio']:10.2f} {row['fresh_vs_unquantised']:9.2f}  {chosen}; "
                      f"{ {k: int(v) for k, v in sorted(stages.items())} }", flush=True)
                if args.json:
                    with open(args.json, "w") as f:
                        json.dump(res, f, indent=1)


if __name__ == "__main__":
    main()
