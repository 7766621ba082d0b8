"""Kernels: the built-in table against NumPy, compiled and vectorised callables
bit-identical to the scalar Python callable with the same values, in every
solver."""
import ctypes
import math

import numpy as np
import pytest

import pynelo
from conftest import CLASSES, configured, random_problem, solve_new

SQ3, SQ5 = math.sqrt(3.0), math.sqrt(5.0)

# name -> K(r, eps) in float64 NumPy, written from the formulas (not the code)
REFERENCE = {
    "inverse_distance": lambda r, e: 1.0 / (e * r),
    "yukawa": lambda r, e: np.exp(-e * r) / r,
    "log": lambda r, e: -np.log(r),
    "gaussian": lambda r, e: np.exp(-(e * r) ** 2),
    "exponential": lambda r, e: np.exp(-e * r),
    "matern32": lambda r, e: (1 + SQ3 * e * r) * np.exp(-SQ3 * e * r),
    "matern52": lambda r, e: (1 + SQ5 * e * r + 5 * (e * r) ** 2 / 3) * np.exp(-SQ5 * e * r),
    "inverse_multiquadric": lambda r, e: 1 / np.sqrt(1 + (e * r) ** 2),
    "inverse_quadratic": lambda r, e: 1 / (1 + (e * r) ** 2),
    "multiquadric": lambda r, e: -np.sqrt(1 + (e * r) ** 2),
    "thin_plate_spline": lambda r, e: np.where(r > 0, (e * r) ** 2 * np.log(np.where(r > 0, e * r, 1.0)), 0.0),
    "linear": lambda r, e: -(e * r),
    "cubic": lambda r, e: (e * r) ** 3,
    "quintic": lambda r, e: -((e * r) ** 5),
}
AT_ZERO = {"inverse_distance": np.inf, "yukawa": np.inf, "log": np.inf, "gaussian": 1, "exponential": 1,
           "matern32": 1, "matern52": 1, "inverse_multiquadric": 1, "inverse_quadratic": 1, "multiquadric": -1,
           "thin_plate_spline": 0, "linear": 0, "cubic": 0, "quintic": 0}
SOLVERS = [("exact", {}), ("exact_matvec", {}), ("fmm", {"poly_ord": 2, "trans_sym_flag": 1}),
           ("fmm", {"poly_ord": 1, "trans_sym_flag": 0}), ("tree", {"poly_ord": 1}), ("nrnmm", {"poly_ord": 1}),
           ("adaptive_fmm", {"poly_ord": 2, "trans_sym_flag": 1, "leaf_size": 8})]


def numpy_sum(name, eps, t, s, w):
    t, s = np.asarray(t, np.float64), np.asarray(s, np.float64)
    r = np.sqrt(((t[:, None, :] - s[None, :, :]) ** 2).sum(-1))
    with np.errstate(divide="ignore", invalid="ignore"):
        return (REFERENCE[name](r, eps) * np.asarray(w, np.float64)).sum(1)


make = configured
solve = solve_new


@pytest.mark.parametrize("name", list(REFERENCE))
def test_builtin_kernels_against_numpy(cls_info, name):
    cls, dt, dim = cls_info
    t, w, s = random_problem(dim, dt, 60, 80, seed=4)
    eps = 1.7
    solver = make(cls)
    solver.set_kernel(name, eps)
    got = solve(solver, t, w, s, dt)
    ref = numpy_sum(name, eps, t, s, w)
    tol = 1e-12 if dt == np.float64 else 2e-5
    assert np.allclose(got, ref, rtol=tol, atol=tol * np.abs(ref).max())
    # value at r = 0: one target on one source
    p = np.zeros((1, dim), dt)
    solver.solve(p, np.ones(1, dt), p, out := np.zeros(1, dt))
    assert out[0] == AT_ZERO[name]


def test_default_name_is_the_default_kernel_bit_for_bit(cls_info):
    cls, dt, dim = cls_info
    t, w, s = random_problem(dim, dt, 90, 70, seed=1)
    for solver, st in SOLVERS:
        a = make(cls, solver, **st)
        b = make(cls, solver, **st)
        b.set_fn2(lambda x, y: 0.0)
        b.set_kernel("inverse_distance")
        assert np.array_equal(solve(a, t, w, s, dt), solve(b, t, w, s, dt))


def test_bad_kernel_names_and_epsilons():
    s = pynelo.nelod3()
    for name, eps in (("gauss", 1.0), ("gaussian", -1.0), ("gaussian", float("nan")), ("yukawa", float("inf"))):
        with pytest.raises(RuntimeError, match="gaussian.*yukawa|yukawa.*gaussian|epsilon"):
            s.set_kernel(name, eps)
    with pytest.raises(RuntimeError, match="inverse_distance, yukawa, log, gaussian"):
        s.set_kernel("gauss")


# One formula three ways, written so that Python, NumPy and numba give the same
# values: IEEE operations only, squares summed left to right.
def rational_py(x, y):
    r2 = 0.0
    for a, b in zip(x, y):
        d = a - b
        r2 = r2 + d * d
    return 1.0 / (1.0 + 25.0 * r2)


def rational_py1(d):
    return rational_py(d, [0.0] * len(d))


def rational_np(x, y):
    d = x - y
    return 1.0 / (1.0 + 25.0 * (d * d).sum(1))


def rational_np1(d):
    return 1.0 / (1.0 + 25.0 * (d * d).sum(1))


