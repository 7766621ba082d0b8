"""The fast solvers skip boxes without sources or targets: the same bits as the
full grid (the test switch pynelo._testing.set_pruning(solver, False)), on clustered points with
large empty regions, at one and three threads; and a per-pair Python kernel
is still called in its order."""
import math

import numpy as np
import pytest

from pynelo import _testing
from conftest import CLASSES, configured, solve_new

FAST = [("fmm", {"poly_ord": 3, "trans_sym_flag": 1, "Depth": 5}),
        ("fmm", {"poly_ord": 2, "trans_sym_flag": 0, "Depth": 4}),
        ("tree", {"poly_ord": 3, "Depth": 5}),
        ("nrnmm", {"poly_ord": 2, "nrn_N": 11})]


def clusters(rng, n, dim, centres, spread, dtype):
    """n points in tight Gaussian clusters around the given centres, clipped to [0, 1]."""
    c = np.asarray(centres, dtype=np.float64)[:, :dim]
    pts = c[rng.integers(0, len(c), n)] + spread * rng.standard_normal((n, dim))
    return np.clip(pts, 0.0, 1.0).astype(dtype)


def clustered_problem(dim, dtype, seed=0):
    """Sources in three clusters, targets in three others (one shared), weights of both signs."""
    rng = np.random.default_rng(seed)
    s = clusters(rng, 1500, dim, [[0.1, 0.1, 0.1], [0.2, 0.85, 0.3], [0.15, 0.2, 0.9]], 0.02, dtype)
    t = clusters(rng, 900, dim, [[0.9, 0.9, 0.9], [0.85, 0.1, 0.5], [0.1, 0.12, 0.1]], 0.03, dtype)
    w = (rng.random(len(s)) - 0.3).astype(dtype)
    return t, w, s


# Settings small enough for a per-pair Python kernel.
SMALL = [("fmm", {"poly_ord": 1, "trans_sym_flag": 1, "Depth": 4}),
         ("fmm", {"poly_ord": 1, "trans_sym_flag": 0, "Depth": 3}),
         ("tree", {"poly_ord": 1, "Depth": 4}),
         ("nrnmm", {"poly_ord": 1, "nrn_N": 6})]


def bits(a):
    return np.ascontiguousarray(a).view(f"u{a.dtype.itemsize}")


def pair_on_off(cls, dt, solver, settings, t, w, s, threads=1, kernel=None, domain=None, fn2=None):
    out = []
    for on in (False, True):
        o = configured(cls, solver, threads=threads, **settings)
        if kernel is not None:
            o.set_kernel(*kernel)
        if fn2 is not None:
            o.set_fn2(fn2)
        if domain is not None:
            o.set_domain(*domain)
        _testing.set_pruning(o, on)
        out.append(solve_new(o, t, w, s, dt))
    return out


@pytest.mark.parametrize("solver,settings", FAST, ids=str)
@pytest.mark.parametrize("weighted", [True, False])
def test_same_bits_as_full_grid(cls_info, solver, settings, weighted):
    cls, dt, dim = cls_info
    t, w, s = clustered_problem(dim, dt, seed=dim)
    w = w if weighted else None
    runs = {}
    for threads, kernel in ((1, None), (1, ("gaussian", 4.0)), (1, ("log", 1.0)), (3, None)):
        off, on = pair_on_off(cls, dt, solver, settings, t, w, s, threads, kernel)
        assert np.array_equal(bits(off), bits(on)), (threads, kernel)
        runs[threads, kernel] = on
    assert np.array_equal(bits(runs[1, None]), bits(runs[3, None]))


@pytest.mark.parametrize("solver,settings", FAST, ids=str)
def test_subset_of_targets_with_fixed_domain(cls_info, solver, settings):
    # A few targets in a fixed domain: the far field of most boxes is skipped,
    # and each target keeps the bits it has in the whole solve.
    cls, dt, dim = cls_info
    t, w, s = clustered_problem(dim, dt, seed=10 + dim)
    domain = ([-0.25] * dim, 1.5)
    pick = np.random.default_rng(3).permutation(len(t))[:9]
    off, on = pair_on_off(cls, dt, solver, settings, t[pick], w, s, domain=domain)
    _, whole = pair_on_off(cls, dt, solver, settings, t, w, s, domain=domain)
    assert np.array_equal(bits(off), bits(on))
    assert np.array_equal(bits(on), bits(whole[pick]))


@pytest.mark.parametrize("fast,small", zip(FAST, SMALL), ids=str)
def test_non_finite_far_field_keeps_the_full_source_side(fast, small):
    # Where far-field kernel values are inf, an empty box's zero coefficients
    # give NaN: pruning must not drop them. inverse_distance with epsilon 0 is
    # inf at every distance; float coordinates near 1e-39 overflow 1/r.
    cls, dt, dim = CLASSES[5]
    solver, settings = fast
    t, w, s = clustered_problem(dim, dt, seed=4)
    off, on = pair_on_off(cls, dt, solver, settings, t, w, s, kernel=("inverse_distance", 0.0))
    assert np.isnan(off).any() and np.array_equal(bits(off), bits(on))
    tiny = np.float32(3e-39)
    off, on = pair_on_off(cls, dt, solver, settings, t * tiny, w, s * tiny)
    assert not np.isfinite(off).all() and np.array_equal(bits(off), bits(on))
    # A Python kernel that is inf far away: its translation table is not finite.
    def far_inf(x, y):
        r2 = sum((a - b) ** 2 for a, b in zip(x, y))
        return math.inf if r2 > 0.1 else 1.0 / (1.0 + r2)
    pick = np.random.default_rng(5).permutation(len(t))[:40]
    off, on = pair_on_off(cls, dt, *small, t[pick], w[:300], s[:300], fn2=far_inf)
    assert np.array_equal(bits(off), bits(on))


@pytest.mark.parametrize("solver,settings", SMALL, ids=str)
def test_python_kernel_call_order(solver, settings):
    # A per-pair Python kernel's calls are observable: the same calls in the
    # same order with pruning on.
    cls, dt, dim = CLASSES[4]
    t, w, s = clustered_problem(dim, dt, seed=6)
    t, w, s = t[:60], w[:80], s[:80]
    logs = {}
    results = {}
    for on in (False, True):
        log = logs[on] = []

        def kernel(x, y, log=log):
            log.append((tuple(x), tuple(y)))
            return 1.0 / (1.0 + sum((a - b) ** 2 for a, b in zip(x, y)))

        o = configured(cls, solver, **settings)
        o.set_fn2(kernel)
        _testing.set_pruning(o, on)
        results[on] = solve_new(o, t, w, s, dt)
    assert np.array_equal(bits(results[False]), bits(results[True]))
    assert logs[True] == logs[False]
