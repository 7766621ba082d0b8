"""Gradients and dipoles: every built-in kernel's gradient against NumPy
derivatives written from the formulas, a user kernel's against central
differences of its potential, dipole sums against NumPy and their gradient
against differences of the library's own dipole potential, the r = 0
convention, bits across thread counts and solvers, the API shapes and the
errors (outputs left unchanged)."""
import copy
import ctypes
import math
import pickle
from types import SimpleNamespace

import numpy as np
import pytest

import pynelo
from conftest import CLASSES

SQ3, SQ5 = math.sqrt(3.0), math.sqrt(5.0)

# name -> f'(r) of K = f(r) with epsilon e, differentiated by hand from the
# kernel formulas (not from the code)
DERIVATIVE = {
    "inverse_distance": lambda r, e: -1.0 / (e * r * r),
    "yukawa": lambda r, e: -np.exp(-e * r) * (e * r + 1) / (r * r),
    "log": lambda r, e: -1.0 / r,
    "gaussian": lambda r, e: -2 * e * e * r * np.exp(-(e * r) ** 2),
    "exponential": lambda r, e: -e * np.exp(-e * r),
    "matern32": lambda r, e: -3 * e * e * r * np.exp(-SQ3 * e * r),
    "matern52": lambda r, e: -(5 * e * e * r / 3) * (1 + SQ5 * e * r) * np.exp(-SQ5 * e * r),
    "inverse_multiquadric": lambda r, e: -e * e * r * (1 + (e * r) ** 2) ** -1.5,
    "inverse_quadratic": lambda r, e: -2 * e * e * r / (1 + (e * r) ** 2) ** 2,
    "multiquadric": lambda r, e: -e * e * r / np.sqrt(1 + (e * r) ** 2),
    "thin_plate_spline": lambda r, e: e * e * r * (2 * np.log(e * r) + 1),
    "linear": lambda r, e: -e + 0 * r,
    "cubic": lambda r, e: 3 * e ** 3 * r * r,
    "quintic": lambda r, e: -5 * e ** 5 * r ** 4,
}
EPS = 1.7


def numpy_gradient(name, t, s, w, n=None):
    """(potential of the dipoles, gradient of the charges) in float64: h = f'(r)/r,
    grad_x K = h (x - y), grad_y K . n = -h (x - y) . n; pairs at r = 0 left out."""
    t, s = np.asarray(t, np.float64), np.asarray(s, np.float64)
    d = t[:, None, :] - s[None, :, :]
    r = np.sqrt((d * d).sum(-1))
    with np.errstate(divide="ignore", invalid="ignore"):
        h = np.where(r > 0, DERIVATIVE[name](np.where(r > 0, r, 1.0), EPS) / np.where(r > 0, r, 1.0), 0.0)
    grad = (h[:, :, None] * d * np.asarray(w, np.float64)[None, :, None]).sum(1)
    pot = None if n is None else -(h * (d * np.asarray(n, np.float64)[None]).sum(-1)).sum(1)
    return pot, grad, (np.abs(h)[:, :, None] * np.abs(d)).sum(1)


def problem(dim, dtype, nt=40, ns=60, seed=0):
    rng = np.random.default_rng(seed)
    t = rng.random((nt, dim)).astype(dtype)
    s = rng.random((ns, dim)).astype(dtype)
    w = (rng.random(ns) - 0.3).astype(dtype)
    n = rng.standard_normal((ns, dim)).astype(dtype)
    t[3] = s[4]  # a target on a source: that pair adds nothing to gradients and dipoles
    return t, w, s, n


def solver(cls, kernel=None, solver_type="exact", **settings):
    s = cls()
    s.set_solver_type(solver_type)
    if kernel is not None:
        s.set_kernel(kernel, EPS)
    for key, value in settings.items():
        getattr(s, "set_" + key)(value)
    return s


@pytest.mark.parametrize("cls,dtype,dim", CLASSES, ids=[c[0].__name__ for c in CLASSES])
@pytest.mark.parametrize("name", sorted(DERIVATIVE))
def test_builtin_gradient_and_dipoles_against_numpy(cls, dtype, dim, name):
    t, w, s, n = problem(dim, dtype)
    sol = solver(cls, name)
    ans, grad = np.zeros(len(t), dtype), np.zeros((len(t), dim), dtype)
    sol.solve_gradient(t, w, s, ans, grad)
    ref_ans = np.zeros(len(t), dtype)
    sol.solve(t, w, s, ref_ans)
    assert ans.tobytes() == ref_ans.tobytes()  # the potential is solve's, bit for bit
    dip_pot, ref_grad, scale = numpy_gradient(name, t, s, w, n)
    tol = 1e-12 if dtype == np.float64 else 2e-5
    np.testing.assert_array_less(np.abs(grad - ref_grad), tol * (scale * np.abs(w).max() + 1e-300))
    assert np.isfinite(grad[3]).all()
    pot = np.zeros(len(t), dtype)
    sol.solve_full(t, None, n, s, pot, None)
    np.testing.assert_array_less(np.abs(pot - dip_pot), tol * (scale.sum(1) * np.abs(n).max() + 1e-300))


