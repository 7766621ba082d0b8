"""skip_coincident (pairs at one place are left out) and set_domain (a fixed cube
for the fast solvers): independent NumPy sums, the bits of the default settings,
the Python kernel's calls, subsets of targets, and the errors."""
import copy
import math
import pickle
import re

import numpy as np
import pytest

import pynelo
from pynelo import _testing
from conftest import CLASSES, random_problem, rel_l2, solve_new

SOLVER_TYPES = ["exact", "exact_matvec", "fmm", "tree", "nrnmm", "adaptive_fmm"]
FAST = ["fmm", "tree", "nrnmm", "adaptive_fmm"]
DEPTH = {1: 5, 2: 4, 3: 3}  # 1500 points: tens of points per leaf


def make(cls, solver_type, dim, skip=False, poly_ord=4, depth=None, nrn_n=None, domain=None):
    o = cls()
    o.set_solver_type(solver_type)
    o.set_poly_ord(poly_ord)
    o.set_Depth(DEPTH[dim] if depth is None else depth)
    if nrn_n is not None:
        o.set_nrn_N(nrn_n)
    o.set_skip_coincident(skip)
    if domain is not None:
        o.set_domain(*domain)
    return o


def solve(o, dt, t, w, s):
    return solve_new(o, t, w, s, dt)


def skip_sum(t, s, w=None):
    """sum_j w_j / |t_i - s_j| in float64 over the pairs whose coordinates are not all equal."""
    t = np.asarray(t, np.float64)
    s = np.asarray(s, np.float64)
    w = np.ones(len(s)) if w is None else np.asarray(w, np.float64)
    same = (t[:, None, :] == s[None, :, :]).all(-1)
    with np.errstate(divide="ignore", invalid="ignore"):
        terms = w / np.sqrt(((t[:, None, :] - s[None, :, :]) ** 2).sum(-1))
    return np.where(same, 0.0, terms).sum(1)


@pytest.mark.parametrize("weighted", [True, False], ids=["weighted", "unweighted"])
def test_sum_at_the_sources_leaves_out_each_source_itself(cls_info, weighted):
    cls, dt, dim = cls_info
    _, w, s = random_problem(dim, dt, 0, 1500, seed=5)
    t = np.vstack([s, np.random.default_rng(6).random((20, dim)).astype(dt)])
    w = w if weighted else None
    assert np.isinf(solve(make(cls, "exact", dim), dt, t, w, s)[:1500]).all()  # without the setting

    exact = solve(make(cls, "exact", dim, skip=True), dt, t, w, s)
    assert np.isfinite(exact).all()
    assert rel_l2(exact, skip_sum(t, s, w)) < (1e-13 if dt == np.float64 else 1e-5)
    assert np.array_equal(solve(make(cls, "exact_matvec", dim, skip=True), dt, t, w, s), exact)
    for solver_type in FAST:
        ans = solve(make(cls, solver_type, dim, skip=True), dt, t, w, s)
        assert rel_l2(ans, exact.astype(np.float64)) < 2e-5, solver_type


@pytest.mark.parametrize("solver_type", SOLVER_TYPES)
def test_duplicates_and_signed_zeros_are_all_left_out(cls_info, solver_type):
    # Sources: the origin twice (once as -0.0), a point q, two others; targets
    # at the origin, at q and elsewhere.
    cls, dt, dim = cls_info
    q, r, u = np.full(dim, 0.75), np.full(dim, 0.5), np.linspace(0.1, 0.9, dim)
    minus_zero = np.zeros(dim)
    minus_zero[0] = -0.0
    s = np.array([np.zeros(dim), q, minus_zero, r, u], dt)
    w = np.array([1, 2, 4, 8, 16], dt)
    t = np.array([np.zeros(dim), q, [0.3] * dim], dt)
    ans = solve(make(cls, solver_type, dim, skip=True, depth=2, nrn_n=2), dt, t, w, s)
    ref = skip_sum(t, s, w)
    np.testing.assert_allclose(ans, ref, rtol=1e-12 if dt == np.float64 else 2e-6)
    assert ref[0] == pytest.approx(2 / (0.75 * math.sqrt(dim)) + 8 / (0.5 * math.sqrt(dim)) + 16 / np.linalg.norm(u),
                                   rel=1e-6)


@pytest.mark.parametrize("cls,dim", [(pynelo.nelod1, 1), (pynelo.nelod3, 3)])
@pytest.mark.parametrize("solver_type", SOLVER_TYPES)
def test_distinct_points_whose_distance_underflows_are_not_left_out(cls, dim, solver_type):
    # 1e-200 apart: r2 = 0 by underflow, but the points differ, so the pair counts (inf).
    t = np.zeros((2, dim))
    t[0, 0], t[1, 0] = 1e-200, 0.5
    s = np.zeros((2, dim))
    s[0, 0], s[1, 0] = 2e-200, 0.25
    ans = solve(make(cls, solver_type, dim, skip=True, depth=1, nrn_n=1), np.float64, t, np.ones(2), s)
    assert ans[0] == np.inf
    assert ans[1] == 1 / 0.25 + 1 / 0.5


