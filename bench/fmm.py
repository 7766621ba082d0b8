"""Solver "fmm": scaling at a fixed number of points per leaf, and error and time
per poly_ord and trans_sym_flag against "exact".

    python bench/fmm.py [scaling|accuracy] [--large]

Times are the process CPU time (the solve runs on one thread, so this is its
cost, unaffected by other load on the machine) and the wall time, best of
`repeats`.

scaling: 3D, n uniform random targets and n sources, Depth chosen so that a
leaf holds about 50 of each (n = 50 * 8^(Depth-1)); the cost per point stays flat
if the method is O(N). The error is measured on 1000 sampled targets against a
NumPy direct sum.

accuracy: 3D, n = 25600, Depth 4 (50 points per leaf); relative L2 error and
time against "exact" for each poly_ord, both M2L modes, float64 and float32.
"""
import sys
import time

import numpy as np

import pynelo


def timed(f, repeats):
    best_cpu = best_wall = float("inf")
    for _ in range(repeats):
        c0, w0 = time.process_time(), time.perf_counter()
        f()
        best_cpu = min(best_cpu, time.process_time() - c0)
        best_wall = min(best_wall, time.perf_counter() - w0)
    return best_cpu, best_wall


def direct_sum(targets, sources, weights):
    out = np.zeros(len(targets))
    for i0 in range(0, len(targets), 64):
        d = targets[i0:i0 + 64, None, :].astype(np.float64) - sources[None, :, :]
        out[i0:i0 + 64] = (weights / np.sqrt((d * d).sum(-1))).sum(1)
    return out


def rel_l2(a, ref):
    return float(np.linalg.norm(np.asarray(a, np.float64) - ref) / np.linalg.norm(ref))


def fmm(cls, poly_ord, depth, flag):
    s = cls()
    s.set_solver_type("fmm")
    s.set_poly_ord(poly_ord)
    s.set_Depth(depth)
    s.set_trans_sym_flag(flag)
    return s


def scaling(large):
    rng = np.random.default_rng(0)
    depths = (3, 4, 5, 6) if large else (3, 4, 5)
    print("scaling, 3D float64, trans_sym_flag 1, n targets and n sources, 50 of each per leaf")
    print(f"{'poly_ord':>8} {'Depth':>5} {'n':>8} {'cpu s':>7} {'wall s':>7} {'cpu us/pt':>9} {'rel err':>8}")
    for p in (2, 4):
        for depth in depths:
            n = 50 * 8 ** (depth - 1)
            t = rng.random((n, 3))
            s = rng.random((n, 3))
            w = rng.random(n) + 0.5
            ans = np.zeros(n)
            solver = fmm(pynelo.nelod3, p, depth, 1)
            cpu, wall = timed(lambda: solver.solve(t, w, s, ans), 2 if n < 300000 else 1)
            idx = rng.choice(n, 1000, replace=False)
            err = rel_l2(ans[idx], direct_sum(t[idx], s, w))
            print(f"{p:>8} {depth:>5} {n:>8} {cpu:7.2f} {wall:7.2f} {cpu / n * 1e6:9.2f} {err:8.1e}")


def accuracy():
    rng = np.random.default_rng(1)
    n, depth = 25600, 4
    print(f"accuracy, 3D, n = {n}, Depth {depth}; time of \"exact\" for comparison")
    for cls, dt in ((pynelo.nelod3, np.float64), (pynelo.nelof3, np.float32)):
        t = rng.random((n, 3)).astype(dt)
        s = rng.random((n, 3)).astype(dt)
        w = (rng.random(n) + 0.5).astype(dt)
        ex = cls()
        ref = np.zeros(n, dt)
        cpu, wall = timed(lambda: ex.solve(t, w, s, ref), 1)
        ref64 = direct_sum(t, s, w)
        print(f"{cls.__name__}: exact cpu {cpu:.2f} s, wall {wall:.2f} s, rel err {rel_l2(ref, ref64):.1e}")
        print(f"{'poly_ord':>8} {'flag':>4} {'cpu s':>7} {'wall s':>7} {'rel err':>8}")
        for p in (0, 1, 2, 3, 4, 5, 6):
            for flag in (1, 0):
                if flag == 0 and p > 4:
                    continue  # the general mode evaluates the kernel per pair of boxes: slow at high order
                ans = np.zeros(n, dt)
                sol = fmm(cls, p, depth, flag)
                cpu, wall = timed(lambda: sol.solve(t, w, s, ans), 1)
                print(f"{p:>8} {flag:>4} {cpu:7.2f} {wall:7.2f} {rel_l2(ans, ref64):8.1e}")


def main():
    what = [a for a in sys.argv[1:] if not a.startswith("--")] or ["scaling", "accuracy"]
    if "scaling" in what:
        scaling("--large" in sys.argv)
    if "accuracy" in what:
        accuracy()


if __name__ == "__main__":
    main()