def test_dipole_gradient_is_the_derivative_of_the_dipole_potential():
    """grad of the dipole potential (the kernels' h2) against central differences
    of the library's own dipole potential, with charges beside, k = 2 columns."""
    t, w, s, n = problem(3, np.float64, nt=12, ns=30, seed=1)
    t[3] += 0.01  # differences need a neighbourhood free of sources
    w2 = np.stack([w, w[::-1]], 1)
    n2 = np.stack([n, -2 * n], 1)
    for name in ("inverse_distance", "gaussian", "yukawa", "matern52", "quintic", "thin_plate_spline"):
        sol = solver(pynelo.nelod3, name)
        ans, grad = np.zeros((len(t), 2)), np.zeros((len(t), 2, 3))
        sol.solve_full(t, w2, n2, s, ans, grad)
        step = 1e-6
        for d in range(3):
            e = np.zeros(3)
            e[d] = step
            up, down = np.zeros((len(t), 2)), np.zeros((len(t), 2))
            sol.solve_full(t + e, w2, n2, s, up, None)
            sol.solve_full(t - e, w2, n2, s, down, None)
            np.testing.assert_allclose(grad[:, :, d], (up - down) / (2 * step), rtol=1e-5,
                                       atol=1e-6 * np.abs(grad).max(), err_msg=name)
        # column c is the solve of column c alone
        one_a, one_g = np.zeros(len(t)), np.zeros((len(t), 3))
        sol.solve_full(t, w2[:, 1].copy(), n2[:, 1].copy(), s, one_a, one_g)
        assert one_a.tobytes() == ans[:, 1].copy().tobytes() and one_g.tobytes() == grad[:, 1].copy().tobytes()


@pytest.mark.parametrize("vectorized", [False, True])
def test_user_kernel_gradient_against_differences(vectorized):
    """A user kernel (Gaussian written in Python) with its gradient: against central
    differences of its potential; set_grad_fn1 also gives dipole sums; same values
    as the per-pair callable."""
    t, w, s, n = problem(2, np.float64, nt=10, ns=25, seed=2)
    t[3] += 0.05
    if vectorized:
        fn1 = lambda d: np.exp(-(d * d).sum(-1))  # noqa: E731
        g1 = lambda d: -2 * d * np.exp(-(d * d).sum(-1))[:, None]  # noqa: E731
    else:
        fn1 = lambda d: math.exp(-(d[0] ** 2 + d[1] ** 2))  # noqa: E731
        g1 = lambda d: [-2 * d[0] * fn1(d), -2 * d[1] * fn1(d)]  # noqa: E731
    sol = solver(pynelo.nelod2)
    if vectorized:
        sol.set_fn1(fn1, vectorized=True)
    else:
        sol.set_fn1(fn1)
    sol.set_grad_fn1(g1, vectorized=vectorized)
    ans, grad = np.zeros(len(t)), np.zeros((len(t), 2))
    sol.solve_gradient(t, w, s, ans, grad)
    step = 1e-6
    for d in range(2):
        e = np.zeros(2)
        e[d] = step
        up, down = np.zeros(len(t)), np.zeros(len(t))
        sol.solve(t + e, w, s, up)
        sol.solve(t - e, w, s, down)
        np.testing.assert_allclose(grad[:, d], (up - down) / (2 * step), rtol=1e-6, atol=1e-8)
    # dipoles of a kernel of x - y: against the built-in Gaussian (eps 1)
    pot, ref = np.zeros(len(t)), np.zeros(len(t))
    sol.solve_full(t, None, n, s, pot, None)
    builtin = solver(pynelo.nelod2)
    builtin.set_kernel("gaussian", 1.0)
    builtin.solve_full(t, None, n, s, ref, None)
    np.testing.assert_allclose(pot, ref, rtol=1e-13, atol=1e-14)


def test_user_kernel_errors():
    t, w, s, n = problem(2, np.float64, nt=5, ns=7)
    sol = solver(pynelo.nelod2)
    sol.set_fn2(lambda x, y: 1.0)
    ans, grad = np.full(len(t), 7.0), np.full((len(t), 2), 7.0)
    with pytest.raises(RuntimeError, match="gradient needs set_grad_fn1 or set_grad_fn2"):
        sol.solve_gradient(t, w, s, ans, grad)
    with pytest.raises(RuntimeError, match="dipole sum needs set_grad_fn1 or set_grad_fn2"):
        sol.solve_full(t, None, n, s, ans, None)
    sol.set_grad_fn2(lambda x, y: [0.0, 0.0])
    with pytest.raises(RuntimeError, match="set_grad_fn1"):
        sol.solve_full(t, None, n, s, ans, None)
    sol.set_grad_fn2(lambda x, y: [1.0])  # wrong length
    with pytest.raises(RuntimeError, match=r"must return real values of shape \(2,\)"):
        sol.solve_gradient(t, w, s, ans, grad)
    sol.set_fn2(lambda x, y: 1.0)  # a new kernel drops the old gradient
    with pytest.raises(RuntimeError, match="gradient needs"):
        sol.solve_gradient(t, w, s, ans, grad)
    assert (ans == 7).all() and (grad == 7).all()