@pytest.mark.parametrize("solver,settings", SOLVERS, ids=str)
def test_builtin_fast_path_equals_generic_path(cls_info, solver, settings):
    # The same built-in kernel through the vectorised loops and through the
    # per-pair path (a callable wrapping the solver's own kernel).
    cls, dt, dim = cls_info
    t, w, s = random_problem(dim, dt, 150, 170, seed=8)
    fast = make(cls, solver, **settings)
    fast.set_kernel("matern52", 3.0)
    per_pair = cls()
    per_pair.set_kernel("matern52", 3.0)

    def k(x, y):
        out = np.zeros(1, dt)
        per_pair.solve(np.array([x], dt), np.array([y], dt), out)
        return float(out[0])

    generic = make(cls, solver, **settings)
    generic.set_fn2(k)
    assert np.array_equal(solve(fast, t, w, s, dt), solve(generic, t, w, s, dt))


@pytest.mark.parametrize("solver,settings", SOLVERS, ids=str)
def test_vectorised_callables_equal_scalar_ones(solver, settings):
    for cls, dt, dim in CLASSES[::3] + CLASSES[5:]:
        t, w, s = random_problem(dim, dt, 120, 140, seed=3)
        for setter, scalar_f, f in (("set_fn2", rational_py, rational_np), ("set_fn1", rational_py1, rational_np1)):
            scalar = make(cls, solver, **settings)
            getattr(scalar, setter)(scalar_f)
            vec = make(cls, solver, threads=3, **settings)
            getattr(vec, setter)(f, vectorized=True)
            assert np.array_equal(solve(vec, t, w, s, dt), solve(scalar, t, w, s, dt)), (cls.__name__, setter)


def test_vectorised_callable_errors():
    t = np.random.default_rng(0).random((5, 3))
    s = pynelo.nelod3()
    for bad, match in ((lambda x, y: np.zeros(len(x) + 1), "values"),
                       (lambda x, y: np.zeros((len(x), 2)), "values"),
                       (lambda x, y: np.array(["a"] * len(x)), "numeric"),
                       (lambda x, y: 1 / 0, None)):
        s.set_fn2(bad, vectorized=True)
        ans = np.full(5, 7.0)
        with pytest.raises(ZeroDivisionError if match is None else RuntimeError, match=match):
            s.solve(t, t, ans)
        assert (ans == 7.0).all()


def ctypes_kernels(dt):
    c_t = ctypes.c_double if dt == np.float64 else ctypes.c_float
    p = ctypes.POINTER(c_t)
    two = ctypes.CFUNCTYPE(c_t, p, p)
    three = ctypes.CFUNCTYPE(c_t, p, p, ctypes.c_void_p)
    return c_t, p, two, three


def test_ctypes_pointer_kernels_equal_scalar_ones():
    # A ctypes callback is a C function pointer like any compiled kernel; it
    # calls back into Python, which exercises the signature handling.
    for cls, dt, dim in (CLASSES[4], CLASSES[5], CLASSES[0]):
        c_t, p, two, three = ctypes_kernels(dt)
        t, w, s = random_problem(dim, dt, 50, 60, seed=6)

        @two
        def k2(x, y):
            return rational_py([x[i] for i in range(dim)], [y[i] for i in range(dim)])

        @three
        def k3(x, y, user):
            return rational_py([x[i] for i in range(dim)], [y[i] for i in range(dim)])

        scalar = make(cls, "fmm", poly_ord=2, trans_sym_flag=1)
        scalar.set_fn2(rational_py)
        ref = solve(scalar, t, w, s, dt)
        for k in (k2, k3):
            c = make(cls, "fmm", poly_ord=2, trans_sym_flag=1)
            c.set_fn2(k)
            assert np.array_equal(solve(c, t, w, s, dt), ref)


def test_compiled_kernel_signature_errors():
    s = pynelo.nelod3()
    _, p, _, _ = ctypes_kernels(np.float32)
    wrong_type = ctypes.CFUNCTYPE(ctypes.c_float, p, p)(lambda x, y: 0.0)
    with pytest.raises(TypeError, match=r"double \(const double \*x, const double \*y\)"):
        s.set_fn2(wrong_type)
    _, p, two, _ = ctypes_kernels(np.float64)
    with pytest.raises(TypeError, match=r"double \(const double \*d\)"):
        s.set_fn1(two(lambda x, y: 0.0))


def test_numba_and_lowlevelcallable_kernels():
    numba = pytest.importorskip("numba")
    scipy = pytest.importorskip("scipy")
    from numba import types

    sig = types.float64(types.CPointer(types.float64), types.CPointer(types.float64))

    @numba.cfunc(sig)
    def g(x, y):
        d0, d1, d2 = x[0] - y[0], x[1] - y[1], x[2] - y[2]
        return 1.0 / (1.0 + 25.0 * (((0.0 + d0 * d0) + d1 * d1) + d2 * d2))

    @numba.cfunc(types.float64(types.CPointer(types.float64)))
    def g1(d):
        return 1.0 / (1.0 + 25.0 * (((0.0 + d[0] * d[0]) + d[1] * d[1]) + d[2] * d[2]))

    t, w, s = random_problem(3, np.float64, 300, 400, seed=2)
    for solver, st in SOLVERS:
        refs = {}
        for setter, f in (("set_fn2", rational_py), ("set_fn1", rational_py1)):
            scalar = make(pynelo.nelod3, solver, **st)
            getattr(scalar, setter)(f)
            refs[setter] = solve(scalar, t, w, s, np.float64)
        for setter, k in (("set_fn2", g), ("set_fn2", scipy.LowLevelCallable(g.ctypes)), ("set_fn1", g1)):
            c = make(pynelo.nelod3, solver, threads=3, **st)
            getattr(c, setter)(k)
            assert np.array_equal(solve(c, t, w, s, np.float64), refs[setter]), (solver, setter)
