"""Gradients and dipoles in the fast solvers: the error against "exact" falls
with poly_ord on clustered points, the charges' potential keeps its bits when
a gradient is asked for, and results are the same bits at 1 and 2 threads."""
import numpy as np
import pytest

import pynelo
from conftest import plummer

FAST = ("fmm", "adaptive_fmm", "tree", "nrnmm")


def solver(cls, solver_type, poly_ord, kernel="inverse_distance", **settings):
    s = cls()
    s.set_solver_type(solver_type)
    s.set_kernel(kernel, 1.0)
    s.set_skip_coincident(True)
    if solver_type != "exact":
        s.set_poly_ord(poly_ord)
    for key, value in settings.items():
        getattr(s, "set_" + key)(value)
    return s


def full(s, x, w, n, cols_shape=()):
    ans = np.zeros((len(x),) + cols_shape, x.dtype)
    grad = np.zeros((len(x),) + cols_shape + (x.shape[1],), x.dtype)
    s.solve_full(x, w, n, x, ans, grad)
    return ans, grad


def rel(a, ref):
    return float(np.linalg.norm(a - ref) / np.linalg.norm(ref))


GRID = {"fmm": dict(Depth=3), "tree": dict(Depth=4), "nrnmm": dict(nrn_N=4), "adaptive_fmm": dict(leaf_size=40)}


@pytest.mark.parametrize("method", FAST)
@pytest.mark.parametrize("kernel", ["inverse_distance", "matern32"])
def test_error_falls_with_poly_ord_on_clustered_points(method, kernel):
    rng = np.random.default_rng(0)
    x = plummer(rng, 1200) * 0.3
    w, n = rng.random(len(x)), rng.standard_normal((len(x), 3))
    ref_w = full(solver(pynelo.nelod3, "exact", 0, kernel), x, w, None)
    ref_n = full(solver(pynelo.nelod3, "exact", 0, kernel), x, None, n)
    errors = []
    for p in (2, 5):
        s = solver(pynelo.nelod3, method, p, kernel, **GRID[method])
        (_, g), (a_n, g_n) = full(s, x, w, None), full(s, x, None, n)
        errors.append((rel(g, ref_w[1]), rel(a_n, ref_n[0]), rel(g_n, ref_n[1])))
    for low, high in zip(*errors):
        assert high < low / 5, (method, kernel, errors)
    assert max(errors[1]) < 1e-2, (method, kernel, errors)


@pytest.mark.parametrize("method", FAST)
@pytest.mark.parametrize("cls,dtype,dim", [(pynelo.nelod3, np.float64, 3), (pynelo.nelof2, np.float32, 2)])
def test_bits_threads_and_plain_potential(method, cls, dtype, dim):
    """Two weight columns, charges and dipoles: 1 and 2 threads give the same
    bits; the charges' potential with the gradient is solve's."""
    rng = np.random.default_rng(1)
    x = rng.random((900, dim)).astype(dtype)
    w = rng.random((900, 2)).astype(dtype)
    n = rng.standard_normal((900, 2, dim)).astype(dtype)
    s = solver(cls, method, 3, **GRID[method])
    plain = np.zeros((900, 2), dtype)
    s.solve(x, w, x, plain)
    ans, grad = np.zeros((900, 2), dtype), np.zeros((900, 2, dim), dtype)
    s.solve_gradient(x, w, x, ans, grad)
    assert ans.tobytes() == plain.tobytes()
    one = full(s, x, w, n, (2,))
    s.set_threads(2)
    pynelo._pynelo._testing.set_chunk_scale(0.001)
    try:
        two = full(s, x, w, n, (2,))
    finally:
        pynelo._pynelo._testing.set_chunk_scale(1.0)
    assert one[0].tobytes() == two[0].tobytes() and one[1].tobytes() == two[1].tobytes()


def test_kernel_sum_gradient_with_a_fast_method():
    rng = np.random.default_rng(2)
    x = rng.random((3000, 3))
    w = rng.random(3000)
    ref = full(solver(pynelo.nelod3, "exact", 0), x, w, None)
    n = np.random.default_rng(3).standard_normal((3000, 3))
    ref_dip = full(solver(pynelo.nelod3, "exact", 0), x, None, n)
    for method in ("adaptive_fmm", "fmm"):
        options = dict(method=method, tol=1e-6, skip_coincident=True)
        (ans, grad), info = pynelo.kernel_sum(x, x, w, gradient=True, return_info=True, **options)
        # the order is planned for the gradient: both within tol
        assert rel(ans, ref[0]) < 1e-6 and rel(grad, ref[1]) < 1e-6, (rel(ans, ref[0]), rel(grad, ref[1]))
        potential_plan = pynelo.kernel_sum(x, x, w, return_info=True, **options)[1]
        assert info["poly_ord"] > potential_plan["poly_ord"]
        # the potential beside the gradient is the same plan's potential alone
        plan = pynelo.Plan(x, x, gradient=True, **options)
        assert np.array_equal(ans, plan.apply(w)) and np.array_equal(grad, plan.apply(w, gradient=True)[1])
        dip = pynelo.kernel_sum(x, x, None, dipoles=n, **options)
        assert rel(dip, ref_dip[0]) < 1e-6, rel(dip, ref_dip[0])
    with pytest.raises(TypeError, match="gradient must be True or False"):
        pynelo.Plan(x, x, gradient=1)
    with pytest.raises(ValueError, match="tol 1e-14 for a gradient is below what method 'fmm' reaches"):
        pynelo.kernel_sum(x, x, w, method="fmm", tol=1e-14, gradient=True)
