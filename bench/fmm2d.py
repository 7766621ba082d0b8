"""kernel_sum(kernel="log") against fmm2dpy's rfmm2d at fmm2dpy's own error, in 2D.

    python bench/fmm2d.py [--n 200000,1000000] [--dist uniform,clustered] [--eps 1e-3,1e-6]
                          [--venv build/fmm2d-venv] [--sample 1000] [--out FILE]

fmm2dpy needs NumPy < 2, so it runs in a virtual environment of its own (made on
first use with `pip install "numpy<2" fmm2dpy`, from the configured package
index); the points travel in an .npz file and its potentials come back the same
way. For each point set and eps: fmm2dpy's time and its relative L2 error at
--sample targets against a NumPy direct sum, then pynelo.kernel_sum with tol set
to that error (its defaults otherwise, one thread) and its time and error.
Times are process CPU seconds of one thread in each process. The log kernel:
fmm2dpy sums c_j log|x - y_j|, pynelo's "log" is -log r; errors are relative, so
the sign does not matter.
"""
import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import pynelo

RUN_FMM2D = r"""
import sys, time, numpy as np, fmm2dpy
d = np.load(sys.argv[1])
t0 = time.process_time()
out = fmm2dpy.rfmm2d(eps=float(sys.argv[2]), sources=d["sources"].T.copy(), charges=d["weights"],
                     targets=d["targets"].T.copy(), pgt=1)
seconds = time.process_time() - t0
np.savez(sys.argv[3], pot=out.pottarg, seconds=seconds)
"""


def venv_python(path):
    py = Path(path) / "bin" / "python"
    if not py.exists():
        subprocess.run([sys.executable, "-m", "venv", str(path)], check=True)
        subprocess.run([str(py), "-m", "pip", "install", "-q", "numpy<2", "fmm2dpy"], check=True)
    return str(py)


def points(kind, n, rng):
    """uniform: the unit square; clustered: a mixture of 20 Gaussian blobs of width 0.01-0.05."""
    if kind == "uniform":
        return rng.random((n, 2))
    centres = rng.random((20, 2))
    widths = rng.uniform(0.01, 0.05, 20)
    k = rng.integers(0, 20, n)
    return centres[k] + rng.standard_normal((n, 2)) * widths[k, None]


def direct_log(t, s, w):
    out = np.empty(len(t))
    for i0 in range(0, len(t), 64):
        d = t[i0:i0 + 64, None, :] - s[None]
        out[i0:i0 + 64] = (np.log(np.sqrt((d ** 2).sum(-1))) * w).sum(1)
    return out


def rel(a, ref):
    return float(np.linalg.norm(a - ref) / np.linalg.norm(ref))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", default="200000")
    ap.add_argument("--dist", default="uniform,clustered")
    ap.add_argument("--eps", default="1e-3,1e-6")
    ap.add_argument("--venv", default="build/fmm2d-venv")
    ap.add_argument("--sample", type=int, default=1000)
    ap.add_argument("--out", default=None)
    args = ap.parse_args(argv)
    py = venv_python(args.venv)
    rows = []
    for n in (int(float(v)) for v in args.n.split(",")):
        for kind in args.dist.split(","):
            rng = np.random.default_rng(3)
            t, s, w = points(kind, n, rng), points(kind, n, rng), rng.random(n)
            idx = rng.choice(n, min(args.sample, n), replace=False)
            ref = direct_log(t[idx], s, w)
            with tempfile.TemporaryDirectory() as tmp:
                data, result = os.path.join(tmp, "in.npz"), os.path.join(tmp, "out.npz")
                np.savez(data, targets=t, sources=s, weights=w)
                for eps in (float(v) for v in args.eps.split(",")):
                    subprocess.run([py, "-c", RUN_FMM2D, data, str(eps), result], check=True,
                                   env=dict(os.environ, OMP_NUM_THREADS="1"))
                    r = np.load(result)
                    peer_s, peer_err = float(r["seconds"]), rel(r["pot"][idx], ref)
                    t0 = time.process_time()
                    ans, info = pynelo.kernel_sum(t, s, w, kernel="log", tol=peer_err, threads=1, return_info=True)
                    ours_s = time.process_time() - t0
                    row = dict(n=n, dist=kind, eps=eps, fmm2d_cpu=peer_s, fmm2d_error=peer_err, cpu=ours_s,
                               error=rel(-ans[idx], ref), method=info["method"], poly_ord=info.get("poly_ord"),
                               ratio=ours_s / peer_s)
                    rows.append(row)
                    print(f"{kind:9s} n={n:.0e} eps={eps:.0e}: fmm2dpy {peer_s:.2f} s err {peer_err:.1e} | "
                          f"kernel_sum {ours_s:.2f} s err {row['error']:.1e} ({info['method']}, p "
                          f"{info.get('poly_ord')}) | {row['ratio']:.2f}x", flush=True)
    if args.out:
        Path(args.out).write_text(json.dumps(dict(machine=platform.processor() or platform.machine(),
                                                  pynelo=pynelo.__version__, level=pynelo._pynelo.cpu_level,
                                                  rows=rows), indent=1))
    return rows


if __name__ == "__main__":
    main()