@pytest.mark.parametrize("solver_type", SOLVER_TYPES)
def test_without_coincident_pairs_the_setting_changes_no_bit(cls_info, solver_type):
    cls, dt, dim = cls_info
    t, w, s = random_problem(dim, dt, 700, 900, seed=8)
    for weights in (w, None):
        off = solve(make(cls, solver_type, dim, poly_ord=3), dt, t, weights, s)
        on = solve(make(cls, solver_type, dim, skip=True, poly_ord=3), dt, t, weights, s)
        assert np.array_equal(on, off)


@pytest.mark.parametrize("solver_type", SOLVER_TYPES)
def test_python_kernel_is_not_called_for_left_out_pairs(solver_type):
    # Written as the built-in kernel computes it, so both paths give the same bits.
    rng = np.random.default_rng(9)
    s = rng.random((150, 2))
    s[100:110] = s[:10]  # duplicates
    t = np.vstack([s[:60], rng.random((20, 2))])
    w = rng.random(150) + 0.5

    def run(skip, kernel):
        o = make(pynelo.nelod2, solver_type, 2, skip=skip, poly_ord=2, depth=3, nrn_n=4)
        if kernel is not None:
            o.set_fn2(kernel)
        return solve(o, np.float64, t, w, s)

    calls = {False: [], True: []}
    for skip in (False, True):
        def kernel(x, y, log=calls[skip]):
            log.append((tuple(x), tuple(y)))
            r2 = (x[0] - y[0]) * (x[0] - y[0]) + (x[1] - y[1]) * (x[1] - y[1])
            return 1.0 / math.sqrt(r2) if r2 > 0 else math.inf

        python = run(skip, kernel)
        if skip:
            assert np.array_equal(python, run(True, None))
    assert calls[True] == [c for c in calls[False] if c[0] != c[1]]
    assert len(calls[True]) < len(calls[False])


DOMAIN = {"origin": -0.25, "length": 1.5}


def with_domain(dim, origin=DOMAIN["origin"], length=DOMAIN["length"]):
    return ([origin] * dim, length)


# ("adaptive_fmm" builds its tree on the targets too: not among them)
@pytest.mark.parametrize("solver_type", SOLVER_TYPES[:-1])
def test_domain_makes_each_target_independent_of_the_others(cls_info, solver_type):
    cls, dt, dim = cls_info
    t, w, s = random_problem(dim, dt, 900, 700, seed=10)
    subset = np.random.default_rng(11).permutation(900)[:137]
    settings = dict(poly_ord=3, nrn_n=5, domain=with_domain(dim))
    whole = solve(make(cls, solver_type, dim, **settings), dt, t, w, s)
    part = solve(make(cls, solver_type, dim, **settings), dt, t[subset], w, s)
    assert np.array_equal(part, whole[subset])
    if solver_type in FAST:  # the bounding cube of the subset is another grid
        bounding = solve(make(cls, solver_type, dim, poly_ord=3, nrn_n=5), dt, t[subset], w, s)
        assert not np.array_equal(bounding, whole[subset])


@pytest.mark.parametrize("cls,dim", [(pynelo.nelod1, 1), (pynelo.nelod2, 2), (pynelo.nelod3, 3)])
@pytest.mark.parametrize("solver_type,n_grid", [("fmm", 8), ("tree", 8), ("nrnmm", 7)])
def test_the_domain_is_the_grid(cls, dim, solver_type, n_grid):
    # Without nodes only the near field is left: the pairs in the same or adjacent
    # boxes of the domain's grid (not of the points' bounding cube).
    t, w, s = random_problem(dim, np.float64, 300, 400, seed=12)
    origin, length = -0.5, 2.0
    o = make(cls, solver_type, dim, poly_ord=-1, depth=4, nrn_n=n_grid, domain=with_domain(dim, origin, length))
    ans = solve(o, np.float64, t, w, s)
    h = length / n_grid
    box = lambda p: np.minimum(n_grid - 1, np.trunc((p - origin) / h).astype(int))
    near = np.abs(box(t)[:, None, :] - box(s)[None, :, :]).max(-1) <= 1
    d = np.sqrt(((t[:, None, :] - s[None, :, :]) ** 2).sum(-1))
    np.testing.assert_allclose(ans, np.where(near, w / d, 0.0).sum(1), rtol=1e-13)
    assert (~near).any()


