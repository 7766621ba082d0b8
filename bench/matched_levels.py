"""kernel_sum as a user calls it, against fmm3dpy at fmm3dpy's own error, at each CPU level side by side.

    python bench/matched_levels.py [--n 1000000] [--dist uniform,plummer,sphere] [--eps 1e-3,1e-6,1e-9]
                                   [--levels x86-64-v4,x86-64-v3] [--where installed|BUILD_DIR]
                                   [--sample 1000] [--out bench/results/matched_levels.json]

Per point set (3D float64, n targets and n other sources, weights in [0.5, 1.5),
the point sets of bench/high_accuracy.py) and eps: fmm3dpy's lfmm3d (one
thread) and its relative L2 error on --sample targets against a NumPy direct
sum; then, in a child process per CPU level (PYNELO_CPU_LEVEL), the user's call
`kernel_sum(targets, sources, weights, tol=that error, threads=1)` with every
other argument at its default (verify on, its check's cost included), its time,
error and plan. Times are process CPU seconds (other load on a shared machine
does not count). --levels defaults to the levels this CPU runs, highest first.
Prints a Markdown table with the CPU and writes the rows to --out, rewritten
after each row.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from cpu_levels import cpu_name  # noqa: E402

CHILD = r"""
import json, sys, time
if sys.argv[1] != "installed":
    sys.path.insert(0, sys.argv[1])
import numpy as np
import pynelo
d = np.load(sys.argv[2])
tol = float(sys.argv[3])
c0 = time.process_time()
ans, info = pynelo.kernel_sum(d["t"], d["s"], d["w"], tol=tol, threads=1, return_info=True)
cpu = time.process_time() - c0
plan = {k: info.get(k) for k in ("method", "poly_ord", "Depth", "leaf_size", "m2l_compression", "retries")}
np.save(sys.argv[4], ans[d["idx"]])
print(json.dumps(dict(level=pynelo.show_config(mode="dicts")["level"], cpu=cpu, plan=plan,
                      estimated_error=info.get("estimated_error"))))
"""


def levels_of(where):
    code = ("import sys\nif sys.argv[1] != 'installed': sys.path.insert(0, sys.argv[1])\nimport pynelo\n"
            "c = pynelo.show_config(mode='dicts')\nprint(*[lv for lv in c['built_levels'] if lv in c['cpu_levels']])")
    out = subprocess.run([sys.executable, "-c", code, where], capture_output=True, text=True, check=True).stdout
    return out.split()[::-1]


def fmm3d(t, w, s, eps):
    import fmm3dpy

    c0 = time.process_time()
    out = fmm3dpy.lfmm3d(eps=eps, sources=np.ascontiguousarray(s.T), charges=w, targets=np.ascontiguousarray(t.T),
                         pgt=1)
    # fmm3dpy's Laplace potential carries the factor 1 / (4 pi).
    return time.process_time() - c0, out.pottarg * (4 * np.pi)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", default="1000000")
    ap.add_argument("--dist", default="uniform,plummer,sphere")
    ap.add_argument("--eps", default="1e-3,1e-6,1e-9")
    ap.add_argument("--levels", default="")
    ap.add_argument("--where", default="installed", help="build directory of the module, or 'installed'")
    ap.add_argument("--sample", type=int, default=1000)
    ap.add_argument("--out", default=os.path.join(HERE, "results", "matched_levels.json"))
    a = ap.parse_args()
    if a.where != "installed":
        sys.path.insert(0, a.where)
    from high_accuracy import direct_sum, points, rel_l2  # it imports pynelo
    levels = a.levels.split(",") if a.levels else levels_of(a.where)
    cpu = cpu_name()
    rows = []
    print(f"CPU: {cpu}; one thread, process CPU seconds; levels {', '.join(levels)}")
    print("| points | n | fmm3dpy eps | fmm3dpy s / error | level | kernel_sum s / error | plan | time / fmm3dpy |")
    print("|---|---|---|---|---|---|---|---|")
    tmp = tempfile.mkdtemp()
    for dist in a.dist.split(","):
        for n in (int(float(x)) for x in a.n.split(",")):
            rng = np.random.default_rng(0)
            t, s = points(dist, n, rng), points(dist, n, rng)
            w = rng.random(n) + 0.5
            idx = rng.choice(n, min(n, a.sample), replace=False)
            ref = direct_sum(t[idx], s, w)
            data = os.path.join(tmp, "points.npz")
            np.savez(data, t=t, s=s, w=w, idx=idx)
            for eps in (float(x) for x in a.eps.split(",")):
                f_cpu, f_ans = fmm3d(t, w, s, eps)
                f_err = rel_l2(f_ans[idx], ref)
                for level in levels:
                    env = dict(os.environ, PYNELO_CPU_LEVEL=level)
                    res = os.path.join(tmp, "ans.npy")
                    r = subprocess.run([sys.executable, "-c", CHILD, a.where, data, repr(f_err), res], env=env,
                                       capture_output=True, text=True, check=True)
                    k = json.loads(r.stdout.splitlines()[-1])
                    k.update(dist=dist, n=n, eps=eps, fmm3d_cpu=f_cpu, fmm3d_error=f_err,
                             error=rel_l2(np.load(res), ref))
                    rows.append(k)
                    with open(a.out, "w") as f:
                        json.dump(dict(cpu=cpu, command=" ".join(sys.argv), rows=rows), f, indent=1)
                    plan = ", ".join(f"{key} {v:.2g}" if isinstance(v, float) else f"{key} {v}"
                                     for key, v in k["plan"].items() if v not in (None, 0, False))
                    print(f"| {dist} | {n:.0e} | {eps:g} | {f_cpu:.2f} / {f_err:.1e} | {k['level']} "
                          f"| {k['cpu']:.2f} / {k['error']:.1e} | {plan} | {k['cpu'] / f_cpu:.2f} |", flush=True)


if __name__ == "__main__":
    main()
