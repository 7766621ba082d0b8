"""Build time of the compressed M2L tables per poly_ord (1/r: one table per solve), at each CPU level.

    python bench/m2l_build.py [--orders 6,8,10,12,14] [--threshold 1e-12] [--where installed|BUILD_DIR]

One thread, 3D float64, "adaptive_fmm" on 2e4 uniform points (the table does not
depend on the points); prints the "M2L compress" stage per order and its
seconds per cubed node count, the constant `build` of
pynelo._tuning.M2L_COMPRESSED. One child process per level this CPU runs
(PYNELO_CPU_LEVEL).
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from cpu_levels import cpu_name  # noqa: E402
from matched_levels import levels_of  # noqa: E402

CHILD = r"""
import sys
if sys.argv[1] != "installed":
    sys.path.insert(0, sys.argv[1])
import numpy as np
import pynelo
n = 20000
rng = np.random.default_rng(0)
t, s, w = rng.random((n, 3)), rng.random((n, 3)), rng.random(n)
for p in map(int, sys.argv[2].split(",")):
    sv = pynelo.nelod3()
    sv.set_threads(1)
    sv.set_solver_type("adaptive_fmm")
    sv.set_poly_ord(p)
    sv.set_trans_sym_flag(1)
    sv.set_leaf_size(400)
    sv.set_m2l_compression(float(sys.argv[3]))
    sv.solve(t, w, s, np.zeros(n))
    b = sv.get_timings()["M2L compress"] / 1e3
    print(f"| {pynelo.show_config(mode='dicts')['level']} | {p} | {b:.2f} | {b / (p + 1) ** 9:.2g} |", flush=True)
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--orders", default="6,8,10,12,14")
    ap.add_argument("--threshold", default="1e-12")
    ap.add_argument("--where", default="installed")
    a = ap.parse_args()
    print(f"CPU: {cpu_name()}; one thread; threshold {a.threshold}")
    print("| level | poly_ord | build s | s per nodes^3 |\n|---|---|---|---|", flush=True)
    for level in levels_of(a.where):
        subprocess.run([sys.executable, "-c", CHILD, a.where, a.orders, a.threshold],
                       env=dict(os.environ, PYNELO_CPU_LEVEL=level), check=True)


if __name__ == "__main__":
    main()
