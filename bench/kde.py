"""pynelo.gaussian_kde against scipy.stats.gaussian_kde: accuracy and time, per tol.

    python bench/kde.py [--sizes 1e4,1e5] [--dims 1,2,3] [--tols 1e-2,1e-3,1e-6] [--smoke]

Data: n points from a mixture of two Gaussians (widths 1 and 0.3, correlated
axes); the density is evaluated at the n data points themselves. SciPy runs on
1000 of them and its time is scaled to n (its cost is linear in the number of
evaluation points); the error is the relative L2 error there. "small at tol" is
the share of targets whose fast density at tol is below 10 tol times the root
mean square: the share a sum at that tol would have to sum again. Then logpdf far in the tails: 2000 points 8-60
bandwidths from the data, against SciPy's logpdf on all of them. One thread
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


def far_points(rng, kde, m):
    """m points at 8-60 bandwidths (of the first axis) beyond the data, in random directions."""
    direction = rng.normal(size=(kde.d, m))
    direction /= np.linalg.norm(direction, axis=0)
    reach = np.sqrt(kde.covariance[0, 0]) * rng.uniform(8, 60, m)
    centre = kde.dataset.mean(axis=1, keepdims=True)
    spread = np.abs(kde.dataset - centre).max()
    return centre + direction * (spread + reach)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="1e4,1e5")
    ap.add_argument("--dims", default="1,2,3")
    ap.add_argument("--tols", default="1e-2,1e-3,1e-6")
    ap.add_argument("--smoke", action="store_true")
    cfg = ap.parse_args(argv)
    from scipy import stats
    try:
        from threadpoolctl import threadpool_limits
        limit = threadpool_limits(1)
    except ImportError:
        limit = None
    sizes = [2000] if cfg.smoke else [int(float(v)) for v in cfg.sizes.split(",")]
    tols = [float(v) for v in cfg.tols.split(",")]
    rows = ["| d | n | tol | pynelo [s] | SciPy [s] (scaled) | speed-up | rel. L2 error | small at tol | "
            "far logpdf pynelo [s] | far logpdf SciPy [s] |", "|---|---|---|---|---|---|---|---|---|---|"]
    for d in [int(v) for v in cfg.dims.split(",")]:
        for n in sizes:
            rng = np.random.default_rng(d)
            x = mixture(rng, d, n)
            idx = np.sort(rng.choice(n, min(n, 1000), replace=False))
            ref_kde = stats.gaussian_kde(x)
            ref, t_scipy = cpu(lambda: ref_kde(x[:, idx]))
            t_scipy *= n / len(idx)
            far = far_points(rng, ref_kde, 200 if cfg.smoke else 2000)
            far_ref, t_far_scipy = cpu(lambda: ref_kde.logpdf(far))
            for tol in tols:
                kde = pynelo.gaussian_kde(x, tol=tol, threads=1)
                got, t_nelo = cpu(lambda: kde(x))
                y = kde._data()  # the targets are the data: the share of small first values
                first = pynelo.kernel_sum(y, y, kde.weights, kernel="gaussian", epsilon=np.sqrt(0.5), tol=tol,
                                          threads=1)
                resummed = float(np.mean(first <= 10 * tol * np.sqrt(np.mean(first * first))))
                far_got, t_far = cpu(lambda: kde.logpdf(far))
                err = np.linalg.norm(got[idx] - ref) / np.linalg.norm(ref)
                far_err = np.max(np.abs(far_got - far_ref))
                rows.append(f"| {d} | {n:.0e} | {tol:.0e} | {t_nelo:.3g} | {t_scipy:.3g} | {t_scipy / t_nelo:.0f}x | "
                            f"{err:.1e} | {resummed:.0%} | {t_far:.3g} (max log error {far_err:.0e}) | "
                            f"{t_far_scipy:.3g} |")
                print(rows[-1], flush=True)
    if limit is not None:
        limit.restore_original_limits()
    print("\n".join(rows))
    return rows


if __name__ == "__main__":
    main(sys.argv[1:])
