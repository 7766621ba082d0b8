"""Thread sweep: speedup of "exact" and "fmm" with 1, 2, ... threads, two Python
threads on two objects, and peak memory of "fmm" by thread count.

    python bench/threads.py [--quick] [--max-threads K]

"exact": 3D double, n targets = n sources (default 60,000; 20,000 with --quick).
"fmm": 3D double, 1e6 uniform points (2e5 with --quick), poly_ord 4,
trans_sym_flag 1, Depth 6 (about 30 points per leaf; Depth 5 with --quick).
Wall-clock seconds, best of a few runs; every result is checked bit-identical
to the one-thread result.
"""
import argparse
import os
import subprocess
import sys
import threading

import numpy as np

import pynelo
from timing import best_of



def solver(kind, threads, depth):
    s = pynelo.nelod3()
    s.set_solver_type(kind)
    s.set_threads(threads)
    if kind == "fmm":
        s.set_poly_ord(4)
        s.set_trans_sym_flag(1)
        s.set_Depth(depth)
    return s


def sweep(kind, n, depth, counts, repeats):
    rng = np.random.default_rng(0)
    x, y, w = rng.random((n, 3)), rng.random((n, 3)), rng.random(n)
    base, ref = None, None
    for k in counts:
        s = solver(kind, k, depth)
        ans = np.zeros(n)
        t = best_of(lambda: s.solve(x, w, y, ans), repeats)
        if ref is None:
            ref, base = ans.copy(), t
        same = np.array_equal(ans, ref)
        print(f"{kind:<6} n={n:<8} threads={k:<3} {t:8.3f} s  speedup {base / t:5.2f}  bit-identical {same}",
              flush=True)


def two_objects(n, repeats):
    """Two Python threads, one object each, one solver thread per object."""
    rng = np.random.default_rng(1)
    x, y, w = rng.random((n, 3)), rng.random((n, 3)), rng.random(n)
    objs = [solver("exact", 1, 0) for _ in range(2)]
    outs = [np.zeros(n), np.zeros(n)]

    def one(k):
        objs[k].solve(x, w, y, outs[k])

    serial = best_of(lambda: (one(0), one(1)), repeats)

    def concurrent():
        ts = [threading.Thread(target=one, args=(k,)) for k in range(2)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    both = best_of(concurrent, repeats)
    print(f"two objects on two Python threads, exact n={n}: one after the other {serial:.3f} s, "
          f"concurrently {both:.3f} s, speedup {serial / both:.2f}", flush=True)


PEAK = r"""
import resource, sys
import numpy as np
import pynelo
n, depth, k = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(0)
x, y, w = rng.random((n, 3)), rng.random((n, 3)), rng.random(n)
s = pynelo.nelod3(); s.set_solver_type("fmm"); s.set_poly_ord(4); s.set_trans_sym_flag(1)
s.set_Depth(depth); s.set_threads(k)
ans = np.zeros(n)
s.solve(x, w, y, ans)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def peak_memory(n, depth, counts):
    for k in counts:
        out = subprocess.run([sys.executable, "-c", PEAK, str(n), str(depth), str(k)], capture_output=True,
                             text=True, check=True)
        print(f"fmm n={n} threads={k}: peak RSS {int(out.stdout) / 1024:.0f} MiB", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--max-threads", type=int, default=len(os.sched_getaffinity(0)))
    a = ap.parse_args()
    counts = list(range(1, a.max_threads + 1))
    print(f"CPUs available to this process: {len(os.sched_getaffinity(0))}")
    n_exact = 20000 if a.quick else 60000
    n_fmm, depth = (200000, 5) if a.quick else (1000000, 6)
    repeats = 1 if a.quick else 2
    sweep("exact", n_exact, 0, counts, repeats)
    sweep("fmm", n_fmm, depth, counts, repeats)
    two_objects(n_exact // 2, repeats)
    peak_memory(n_fmm, depth, [1, 8])


if __name__ == "__main__":
    main()