@pytest.mark.parametrize("args,match", [
    (dict(w=None, n=None), "source_weight and dipoles are both None"),
    (dict(ans=None, grad=None), "ans and grad are both None"),
    (dict(w="short"), "source_weight has 6 rows but source has 7"),
    (dict(n="bad"), r"dipoles must have shape \(7, 2\) or \(7, k, 2\)"),
    (dict(grad="bad"), r"grad must have shape \(5, 2\)"),
    (dict(ans="2d"), r"ans must have shape \(5,\)"),
    (dict(w="cols", n="flat"), "dipoles has no weight columns but the other arguments have 2"),
    (dict(grad="f32"), "grad must be a writable numpy.ndarray of dtype float64"),
])
def test_shape_errors_leave_outputs_unchanged(args, match):
    t, w, s, n = problem(2, np.float64, nt=5, ns=7)
    ans, grad = np.full(5, 7.0), np.full((5, 2), 7.0)
    values = dict(w=w, n=n, ans=ans, grad=grad)
    bad = dict(short=w[:6], bad=n[:, :1], cols=np.stack([w, w], 1), flat=n, f32=grad.astype(np.float32),
               **{"2d": np.zeros((5, 1))})
    for key, v in args.items():
        values[key] = v if v is None else bad[v]
    with pytest.raises(RuntimeError, match=match):
        solver(pynelo.nelod2).solve_full(t, values["w"], values["n"], s, values["ans"], values["grad"])
    assert (ans == 7).all() and (grad == 7).all()


@pytest.mark.parametrize("cls,dtype,dim", CLASSES[4:], ids=["nelod3", "nelof3"])
def test_same_bits_across_threads_solvers_and_arithmetic(cls, dtype, dim):
    """1 and 2 threads, "exact" and "exact_matvec", give the same bits; fast
    arithmetic changes only inverse_distance / inverse_multiquadric and stays close."""
    t, w, s, n = problem(dim, dtype, nt=300, ns=200, seed=3)
    pynelo._pynelo._testing.set_chunk_scale(0.001)
    try:
        for name in ("inverse_distance", "inverse_multiquadric", "matern32"):
            results = []
            for threads, kind, fast in ((1, "exact", False), (2, "exact", False), (2, "exact_matvec", False),
                                        (1, "exact", True), (2, "exact", True)):
                sol = solver(cls, name, kind, threads=threads, fast_arithmetic=fast)
                ans, grad = np.zeros(len(t), dtype), np.zeros((len(t), dim), dtype)
                sol.solve_full(t, w, n, s, ans, grad)
                results.append((ans.tobytes(), grad.tobytes(), ans, grad))
            assert results[0][:2] == results[1][:2] == results[2][:2], name
            assert results[3][:2] == results[4][:2], name
            tol = 1e-13 if dtype == np.float64 else 1e-5
            np.testing.assert_allclose(results[3][3], results[0][3], rtol=tol, atol=tol * np.abs(results[0][3]).max())
    finally:
        pynelo._pynelo._testing.set_chunk_scale(1.0)


