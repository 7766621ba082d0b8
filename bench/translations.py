"""M2M and L2L: the dense matrices against one axis at a time (separable_translations).

    python bench/translations.py [--n 100000] [--kinds sphere,uniform] [--p 5,7,9] [--gradient]

"adaptive_fmm" (trans_sym_flag 1, compressed M2L at threshold 1e-9, fast arithmetic,
leaf_size 192, one thread) on 3D 1/r points, targets = sources; per setting a
first solve and a second with the structure kept (as a Plan applies), the
second's process CPU seconds and its M2M, L2L and M2L stage times (wall ms).
Both forms alternate twice so that a loaded machine stretches them alike.
"""
import argparse
import os

os.environ.setdefault("OMP_NUM_THREADS", "1")

import time  # noqa: E402

import numpy as np  # noqa: E402

import pynelo  # noqa: E402


def points(kind, n, rng):
    if kind == "sphere":
        x = rng.standard_normal((n, 3))
        return x / np.linalg.norm(x, axis=1)[:, None]
    return rng.random((n, 3))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--kinds", default="sphere,uniform")
    ap.add_argument("--p", default="5,7,9")
    ap.add_argument("--gradient", action="store_true", help="potential and gradient (solve_full)")
    a = ap.parse_args()
    print("| points | n | p | M2M / L2L | 2nd solve CPU s | M2M ms | L2L ms | M2L ms |")
    print("|---|---|---|---|---|---|---|---|")
    for kind in a.kinds.split(","):
        rng = np.random.default_rng(0)
        x, w = points(kind, a.n, rng), rng.random(a.n)
        for p in (int(v) for v in a.p.split(",")):
            for separable in (False, True, False, True):
                s = pynelo.nelod3()
                s.set_solver_type("adaptive_fmm")
                s.set_poly_ord(p)
                s.set_trans_sym_flag(1)
                s.set_threads(1)
                s.set_fast_arithmetic(True)
                s.set_separable_translations(separable)
                s.set_m2l_compression(1e-9)
                s._keep_structure(True)
                ans, grad = np.zeros(a.n), (np.zeros((a.n, 3)) if a.gradient else None)
                s.solve_full(x, w, None, x, ans, grad)
                before = s.get_timings()
                c = time.process_time()
                s.solve_full(x, w, None, x, ans, grad)
                c = time.process_time() - c
                t = {k: v - before.get(k, 0.0) for k, v in s.get_timings().items()}
                print(f"| {kind} | {a.n:.0e} | {p} | {'separable' if separable else 'dense'} | {c:.2f} "
                      f"| {t.get('M2M', 0):.0f} | {t.get('L2L', 0):.0f} | {t.get('M2L', 0):.0f} |", flush=True)


if __name__ == "__main__":
    main()
