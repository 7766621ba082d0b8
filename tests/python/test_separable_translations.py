"""kernel_sum's arithmetic of the interpolation: separable_translations (M2M and
L2L one axis at a time) and chebyshev_recurrence (P2M / L2P's T_i(y) by their
recurrence). Each setting (repr, pickling, old states), the accuracy of the
classes' default form in every solver it reaches, the same bits at every thread
count, and kernel_sum's fast_arithmetic turning both on."""
import pickle

import numpy as np
import pytest

import pynelo
from conftest import CLASSES, configured, direct_sum, random_problem, rel_l2, solve_new

SETTINGS = ("separable_translations", "chebyshev_recurrence")
SOLVERS = [("fmm", {"poly_ord": 5, "Depth": 4}), ("fmm", {"poly_ord": 4, "Depth": 4, "trans_sym_flag": 1}),
           ("tree", {"poly_ord": 4, "Depth": 4}), ("adaptive_fmm", {"poly_ord": 5, "leaf_size": 16})]
SOLVER_IDS = ["fmm", "fmm_sym", "tree", "adaptive_fmm"]
# The solvers each setting reaches: the translations between levels, or P2M / L2P.
REACHED = ([("separable_translations", *c) for c in SOLVERS]
           + [("chebyshev_recurrence", *c) for c in SOLVERS + [("nrnmm", {"poly_ord": 5, "nrn_N": 8})]])
REACHED_IDS = [f"{name}-{i}" for name, i in zip([r[0] for r in REACHED], SOLVER_IDS + SOLVER_IDS + ["nrnmm"])]


@pytest.mark.parametrize("name", SETTINGS)
def test_setting_repr_and_pickling(name):
    s = pynelo.nelod3()
    get, put = getattr(s, "get_" + name), getattr(s, "set_" + name)
    assert get() is False and name not in repr(s)
    assert name not in s.__getstate__()  # off: the state as before the setting
    put(True)
    assert get() is True and f"{name}=True" in repr(s)
    state = s.__getstate__()
    assert state[name] is True
    back = pickle.loads(pickle.dumps(s))
    assert getattr(back, "get_" + name)() is True and repr(back) == repr(s)
    del state[name]
    old = pynelo.nelod3.__new__(pynelo.nelod3)
    old.__setstate__(state)
    assert getattr(old, "get_" + name)() is False
    state[name] = 1
    with pytest.raises(TypeError, match=f"state field '{name}' must be a bool"):
        pynelo.nelod3.__new__(pynelo.nelod3).__setstate__(state)
    with pytest.raises(TypeError):
        put("yes")


@pytest.mark.parametrize("cls,dt,dim", CLASSES, ids=[c[0].__name__ for c in CLASSES])
@pytest.mark.parametrize("name,solver,settings", REACHED, ids=REACHED_IDS)
def test_other_bits_same_accuracy(cls, dt, dim, name, solver, settings):
    """On: different bits (the setting reaches its operators), the error against
    NumPy of the classes' default form, potential and gradient."""
    t, w, s = random_problem(dim, dt, 1500, 1800, seed=dim)
    ref = direct_sum(t, s, w)
    off = configured(cls, solver, **settings)
    on = configured(cls, solver, **{name: True}, **settings)
    a, b = solve_new(off, t, w, s, dt), solve_new(on, t, w, s, dt)
    assert not np.array_equal(a, b)
    ok = np.isfinite(ref)  # float32 points in 1D may fall on a source
    assert np.array_equal(a[~ok], b[~ok])
    e_off, e_on = rel_l2(a[ok], ref[ok]), rel_l2(b[ok], ref[ok])
    assert e_on < 1.05 * e_off + (1e-12 if dt == np.float64 else 2e-6), (e_on, e_off)
    if solver != "tree" and dt == np.float64:
        ga, gb = np.zeros(len(t)), np.zeros((len(t), dim))
        gd = np.zeros((len(t), dim))
        off.solve_gradient(t, w, s, np.zeros(len(t)), gd)
        on.solve_gradient(t, w, s, ga, gb)
        assert np.array_equal(ga, b)  # the potential beside the gradient keeps its bits
        assert rel_l2(gb.ravel(), gd.ravel()) < 1e-11  # the same interpolation: rounding apart


@pytest.mark.parametrize("name,solver,settings", REACHED, ids=REACHED_IDS)
@pytest.mark.parametrize("dt", [np.float64, np.float32])
def test_same_bits_at_every_thread_count(name, solver, settings, dt):
    cls = pynelo.nelod3 if dt == np.float64 else pynelo.nelof3
    t, w, s = random_problem(3, dt, 1500, 1700, seed=5)
    w2 = np.stack([w, w[::-1]], axis=1)
    results = []
    for threads in (1, 2, 3):
        obj = configured(cls, solver, **{name: True}, threads=threads, **settings)
        ans = np.zeros((len(t), 2), dt)
        obj.solve(t, w2, s, ans)
        results.append(ans)
    assert all(np.array_equal(results[0], r) for r in results[1:])
    # each column as the one-column solve
    one = configured(cls, solver, **{name: True}, **settings)
    assert np.array_equal(results[0][:, 1], solve_new(one, t, np.ascontiguousarray(w2[:, 1]), s, dt))


def test_kernel_sum_fast_arithmetic_turns_them_on():
    t, w, s = random_problem(3, np.float64, 3000, 3000, seed=6)
    for fast in (True, False):
        got, info = pynelo.kernel_sum(t, s, w, method="fmm", tol=1e-6, fast_arithmetic=fast, m2l_compression=False,
                                      return_info=True)
        c = configured(pynelo.nelod3, "fmm", poly_ord=info["poly_ord"], Depth=info["Depth"], trans_sym_flag=1,
                       fast_arithmetic=fast, separable_translations=fast, chebyshev_recurrence=fast)
        assert np.array_equal(got, solve_new(c, t, w, s, np.float64)), fast