def test_kernel_sum_and_plan_api():
    t, w, s, n = problem(3, np.float64, nt=20, ns=30, seed=4)
    ans, grad = pynelo.kernel_sum(t, s, w, kernel="gaussian", epsilon=EPS, method="exact", gradient=True)
    ref = solver(pynelo.nelod3, "gaussian")
    a, g = np.zeros(20), np.zeros((20, 3))
    ref.solve_gradient(t, w, s, a, g)
    assert ans.tobytes() == a.tobytes() and grad.tobytes() == g.tobytes()
    # dipoles alone, k columns, Plan with outputs given
    plan = pynelo.Plan(t, s, kernel="gaussian", epsilon=EPS, method="exact")
    n2 = np.stack([n, 2 * n], 1)
    out, grad_out = np.zeros((20, 2)), np.zeros((20, 2, 3))
    r = plan.apply(None, out, dipoles=n2, gradient=True, grad_out=grad_out)
    assert r[0] is out and r[1] is grad_out
    ref.solve_full(t, None, n2, s, a2 := np.zeros((20, 2)), g2 := np.zeros((20, 2, 3)))
    assert out.tobytes() == a2.tobytes() and grad_out.tobytes() == g2.tobytes()
    only = plan.apply(dipoles=n)
    assert only.shape == (20,) and np.array_equal(only, plan.apply(None, dipoles=n))
    # weights None with gradient: the kernel values (weights 1)
    _, g1 = pynelo.kernel_sum(t[:, :1].ravel(), s[:, :1].ravel(), method="exact", gradient=True)
    assert g1.shape == (20, 1)
    # a callable kernel with its gradient
    k = lambda x, y: math.exp(-((x[0] - y[0]) ** 2 + (x[1] - y[1]) ** 2 + (x[2] - y[2]) ** 2))  # noqa: E731
    kg = lambda x, y: [-2 * (x[d] - y[d]) * k(x, y) for d in range(3)]  # noqa: E731
    _, gk = pynelo.kernel_sum(t, s, w, kernel=k, gradient=True, kernel_gradient=kg)
    ref.set_kernel("gaussian", 1.0)
    ref.solve_gradient(t, w, s, a, g)
    np.testing.assert_allclose(gk, g, rtol=1e-12, atol=1e-13)
    with pytest.raises(ValueError, match="gradient=True with a callable kernel needs kernel_gradient="):
        pynelo.kernel_sum(t, s, w, kernel=k, gradient=True)
    with pytest.raises(ValueError, match=r"dipoles must have shape \(30, 3\)"):
        plan.apply(dipoles=n[:, :2])
    with pytest.raises(ValueError, match="grad_out must have shape"):
        plan.apply(w, gradient=True, grad_out=np.zeros((20, 2)))


@pytest.mark.parametrize("method,key", [("tree", "Depth"), ("fmm", "Depth"), ("nrnmm", "nrn_N")])
def test_gradient_info_reports_the_grid_used(method, key):
    x = np.random.default_rng(7).random((3000, 3))
    _, info = pynelo.kernel_sum(x, x, method=method, tol=1e-3, return_info=True)
    _, ginfo = pynelo.kernel_sum(x, x, method=method, tol=1e-3, gradient=True, return_info=True)
    assert ginfo[key] > 0 and (ginfo[key] == info[key] or method != "tree"), (info, ginfo)


@pytest.mark.parametrize("vectorized", [False, True])
def test_1d_gradient_may_return_a_scalar(vectorized):
    """As a 1D kernel returns a scalar, its gradient may: a number (vectorized:
    shape (m,)) is the one component; the same values as the (1,)-shaped form."""
    t, w, s, _ = problem(1, np.float64, nt=12, ns=15, seed=3)
    if vectorized:
        fn, scalar, row = (lambda d: np.exp(-d[:, 0] ** 2), lambda d: -2 * d[:, 0] * np.exp(-d[:, 0] ** 2),
                           lambda d: -2 * d * np.exp(-d ** 2))
    else:
        fn, scalar, row = (lambda d: math.exp(-d[0] ** 2), lambda d: -2 * d[0] * math.exp(-d[0] ** 2),
                           lambda d: [-2 * d[0] * math.exp(-d[0] ** 2)])
    grads = []
    for g in (scalar, row):
        sol = solver(pynelo.nelod1)
        sol.set_fn1(fn, vectorized=vectorized)
        sol.set_grad_fn1(g, vectorized=vectorized)
        ans, grad = np.zeros(len(t)), np.zeros((len(t), 1))
        sol.solve_gradient(t, w, s, ans, grad)
        grads.append(grad)
    assert grads[0].tobytes() == grads[1].tobytes()
    d = t[:, None, 0] - s[None, :, 0]
    np.testing.assert_allclose(grads[0][:, 0], (-2 * d * np.exp(-d ** 2)) @ w, rtol=1e-13)


# A user kernel with its gradient in every form the setters take, written so
# that Python, NumPy and numba do the same IEEE operations in the same order:
# K = 1 / (1 + 25 r2), grad_x K = -50 (x - y) / (1 + 25 r2)^2.
def _grad_of(d):
    q = 1.0 + 25.0 * (((0.0 + d[0] * d[0]) + d[1] * d[1]) + d[2] * d[2])
    c = -50.0 / (q * q)
    return [c * d[0], c * d[1], c * d[2]]


def rational_grad1(d):
    return _grad_of(d)


def rational_grad2(x, y):
    return _grad_of([x[0] - y[0], x[1] - y[1], x[2] - y[2]])


def rational_grad1_vec(d):
    q = 1.0 + 25.0 * (((0.0 + d[:, 0] * d[:, 0]) + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2])
    return (-50.0 / (q * q))[:, None] * d


def rational_kernel1(d):
    return 1.0 / (1.0 + 25.0 * (((0.0 + d[0] * d[0]) + d[1] * d[1]) + d[2] * d[2]))


