"""pynelo.gaussian_kde against scipy.stats.gaussian_kde: accuracy and time.

    python bench/kde.py [--sizes 1e4,1e5] [--dims 1,2,3] [--tol 1e-6] [--smoke]

Data: n points from a mixture of two Gaussians (widths 1 and 0.3, correlated
axes); the density is evaluated at the n data points themselves. SciPy runs on
1000 of them and its time is scaled to n (its cost is linear in the number of
evaluation points); the error is the relative L2 error there. One thread
(pynelo threads=1, SciPy's NumPy under threadpoolctl 1 when installed), process
CPU time.
"""
import argparse
import sys
import time

import numpy as np

import pynelo


def mixture(rng, d, n):
    a = rng.normal(0.0, 1.0, (d, n // 2))
    b = rng.normal(3.0, 0.3, (d, n - n // 2))
    x = np.concatenate([a, b], axis=1)
    if d > 1:
        x[1] += 0.5 * x[0]
    return x


def cpu(f):
    t0 = time.process_time()
    out = f()
    return out, time.process_time() - t0


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="1e4,1e5")
    ap.add_argument("--dims", default="1,2,3")
    ap.add_argument("--tol", type=float, default=1e-6)
    ap.add_argument("--smoke", action="store_true")
    cfg = ap.parse_args(argv)
    from scipy import stats
    try:
        from threadpoolctl import threadpool_limits
        limit = threadpool_limits(1)
    except ImportError:
        limit = None
    sizes = [2000] if cfg.smoke else [int(float(v)) for v in cfg.sizes.split(",")]
    rows = ["| d | n | pynelo [s] | SciPy [s] (scaled) | speed-up | rel. L2 error | solver |", "|---|---|---|---|---|---|---|"]
    for d in [int(v) for v in cfg.dims.split(",")]:
        for n in sizes:
            rng = np.random.default_rng(d)
            x = mixture(rng, d, n)
            idx = np.sort(rng.choice(n, min(n, 1000), replace=False))
            kde = pynelo.gaussian_kde(x, tol=cfg.tol, threads=1)
            got, t_nelo = cpu(lambda: kde(x))
            ref, t_scipy = cpu(lambda: stats.gaussian_kde(x)(x[:, idx]))
            t_scipy *= n / len(idx)
            err = np.linalg.norm(got[idx] - ref) / np.linalg.norm(ref)
            from pynelo import _testing
            y = kde._whitened
            chosen = _testing.plan(y, y, kde.weights, kernel="gaussian", epsilon=np.sqrt(0.5), tol=cfg.tol).solver
            rows.append(f"| {d} | {n:.0e} | {t_nelo:.3g} | {t_scipy:.3g} | {t_scipy / t_nelo:.0f}x | {err:.1e} | "
                        f"{chosen.get_solver_type()} p={chosen.get_poly_ord()} |")
            print(rows[-1], flush=True)
    if limit is not None:
        limit.restore_original_limits()
    print("\n".join(rows))
    return rows


if __name__ == "__main__":
    main(sys.argv[1:])
