"""Speed at every compiled CPU level this machine runs, side by side in one run.

    python bench/cpu_levels.py [--n 200000] [--pairs 6000] [--repeats 3] [--levels x86-64-v2,x86-64-v3]
                               [--old BUILD_DIR] [--out bench/results/cpu_levels.json]

For each level (a child process with PYNELO_CPU_LEVEL set), one thread, double:
  - the direct loop of "exact" 1/r in 3D: G pairs/s with the default and with
    fast_arithmetic, --pairs targets x --pairs sources;
  - the class "fmm" (p 5, trans_sym_flag 1, planned Depth) on --n uniform
    points, targets = sources: total and M2L time;
  - kernel_sum(tol=3e-6) on --n uniform targets and other sources: time and
    its plan.
--old adds a build directory of an earlier version as one more column (the
module it holds, whatever its level). Times are the best of --repeats, in
process CPU time (other load on a shared machine does not count). Prints a
Markdown table with the CPU and writes the rows to --out.
"""
import argparse
import json
import os
import platform
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import json, sys, time
if sys.argv[1] != "installed":
    sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import numpy as np
import pynelo
from timing import best_cpu_of
n, npairs, repeats = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
out = {"level": getattr(pynelo._pynelo, "cpu_level", "old build")}
rng = np.random.default_rng(0)
x, y = rng.random((npairs, 3)), rng.random((npairs, 3)) + 1e-3
w = rng.random(npairs)
for fast in (False, True):
    s = pynelo.nelod3()
    s.set_threads(1)
    s.set_fast_arithmetic(fast)
    ans = np.zeros(npairs)
    t = best_cpu_of(lambda: s.solve(x, w, y, ans), repeats)
    out["direct_fast" if fast else "direct"] = npairs * npairs / t / 1e9
p = rng.random((n, 3))
q = rng.random(n)
s = pynelo.nelod3()
s.set_threads(1)
s.set_solver_type("fmm")
s.set_poly_ord(5)
s.set_trans_sym_flag(1)
ans = np.zeros(n)
best, m2l = float("inf"), None
for _ in range(repeats):
    ans[:] = 0
    before = s.get_timings().get("M2L", 0)  # milliseconds, accumulated over solves
    t0 = time.process_time()
    s.solve(p, q, p, ans)
    t = time.process_time() - t0
    if t < best:
        best, m2l = t, (s.get_timings().get("M2L", 0) - before) / 1e3
out["fmm_p5"], out["fmm_p5_m2l"] = best, m2l
t2 = rng.random((n, 3))
best = float("inf")
for _ in range(repeats):
    t0 = time.process_time()
    r, info = pynelo.kernel_sum(t2, p, q, tol=3e-6, threads=1, return_info=True)
    best = min(best, time.process_time() - t0)
out["kernel_sum_3e-6"] = best
out["kernel_sum_plan"] = {k: info.get(k) for k in ("method", "poly_ord", "Depth", "leaf_size", "m2l_compression")}
print(json.dumps(out))
"""


def run(where, level, args):
    env = {k: v for k, v in os.environ.items() if k != "PYNELO_CPU_LEVEL"}
    if level:
        env["PYNELO_CPU_LEVEL"] = level
    r = subprocess.run([sys.executable, "-c", CHILD, where, HERE, str(args.n), str(args.pairs), str(args.repeats)],
                       env=env, capture_output=True, text=True, check=True)
    return json.loads(r.stdout.splitlines()[-1])


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=200000)
    ap.add_argument("--pairs", type=int, default=6000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--levels", default="")
    ap.add_argument("--where", default="installed", help="build directory of the module, or 'installed'")
    ap.add_argument("--old", default="")
    ap.add_argument("--out", default=os.path.join(HERE, "results", "cpu_levels.json"))
    args = ap.parse_args()
    if args.levels:
        levels = args.levels.split(",")
    else:
        code = ("import sys\nif sys.argv[1] != 'installed': sys.path.insert(0, sys.argv[1])\nimport pynelo\n"
                "c = pynelo.show_config(mode='dicts')\nprint(*[lv for lv in c['built_levels'] if lv in c['cpu_levels']])")
        levels = subprocess.run([sys.executable, "-c", code, args.where], capture_output=True, text=True,
                                check=True).stdout.split()
    rows = [("old build", run(args.old, None, args))] if args.old else []
    rows += [(lv, run(args.where, lv, args)) for lv in levels]
    cpu = cpu_name()
    print(f"CPU: {cpu}; one thread, double, best of {args.repeats} (process CPU time)")
    print(f"command: python bench/cpu_levels.py --n {args.n} --pairs {args.pairs}"
          + (f" --old {args.old}" if args.old else ""))
    print("| build | direct 1/r (G pairs/s) | fast_arithmetic | fast / default | fmm p 5 (s) | its M2L (s) "
          "| kernel_sum tol 3e-6 (s) | its plan |")
    print("|---|---|---|---|---|---|---|---|")
    for name, r in rows:
        plan = ", ".join(f"{k} {v}" for k, v in r["kernel_sum_plan"].items() if v is not None)
        fmt = lambda v: "-" if v is None else f"{v:.2f}"  # noqa: E731
        print(f"| {name} | {r['direct']:.3f} | {r['direct_fast']:.3f} | {r['direct_fast'] / r['direct']:.2f} "
              f"| {fmt(r['fmm_p5'])} | {fmt(r['fmm_p5_m2l'])} | {fmt(r['kernel_sum_3e-6'])} "
              f"| {plan} |")
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump({"cpu": cpu, "n": args.n, "pairs": args.pairs, "rows": dict(rows)}, f, indent=1)


if __name__ == "__main__":
    main()
