"""The module, its classes, the solve entry and direct summation ("exact")."""
import re

import numpy as np
import pytest

import pynelo
from conftest import CLASSES, direct_sum, public_names, random_problem, rel_l2


def test_module_exposes_kernel_sum_and_exactly_six_classes():
    assert public_names() == ["CoincidentWarning", "KernelRidge", "Plan", "RBFInterpolator", "ToleranceWarning",
                              "gaussian_kde", "kernel_solve", "kernel_sum", "nelod1", "nelod2", "nelod3",
                              "nelof1", "nelof2", "nelof3", "show_config"]
    assert pynelo.nelod3().check_blas() is False


@pytest.mark.parametrize("weighted", [False, True])
def test_exact_matches_numpy(cls_info, weighted):
    cls, dt, dim = cls_info
    t, w, s = random_problem(dim, dt, 157, 203)
    ans = np.zeros(len(t), dt)
    solver = cls()
    if weighted:
        solver.solve(t, w, s, ans)
    else:
        solver.solve(t, s, ans)
    ref = direct_sum(t, s, w if weighted else None)
    assert rel_l2(ans, ref) < (1e-13 if dt == np.float64 else 1e-5)


def test_unit_weights_bit_identical_to_unweighted(cls_info):
    cls, dt, dim = cls_info
    t, _, s = random_problem(dim, dt, 45, 77, seed=3)
    a1, a2 = np.zeros(len(t), dt), np.zeros(len(t), dt)
    cls().solve(t, s, a1)
    cls().solve(t, np.ones(len(s), dt), s, a2)
    assert np.array_equal(a1, a2)


def test_spec_example_three_d():
    t = np.zeros((1, 3))
    s = np.array([[1.0, 0, 0], [0, 2, 0]])
    ans = np.zeros(1)
    solver = pynelo.nelod3()
    solver.solve(t, s, ans)
    assert ans[0] == 1.5
    solver.solve(t, np.array([2.0, 4.0]), s, ans)
    assert ans[0] == 4.0


def test_coincident_point_gives_infinity():
    ans = np.zeros(1)
    pynelo.nelod2().solve(np.zeros((1, 2)), np.zeros((1, 2)), ans)
    assert np.isposinf(ans[0])


def test_float_kernel_squares_in_double():
    # float squares of 1e-30 would underflow to 0 and give infinity
    t = np.array([[1e-30, 0, 0]], np.float32)
    s = np.zeros((1, 3), np.float32)
    ans = np.zeros(1, np.float32)
    pynelo.nelof3().solve(t, s, ans)
    assert np.isfinite(ans[0]) and abs(ans[0] / 1e30 - 1) < 1e-6


D3 = np.zeros((5, 3))
# (arguments, message) in the order the entry checks them; several arrays are
# wrong at once so that only the first failing check may be reported.
SHAPE_CASES = [
    ((np.zeros(6), np.zeros((4, 2)), np.zeros((2, 2))), "target shape must be 2 but 1"),
    ((D3, np.zeros(4), np.zeros((2, 2))), "source shape must be 2 but 1"),
    ((D3, np.zeros((4, 3)), np.zeros((5, 1))), "ans shape must be 1 but 2"),
    ((np.zeros((5, 2)), np.zeros((4, 2)), np.zeros(4)), "target dimension must be 3 but 2"),
    ((D3, np.zeros((4, 2)), np.zeros(4)), "source dimension must be 3 but 2"),
    ((D3, np.zeros((4, 3)), np.zeros(4)), "ans num 4 is different from target num 5"),
]
W_SHAPE_CASES = [
    ((np.zeros(6), np.zeros((4, 1)), np.zeros(4), np.zeros((2, 2))), "target shape must be 2 but 1"),
    ((D3, np.zeros((4, 1, 1)), np.zeros(4), np.zeros((2, 2))),
     "source_weight shape must be 1 or 2 (one column per weight vector) but 3"),
    ((D3, np.zeros(4), np.zeros(4), np.zeros((2, 2))), "source shape must be 2 but 1"),
    ((D3, np.zeros(4), np.zeros((4, 2)), np.zeros((2, 2))), "ans shape must be 1 but 2"),
    ((np.zeros((5, 2)), np.zeros(3), np.zeros((4, 2)), np.zeros(4)), "target dimension must be 3 but 2"),
    ((D3, np.zeros(3), np.zeros((4, 2)), np.zeros(4)), "source dimension must be 3 but 2"),
    ((D3, np.zeros(3), np.zeros((4, 3)), np.zeros(4)), "ans num 4 is different from target num 5"),
    ((D3, np.zeros(3), np.zeros((4, 3)), np.zeros(5)), "source num 4 is different from source_weight num 3"),
    # weight columns: ans has as many
    ((D3, np.zeros((4, 2)), np.zeros((4, 3)), np.zeros(5)), "ans shape must be 2 (as source_weight) but 1"),
    ((D3, np.zeros((4, 2)), np.zeros((4, 3)), np.zeros((5, 3))),
     "ans columns 3 are different from source_weight columns 2"),
]


