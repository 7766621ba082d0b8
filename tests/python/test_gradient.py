"""Gradients and dipoles: every built-in kernel's gradient against NumPy
derivatives written from the formulas, a user kernel's against central
differences of its potential, dipole sums against NumPy and their gradient
against differences of the library's own dipole potential, the r = 0
convention, bits across thread counts and solvers, the API shapes and the
errors (outputs left unchanged)."""
import math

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
    with pytest.raises(RuntimeError, match="gradient needs set_grad_fn1 or set_grad_fn2"):
        pynelo.kernel_sum(t, s, w, kernel=k, gradient=True)
    with pytest.raises(ValueError, match=r"dipoles must have shape \(30, 3\)"):
        plan.apply(dipoles=n[:, :2])
    with pytest.raises(ValueError, match="grad_out must have shape"):
        plan.apply(w, gradient=True, grad_out=np.zeros((20, 2)))