def numpy_rational_gradient(t, s, w):
    d = np.asarray(t, np.float64)[:, None, :] - np.asarray(s, np.float64)[None, :, :]
    q = 1.0 + 25.0 * (d * d).sum(-1)
    g = -50.0 * d / (q * q)[:, :, None]
    return (g * np.asarray(w, np.float64)[None, :, None]).sum(1), (np.abs(g) * np.abs(w)[None, :, None]).sum(1)


def compiled_rational(numba, ftype):
    """numba cfuncs in C type ftype: the kernel of d and of (x, y), its gradients of d and of (x, y), and the
    gradient of d with a user_data argument (scaling by the double it points to)."""
    from numba import carray, types

    p = types.CPointer(ftype)

    @numba.cfunc(ftype(p))
    def k1(d):
        return 1.0 / (1.0 + 25.0 * (((0.0 + d[0] * d[0]) + d[1] * d[1]) + d[2] * d[2]))

    @numba.cfunc(ftype(p, p))
    def k2(x, y):
        d0, d1, d2 = x[0] - y[0], x[1] - y[1], x[2] - y[2]
        return 1.0 / (1.0 + 25.0 * (((0.0 + d0 * d0) + d1 * d1) + d2 * d2))

    @numba.cfunc(types.void(p, p))
    def g1(d, out):
        q = 1.0 + 25.0 * (((0.0 + d[0] * d[0]) + d[1] * d[1]) + d[2] * d[2])
        c = -50.0 / (q * q)
        for k in range(3):
            out[k] = c * d[k]

    @numba.cfunc(types.void(p, p, p))
    def g2(x, y, out):
        d0, d1, d2 = x[0] - y[0], x[1] - y[1], x[2] - y[2]
        q = 1.0 + 25.0 * (((0.0 + d0 * d0) + d1 * d1) + d2 * d2)
        c = -50.0 / (q * q)
        out[0], out[1], out[2] = c * d0, c * d1, c * d2

    @numba.cfunc(types.void(p, p, types.voidptr))
    def g1_user(d, out, user):
        scale = carray(user, 1, types.float64)[0]
        q = 1.0 + 25.0 * (((0.0 + d[0] * d[0]) + d[1] * d[1]) + d[2] * d[2])
        c = -50.0 / (q * q)
        for k in range(3):
            out[k] = scale * (c * d[k])

    return SimpleNamespace(k1=k1, k2=k2, g1=g1, g2=g2, g1_user=g1_user)


def gradient_of(sol, t, w, s, n=None):
    dt = t.dtype
    ans, grad = np.zeros(len(t), dt), np.zeros((len(t), t.shape[1]), dt)
    sol.solve_full(t, w, n, s, ans, grad if n is None else None)
    return ans, grad


@pytest.mark.parametrize("solver_type", ["exact", "fmm"])
def test_compiled_gradient_against_numpy_and_the_python_callable(solver_type):
    """A numba cfunc gradient (fn1 and fn2) gives the NumPy derivative and the bits of the same function as a
    Python callable, per pair or vectorized, at 1 and 2 threads; dipoles from the fn1 form likewise."""
    numba = pytest.importorskip("numba")
    c = compiled_rational(numba, numba.types.float64)
    k1, g1, g2 = c.k1, c.g1, c.g2
    t, w, s, n = problem(3, np.float64, nt=150, ns=170, seed=5)
    settings = dict(poly_ord=3, Depth=3) if solver_type == "fmm" else {}
    ref, scale = numpy_rational_gradient(t, s, w)
    pynelo._pynelo._testing.set_chunk_scale(0.001)
    try:
        for setter, compiled, plain, vectorized in (("set_grad_fn1", g1, rational_grad1, False),
                                                    ("set_grad_fn2", g2, rational_grad2, False),
                                                    ("set_grad_fn1", g1, rational_grad1_vec, True)):
            results = []
            for grad_fn, threads in ((compiled, 1), (compiled, 2), (plain, 2)):
                sol = solver(pynelo.nelod3, None, solver_type, threads=threads, **settings)
                sol.set_fn1(k1)  # compiled: the solves run without the GIL, on every thread
                getattr(sol, setter)(grad_fn, vectorized=vectorized and grad_fn is plain)
                charges = gradient_of(sol, t, w, s)
                dipoles = gradient_of(sol, t, None, s, n)[0] if setter == "set_grad_fn1" else None
                results.append((charges[0].tobytes(), charges[1].tobytes(),
                                None if dipoles is None else dipoles.tobytes()))
                if solver_type == "exact":
                    np.testing.assert_array_less(np.abs(charges[1] - ref), 1e-13 * scale + 1e-300)
            assert results[0] == results[1] == results[2], setter
    finally:
        pynelo._pynelo._testing.set_chunk_scale(1.0)