@pytest.mark.parametrize("solver_type", FAST)
def test_clearing_the_domain_restores_the_bounding_cube(cls_info, solver_type):
    cls, dt, dim = cls_info
    t, w, s = random_problem(dim, dt, 500, 600, seed=13)
    o = make(cls, solver_type, dim, poly_ord=3, domain=with_domain(dim))
    with_cube = solve(o, dt, t, w, s)
    o.set_domain(None)
    assert o.get_domain() is None
    cleared = solve(o, dt, t, w, s)
    assert np.array_equal(cleared, solve(make(cls, solver_type, dim, poly_ord=3), dt, t, w, s))
    assert not np.array_equal(cleared, with_cube)


@pytest.mark.parametrize("solver_type", SOLVER_TYPES)
def test_points_outside_the_domain_are_refused(solver_type):
    path = "src/nelo" if solver_type.startswith("exact") else "src/" + solver_type
    t, w, s = random_problem(3, np.float64, 10, 12, seed=14)
    o = make(pynelo.nelod3, solver_type, 3, domain=([0, 0, 0], 1))
    ans = np.full(10, 7.0)
    t[7, 2] = 1.5
    with pytest.raises(RuntimeError, match=rf"^{path}:\d+ ERROR : target 7 lies outside the domain "
                                           r"\(coordinate 2 = 1\.5 not in \[0, 1\]\)$"):
        o.solve(t, w, s, ans)
    t[7, 2] = 1.0  # on the upper face: inside
    s[11, 0] = -1e-3
    with pytest.raises(RuntimeError, match=re.escape("source 11 lies outside the domain (coordinate 0 = -0.001 "
                                                     "not in [0, 1])")):
        o.solve(t, s, ans)
    assert (ans == 7.0).all()
    s[11, 0] = 0.0
    o.solve(t, w, s, ans)


def test_settings_are_kept_and_bad_domains_refused(cls_info):
    cls, dt, dim = cls_info
    o = cls()
    assert o.get_skip_coincident() is False and o.get_domain() is None
    o.set_skip_coincident(True)
    assert o.get_skip_coincident() is True
    o.set_domain(np.arange(dim) + 0.5, 3)
    assert o.get_domain() == (tuple(np.arange(dim) + 0.5), 3.0)
    bad = [(([0] * (dim + 1), 1), f"domain origin must have {dim} coordinates but {dim + 1}"),
           (([[0] * dim], 1), f"domain origin must be a sequence of {dim} numbers but has 2 dimensions"),
           (("x", 1), f"domain origin must be a sequence of {dim} numbers"),
           ((None, 1), "domain origin must be"),
           (([0] * (dim - 1) + [math.nan], 1), f"domain origin coordinate {dim - 1} must be finite but nan"),
           (([0] * dim, 0), "domain length must be finite and > 0 but 0"),
           (([0] * dim, -1.5), "domain length must be finite and > 0 but -1.5"),
           (([0] * dim, math.inf), "domain length must be finite and > 0 but inf")]
    for args, message in bad:
        with pytest.raises(RuntimeError, match=re.escape(message)):
            o.set_domain(*args)
    assert o.get_domain() == (tuple(np.arange(dim) + 0.5), 3.0)


@pytest.mark.parametrize("solver_type", SOLVER_TYPES)
def test_both_settings_give_the_same_bits_at_every_thread_count(cls_info, solver_type):
    cls, dt, dim = cls_info
    _, w, s = random_problem(dim, dt, 0, 600, seed=15)
    t = s[::2]  # every other source: coincident pairs
    results = []
    with _testing.chunk_scale(1e-6):  # many small chunks, so every thread has work
        for threads in (1, 2, 3):
            o = make(cls, solver_type, dim, skip=True, poly_ord=3, nrn_n=5, domain=with_domain(dim))
            o.set_threads(threads)
            results.append(solve(o, dt, t, w, s))
    assert np.isfinite(results[0]).all()
    assert all(np.array_equal(results[0], r) for r in results[1:])


