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
    # a tol the potential reaches and the gradient's rule runs past the measured orders at: the highest
    # measured order, which the check holds to tol
    assert pynelo.Plan(x, method="fmm", tol=1e-12, gradient=True).info["poly_ord"] == \
        len(pynelo._tuning.FMM_ERROR[3]) - 1


def numpy_sums(kernel, eps, t, x, w, n=None):
    """float64 NumPy potential and gradient at the targets t of charges w (and
    dipoles n) at the points x, pairs at distance 0 left out."""
    t, x = t.astype(np.float64), x.astype(np.float64)
    d = t[:, None, :] - x[None, :, :]
    r2 = (d * d).sum(-1)
    far = r2 > 0
    r2 = np.where(far, r2, 1.0)
    r = np.sqrt(r2)
    e2 = eps * eps
    h2 = None  # h'(r) / r, for the dipoles' gradient (the dipole cases' kernels)
    if kernel == "inverse_distance":
        f, h, h2 = 1 / (eps * r), -1 / (eps * r * r2), 3 / (eps * r * r2 * r2)
    elif kernel == "log":
        f, h, h2 = -np.log(r), -1 / r2, 2 / (r2 * r2)
    elif kernel == "gaussian":
        f = np.exp(-e2 * r2)
        h = -2 * e2 * f
    elif kernel == "inverse_multiquadric":
        f = 1 / np.sqrt(1 + e2 * r2)
        h = -e2 * f ** 3
    else:  # matern32
        a = np.sqrt(3) * eps
        f, h = (1 + a * r) * np.exp(-a * r), -a * a * np.exp(-a * r)
    f, h = f * far, h * far
    pot = f @ w
    grad = np.einsum("ij,ijk,j->ik", h, d, w)
    if n is not None:
        dn = np.einsum("ijk,jk->ij", d, n)
        pot = pot - (h * dn).sum(1)
        grad = grad - h @ n - np.einsum("ij,ijk->ik", h2 * far * dn, d)
    return pot, grad


# (dim, method, kernel, epsilon, dtype, dipoles): each solver, kernels singular
# and smooth, every dimension, float32 included.
GRADIENT_CASES = [
    (3, "fmm", "inverse_distance", 1.0, np.float64, False),
    (3, "adaptive_fmm", "inverse_distance", 1.0, np.float64, True),
    (3, "tree", "inverse_multiquadric", 2.0, np.float64, False),
    (3, "nrnmm", "gaussian", 1.0, np.float64, False),
    (3, "fmm", "inverse_multiquadric", 2.0, np.float32, False),
    (3, "adaptive_fmm", "inverse_distance", 1.0, np.float32, True),
    (2, "fmm", "log", 1.0, np.float64, True),
    (2, "adaptive_fmm", "matern32", 2.0, np.float32, False),
    (1, "fmm", "gaussian", 3.0, np.float64, False),
    (1, "adaptive_fmm", "inverse_distance", 1.0, np.float32, False),
]


@pytest.mark.parametrize("dim,method,kernel,eps,dtype,dipoles", GRADIENT_CASES)
def test_tol_bounds_the_gradient_or_warns(dim, method, kernel, eps, dtype, dipoles):
    """At two tols every output is within tol of a NumPy sum, or ToleranceWarning
    says it is not; the check's estimate of each output is near its true error."""
    import warnings

    rng = np.random.default_rng(dim)
    x = (plummer(rng, 6000) * 0.3)[:, :dim] if dim == 3 and method != "fmm" else rng.random((6000, dim))
    x = x.astype(dtype)
    w = rng.random(len(x)).astype(dtype)
    n = rng.standard_normal((len(x), dim)).astype(dtype) if dipoles else None
    pick = rng.choice(len(x), 300, replace=False)  # the targets compared with NumPy
    pot, grad = numpy_sums(kernel, eps, x[pick], x, w.astype(np.float64), None if n is None else n.astype(np.float64))
    for tol in (1e-3, 1e-6 if dtype == np.float64 else 1e-5):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            (a, g), info = pynelo.kernel_sum(x, x, w, dipoles=n, kernel=kernel, epsilon=eps, method=method, tol=tol,
                                             skip_coincident=True, gradient=True, return_info=True)
        warned = [c for c in caught if issubclass(c.category, pynelo.ToleranceWarning)]
        errors = dict(potential=rel(a[pick], pot), gradient=rel(g[pick], grad))
        estimated = info["estimated_errors"]
        assert set(estimated) == {"potential", "gradient"} and info["estimated_error"] == max(estimated.values())
        assert a.dtype == g.dtype == dtype
        promoted = dtype == np.float32 and not dipoles and method in ("fmm", "adaptive_fmm") and \
            tol < pynelo._tuning.FLOAT32_GRADIENT_FLOOR
        assert info["solve_dtype"] == ("float64" if promoted else np.dtype(dtype).name), info
        if dtype == np.float32 and not dipoles and method in ("fmm", "adaptive_fmm") and not promoted:
            # higher orders only add float32 rounding to the derivative: neither plan nor retry passes it
            assert info["poly_ord"] <= pynelo._tuning.FLOAT32_DERIVATIVE_MAX_ORDER, info
        if promoted:  # solved in float64: float32's own rounding is all that is left
            assert not warned and max(errors.values()) <= tol, (tol, errors, info)
        if not warned:
            assert max(errors.values()) <= tol, (tol, errors, info)
        else:
            assert info["estimated_error"] > tol and warned[0].filename == __file__  # the caller's line
        for key, err in errors.items():  # the sample sees the error of the whole set
            assert estimated[key] <= 10 * max(err, 1e-7) and err <= 10 * max(estimated[key], tol / 10), \
                (key, tol, errors, estimated)