def test_compiled_gradient_float32_user_data_and_other_kinds():
    """float32 classes take float signatures; user_data reaches the function; a scipy.LowLevelCallable and a
    ctypes pointer of the same function give the cfunc's bits."""
    numba = pytest.importorskip("numba")
    scipy = pytest.importorskip("scipy")
    t, w, s, _ = problem(3, np.float64, nt=40, ns=50, seed=6)
    ref, scale = numpy_rational_gradient(t, s, w)
    for dtype, ftype, tol in ((np.float32, numba.types.float32, 3e-6), (np.float64, numba.types.float64, 1e-13)):
        c = compiled_rational(numba, ftype)
        k1, g1, g1_user = c.k1, c.g1, c.g1_user
        tt, ww, ss = t.astype(dtype), w.astype(dtype), s.astype(dtype)
        cls = pynelo.nelof3 if dtype == np.float32 else pynelo.nelod3
        grads = []
        two = ctypes.c_double(2.0)
        for g in (g1, scipy.LowLevelCallable(g1.ctypes), g1.ctypes,
                  scipy.LowLevelCallable(g1_user.ctypes, ctypes.cast(ctypes.pointer(two), ctypes.c_void_p))):
            sol = solver(cls)
            sol.set_fn1(k1)
            sol.set_grad_fn1(g)
            grads.append(gradient_of(sol, tt, ww, ss)[1])
        np.testing.assert_array_less(np.abs(grads[0] - ref), tol * scale + 1e-30)
        assert grads[0].tobytes() == grads[1].tobytes() == grads[2].tobytes()
        assert grads[3].tobytes() == (2 * grads[0]).tobytes()  # a factor 2 is exact


def test_ctypes_gradient_equals_the_python_callable():
    """A ctypes callback (a C pointer calling into Python) as set_grad_fn2, in 2D."""
    c_p = ctypes.POINTER(ctypes.c_double)

    def g(x, y):
        d0, d1 = x[0] - y[0], x[1] - y[1]
        q = 1.0 + 25.0 * ((0.0 + d0 * d0) + d1 * d1)
        return [-50.0 / (q * q) * d0, -50.0 / (q * q) * d1]

    @ctypes.CFUNCTYPE(None, c_p, c_p, c_p)
    def cg(x, y, out):
        out[0], out[1] = g(x, y)

    t, w, s, _ = problem(2, np.float64, nt=20, ns=30, seed=7)
    grads = []
    for grad_fn in (cg, g):
        sol = solver(pynelo.nelod2, threads=2)
        sol.set_fn2(lambda x, y: 1.0 / (1.0 + 25.0 * ((0.0 + (x[0] - y[0]) ** 2) + (x[1] - y[1]) ** 2)))
        sol.set_grad_fn2(grad_fn)
        grads.append(gradient_of(sol, t, w, s)[1].tobytes())
    assert grads[0] == grads[1]


def _ctypes_fn(restype, n_pointers, ctype=ctypes.c_double, user=False):
    args = (ctypes.POINTER(ctype),) * n_pointers + ((ctypes.c_void_p,) if user else ())
    return ctypes.CFUNCTYPE(restype, *args)(lambda *a: None)


@pytest.mark.parametrize("setter,make,error,match", [
    ("set_grad_fn1", lambda: _ctypes_fn(ctypes.c_double, 1), TypeError,
     r"set_grad_fn1 expects a compiled gradient with C signature 'void \(const double \*d, double \*out\)'"),
    ("set_grad_fn2", lambda: _ctypes_fn(None, 2), TypeError,
     r"'void \(const double \*x, const double \*y, double \*out, void \*user_data\)'"),
    ("set_grad_fn1", lambda: _ctypes_fn(None, 2, ctypes.c_float), TypeError, r"const double \*d"),
    ("set_grad_fn1", lambda: _ctypes_fn(None, 3), TypeError, r"double \*out, void \*user_data\)'; got restype None"),
    ("set_grad_fn2", lambda: ctypes.CFUNCTYPE(None, *(ctypes.POINTER(ctypes.c_double),) * 3)(), ValueError,
     "set_grad_fn2 got a compiled gradient whose function pointer is NULL"),
    ("set_grad_fn1", lambda: 3.0, TypeError, "set_grad_fn1 expects a callable, a compiled gradient"),
])
def test_compiled_gradient_refusals_keep_the_gradient_before(setter, make, error, match):
    t, w, s, _ = problem(3, np.float64, nt=6, ns=8, seed=8)
    sol = solver(pynelo.nelod3)
    sol.set_fn1(rational_kernel1)
    sol.set_grad_fn1(rational_grad1)
    before = gradient_of(sol, t, w, s)
    with pytest.raises(error, match=match):
        getattr(sol, setter)(make())
    after = gradient_of(sol, t, w, s)
    assert before[1].tobytes() == after[1].tobytes()
    assert "gradient=set_grad_fn1(<function rational_grad1" in repr(sol)