@pytest.mark.parametrize("solver_type", FAST[:-1])  # (a target alone is another adaptive tree)
def test_the_bounding_cube_pinned_as_the_domain_changes_no_bit(cls_info, solver_type):
    # Points whose rounded bounding cube misses one of them (by a rounding of its
    # centre and side): set_domain with that cube refuses the point, the cube
    # pinned from the points accepts it and bins it as the unpinned solve does.
    cls, dt, dim = cls_info
    for seed in range(1000):
        rng = np.random.default_rng(seed)
        t = (rng.random((300, dim)) * rng.random() * 7 - 3).astype(dt)
        w = (rng.random(200) + 0.5).astype(dt)
        s = (rng.random((200, dim)) * rng.random() * 7 - 3).astype(dt)
        origin, length, depth, nrn_n = cls()._grid(t, s)
        lo = np.asarray(origin, dt)
        hi = lo + dt(length)
        outside = ((t < lo) | (t > hi)).any(axis=1)
        if outside.any():
            break
    else:
        pytest.fail("no point set whose rounded cube misses a target")
    assert depth == (int(math.log(300) / dim) + 1) and nrn_n >= 1
    free = solve(make(cls, solver_type, dim, poly_ord=3, nrn_n=nrn_n), dt, t, w, s)
    with pytest.raises(RuntimeError, match=f"target {int(np.argmax(outside))} lies outside the domain"):
        solve(make(cls, solver_type, dim, poly_ord=3, nrn_n=nrn_n, domain=(origin, length)), dt, t, w, s)
    pinned = make(cls, solver_type, dim, poly_ord=3, nrn_n=nrn_n)
    pinned._set_domain_of_points(t, s)
    assert pinned.get_domain() == (origin, length) and "domain_bounds=" in repr(pinned)
    for o in (pinned, pickle.loads(pickle.dumps(pinned)), copy.copy(pinned)):
        assert np.array_equal(solve(o, dt, t, w, s), free)
        assert np.array_equal(solve(o, dt, t[outside], w, s), free[outside])  # alone, too
    # Beyond the points' box and the cube, points are refused as before.
    far = t.copy()
    far[5, 0] = hi[0] + dt(length) * dt(2.0 ** -20)
    with pytest.raises(RuntimeError, match="target 5 lies outside the domain"):
        solve(pinned, dt, far, w, s)
    pinned.set_domain(None)
    assert "domain" not in repr(pinned)
    pinned.set_domain(origin, length)  # a cube set by hand accepts no more than itself
    assert "domain_bounds" not in repr(pinned) and "domain_bounds" not in pinned.__getstate__()


def test_grid_reports_the_domain_and_the_settings():
    o = pynelo.nelod2()
    t, w, s = random_problem(2, np.float64, 1000, 10, seed=16)
    assert o._grid(t, s)[2:] == (int(math.log(1000) / 2) + 1, int(10 ** 0.25 * math.sqrt(3)) + 1)
    o.set_domain([-1, -2], 5)
    o.set_Depth(7)
    o.set_nrn_N(9)
    assert o._grid(t, s) == ((-1.0, -2.0), 5.0, 7, 9)
    with pytest.raises(RuntimeError, match="source"):
        o._grid(t, s[:, :1])
    huge = np.array([[-1.5e308, 0.0], [1.5e308, 0.0]])
    for call in (pynelo.nelod2()._grid, o._set_domain_of_points):
        with pytest.raises(RuntimeError, match="the bounding cube of the points overflows"):
            call(huge, s)
    assert o.get_domain() == ((-1.0, -2.0), 5.0)  # a refused cube leaves the domain as it was


@pytest.mark.parametrize("method", SOLVER_TYPES)
def test_kernel_sum_domain_is_the_solvers_domain(method):
    t, w, s = random_problem(3, np.float64, 800, 600, seed=17)
    domain = ([-0.5, -0.25, 0.0], 2.0)
    got = pynelo.kernel_sum(t, s, w, method=method, tol=1e-4, domain=domain)
    plan = _testing.plan(t, s, w, method=method, tol=1e-4)
    plan.solver.set_domain(*domain)
    assert np.array_equal(got, solve_new(plan.solver, t, w, s, np.float64))
    if method in ("tree", "nrnmm"):  # ("fmm" plans a tree too shallow for a far field here)
        assert not np.array_equal(got, pynelo.kernel_sum(t, s, w, method=method, tol=1e-4))
    out = np.full(800, 3.0)
    with pytest.raises(RuntimeError, match="target 0 lies outside the domain"):
        pynelo.kernel_sum(t + 2.5, s, w, method=method, domain=domain, out=out)
    assert (out == 3.0).all()


@pytest.mark.parametrize("domain,error,message", [
    ((0.5, 1.0), ValueError, r"domain origin must have shape \(2,\), one coordinate per axis of the points, "
                             r"got shape \(\)"),
    (([0, 0], 0.0), ValueError, "domain length must be a finite number > 0, got 0.0"),
    (([0, 0], "1"), ValueError, "domain length must be a finite number > 0, got '1'"),
    (([0, math.inf], 1), ValueError, r"domain origin must be finite, got \[0.0, inf\]"),
    (([0, 0],), ValueError, r"domain must be None or \(origin, length\), got \(\[0, 0\],\)"),
    ((["a", 0], 1), TypeError, "domain origin must hold real numbers"),
])
def test_kernel_sum_refuses_bad_domains(domain, error, message):
    t, w, s = random_problem(2, np.float64, 10, 10, seed=18)
    with pytest.raises(error, match=message):
        pynelo.kernel_sum(t, s, w, domain=domain)
