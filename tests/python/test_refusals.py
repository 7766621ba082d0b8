"""What the classes refuse, and that a refused or failed call changes nothing;
extreme but finite coordinates summed as the direct loop sums them."""
import ctypes
import pickle
import re
import types

import numpy as np
import pytest

import pynelo
from conftest import CLASSES

FAST = ("fmm", "tree", "nrnmm", "adaptive_fmm")


def configured(cls, solver, **settings):
    s = cls()
    s.set_solver_type(solver)
    s.set_poly_ord(settings.pop("poly_ord", 3))
    for key, value in settings.items():
        if key == "domain":
            s.set_domain(*value)
        else:
            getattr(s, "set_" + key)(value)
    return s


def observable(s):
    return repr(s), s.get_Depth(), s.get_nrn_N(), s.get_timings()


def failing_kernel_after(n):
    calls = [0]

    def k(x, y):
        calls[0] += 1
        if calls[0] > n:
            raise ValueError("kernel gives up")
        return 1.0
    return k


@pytest.mark.parametrize("solver", FAST + ("exact", "exact_matvec"))
def test_failed_calls_leave_the_object_as_it_was(solver):
    rng = np.random.default_rng(0)
    t, s = rng.random((300, 3)), rng.random((200, 3))
    outside, nan_t = t.copy(), t.copy()
    outside[7, 1], nan_t[7, 1] = 3.0, np.nan
    ans = np.full(300, 5.0)
    failures = [outside] + ([nan_t] if solver in FAST else [])
    obj = configured(pynelo.nelod3, solver, domain=([-1, -1, -1], 3.0))
    for target in failures:
        before = observable(obj)
        with pytest.raises(RuntimeError):
            obj.solve(target, s, ans)
        assert observable(obj) == before and np.all(ans == 5.0)
    # a kernel that raises mid-solve
    obj.set_fn2(failing_kernel_after(1000))
    before = observable(obj)
    with pytest.raises(ValueError, match="kernel gives up"):
        obj.solve(t, s, ans)
    assert observable(obj) == before and np.all(ans == 5.0)
    # the next valid solve is the one a fresh object does
    obj.set_kernel("inverse_distance")
    fresh = configured(pynelo.nelod3, solver, domain=([-1, -1, -1], 3.0))
    a, b = np.zeros(300), np.zeros(300)
    obj.solve(t, s, a)
    fresh.solve(t, s, b)
    assert np.array_equal(a, b)
    assert (obj.get_Depth(), obj.get_nrn_N()) == (fresh.get_Depth(), fresh.get_nrn_N())


def test_lossy_inputs_are_refused_naming_the_argument():
    s = pynelo.nelod3()
    ans = np.full(2, 3.0)
    pts = np.ones((2, 3))
    cases = [((pts + 1j, pts, ans), "target must hold real numbers, got dtype complex128"),
             ((pts, pts.astype(np.complex64), ans), "source must hold real numbers, got dtype complex64"),
             ((pts, np.ones(2) + 0j, pts, ans), "source_weight must hold real numbers, got dtype complex128"),
             (([[0, 0, None], [1, 1, 1]], pts, ans), "target must hold real numbers, got dtype object"),
             ((pts, np.array([1.0, None], dtype=object), pts, ans),
              "source_weight must hold real numbers, got dtype object"),
             # object arrays are refused as kernel_sum refuses them, numbers or not
             ((np.array([[0, 0, 0], [1, 1, 1]], dtype=object), pts, ans),
              "target must hold real numbers, got dtype object"),
             ((pts, np.array(["1", "2"]), pts, ans), "source_weight must hold real numbers, got dtype <U1")]
    for args, message in cases:
        with pytest.raises(TypeError, match=re.escape(message)):
            s.solve(*args)
    assert np.all(ans == 3.0)


# Inputs every entry refuses alike, each with the entry's call and the message
# expected: lossy arrays (complex, object) on the classes' gradient and dipole
# methods as on kernel_sum and Plan, flags that are not bools, and epsilons
# whose square overflows. (name, call(x, w, n), exception, message)
_PTS = np.random.default_rng(5).random((20, 3))
_W = np.linspace(1.0, 2.0, 20)
_OBJ20 = np.array([None] * 20, dtype=object)
_OBJ20_NUMBERS = _W.astype(object)


def _full(weights, dipoles, gradient=False):
    def call():
        pynelo.nelod3().solve_full(_PTS, weights, dipoles, _PTS, np.zeros(20), np.zeros((20, 3)) if gradient else None)
    return call


def _flag_setter(name, value):
    return lambda: getattr(pynelo.nelod2(), "set_" + name)(value)