def test_compiled_gradient_with_vectorized_and_a_failing_solve():
    numba = pytest.importorskip("numba")
    g1 = compiled_rational(numba, numba.types.float64).g1
    sol = solver(pynelo.nelod3)
    sol.set_fn1(rational_kernel1)
    with pytest.raises(TypeError, match="vectorized=True is for Python callables"):
        sol.set_grad_fn1(g1, vectorized=True)
    # a kernel failing mid-solve leaves both outputs as they were
    sol.set_fn1(lambda d: 1.0 if d[0] < 0.5 else "x")
    sol.set_grad_fn1(g1)
    t, w, s, _ = problem(3, np.float64, nt=6, ns=8, seed=8)
    ans, grad = np.full(6, 7.0), np.full((6, 3), 7.0)
    with pytest.raises(RuntimeError, match="must return a real number"):
        sol.solve_gradient(t, w, s, ans, grad)
    assert (ans == 7).all() and (grad == 7).all()


def rational_kernel2(x, y):
    return rational_kernel1([x[0] - y[0], x[1] - y[1], x[2] - y[2]])


@pytest.mark.parametrize("kernel_setter,kernel,grad_setter,grad,vectorized", [
    ("set_fn1", rational_kernel1, "set_grad_fn1", rational_grad1, False),
    ("set_fn1", rational_kernel1, "set_grad_fn1", rational_grad1_vec, True),
    ("set_fn2", rational_kernel2, "set_grad_fn2", rational_grad2, False),
], ids=["fn1", "fn1_vectorized", "fn2"])
def test_pickle_and_copies_keep_the_gradient(kernel_setter, kernel, grad_setter, grad, vectorized):
    t, w, s, n = problem(3, np.float64, nt=30, ns=40, seed=9)
    sol = solver(pynelo.nelod3, None, "fmm", poly_ord=2, Depth=2)
    getattr(sol, kernel_setter)(kernel)
    assert "grad" not in " ".join(sol.__getstate__())  # no gradient, no gradient fields
    getattr(sol, grad_setter)(grad, vectorized=vectorized)
    dipoles = grad_setter == "set_grad_fn1"
    before = [r.tobytes() for r in gradient_of(sol, t, w, s)]
    if dipoles:
        before.append(gradient_of(sol, t, None, s, n)[0].tobytes())
    for copied in (pickle.loads(pickle.dumps(sol)), copy.copy(sol), copy.deepcopy(sol)):
        assert repr(copied) == repr(sol) and f"gradient={grad_setter}(<function {grad.__name__}" in repr(sol)
        after = [r.tobytes() for r in gradient_of(copied, t, w, s)]
        if dipoles:
            after.append(gradient_of(copied, t, None, s, n)[0].tobytes())
        assert after == before
    getattr(sol, kernel_setter)(kernel)  # a new kernel drops the gradient, in the state too
    assert "grad_setter" not in sol.__getstate__() and "gradient=" not in repr(sol)


def test_unpicklable_gradients_are_refused_and_copied():
    numba = pytest.importorskip("numba")
    g1 = compiled_rational(numba, numba.types.float64).g1
    t, w, s, _ = problem(3, np.float64, nt=10, ns=12, seed=10)
    sol = solver(pynelo.nelod3)
    sol.set_fn1(rational_kernel1)
    sol.set_grad_fn1(lambda d: rational_grad1(d))
    with pytest.raises(pickle.PicklingError, match=r"its gradient set_grad_fn1\(<function .*<lambda>.* module level"):
        pickle.dumps(sol)
    sol.set_grad_fn1(g1)
    with pytest.raises(pickle.PicklingError, match=r"its gradient set_grad_fn1\(.*compiled callable cannot be pickled"):
        pickle.dumps(sol)
    before = gradient_of(sol, t, w, s)[1].tobytes()
    for copied in (copy.copy(sol), copy.deepcopy(sol)):  # the function pointer is shared
        assert gradient_of(copied, t, w, s)[1].tobytes() == before


def _null_gradient():
    return ctypes.CFUNCTYPE(None, *(ctypes.POINTER(ctypes.c_double),) * 2)()


@pytest.mark.parametrize("edit,error,match", [
    (dict(grad_setter="set_grad_fn3"), RuntimeError, "unknown gradient setter set_grad_fn3"),
    (dict(grad_setter=5), TypeError, "state field 'grad_setter' must be a str, got int"),
    (dict(grad=5), TypeError, "state field 'grad' must be a callable, a compiled gradient or None"),
    (dict(grad="<delete>"), RuntimeError, "the state has no field 'grad'"),
    (dict(grad_vectorized="yes"), TypeError, "state field 'grad_vectorized' must be a bool"),
    (dict(grad=_ctypes_fn(ctypes.c_double, 1)), TypeError, "set_grad_fn1 expects a compiled gradient"),
    (dict(grad=_null_gradient()), ValueError, "function pointer is NULL"),
    (dict(grad=_ctypes_fn(None, 2), grad_vectorized=True), TypeError, "vectorized=True is for Python callables"),
])
def test_bad_gradient_states_are_refused(edit, error, match):
    sol = solver(pynelo.nelod3)
    sol.set_fn1(rational_kernel1)
    sol.set_grad_fn1(rational_grad1)
    state = sol.__getstate__()
    for key, value in edit.items():
        if value == "<delete>":
            del state[key]
        else:
            state[key] = value
    fresh = pynelo.nelod3.__new__(pynelo.nelod3)
    with pytest.raises(error, match=match):
        fresh.__setstate__(state)


