"""Solvers "tree" and "nrnmm" from Python: accuracy against "exact", the cases
that reduce to direct summation, poly_ord = -1, weights and Python kernels."""
import math

import numpy as np
import pytest

import pynelo
from conftest import CLASSES, direct_sum, random_problem, rel_l2


def run(cls, dt, solver_type, t, w, s, poly_ord=None, depth=None, nrn_n=None, fn2=None):
    o = cls()
    o.set_solver_type(solver_type)
    if poly_ord is not None:
        o.set_poly_ord(poly_ord)
    if depth is not None:
        o.set_Depth(depth)
    if nrn_n is not None:
        o.set_nrn_N(nrn_n)
    if fn2 is not None:
        o.set_fn2(fn2)
    ans = np.zeros(len(t), dt)
    if w is None:
        o.solve(t, s, ans)
    else:
        o.solve(t, w, s, ans)
    return ans


def exact(cls, dt, t, w, s):
    return run(cls, dt, "exact", t, w, s)


SETTINGS = [("tree", dict(depth=3)), ("tree", dict(depth=4)), ("tree", dict(depth=5)), ("nrnmm", dict())]


@pytest.mark.parametrize("solver_type,settings", SETTINGS, ids=["tree3", "tree4", "tree5", "nrnmm"])
def test_error_against_exact_falls_with_poly_ord(cls_info, solver_type, settings):
    cls, dt, dim = cls_info
    t, w, s = random_problem(dim, dt, 1500, 1500, seed=7)
    ref = exact(cls, dt, t, w, s)
    orders = [0, 2, 4, 6] if dt == np.float64 else [0, 2, 4]
    errs = [rel_l2(run(cls, dt, solver_type, t, w, s, poly_ord=p, **settings), ref) for p in orders]
    assert all(b < a for a, b in zip(errs, errs[1:])), errs
    assert errs[0] < 2e-2
    assert errs[-1] < (1e-6 if dt == np.float64 else 1e-4), errs


@pytest.mark.parametrize("solver_type,key", [("tree", "depth"), ("nrnmm", "nrn_n")])
def test_single_box_is_exact_bit_for_bit_and_two_boxes_up_to_order(cls_info, solver_type, key):
    # One box (Depth 1, nrn_N 1): the direct sum in source order, as "exact" adds it.
    # Two boxes per side: every box is near, the sum is taken box by box.
    cls, dt, dim = cls_info
    t, w, s = random_problem(dim, dt, 200, 300, seed=2)
    ref = exact(cls, dt, t, w, s)
    one = run(cls, dt, solver_type, t, w, s, poly_ord=3, **{key: 1})
    assert np.array_equal(one, ref)
    two = run(cls, dt, solver_type, t, w, s, poly_ord=3, **{key: 2})
    assert rel_l2(two, direct_sum(t, s, w)) < (1e-14 if dt == np.float64 else 1e-6)


@pytest.mark.parametrize("solver_type", ["tree", "nrnmm"])
def test_unweighted_equals_weighted_with_ones(cls_info, solver_type):
    cls, dt, dim = cls_info
    t, _, s = random_problem(dim, dt, 300, 400, seed=4)
    a = run(cls, dt, solver_type, t, None, s, poly_ord=2, depth=3)
    b = run(cls, dt, solver_type, t, np.ones(len(s), dt), s, poly_ord=2, depth=3)
    assert np.array_equal(a, b)


@pytest.mark.parametrize("dim", [1, 2, 3])
@pytest.mark.parametrize("n_grid", [3, 5])
def test_nrnmm_without_nodes_sums_near_boxes_only(dim, n_grid):
    cls = {1: pynelo.nelod1, 2: pynelo.nelod2, 3: pynelo.nelod3}[dim]
    t, w, s = random_problem(dim, np.float64, 250, 400, seed=9)
    s[0] = 0.0
    t[0] = 1.0  # upper faces
    ans = run(cls, np.float64, "nrnmm", t, w, s, poly_ord=-1, nrn_n=n_grid)
    # the grid of the solver: cube over all points, boxes binned with the upper clamp
    pts = np.vstack([t, s])
    mn, mx = pts.min(0), pts.max(0)
    length = (mx - mn).max()
    origin = (mn + mx) * 0.5 - length * 0.5
    h = length / n_grid
    box = lambda p: np.minimum(n_grid - 1, np.trunc((p - origin) / h).astype(int))
    near = np.abs(box(t)[:, None, :] - box(s)[None, :, :]).max(-1) <= 1
    d = np.sqrt(((t[:, None, :] - s[None, :, :]) ** 2).sum(-1))
    ref = (np.where(near, w / d, 0.0)).sum(1)
    np.testing.assert_allclose(ans, ref, rtol=1e-13)
    assert (~near).any()


def test_python_kernel_matches_default_kernel_and_raises_through():
    # The same 1/|x-y| as a Python callable takes the call-by-call path.
    t, w, s = random_problem(2, np.float64, 120, 150, seed=5)
    py = lambda x, y: 1.0 / math.sqrt((x[0] - y[0]) ** 2 + (x[1] - y[1]) ** 2)
    for solver_type in ("tree", "nrnmm"):
        a = run(pynelo.nelod2, np.float64, solver_type, t, w, s, poly_ord=3, depth=3, nrn_n=5)
        b = run(pynelo.nelod2, np.float64, solver_type, t, w, s, poly_ord=3, depth=3, nrn_n=5, fn2=py)
        assert np.array_equal(a, b)

        def boom(x, y):
            raise ValueError("kernel says no")

        ans = np.full(len(t), 7.0)
        o = pynelo.nelod2()
        o.set_solver_type(solver_type)
        o.set_fn2(boom)
        with pytest.raises(ValueError, match="kernel says no"):
            o.solve(t, w, s, ans)
        assert (ans == 7.0).all()


@pytest.mark.parametrize("solver_type", ["tree", "nrnmm"])
def test_bad_settings_raise_runtime_error(solver_type):
    t, w, s = random_problem(3, np.float64, 10, 10)
    o = pynelo.nelod3()
    o.set_solver_type(solver_type)
    o.set_poly_ord(-2)
    with pytest.raises(RuntimeError, match=rf"^src/{solver_type}:\d+ ERROR : poly_ord should be >= -1 but -2$"):
        o.solve(t, w, s, np.zeros(10))
    s[3, 1] = np.nan
    o.set_poly_ord(1)
    with pytest.raises(RuntimeError, match="source 3 has a non-finite coordinate"):
        o.solve(t, w, s, np.zeros(10))


@pytest.mark.parametrize("solver_type", ["fmm", "tree", "nrnmm"])
def test_overflowing_bounding_cube_is_refused(solver_type):
    # finite points whose cube side overflows: an error, not a crash
    pts = np.array([[-1.7e308], [1.7e308]])
    o = pynelo.nelod1()
    o.set_solver_type(solver_type)
    ans = np.full(2, 7.0)
    with pytest.raises(RuntimeError, match="bounding cube of the points overflows"):
        o.solve(pts, pts, ans)
    assert (ans == 7.0).all()