SAME_REFUSALS = [
    ("solve_full complex weights", _full(_W + 1j, None), TypeError,
     "source_weight must hold real numbers, got dtype complex128"),
    ("solve_full complex dipoles", _full(None, _PTS + 1j), TypeError,
     "dipoles must hold real numbers, got dtype complex128"),
    ("solve_full object weights of None", _full(_OBJ20, None), TypeError,
     "source_weight must hold real numbers, got dtype object"),
    ("solve_full object weights of numbers", _full(_OBJ20_NUMBERS, None, gradient=True), TypeError,
     "source_weight must hold real numbers, got dtype object"),
    ("solve_gradient complex weights",
     lambda: pynelo.nelod3().solve_gradient(_PTS, _W + 1j, _PTS, np.zeros(20), np.zeros((20, 3))), TypeError,
     "source_weight must hold real numbers, got dtype complex128"),
    ("kernel_sum complex dipoles", lambda: pynelo.kernel_sum(_PTS, _PTS, dipoles=_PTS + 1j), TypeError,
     "dipoles must hold real numbers, got dtype complex128"),
    ("kernel_sum object weights", lambda: pynelo.kernel_sum(_PTS, _PTS, _OBJ20), TypeError,
     "weights must hold real numbers, got dtype object"),
    ("Plan.apply complex weights", lambda: pynelo.Plan(_PTS, method="exact").apply(_W + 1j, gradient=True),
     TypeError, "weights must hold real numbers, got dtype complex128"),
] + [
    (f"set_{name}({value!r})", _flag_setter(name, value), TypeError, f"{name} must be True or False, got {value!r}")
    for name in ("fast_arithmetic", "separable_translations", "chebyshev_recurrence", "skip_coincident")
    for value in (2, -1, float("nan"), 1.0, None, "no")
] + [
    ("set_fn1 vectorized=1", lambda: pynelo.nelod1().set_fn1(lambda d: d[:, 0], vectorized=1), TypeError,
     "vectorized must be True or False, got 1"),
    ("kernel_sum verify='no'", lambda: pynelo.kernel_sum(_PTS, _PTS, verify="no"), TypeError,
     "verify must be True or False, got 'no'"),
    ("kernel_sum fast_arithmetic=1.0", lambda: pynelo.kernel_sum(_PTS, _PTS, fast_arithmetic=1.0), TypeError,
     "fast_arithmetic must be True or False (or None: the faster on this CPU), got 1.0"),
    ("kernel_sum skip_coincident=None", lambda: pynelo.kernel_sum(_PTS, _PTS, skip_coincident=None), TypeError,
     "skip_coincident must be True or False, got None"),
    ("kernel_sum gradient=1", lambda: pynelo.kernel_sum(_PTS, _PTS, gradient=1), TypeError,
     "gradient must be True or False, got 1"),
    ("Plan verify='no'", lambda: pynelo.Plan(_PTS, verify="no"), TypeError, "verify must be True or False, got 'no'"),
    ("Plan.apply return_info=1", lambda: pynelo.Plan(_PTS, method="exact").apply(return_info=1), TypeError,
     "return_info must be True or False, got 1"),
] + [
    (f"{kernel} epsilon 1e155", lambda kernel=kernel: pynelo.kernel_sum(_PTS, _PTS, kernel=kernel, epsilon=1e155),
     ValueError, f"kernel '{kernel}' cannot take epsilon 1e+155: a power of epsilon its values or derivatives form "
                 "overflows double")
    for kernel in ("gaussian", "inverse_multiquadric", "inverse_quadratic", "matern52", "multiquadric")
] + [
    ("set_kernel matern32 1e160", lambda: pynelo.nelof1().set_kernel("matern32", 1e160), RuntimeError,
     "kernel 'matern32' cannot take epsilon 1e+160"),
]


@pytest.mark.parametrize("call,error,message", [case[1:] for case in SAME_REFUSALS],
                         ids=[case[0] for case in SAME_REFUSALS])
def test_every_entry_refuses_alike(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


def test_large_epsilons_that_are_taken_give_the_coincident_weights():
    """Below the refusal the sums stay right where the powers of epsilon are
    large: coincident points give the weights, distinct ones 0 (values and
    dipole sums, not NaN); kernels of epsilon alone take any finite one."""
    x = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [1.0, 0.0, 0.0]])
    w, n = np.array([1.0, 2.0, 4.0]), np.ones((3, 3))
    for kernel in ("gaussian", "inverse_multiquadric", "inverse_quadratic", "matern52", "yukawa"):
        ans = pynelo.kernel_sum(x, x, w, kernel=kernel, epsilon=1e60, method="exact")
        dip = pynelo.kernel_sum(x, x, kernel=kernel, epsilon=1e60, method="exact", dipoles=n)
        assert np.isfinite(dip).all(), kernel
        if kernel != "yukawa":  # 1/r at the coincident pair
            assert np.allclose(ans, [3.0, 3.0, 4.0], rtol=1e-15, atol=1e-50), (kernel, ans)
    for kernel in ("exponential", "linear", "inverse_distance"):
        assert np.isfinite(pynelo.kernel_sum(x[2:], x[:2], [1.0, 2.0], kernel=kernel, epsilon=1e300)).all(), kernel
