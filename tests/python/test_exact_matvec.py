"""Dense-matrix summation ("exact_matvec"): the kernel matrix, then one product."""
import numpy as np
import pytest

import pynelo
from conftest import configured, direct_sum, random_problem, rel_l2, solve_new


def run(cls, solver_type, t, s, dt, w=None):
    return solve_new(configured(cls, solver_type), t, w, s, dt)


def bits(a):
    return a.view(np.uint64 if a.dtype == np.float64 else np.uint32)


@pytest.mark.parametrize("weighted", [False, True])
def test_bit_identical_to_exact(cls_info, weighted):
    cls, dt, dim = cls_info
    # row counts off the product's four-row blocks; one coincident pair gives +inf,
    # and with a zero weight on that source, NaN
    t, w, s = random_problem(dim, dt, 203, 157, seed=5)
    s[3] = t[10]
    w[3] = 0
    w[7] = -w[7]
    w = w if weighted else None
    a = run(cls, "exact_matvec", t, s, dt, w)
    b = run(cls, "exact", t, s, dt, w)
    assert np.array_equal(bits(a), bits(b))
    assert np.isnan(a[10]) if weighted else np.isposinf(a[10])
    keep = np.arange(len(t)) != 10
    ref = direct_sum(t[keep], s, w)
    assert rel_l2(a[keep], ref) < (1e-13 if dt == np.float64 else 1e-5)


def test_example_three_d():
    t = np.zeros((1, 3))
    s = np.array([[1.0, 0, 0], [0, 2, 0]])
    assert run(pynelo.nelod3, "exact_matvec", t, s, np.float64)[0] == 1.5
    assert run(pynelo.nelod3, "exact_matvec", t, s, np.float64, np.array([2.0, 4.0]))[0] == 4.0


def test_python_kernel_called_in_the_same_order_as_exact():
    t, w, s = random_problem(2, np.float64, 5, 4, seed=1)
    results, calls = {}, {}
    for solver_type in ("exact", "exact_matvec"):
        log = []

        def k(x, y, log=log):
            log.append((tuple(x), tuple(y)))
            return x[0] * y[1] - x[1]

        solver = pynelo.nelod2()
        solver.set_solver_type(solver_type)
        solver.set_fn2(k)
        results[solver_type] = np.zeros(5)
        solver.solve(t, w, s, results[solver_type])
        calls[solver_type] = log
    assert calls["exact_matvec"] == calls["exact"]
    assert len(calls["exact"]) == 20
    assert np.array_equal(results["exact_matvec"], results["exact"])


def counting_solver(cls):
    solver = cls()
    solver.set_solver_type("exact_matvec")
    calls = []
    solver.set_fn2(lambda x, y: calls.append(1) or 1.0)
    return solver, calls


def test_no_sources_and_no_targets(cls_info):
    cls, dt, dim = cls_info
    solver, calls = counting_solver(cls)
    ans = np.full(4, 7, dt)
    solver.solve(np.ones((4, dim), dt), np.zeros((0, dim), dt), ans)
    assert np.array_equal(ans, np.zeros(4, dt))
    ans = np.full(4, 7, dt)
    solver.solve(np.ones((4, dim), dt), np.zeros(0, dt), np.zeros((0, dim), dt), ans)
    assert np.array_equal(ans, np.zeros(4, dt))
    ans = np.zeros(0, dt)
    solver.solve(np.zeros((0, dim), dt), np.ones((3, dim), dt), ans)
    solver.solve(np.zeros((0, dim), dt), np.ones(3, dt), np.ones((3, dim), dt), ans)
    assert ans.size == 0
    assert calls == []


def test_raising_kernel_stops_the_solve_and_leaves_ans():
    solver = pynelo.nelof3()
    solver.set_solver_type("exact_matvec")
    calls = []

    def bad(x, y):
        calls.append(1)
        if len(calls) == 3:
            raise ValueError("kernel failed")
        return 1.0

    solver.set_fn2(bad)
    ans = np.full(2, 5, np.float32)
    with pytest.raises(ValueError, match="kernel failed"):
        solver.solve(np.zeros((2, 3), np.float32), np.ones((4, 3), np.float32), ans)
    assert len(calls) == 3
    assert np.all(ans == 5)
    solver.set_fn1(lambda d: 1.0)  # the object stays usable
    solver.solve(np.zeros((2, 3), np.float32), np.ones((4, 3), np.float32), ans)
    assert np.all(ans == 4)
