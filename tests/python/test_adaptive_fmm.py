"""Solver "adaptive_fmm" end to end: accuracy against an independent NumPy sum on
uniform, clustered (Plummer) and surface points, degenerate point sets, a
Python kernel, the leaf_size setting and kernel_sum."""
import numpy as np
import pytest

import pynelo
from pynelo import _testing
from conftest import CLASSES, direct_sum, random_problem, rel_l2

FLOAT_FLOOR = 5e-6


def plummer(n, rng):
    """Plummer sphere (scale length 1) cut at 100 scale lengths."""
    r = np.full(n, np.inf)
    while (bad := r > 100).any():
        r[bad] = 1 / np.sqrt(rng.random(bad.sum()) ** (-2 / 3) - 1)
    return directions(n, rng) * r[:, None]


def directions(n, rng):
    d = rng.normal(size=(n, 3))
    return d / np.linalg.norm(d, axis=1)[:, None]


def adaptive(cls, poly_ord, flag=1, leaf=16, **settings):
    s = cls()
    s.set_solver_type("adaptive_fmm")
    s.set_poly_ord(poly_ord)
    s.set_trans_sym_flag(flag)
    s.set_leaf_size(leaf)
    for key, value in settings.items():
        getattr(s, "set_" + key)(value)
    return s


def errors(cls, dt, t, w, s, flag, orders=(1, 2, 4, 6)):
    ref = direct_sum(t, s, w)
    out = {}
    for p in orders:
        ans = np.zeros(len(t), dt)
        adaptive(cls, p, flag).solve(t, w, s, ans)
        out[p] = rel_l2(ans, ref)
    return out


def assert_falls(errs, dt, last):
    """Each step of poly_ord gains a factor (until float's rounding), ending below `last`."""
    e = list(errs.values())
    floor = FLOAT_FLOOR if dt == np.float32 else 0
    for a, b in zip(e, e[1:]):
        assert b < a / 3 or b < floor, errs
    assert e[-1] < max(last, floor), errs


@pytest.mark.parametrize("flag", [0, 1])
def test_error_falls_with_poly_ord_uniform(cls_info, flag):
    cls, dt, dim = cls_info
    t, w, s = random_problem(dim, dt, 2500, 2000, seed=3)
    assert_falls(errors(cls, dt, t, w, s, flag), dt, 1e-6)


@pytest.mark.parametrize("shape", ["plummer", "sphere"])
@pytest.mark.parametrize("cls,dt", [(pynelo.nelod3, np.float64), (pynelo.nelof3, np.float32)])
def test_error_falls_with_poly_ord_clustered(cls, dt, shape):
    rng = np.random.default_rng(4)
    make = (lambda n: plummer(n, rng)) if shape == "plummer" else (lambda n: directions(n, rng))
    t, s = make(2500).astype(dt), make(3000).astype(dt)
    w = (rng.random(3000) + 0.5).astype(dt)
    for flag in (0, 1):
        assert_falls(errors(cls, dt, t, w, s, flag), dt, 1e-6)


def degenerate(kind, rng):
    if kind == "coincident":  # every source at one place, targets around it
        return rng.random((300, 3)), np.full((500, 3), 0.5)
    if kind == "duplicates":  # 400 copies of a point among others, on both sides
        p = rng.random((700, 3))
        p[::2] = p[1]
        return p[::3].copy(), p
    x = rng.random((800, 1)) * np.array([[1.0, 0.5, 0.25]])  # points on a line in 3D
    return x[:300] + 1e-3, x


@pytest.mark.parametrize("kind", ["coincident", "duplicates", "line"])
def test_degenerate_inputs(kind):
    rng = np.random.default_rng(5)
    t, s = degenerate(kind, rng)
    w = rng.random(len(s)) + 0.5
    ref = pynelo.nelod3()
    ref.set_skip_coincident(True)
    want = np.zeros(len(t))
    ref.solve(t, w, s, want)
    for flag in (0, 1):
        got = np.zeros(len(t))
        adaptive(pynelo.nelod3, 6, flag, leaf=8, skip_coincident=True).solve(t, w, s, got)
        assert rel_l2(got, want) < 1e-6


def test_python_kernel_follows_the_builtin_one():
    t, w, s = random_problem(2, np.float64, 150, 200, seed=6)
    calls = []

    def kernel(x, y):
        calls.append((tuple(x), tuple(y)))
        return 1.0 / float(np.hypot(x[0] - y[0], x[1] - y[1]))

    with _testing.chunk_scale(1e-6):
        for flag in (0, 1):
            builtin = np.zeros(150)
            adaptive(pynelo.nelod2, 3, flag, leaf=6).solve(t, w, s, builtin)
            orders = []
            for threads in (1, 3):
                calls.clear()
                python = np.zeros(150)
                solver = adaptive(pynelo.nelod2, 3, flag, leaf=6, threads=threads)
                solver.set_fn2(kernel)
                solver.solve(t, w, s, python)
                assert np.allclose(python, builtin, rtol=1e-12, atol=0)
                orders.append(list(calls))
            assert orders[0] == orders[1]  # called in one fixed order


def test_leaf_size_setting():
    s = pynelo.nelod1()
    assert s.get_leaf_size() == 192
    with pytest.raises(RuntimeError, match="leaf_size should be >= 1 but 0"):
        s.set_leaf_size(0)
    s.set_leaf_size(5)
    assert s.get_leaf_size() == 5 and "leaf_size=5" in repr(s)


def test_results_do_not_depend_on_leaf_size_beyond_the_far_field_error():
    cls, dt, dim = CLASSES[4]
    t, w, s = random_problem(dim, dt, 1500, 1500, seed=8)
    ref = direct_sum(t, s, w)
    for leaf in (1, 7, 40, 5000):  # 5000: one leaf, the direct sum
        ans = np.zeros(1500, dt)
        adaptive(cls, 6, 1, leaf).solve(t, w, s, ans)
        assert rel_l2(ans, ref) < (1e-12 if leaf == 5000 else 1e-6)


def test_kernel_sum_method():
    rng = np.random.default_rng(9)
    x = plummer(4000, rng)
    w = rng.random(4000)
    plan = _testing.plan(x, x, w, method="adaptive_fmm", skip_coincident=True)
    assert (plan.solver.get_solver_type(), plan.solver.get_trans_sym_flag()) == ("adaptive_fmm", 1)
    got = pynelo.kernel_sum(x, x, w, method="adaptive_fmm", skip_coincident=True)
    d = np.sqrt(((x[:, None, :] - x[None, :, :]) ** 2).sum(-1))
    with np.errstate(divide="ignore"):
        k = np.where(d > 0, 1 / d, 0)
    assert rel_l2(got, k @ w) < 1e-6