@pytest.mark.parametrize("args,msg", SHAPE_CASES + W_SHAPE_CASES)
def test_shape_checks_in_order(args, msg):
    with pytest.raises(RuntimeError) as e:
        pynelo.nelod3().solve(*args)
    assert str(e.value) == msg


def test_wrong_argument_counts_and_types():
    s = pynelo.nelod1()
    a = np.zeros(1)
    with pytest.raises(TypeError):
        s.solve(np.zeros((1, 1)), a)
    with pytest.raises(TypeError):
        s.solve(np.zeros((1, 1)), a, a, a, a)
    with pytest.raises(TypeError):
        s.set_nrn_N(2.5)
    s.set_nrn_N(-7)  # stored unchecked
    with pytest.raises(TypeError):
        pynelo.nelod1.check_blas(pynelo.nelod2())


def test_inputs_are_converted():
    ans = np.zeros(2)
    pynelo.nelod1().solve([[0], [10]], [[1], [3]], ans)  # nested lists, int values
    assert np.allclose(ans, [1 + 1 / 3, 1 / 9 + 1 / 7])
    ans32 = np.zeros(2, np.float32)
    pynelo.nelof1().solve(np.array([[0.0], [10.0]]), np.array([[1], [3]]), ans32)  # float64 and int inputs
    assert np.allclose(ans32, [1 + 1 / 3, 1 / 9 + 1 / 7])


@pytest.mark.parametrize("make_ans", [
    lambda: [0.0, 0.0],
    lambda: np.zeros(2, np.float32),
    lambda: np.zeros(2, np.int64),
    lambda: _readonly(),
], ids=["list", "float32", "int64", "readonly"])
def test_ans_must_be_writable_array_of_t(make_ans):
    ans = make_ans()
    before = list(ans)
    with pytest.raises(RuntimeError, match="float64"):
        pynelo.nelod1().solve(np.zeros((2, 1)), np.ones((1, 1)), ans)
    assert list(ans) == before


def _readonly():
    a = np.zeros(2)
    a.flags.writeable = False
    return a


def test_ans_check_comes_after_shape_checks():
    with pytest.raises(RuntimeError, match="ans num 3 is different from target num 2"):
        pynelo.nelod1().solve(np.zeros((2, 1)), np.ones((1, 1)), [0.0, 0.0, 0.0])
    with pytest.raises(RuntimeError, match="source num 1 is different from source_weight num 2"):
        pynelo.nelod1().solve(np.zeros((2, 1)), np.ones(2), np.ones((1, 1)), np.zeros(2, np.float32))


def test_non_contiguous_layouts_match_packed(cls_info):
    cls, dt, dim = cls_info
    rng = np.random.default_rng(7)
    big_t = rng.random((40, dim + 2)).astype(dt)
    big_s = rng.random((dim + 1, 62)).astype(dt)
    t = big_t[::-2, 1:dim + 1]           # reversed, strided rows and columns
    s = big_s[:dim, ::2].T               # transposed view
    w = rng.random(62).astype(dt)[::-2]  # reversed weights
    ans_view = np.full(40, -1.0, dt)[::-2]
    cls().solve(t, w, s, ans_view)
    packed = np.zeros(20, dt)
    cls().solve(np.ascontiguousarray(t), np.ascontiguousarray(w), np.ascontiguousarray(s), packed)
    assert np.array_equal(ans_view, packed)
    assert ans_view.base is not None and np.all(ans_view.base[0::2] == -1)  # untouched elements stay


def test_empty_targets_and_sources(cls_info):
    cls, dt, dim = cls_info
    solver = cls()
    ans = np.zeros(0, dt)
    solver.solve(np.zeros((0, dim), dt), np.ones((3, dim), dt), ans)
    ans = np.full(4, 7, dt)
    solver.solve(np.ones((4, dim), dt), np.zeros((0, dim), dt), ans)
    assert np.all(ans == 0)
    ans = np.full(4, 7, dt)
    solver.solve(np.ones((4, dim), dt), np.zeros(0, dt), np.zeros((0, dim), dt), ans)
    assert np.all(ans == 0)


