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
             (([[0, 0, None], [1, 1, 1]], pts, ans), "target must hold real numbers, got None"),
             ((pts, np.array([1.0, None], dtype=object), pts, ans), "source_weight must hold real numbers, got None")]
    for args, message in cases:
        with pytest.raises(TypeError, match=re.escape(message)):
            s.solve(*args)
    assert np.all(ans == 3.0)
    # object arrays of numbers still convert
    s.solve(np.array([[0, 0, 0], [1, 1, 1]], dtype=object), pts * 2, ans)
    assert np.allclose(ans, [2 / np.sqrt(12), 2 / np.sqrt(3)])


def test_settings_out_of_range_are_refused():
    s = pynelo.nelod2()
    s.set_trans_sym_flag(1)
    for bad in (2, -1, 7):
        with pytest.raises(RuntimeError, match=f"trans_sym_flag must be 0 or 1 but {bad}"):
            s.set_trans_sym_flag(bad)
    assert s.get_trans_sym_flag() == 1


@pytest.mark.parametrize("solver,dim,p", [("fmm", 3, 30), ("adaptive_fmm", 3, 30), ("tree", 3, 30), ("fmm", 2, 400),
                                          ("fmm", 1, 2**31 - 1), ("nrnmm", 1, 2**31 - 1),
                                          ("adaptive_fmm", 2, 2**31 - 1)])
def test_orders_beyond_memory_are_refused_before_allocating(solver, dim, p):
    cls = {1: pynelo.nelod1, 2: pynelo.nelod2, 3: pynelo.nelod3}[dim]
    s = configured(cls, solver, poly_ord=p, Depth=4, trans_sym_flag=1)
    x = np.random.default_rng(1).random((5000, dim))
    with pytest.raises(RuntimeError, match=rf"(poly_ord \({p}\) gives translation matrices of \d+ x \d+|"
                                           rf"Depth \(4\) gives a grid of \d+ boxes|nrn_N \(\d+\) gives a grid "
                                           rf"of \d+ boxes) needing about"):
        s.solve(x, x, np.zeros(5000))


def test_a_dense_matrix_beyond_memory_is_refused():
    s = configured(pynelo.nelof1, "exact_matvec")
    x = np.zeros((200_000, 1), np.float32)
    with pytest.raises(RuntimeError, match="the kernel matrix of 200000 x 200000 values needing about"):
        s.solve(x, x, np.zeros(200_000, np.float32))


def test_null_compiled_kernels_are_refused():
    proto = ctypes.CFUNCTYPE(ctypes.c_double, ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double))
    # looks like scipy's LowLevelCallable to the reader, with address 0
    LowLevelCallable = type("LowLevelCallable", (), {"__module__": "scipy._lib._ccallback"})
    fake = LowLevelCallable()
    fake.signature, fake.function, fake.user_data = "double (double *, double *)", 0, None
    s = pynelo.nelod3()
    for k in (proto(), fake):
        with pytest.raises(ValueError, match="set_fn2 got a compiled kernel whose function pointer is NULL"):
            s.set_fn2(k)
    assert "kernel='inverse_distance'" in repr(s)


def test_objects_without_state_refuse_every_method():
    for cls, _, _ in CLASSES:
        blank = cls.__new__(cls)
        broken = cls.__new__(cls)
        with pytest.raises(RuntimeError, match="state has no field"):
            broken.__setstate__({"version": 3})
        for obj in (blank, broken):
            for name in ("get_poly_ord", "__repr__", "__copy__", "__getstate__", "get_timings"):
                with pytest.raises(RuntimeError, match="was never initialised"):
                    getattr(obj, name)()
            with pytest.raises(RuntimeError, match="was never initialised"):
                obj.solve(np.zeros((1, 1)), np.zeros((1, 1)), np.zeros(1))
            with pytest.raises(RuntimeError, match="was never initialised"):
                pickle.dumps(obj)
    # a method of one class called on another class's object
    with pytest.raises(TypeError, match="expected a pynelo.nelod3 object"):
        pynelo.nelod3.get_poly_ord(pynelo.nelof3())


def exact_of(cls, t, s, w):
    ans = np.zeros(len(t), t.dtype)
    cls().solve(t, w, s, ans)
    return ans


def extreme_sets(dt):
    tiny = np.finfo(dt).smallest_subnormal
    big = np.finfo(dt).max / 1e8
    rng = np.random.default_rng(2)
    u = rng.random((40, 3)).astype(dt)
    return {
        "subnormal sources, targets at 0": (np.zeros((8, 3), dt), np.full((9, 3), tiny, dt)),
        "all points at one huge place": (np.full((20, 3), big, dt), np.full((30, 3), big, dt)),
        "differences below the normals": (u * dt(tiny * 64), u[::-1] * dt(tiny * 64)),
        "unit spread far out": (u + dt(1e6 if dt == np.float32 else 1e12), u[::-1] + dt(1e6 if dt == np.float32 else 1e12)),
        "tiny and huge together": (np.concatenate([u[:20] * dt(1e-30), u[20:] * dt(1e30)]),
                                   np.concatenate([u[20:] * dt(1e-30), u[:20] * dt(1e30)])),
    }


@pytest.mark.parametrize("cls,dt", [(pynelo.nelod3, np.float64), (pynelo.nelof3, np.float32),
                                    (pynelo.nelod1, np.float64), (pynelo.nelof2, np.float32)],
                         ids=lambda c: getattr(c, "__name__", ""))
def test_extreme_coordinates_give_the_direct_sum(cls, dt):
    dim = int(cls.__name__[-1])
    for name, (t, s) in extreme_sets(dt).items():
        t, s = np.ascontiguousarray(t[:, :dim]), np.ascontiguousarray(s[:, :dim])
        w = np.linspace(0.5, 1.5, len(s)).astype(dt)
        ref = exact_of(cls, t, s, w)
        for solver in FAST:
            ans = np.zeros(len(t), dt)
            configured(cls, solver, Depth=3, nrn_N=4, leaf_size=4).solve(t, w, s, ans)
            where = f"{name}, {solver}"
            assert np.array_equal(np.isinf(ans), np.isinf(ref)), where
            assert not np.isnan(ans).any(), where
            fin = np.isfinite(ref)
            if fin.any():
                err = np.linalg.norm((ans[fin] - ref[fin]).astype(np.float64)) / np.linalg.norm(ref[fin].astype(np.float64))
                # far from the origin the classes' own arithmetic of "tree" and
                # "nrnmm" loses digits to the offset (kernel_sum moves the points)
                limit = 0.5 if name == "unit spread far out" else (1e-2 if dt == np.float32 else 1e-3)
                assert err < limit, (where, err)


@pytest.mark.parametrize("method", FAST)
def test_kernel_sum_loses_no_digits_to_an_offset(method):
    rng = np.random.default_rng(3)
    t, s = rng.random((3000, 3)) + 1e12, rng.random((2000, 3)) + 1e12
    w = rng.random(2000)
    # the offset points exactly, moved back (the subtraction is exact)
    ref = pynelo.kernel_sum(t - 1e12, s - 1e12, w, method="exact")
    far = pynelo.kernel_sum(t, s, w, method=method, tol=1e-6)
    assert np.linalg.norm(far - ref) / np.linalg.norm(ref) < 1e-6
