"""Solver "fmm" end to end: accuracy against an independent direct sum, Python
kernels, points on faces and coincident points, and the input checks."""
import math
import re

import numpy as np
import pytest

import pynelo
from conftest import CLASSES, direct_sum, random_problem, rel_l2

# (points, Depth) per dimension: 30-60 points per leaf box.
SIZES = {1: (2000, 6), 2: (3000, 4), 3: (3000, 3)}
# Relative L2 error bounds per poly_ord (about 3x the measured error; in 1D the
# float-rounded point set has closer pairs and a 4x larger error at low order);
# float results cannot go below its rounding level.
BOUNDS = {1: {1: 6e-4, 2: 2.5e-5, 4: 5e-7, 6: 2e-9},
          2: {1: 1.6e-2, 2: 1e-3, 4: 1.1e-5, 6: 2e-7},
          3: {1: 3e-3, 2: 4e-4, 4: 4e-6, 6: 5e-8}}
FLOAT_FLOOR = 5e-6


def fmm_solver(cls, poly_ord=1, depth=-1, flag=0):
    s = cls()
    s.set_solver_type("fmm")
    s.set_poly_ord(poly_ord)
    s.set_Depth(depth)
    s.set_trans_sym_flag(flag)
    return s


@pytest.mark.parametrize("flag", [0, 1])
def test_error_falls_with_poly_ord(cls_info, flag):
    cls, dt, dim = cls_info
    n, depth = SIZES[dim]
    t, w, s = random_problem(dim, dt, n, n, seed=1)
    ref = direct_sum(t, s, w)
    errors = {}
    for p in (1, 2, 4, 6):
        ans = np.zeros(n, dt)
        fmm_solver(cls, p, depth, flag).solve(t, w, s, ans)
        errors[p] = rel_l2(ans, ref)
    for p, e in errors.items():
        bound = BOUNDS[dim][p] if dt == np.float64 else max(BOUNDS[dim][p], FLOAT_FLOOR)
        assert e < bound, (p, errors)


def test_translation_modes_agree_and_unweighted_form(cls_info):
    cls, dt, dim = cls_info
    t, w, s = random_problem(dim, dt, 700, 900, seed=2)
    p = 3 if dim < 3 else 2  # 4 levels: M2M, M2L on two levels, L2L
    a0, a1 = np.zeros(700, dt), np.zeros(700, dt)
    fmm_solver(cls, p, 4, 0).solve(t, w, s, a0)
    fmm_solver(cls, p, 4, 1).solve(t, w, s, a1)
    assert rel_l2(a1, a0.astype(np.float64)) < (1e-13 if dt == np.float64 else 1e-5)
    u, ones = np.zeros(700, dt), np.zeros(700, dt)
    fmm_solver(cls, p, 4, 0).solve(t, s, u)
    fmm_solver(cls, p, 4, 0).solve(t, np.ones(900, dt), s, ones)
    assert np.array_equal(u, ones)


@pytest.mark.parametrize("depth", [1, 2])
def test_shallow_trees_are_the_direct_sum(cls_info, depth):
    cls, dt, dim = cls_info
    t, w, s = random_problem(dim, dt, 150, 170, seed=3)
    ans = np.full(150, 5, dt)
    fmm_solver(cls, 2, depth).solve(t, w, s, ans)
    assert rel_l2(ans, direct_sum(t, s, w)) < (1e-14 if dt == np.float64 else 1e-6)


def test_python_kernel_gives_the_builtin_bits():
    # Written as the built-in kernel computes it: the same values in double, so
    # the Python path (matrices filled call by call) must give the same bits.
    t, w, s = random_problem(3, np.float64, 300, 250, seed=4)
    for flag in (0, 1):
        builtin, python = np.zeros(300), np.zeros(300)
        fmm_solver(pynelo.nelod3, 1, 3, flag).solve(t, w, s, builtin)
        solver = fmm_solver(pynelo.nelod3, 1, 3, flag)
        solver.set_fn2(lambda x, y: 1.0 / math.sqrt((x[0] - y[0]) * (x[0] - y[0]) + (x[1] - y[1]) * (x[1] - y[1])
                                                    + (x[2] - y[2]) * (x[2] - y[2])))
        solver.solve(t, w, s, python)
        assert np.array_equal(builtin, python)