def test_kernel_sum_with_a_compiled_gradient():
    numba = pytest.importorskip("numba")
    scipy = pytest.importorskip("scipy")
    c = compiled_rational(numba, numba.types.float64)
    t, w, s, _ = problem(3, np.float64, nt=20, ns=30, seed=11)
    ref = solver(pynelo.nelod3)
    ref.set_fn2(rational_kernel2)
    ref.set_grad_fn2(rational_grad2)
    a, g = gradient_of(ref, t, w, s)
    for kernel, kernel_gradient in ((c.k2, c.g2), (scipy.LowLevelCallable(c.k2.ctypes),
                                                   scipy.LowLevelCallable(c.g2.ctypes))):
        ans, grad = pynelo.kernel_sum(t, s, w, kernel=kernel, method="exact", gradient=True,
                                      kernel_gradient=kernel_gradient)
        assert ans.tobytes() == a.tobytes() and grad.tobytes() == g.tobytes()
    with pytest.raises(ValueError, match="gradient=True with a callable kernel needs kernel_gradient="):
        pynelo.kernel_sum(t, s, w, kernel=c.k2, gradient=True)
    with pytest.raises(TypeError, match=r"kernel_gradient: set_grad_fn2 expects a compiled gradient .*\*out"):
        pynelo.kernel_sum(t, s, w, kernel=c.k2, gradient=True, kernel_gradient=c.g1)
    with pytest.raises(TypeError, match="kernel_gradient is for a callable kernel"):
        pynelo.kernel_sum(t, s, w, kernel="gaussian", epsilon=1.0, gradient=True, kernel_gradient=c.g2)


def test_coincident_points_warn_once_per_call():
    """kernel_sum(x, x) under a kernel infinite at 0 warns once per call (any
    solver, with or without a gradient, k columns); not with skip_coincident,
    a finite kernel, or targets apart from the sources."""
    import warnings

    rng = np.random.default_rng(21)
    x = rng.random((4000, 3))
    w = rng.random((4000, 2))

    def caught(*args, **kwargs):
        with warnings.catch_warnings(record=True) as got:
            warnings.simplefilter("always")
            pynelo.kernel_sum(*args, **kwargs)
        return [g for g in got if issubclass(g.category, pynelo.CoincidentWarning)]

    for kwargs in (dict(method="exact"), dict(method="fmm", gradient=True), dict(kernel="log", method="adaptive_fmm")):
        got = caught(x, x, w, **kwargs)
        assert len(got) == 1 and "skip_coincident=True" in str(got[0].message) and got[0].filename == __file__
    x2 = x[:, :2]
    assert len(caught(x2, x2[::-1], w[:, 0], kernel="yukawa", epsilon=1.0, method="exact")) == 1
    for args, kwargs in ((x, x, w), dict(skip_coincident=True)), ((x, x, w), dict(kernel="gaussian", epsilon=2.0)), \
            ((x + 1e-9, x, w), {}):
        assert caught(*args, **kwargs) == []
    plan = pynelo.Plan(x, method="fmm")
    with pytest.warns(pynelo.CoincidentWarning):
        plan.apply(w[:, 0], gradient=True)


def test_coincident_points_warn_in_dask_at_the_call():
    """pynelo.dask.kernel_sum's result is lazy: it looks at the points instead,
    at the call (a target on a source; -0.0 on 0.0; not one 1 ulp apart)."""
    import warnings

    pytest.importorskip("dask")
    import pynelo.dask

    rng = np.random.default_rng(22)
    x = rng.random((3000, 3))
    x[5] = 0.0
    y = x[::-3].copy()
    y[0] = -0.0
    w = np.ones(len(y))
    near = np.nextafter(x, 2.0)
    for t, s, kwargs, warns in ((x, y, {}, True), (x[5:6], y[:1], {}, True), (x, y, dict(skip_coincident=True), False),
                                (x, y, dict(kernel="gaussian", epsilon=2.0), False), (near, y[1:], {}, False)):
        with warnings.catch_warnings(record=True) as got:
            warnings.simplefilter("always")
            pynelo.dask.kernel_sum(t, s, w[:len(s)], method="exact", chunk_size=1000, **kwargs)
        got = [g for g in got if issubclass(g.category, pynelo.CoincidentWarning)]
        assert len(got) == int(warns) and (not warns or got[0].filename == __file__), (len(t), kwargs)