def test_stale_ans_is_recomputed():
    ans = np.full(3, 123.0)
    t = np.array([[0.0], [1.0], [2.0]])
    pynelo.nelod1().solve(t, np.array([[5.0]]), ans)
    assert np.array_equal(ans, 1 / np.abs(t[:, 0] - 5))


def test_unknown_solver_type_raises_and_leaves_ans():
    solver = pynelo.nelod3()
    solver.set_solver_type("FMM")  # case-sensitive: no such solver
    ans = np.full(2, 9.0)
    for args in [(np.zeros((2, 3)), np.ones((1, 3)), ans), (np.zeros((2, 3)), np.ones(1), np.ones((1, 3)), ans)]:
        with pytest.raises(RuntimeError) as e:
            solver.solve(*args)
        assert re.fullmatch(r"src/nelo:\d+ ERROR : solve type FMM not undefined", str(e.value))
        assert np.all(ans == 9.0)
    solver.set_solver_type("exact")
    solver.solve(np.zeros((2, 3)), np.ones((1, 3)), ans)  # the object stays usable
    assert np.allclose(ans, 1 / np.sqrt(3))


# --- Python kernels -------------------------------------------------------

def test_fn1_receives_target_minus_source():
    solver = pynelo.nelod1()
    solver.set_fn1(lambda d: d[0])
    ans = np.zeros(1)
    solver.solve(np.array([[3.0]]), np.array([[1.0]]), ans)
    assert ans[0] == 2.0


def test_fn2_receives_target_then_source_as_lists(cls_info):
    cls, dt, dim = cls_info
    seen = []

    def k(x, y):
        seen.append((type(x), len(x), len(y)))
        return 10 * x[0] + y[0]

    solver = cls()
    solver.set_fn2(k)
    t = np.array([[1.0] * dim, [2.0] * dim], dt)
    s = np.array([[0.5] * dim, [0.25] * dim, [0.125] * dim], dt)
    w = np.array([1.0, 2.0, 4.0], dt)
    ans = np.zeros(2, dt)
    solver.solve(t, w, s, ans)
    expected = [sum((10 * ti + sj) * wj for sj, wj in zip([0.5, 0.25, 0.125], w)) for ti in (1.0, 2.0)]
    assert np.allclose(ans, expected)
    assert seen[0] == (list, dim, dim) and len(seen) == 6


def test_constant_kernel_counts_sources():
    solver = pynelo.nelod2()
    solver.set_fn2(lambda x, y: 1)  # an int converts to float
    ans = np.zeros(3)
    solver.solve(np.zeros((3, 2)), np.zeros((5, 2)), ans)
    assert np.all(ans == 5)


def test_python_kernel_errors_propagate_and_leave_ans():
    solver = pynelo.nelod3()

    def bad(x, y):
        raise ValueError("kernel says no")

    ans = np.full(2, 4.0)
    solver.set_fn2(bad)
    with pytest.raises(ValueError, match="kernel says no"):
        solver.solve(np.zeros((2, 3)), np.ones((2, 3)), ans)
    # a result that is not a real number names the kernel and what it returned
    for result, shown in (("abc", "'abc' (type str)"), (None, "None (type NoneType)"),
                          (np.ones(3), "array([1., 1., 1.]) (type ndarray)"), (1j, "1j (type complex)")):
        solver.set_fn2(lambda x, y, r=result: r)
        with pytest.raises(RuntimeError, match=re.escape("the kernel given to set_fn2 returned " + shown)):
            solver.solve(np.zeros((2, 3)), np.ones((2, 3)), ans)
    solver.set_fn1(lambda d: "abc")
    with pytest.raises(RuntimeError, match="kernel given to set_fn1 returned 'abc'"):
        solver.solve(np.zeros((2, 3)), np.ones((2, 3)), ans)
    for setter in (solver.set_fn2, solver.set_fn1):
        setter(None)
        with pytest.raises(RuntimeError, match="the solver has no kernel"):
            solver.solve(np.zeros((2, 3)), np.ones((2, 3)), ans)
    assert np.all(ans == 4.0)
    with pytest.raises(TypeError):
        solver.set_fn2(3)