@pytest.mark.parametrize("cls,dt,dim", CLASSES[:4], ids=lambda c: getattr(c, "__name__", None))
def test_smooth_python_kernel_converges(cls, dt, dim):
    t, w, s = random_problem(dim, dt, 400, 400, seed=5)
    d = t[:, None, :].astype(np.float64) - s[None, :, :]
    ref = (np.exp(-(d * d).sum(-1)) * w).sum(1)
    errors = []
    for p in (1, 3, 5):
        for flag in (0, 1):
            solver = fmm_solver(cls, p, 4, flag)
            solver.set_fn1(lambda x: math.exp(-sum(c * c for c in x)))
            ans = np.zeros(400, dt)
            solver.solve(t, w, s, ans)
            errors.append(rel_l2(ans, ref))
    assert errors[0] < 1e-2 and errors[-1] < (1e-7 if dt == np.float64 else 1e-5), errors
    assert errors[-1] < errors[0] / 100


def test_kernel_that_raises_propagates_and_leaves_ans():
    calls = []

    def bad(x, y):
        calls.append(1)
        if len(calls) == 50:
            raise ValueError("kernel failed")
        return 1.0

    t, w, s = random_problem(2, np.float64, 100, 100, seed=6)
    for flag in (0, 1):
        calls.clear()
        solver = fmm_solver(pynelo.nelod2, 2, 3, flag)
        solver.set_fn2(bad)
        ans = np.full(100, 7.0)
        with pytest.raises(ValueError, match="kernel failed"):
            solver.solve(t, w, s, ans)
        assert np.all(ans == 7.0)


def test_faces_and_coincident_points(cls_info):
    cls, dt, dim = cls_info
    t, w, s = random_problem(dim, dt, 300, 300, seed=7)
    t[0] = 1                       # upper corner of the cube: last box on every axis
    t[1] = 0
    s[0] = 1
    t[2] = s[5]                    # coincident with a source: +inf, as in "exact"
    t[3, 0] = 1                    # on one upper face only
    ans, ref = np.zeros(300, dt), np.zeros(300, dt)
    fmm_solver(cls, 4, 4 if dim < 3 else 3).solve(t, w, s, ans)
    cls().solve(t, w, s, ref)
    assert np.array_equal(np.isinf(ans), np.isinf(ref)) and np.isposinf(ans[0]) and np.isposinf(ans[2])
    fin = np.isfinite(ref)
    assert rel_l2(ans[fin], ref[fin].astype(np.float64)) < (2e-5 if dt == np.float64 else 3e-5)


def test_all_points_at_one_place():
    # The cube of side 0 is given side 1: one box, the direct sum.
    t = np.full((4, 2), 0.3)
    s = np.full((5, 2), 0.3)
    w = np.arange(1.0, 6.0)
    for depth in (1, 4):
        solver = fmm_solver(pynelo.nelod2, 2, depth)
        solver.set_fn1(lambda d: 2.0 + d[0])
        ans = np.zeros(4)
        solver.solve(t, w, s, ans)
        assert np.all(ans == 30.0)
    ans = np.zeros(4)
    fmm_solver(pynelo.nelod2, 2, 3).solve(t, w, s, ans)
    assert np.all(np.isposinf(ans))


@pytest.mark.parametrize("setup,pattern", [
    (dict(poly_ord=-2), r"src/fmm:\d+ ERROR : poly_ord should be >= -1 but -2"),
    (dict(depth=32), r"src/fmm:\d+ ERROR : Depth should be <= 31 but 32"),
    (dict(nan="target"), r"src/fmm:\d+ ERROR : target 3 has a non-finite coordinate \(nan\)"),
    (dict(nan="source"), r"src/fmm:\d+ ERROR : source 3 has a non-finite coordinate \(nan\)"),
])
def test_refused_inputs(setup, pattern):
    t, w, s = random_problem(3, np.float32, 40, 30, seed=8)
    if setup.get("nan") == "target":
        t[3, 1] = np.nan
    if setup.get("nan") == "source":
        s[3, 2] = np.nan
    solver = fmm_solver(pynelo.nelof3, setup.get("poly_ord", 1), setup.get("depth", 3))
    ans = np.full(40, 2, np.float32)
    with pytest.raises(RuntimeError) as e:
        solver.solve(t, w, s, ans)
    assert re.fullmatch(pattern, str(e.value))
    assert np.all(ans == 2)


def test_no_nodes_leaves_only_the_near_field():
    t, w, s = random_problem(1, np.float64, 200, 200, seed=9)
    ans = np.zeros(200)
    fmm_solver(pynelo.nelod1, -1, 4).solve(t, w, s, ans)
    lo = min(t.min(), s.min())
    side = (max(t.max(), s.max()) - lo) / 8
    bt = np.minimum((t[:, 0] - lo) // side, 7)
    bs = np.minimum((s[:, 0] - lo) // side, 7)
    near = np.abs(bt[:, None] - bs[None, :]) <= 1
    ref = (near * w / np.abs(t - s.T)).sum(1)
    assert rel_l2(ans, ref) < 1e-14
