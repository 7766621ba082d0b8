"""fast_arithmetic: the built-in kernels' fixed 1/sqrt. The setting (repr,
pickling, old states), the values against NumPy and against today's
arithmetic in every solver, the same bits at every thread count, and the
defaults of kernel_sum and Plan."""
import pickle

import numpy as np
import pytest

import pynelo
from pynelo import _tuning
from conftest import CLASSES, configured, direct_sum, random_problem, rel_l2, solve_new

KERNELS = list(pynelo._pynelo.kernel_names)
# the kernels whose 1 / sqrt the fast arithmetic replaces (the others measured faster as they are)
CHANGED = {"inverse_distance", "inverse_multiquadric"}
SOLVERS = [("exact", {}), ("exact_matvec", {}), ("fmm", {"poly_ord": 4, "trans_sym_flag": 1}),
           ("tree", {"poly_ord": 3}), ("nrnmm", {"poly_ord": 3}), ("adaptive_fmm", {"poly_ord": 4, "leaf_size": 32})]


def test_setting_repr_and_pickling():
    s = pynelo.nelod3()
    assert s.get_fast_arithmetic() is False and "fast_arithmetic" not in repr(s)
    # off leaves the state as it was before the setting existed
    assert "fast_arithmetic" not in s.__getstate__()
    s.set_kernel("yukawa", 2.0)
    s.set_fast_arithmetic(True)
    assert s.get_fast_arithmetic() is True and repr(s).endswith("epsilon=2.0, fast_arithmetic=True)")
    state = s.__getstate__()
    assert state["fast_arithmetic"] is True and state["version"] == 3
    back = pickle.loads(pickle.dumps(s))
    assert back.get_fast_arithmetic() is True and repr(back) == repr(s)
    # a state from before the setting reads with it off
    del state["fast_arithmetic"]
    old = pynelo.nelod3.__new__(pynelo.nelod3)
    old.__setstate__(state)
    assert old.get_fast_arithmetic() is False and "kernel='yukawa'" in repr(old)
    state["fast_arithmetic"] = "yes"
    with pytest.raises(TypeError, match="state field 'fast_arithmetic' must be a bool, got str"):
        pynelo.nelod3.__new__(pynelo.nelod3).__setstate__(state)
    with pytest.raises(TypeError):
        s.set_fast_arithmetic("yes")


@pytest.mark.parametrize("cls,dt,dim", CLASSES, ids=[c[0].__name__ for c in CLASSES])
def test_every_kernel_close_to_todays_and_inverse_distance_to_numpy(cls, dt, dim):
    t, w, s = random_problem(dim, dt, 300, 400, seed=dim)
    for kernel in KERNELS:
        off = configured(cls)
        off.set_kernel(kernel, 0.7)
        on = configured(cls, fast_arithmetic=True)
        on.set_kernel(kernel, 0.7)
        a, b = solve_new(off, t, w, s, dt), solve_new(on, t, w, s, dt)
        if kernel not in CHANGED:
            assert np.array_equal(a, b), kernel
        else:
            # a few ulp per term: far below float's own rounding, near double's
            assert rel_l2(b, a.astype(np.float64)) < (1e-14 if dt == np.float64 else 1e-7), kernel
    on = configured(cls, fast_arithmetic=True)
    assert rel_l2(solve_new(on, t, w, s, dt), direct_sum(t, s, w)) < (1e-14 if dt == np.float64 else 1e-6)


@pytest.mark.parametrize("solver,settings", SOLVERS, ids=[s for s, _ in SOLVERS])
def test_every_solver_uses_it_and_keeps_its_accuracy(solver, settings):
    """Each solver with the fast arithmetic: a different result (so its kernel
    evaluations run the fast formula), the same error against NumPy."""
    t, w, s = random_problem(3, np.float64, 2000, 2500, seed=4)
    ref = direct_sum(t, s, w)
    off = solve_new(configured(pynelo.nelod3, solver, **settings), t, w, s, np.float64)
    on = solve_new(configured(pynelo.nelod3, solver, fast_arithmetic=True, **settings), t, w, s, np.float64)
    assert not np.array_equal(on, off)
    assert abs(rel_l2(on, ref) - rel_l2(off, ref)) < 1e-13 + 1e-3 * rel_l2(off, ref)


@pytest.mark.parametrize("solver,settings", SOLVERS, ids=[s for s, _ in SOLVERS])
@pytest.mark.parametrize("dt", [np.float64, np.float32])
def test_same_bits_at_every_thread_count(solver, settings, dt):
    cls = pynelo.nelod3 if dt == np.float64 else pynelo.nelof3
    t, w, s = random_problem(3, dt, 1500, 1700, seed=5)
    t[:3] = s[:3]  # r2 = 0 in some blocks: the loops' fallback
    for kernel in ("inverse_distance", "inverse_multiquadric"):
        results = []
        for threads in (1, 2, 3):
            solver_obj = configured(cls, solver, fast_arithmetic=True, threads=threads, **settings)
            solver_obj.set_kernel(kernel, 1.5)
            results.append(solve_new(solver_obj, t, w, s, dt))
        assert all(np.array_equal(results[0], r, equal_nan=True) for r in results[1:]), kernel


def test_kernel_sum_and_plan_default_to_it():
    t, w, s = random_problem(3, np.float64, 700, 900, seed=6)

    def cls_with(fast, kernel="inverse_multiquadric"):
        c = configured(pynelo.nelod3, fast_arithmetic=fast)
        c.set_kernel(kernel, 2.0)
        return solve_new(c, t, w, s, np.float64)

    # None (the default) takes the fast 1/sqrt where this CPU runs it faster
    for given, fast in ((None, _tuning.FAST_RSQRT_FASTER), (True, True), (False, False)):
        options = dict(kernel="inverse_multiquadric", epsilon=2.0)
        if given is not None:
            options["fast_arithmetic"] = given
        got = pynelo.kernel_sum(t, s, w, method="exact", **options)
        assert np.array_equal(got, cls_with(fast))
        for method in ("exact", "fmm"):
            assert np.array_equal(pynelo.kernel_sum(t, s, w, method=method, tol=1e-6, **options),
                                  pynelo.Plan(t, s, method=method, tol=1e-6, **options).apply(w))
    assert not np.array_equal(cls_with(True), cls_with(False))
    # a callable kernel is not affected, and the flag is checked
    f = lambda x, y: 1.0  # noqa: E731
    assert np.array_equal(pynelo.kernel_sum(t[:20], s[:30], w[:30], kernel=f),
                          pynelo.kernel_sum(t[:20], s[:30], w[:30], kernel=f, fast_arithmetic=False))
    with pytest.raises(TypeError, match=r"fast_arithmetic must be True or False \(or None: the faster on this CPU\), got 1"):
        pynelo.kernel_sum(t, s, w, fast_arithmetic=1)