def test_the_check_retries_for_the_gradient(monkeypatch):
    """An order too low for the gradient (the potential's passes): the check
    sees the gradient's error and retries until that is within tol."""
    from pynelo import _api, _tuning

    rng = np.random.default_rng(5)
    x = plummer(rng, 3000) * 0.3
    w = rng.random(len(x))
    pot, grad = numpy_sums("inverse_distance", 1.0, x, x, w)
    monkeypatch.setitem(_tuning.DERIVATIVE_ORDER, "gradient", (1.0, 0))  # the potential's order
    (a, g), info = pynelo.kernel_sum(x, x, w, method="adaptive_fmm", tol=1e-5, skip_coincident=True,
                                     gradient=True, return_info=True)
    first = _api._poly_ord(3, 1e-5)
    assert info["retries"] >= 1 and info["poly_ord"] > first and info["errors"][0] > 1e-5, info
    assert rel(a, pot) <= 1e-5 and rel(g, grad) <= 1e-5, (rel(a, pot), rel(g, grad))
    # two columns: each checked and retried alone, the bits of that column applied alone
    plan = pynelo.Plan(x, method="adaptive_fmm", tol=1e-5, skip_coincident=True, gradient=True)
    both = plan.apply(np.stack([w, 2 * w], 1), gradient=True, return_info=True)
    assert [c["retries"] >= 1 for c in both[1]["columns"]] == [True, True]
    alone = plan.apply(2 * w, gradient=True)
    assert both[0][0][:, 1].tobytes() == alone[0].tobytes() and both[0][1][:, 1].tobytes() == alone[1].tobytes()


def test_float32_gradients_below_their_floor_solve_in_float64():
    """A float32 gradient at a tol its local expansions cannot reach in float32 is
    the float64 plan of the same values, rounded: the bits of that plan, float32
    results, through Plan (out arrays, update) as through kernel_sum."""
    rng = np.random.default_rng(11)
    x = rng.random((4000, 3)).astype(np.float32)
    m = rng.random(len(x)).astype(np.float32)
    opts = dict(skip_coincident=True, gradient=True, tol=1e-5, method="fmm")
    (a, g), info = pynelo.kernel_sum(x, x, m, return_info=True, **opts)
    (a64, g64), info64 = pynelo.kernel_sum(x.astype(np.float64), x.astype(np.float64), m.astype(np.float64),
                                           return_info=True, **opts)
    assert info["solve_dtype"] == "float64" and info64["poly_ord"] == info["poly_ord"] > 5, info
    assert a.dtype == g.dtype == np.float32
    assert np.array_equal(a, a64.astype(np.float32)) and np.array_equal(g, g64.astype(np.float32))
    plan = pynelo.Plan(x, **opts)
    assert plan.dtype == np.float32 and plan.info["solve_dtype"] == "float64"
    out, grad_out = np.empty(len(x), np.float32), np.empty((len(x), 3), np.float32)
    plan.apply(m, out, gradient=True, grad_out=grad_out)
    assert np.array_equal(out, a) and np.array_equal(grad_out, g)
    assert plan.apply(m).dtype == np.float32
    moved = (x + np.float32(1e-4) * rng.standard_normal(x.shape).astype(np.float32)).astype(np.float32)
    fresh = pynelo.Plan(moved, **opts).apply(m, gradient=True)
    stepped = plan.update(moved).apply(m, gradient=True)
    assert all(np.array_equal(u, v) for u, v in zip(stepped, fresh))
    # above the floor float32 stays float32
    assert pynelo.Plan(x, skip_coincident=True, gradient=True, tol=1e-3).info["solve_dtype"] == "float32"
    with pytest.raises(ValueError, match="below the float32 floor"):
        pynelo.Plan(x, gradient=True, tol=1e-6)
