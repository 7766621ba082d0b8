"""kernel_sum, the package, the getters, pickling and the docstrings."""
import ast
import copy
import importlib.util
import inspect
import json
import math
import pickle
import re
from pathlib import Path

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import pynelo
from pynelo import _testing, _tuning
from conftest import CLASSES, direct_sum, plummer, public_names, random_problem, rel_l2, sphere


def same_settings(solver):
    """A new instance of the solver's class with its settings (read through the getters)."""
    twin = type(solver)()
    twin.set_solver_type(solver.get_solver_type())
    twin.set_poly_ord(solver.get_poly_ord())
    twin.set_Depth(solver.get_Depth())
    twin.set_nrn_N(solver.get_nrn_N())
    twin.set_trans_sym_flag(solver.get_trans_sym_flag())
    twin.set_fast_arithmetic(solver.get_fast_arithmetic())
    twin.set_separable_translations(solver.get_separable_translations())
    twin.set_quantised_side(solver.get_quantised_side())
    twin.set_chebyshev_recurrence(solver.get_chebyshev_recurrence())
    twin.set_m2l_compression(solver.get_m2l_compression())
    return twin


def gauss(x, y):
    return math.exp(-sum((a - b) ** 2 for a, b in zip(x, y)))


def lorentz(d):
    return 1.0 / (1.0 + sum(v * v for v in d))


# (dim, dtype, n, method, weighted): "auto" at these sizes picks "fmm" in 1D and 2D
BIT_CASES = [(1, np.float64, 8000, "auto", True), (2, np.float64, 6000, "auto", False),
             (3, np.float32, 800, "auto", True), (3, np.float64, 1500, "fmm", True),
             (2, np.float32, 1500, "tree", True), (1, np.float64, 900, "nrnmm", False),
             (3, np.float64, 300, "exact_matvec", True)]


@pytest.mark.parametrize("dim,dt,n,method,weighted", BIT_CASES)
def test_kernel_sum_is_the_class_with_the_same_settings(dim, dt, n, method, weighted):
    t, w, s = random_problem(dim, dt, n, n + 17, seed=dim)
    plan = _testing.plan(t, s, w if weighted else None, method=method, tol=1e-5)
    if method == "auto" and dim < 3:
        assert plan.solver.get_solver_type() == "fmm"
    got = pynelo.kernel_sum(t, s, w if weighted else None, method=method, tol=1e-5)
    assert got.dtype == dt and got.shape == (n,)
    twin = same_settings(plan.solver)
    ans = np.zeros(n, dt)
    twin.solve(t, w, s, ans) if weighted else twin.solve(t, s, ans)
    assert np.array_equal(got, ans)
    assert rel_l2(got, direct_sum(t, s, w if weighted else None)) < (1e-5 if dt == np.float64 else 2e-5)


def test_shapes_dtypes_and_out():
    t, w, s = random_problem(1, np.float64, 50, 60)
    flat = pynelo.kernel_sum(t[:, 0], s[:, 0], w)
    assert np.array_equal(flat, pynelo.kernel_sum(t, s, w))  # (n,) is 1D
    # float32 only when every input is float32; lists, ints and views are converted
    assert pynelo.kernel_sum(t.astype(np.float32), s.astype(np.float32)).dtype == np.float32
    assert pynelo.kernel_sum(t.astype(np.float32), s.astype(np.float32), w).dtype == np.float64
    assert pynelo.kernel_sum([[0], [10]], [[1], [3]]).tolist() == pynelo.kernel_sum([0, 10], [1.0, 3.0]).tolist()
    big = np.zeros(120)
    out = big[::-2][:50]  # a strided, reversed view
    assert pynelo.kernel_sum(t, s, w, out=out) is out
    assert np.array_equal(out, flat)
    assert pynelo.kernel_sum(np.zeros((0, 3)), s.repeat(3, 1)).shape == (0,)
    assert np.array_equal(pynelo.kernel_sum(t, np.zeros((0, 1)), np.zeros(0)), np.zeros(50))


def test_callable_kernel_uses_exact_and_matches_set_fn2():
    t, w, s = random_problem(2, np.float64, 30, 40)
    plan = _testing.plan(t, s, w, kernel=gauss)
    assert plan.solver.get_solver_type() == "exact"
    solver = pynelo.nelod2()
    solver.set_fn2(gauss)
    ans = np.zeros(30)
    solver.solve(t, w, s, ans)
    assert np.array_equal(pynelo.kernel_sum(t, s, w, kernel=gauss), ans)


T3, S3 = np.zeros((4, 3)), np.ones((5, 3))
BAD_ARGS = [
    (dict(targets=np.zeros((4, 4))), ValueError, "targets must have shape"),
    (dict(targets=np.zeros((2, 2, 2))), ValueError, "targets must have shape"),
    (dict(targets=np.zeros((4, 0))), ValueError, "targets must have shape"),
    (dict(sources=np.ones((5, 2))), ValueError, "sources must be 3-dimensional"),
    (dict(weights=np.ones(4)), ValueError, "weights must have shape (5,)"),
    (dict(targets=np.zeros((4, 3), complex)), TypeError, "targets must hold real numbers"),
    (dict(weights=[1, [2, 3], 4, 5, 6]), ValueError, "weights is not an array of numbers"),
    (dict(tol=0.0), ValueError, "tol must be a finite number > 0"),
    (dict(tol=-1e-3), ValueError, "tol must be a finite number > 0"),
    (dict(tol=float("nan")), ValueError, "tol must be a finite number > 0"),
    (dict(tol=float("inf")), ValueError, "tol must be a finite number > 0"),
    (dict(tol="1e-3"), ValueError, "tol must be a finite number > 0"),
    (dict(targets=T3.astype(np.float32), sources=S3.astype(np.float32), tol=1e-6), ValueError, "float32 floor 1e-05"),
    (dict(method="fast"), ValueError, "unknown method 'fast'; available: 'auto', 'exact'"),
    (dict(kernel="gauss"), ValueError, "unknown kernel 'gauss'; available: 'inverse_distance', 'yukawa'"),
    (dict(kernel=3), TypeError, "kernel must be a name or a callable"),
    (dict(epsilon=-2.0), ValueError, "epsilon must be finite and >= 0"),
    (dict(kernel=gauss, epsilon=0.5), ValueError, "epsilon applies to the built-in kernels"),
    (dict(out=[0.0] * 4), TypeError, "out must be a numpy.ndarray"),
    (dict(out=np.zeros(4, np.float32)), TypeError, "out must have dtype float64"),
    (dict(out=np.zeros(5)), ValueError, "out must have shape (4,)"),
    (dict(targets=np.array([[0, 0, np.nan]] * 4)), ValueError, "targets[0] has a non-finite coordinate"),
    (dict(sources=np.array([[0, 0, 1]] * 4 + [[np.inf, 0, 0]]), method="fmm"), ValueError,
     "sources[4] has a non-finite coordinate"),
    (dict(targets=np.array([[1e308, 0, 0]] * 4), sources=np.array([[1.7e308, 0, 0]] * 5)), ValueError,
     "bounding cube overflows float64"),
    (dict(targets=np.array([[-3e38, 0, 0]] * 4, np.float32), sources=np.array([[3e38, 0, 0]] * 5, np.float32),
          method="tree"), ValueError, "bounding cube overflows float32"),
    (dict(method="fmm", tol=1e-14), ValueError, "tol 1e-14 is below what method 'fmm' reaches in 3D"),
    (dict(m2l_compression="yes"), TypeError, "m2l_compression must be True, False, None or a threshold in (0, 1)"),
    (dict(m2l_compression=1.0), ValueError, "m2l_compression must be a threshold in (0, 1)"),
    (dict(m2l_compression=float("nan")), ValueError, "m2l_compression must be a threshold in (0, 1)"),
    (dict(kernel=gauss, m2l_compression=1e-6), ValueError,
     "m2l_compression with a threshold applies to the built-in kernels"),
]


@pytest.mark.parametrize("kwargs,error,text", BAD_ARGS, ids=[c[2][:30] for c in BAD_ARGS])
def test_bad_arguments_raise_clear_errors_and_leave_out(kwargs, error, text):
    args = dict(targets=T3, sources=S3, weights=None)
    args.update(kwargs)
    out = args.pop("out", None)
    guard = np.full(4, 7.0, np.asarray(args["targets"]).dtype) if out is None else None
    with pytest.raises(error) as e:
        pynelo.kernel_sum(args.pop("targets"), args.pop("sources"), args.pop("weights"),
                          out=out if out is not None else guard, **args)
    assert text in str(e.value)
    if guard is not None:
        assert np.all(guard == 7.0)


def test_read_only_out_and_solver_errors_leave_out():
    ro = np.full(4, 7.0)
    ro.setflags(write=False)
    with pytest.raises(ValueError, match="out must be writable"):
        pynelo.kernel_sum(T3, S3, out=ro)
    out = np.full(4, 7.0)
    with pytest.raises(ZeroDivisionError):
        pynelo.kernel_sum(T3, S3, kernel=lambda x, y: 1 / 0, out=out)
    assert np.all(out == 7.0)


@pytest.mark.parametrize("option,value", [("skip_coincident", True), ("threads", 2), ("progress", True)])
def test_options_keep_the_bits(option, value):
    t, w, s = random_problem(3, np.float64, 2000, 3000)
    base = pynelo.kernel_sum(t, s, w, method="fmm")
    assert np.array_equal(pynelo.kernel_sum(t, s, w, method="fmm", **{option: value}), base)


def test_progress_reports_stages():
    # the callback behind progress=True hears every stage of a long enough solve
    # (one thread: the callback comes at most every 0.1 s, and on many fast cores
    # the whole sum takes less)
    t, w, s = random_problem(3, np.float64, 40000, 40000)
    seen = []
    solver = pynelo.nelod3()
    solver.set_threads(1)
    solver._set_progress(lambda stage, done, total: seen.append((stage, done, total)))
    try:
        with _testing.chunk_scale(1e-3):
            solver.solve(t, w, s, np.zeros(len(t)))
    finally:
        solver._set_progress(None)
    assert seen and all(stage == "P2P" and 0 <= done <= total for stage, done, total in seen)


def test_builtin_kernels_by_name():
    t, w, s = random_problem(3, np.float64, 500, 600)
    for name in ("gaussian", "yukawa", "thin_plate_spline"):
        got = pynelo.kernel_sum(t, s, w, kernel=name, epsilon=2.0, method="exact")
        solver = pynelo.nelod3()
        solver.set_kernel(name, 2.0)
        solver.set_fast_arithmetic(True)  # kernel_sum's default
        ref = np.zeros(len(t))
        solver.solve(t, w, s, ref)
        assert np.array_equal(got, ref)
        fast = pynelo.kernel_sum(t, s, w, kernel=name, epsilon=2.0, method="fmm", tol=1e-6)
        assert np.linalg.norm(fast - ref) <= 1e-6 * np.linalg.norm(ref)


TOLERANCE_CASES = [(3, "uniform", 10000, (1e-2, 1e-4, 1e-6)), (3, "plummer", 20000, (1e-3, 1e-5)),
                   (3, "sphere", 10000, (1e-3, 1e-6)), (3, "plummer", 2000, (1e-4, 1e-7)),
                   (3, "sphere", 4000, (1.2e-11,)),  # poly_ord 11, beyond the first table's p 10
                   (2, "uniform", 20000, (1e-3, 1e-6, 1e-9)), (1, "uniform", 20000, (1e-4, 1e-8, 1e-10))]


@pytest.mark.parametrize("dim,kind,n,tols", TOLERANCE_CASES)
def test_tolerance_is_honoured(dim, kind, n, tols):
    rng = np.random.default_rng(11)
    make = {"uniform": lambda k: rng.random((k, dim)), "plummer": lambda k: plummer(rng, k),
            "sphere": lambda k: sphere(rng, k)}[kind]
    t, s, w = make(n), make(n), rng.random(n) + 0.5
    idx = rng.choice(n, 400, replace=False)
    ref = direct_sum(t[idx], s, w)
    for tol in tols:
        for method in ("fmm", "auto"):
            got = pynelo.kernel_sum(t, s, w, method=method, tol=tol)
            assert rel_l2(got[idx], ref) < tol, (method, tol)


# (points, kernel, epsilon, tols): the compressed M2L at kernel_sum's threshold for
# each tol, forced on every level (the cost model alone would leave it off at
# these sizes), unchecked, against an independent sum
COMPRESSED_CASES = [("uniform", "inverse_distance", None, (1e-4, 1e-7)), ("plummer", "inverse_distance", None, (1e-5,)),
                    ("sphere", "inverse_distance", None, (1e-3, 1e-6)), ("uniform", "gaussian", 3.0, (1e-5,)),
                    ("plummer", "yukawa", 1.0, (1e-6,))]


@pytest.mark.parametrize("kind,kernel,epsilon,tols", COMPRESSED_CASES)
def test_compressed_m2l_at_the_tied_threshold_keeps_tol(kind, kernel, epsilon, tols):
    rng = np.random.default_rng(21)
    make = {"uniform": lambda k: rng.random((k, 3)), "plummer": lambda k: plummer(rng, k),
            "sphere": lambda k: sphere(rng, k)}[kind]
    n = 6000
    t, s, w = make(n), make(n), rng.random(n) + 0.5
    idx = rng.choice(n, 300, replace=False)
    ref = (direct_sum(t[idx], s, w) if kernel == "inverse_distance" else
           pynelo.kernel_sum(t[idx], s, w, kernel=kernel, epsilon=epsilon, method="exact", fast_arithmetic=False))
    for tol in tols:
        threshold = tol * _tuning.M2L_THRESHOLD_PER_TOL
        for method in ("fmm", "adaptive_fmm"):
            got, info = pynelo.kernel_sum(t, s, w, kernel=kernel, epsilon=epsilon, method=method, tol=tol,
                                          m2l_compression=threshold, verify=False, return_info=True)
            assert info["m2l_compression"] == threshold
            assert rel_l2(got[idx], ref) < tol, (method, tol)


def test_compressed_m2l_of_a_kernel_subnormal_between_far_boxes():
    # widely spread points: the Gaussian between far boxes falls to subnormal
    # values, where the factorisation's reflections once overflowed to NaN and
    # the solve was refused
    rng = np.random.default_rng(5)
    x, w = rng.normal(0.0, 30.0, (3000, 3)), rng.random(3000)
    sv = pynelo.nelod3()
    sv.set_solver_type("adaptive_fmm")
    sv.set_kernel("gaussian", 0.5 ** 0.5)
    sv.set_poly_ord(7)
    sv.set_trans_sym_flag(1)
    sv.set_leaf_size(16)
    sv.set_m2l_compression(1e-9)
    got = np.zeros(3000)
    sv.solve(x, w, x, got)
    ref = pynelo.kernel_sum(x, x, w, kernel="gaussian", epsilon=0.5 ** 0.5, method="exact", fast_arithmetic=False)
    assert rel_l2(got, ref) < 1e-8


def test_m2l_compression_default_off_and_plan():
    # 3e4 uniform points at tol 1e-6: the cost model takes the compressed M2L
    rng = np.random.default_rng(3)
    t, s, w = rng.random((30000, 3)), rng.random((30000, 3)), rng.random(30000)
    on, info = pynelo.kernel_sum(t, s, w, tol=1e-6, return_info=True)
    assert info["method"] == "fmm" and info["m2l_compression"] == 1e-6 * _tuning.M2L_THRESHOLD_PER_TOL
    idx = rng.choice(30000, 200, replace=False)
    assert rel_l2(on[idx], direct_sum(t[idx], s, w)) < 1e-6
    # off: the plan and the bits without the setting (False and None alike)
    plan = _testing.plan(t, s, w, tol=1e-6, m2l_compression=False)
    assert plan.solver.get_m2l_compression() == 0.0
    off = pynelo.kernel_sum(t, s, w, tol=1e-6, m2l_compression=None)
    assert np.array_equal(off, pynelo.kernel_sum(t, s, w, tol=1e-6, m2l_compression=False))
    ref = np.zeros(30000)
    plan.solver.solve(*plan.args, ref)
    assert np.array_equal(off, ref) and not np.array_equal(off, on)
    # a Plan builds the tables once: every apply (and kernel_sum) the same bits
    p = pynelo.Plan(t, s, tol=1e-6)
    assert np.array_equal(p.apply(w), on) and np.array_equal(p.apply(w), on)
    assert p.info["m2l_compression"] == info["m2l_compression"]
    # a 1D sum keeps it off under True; a threshold given is used there too
    x = rng.random(20000)
    assert _testing.plan(x, x, tol=1e-6, method="fmm").solver.get_m2l_compression() == 0.0
    assert _testing.plan(x, x, tol=1e-6, method="fmm", m2l_compression=1e-7).solver.get_m2l_compression() == 1e-7


@pytest.mark.parametrize("dim", [1, 3])
def test_float32_floor_is_honoured(dim):
    # float32 points on a line come close: long float32 sums then lose digits
    rng = np.random.default_rng(13)
    n = 30000 if dim == 1 else 8000
    t, s = rng.random((n, dim)).astype(np.float32), rng.random((n, dim)).astype(np.float32)
    idx = rng.choice(n, 300, replace=False)
    ref = direct_sum(t[idx], s)
    ok = np.isfinite(ref)  # float32 rounding makes some points coincide
    for method in ("auto", "fmm"):
        got = pynelo.kernel_sum(t, s, method=method)
        assert got.dtype == np.float32
        assert rel_l2(got[idx][ok], ref[ok]) < _tuning.FLOAT32_FLOOR, method


@pytest.mark.parametrize("dim,kind,method", [(3, "uniform", "tree"), (3, "plummer", "tree"), (2, "uniform", "tree"),
                                             (2, "uniform", "nrnmm"), (1, "uniform", "nrnmm")])
def test_tolerance_rule_holds_for_tree_and_nrnmm(dim, kind, method):
    rng = np.random.default_rng(12)
    make = (lambda k: plummer(rng, k)) if kind == "plummer" else (lambda k: rng.random((k, dim)))
    t, s, w = make(3000), make(3000), rng.random(3000) + 0.5
    ref = direct_sum(t, s, w)
    for tol in (1e-3, 1e-6):
        assert rel_l2(pynelo.kernel_sum(t, s, w, method=method, tol=tol), ref) < tol


def test_tolerance_bench_runs(tmp_path):
    path = Path(__file__).resolve().parents[2] / "bench" / "tolerance.py"
    spec = importlib.util.spec_from_file_location("nelo_bench_tolerance", path)
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    bench.main(["--smoke", "--out", str(tmp_path)])
    saved = json.loads((tmp_path / "tolerance.json").read_text())
    assert set(saved) >= {"calibrate", "accuracy", "float", "validate", "crossover"}
    # every constant it fits is one the planner reads (a table may hold more: the
    # occupied-box terms bench/fmm_stages.py fits)
    fitted = set(saved["calibrate"]["3"])
    assert fitted <= set(_tuning.COST[3]) and {"near", "m2l", "box"} <= fitted
    assert all(r["ratio"] < 1 for r in saved["validate"])
    assert "error / tol" in (tmp_path / "tolerance.md").read_text()


def test_getters_after_a_solve_report_the_chosen_values(cls_info):
    cls, dt, dim = cls_info
    t, w, s = random_problem(dim, dt, 3000, 500)
    solver = cls()
    assert (solver.get_solver_type(), solver.get_poly_ord(), solver.get_Depth(), solver.get_nrn_N(),
            solver.get_trans_sym_flag()) == ("exact", 1, -1, -1, 0)
    solver.set_solver_type("fmm")
    solver.set_poly_ord(3)
    solver.set_trans_sym_flag(1)
    solver.solve(t, w, s, np.zeros(3000, dt))
    assert solver.get_Depth() == int(math.log(3000) / dim) + 1
    assert set(solver.get_timings()) >= {"P2M", "M2L", "L2P", "P2P", "total time(fmm)"}
    solver.set_solver_type("nrnmm")
    solver.solve(t, w, s, np.zeros(3000, dt))
    assert solver.get_nrn_N() == int(500 ** (1 / (2 * dim)) * math.sqrt(3)) + 1
    assert repr(solver) == (f"{cls.__name__}(solver_type='nrnmm', poly_ord=3, Depth={solver.get_Depth()}, "
                            f"nrn_N={solver.get_nrn_N()}, trans_sym_flag=1, leaf_size=192, kernel='inverse_distance')")
    solver.set_threads(3)
    solver.set_domain([0] * dim, 2)
    assert repr(solver).endswith(f", threads=3, domain=({(0.0,) * dim}, 2.0))")


def configured(cls, kernel_setter=None, kernel=None):
    s = cls()
    s.set_solver_type("fmm")
    s.set_poly_ord(1 if kernel else 3)  # Python kernels are called for every M2L matrix entry
    s.set_Depth(3)
    s.set_nrn_N(5)
    s.set_trans_sym_flag(1)
    s.set_leaf_size(9)
    s.set_threads(2)
    s.set_skip_coincident(True)
    dim = int(cls.__name__[-1])
    s.set_domain([-0.25] * dim, 1.5)
    if kernel_setter:
        getattr(s, kernel_setter)(kernel)
    return s


@pytest.mark.parametrize("setter,kernel", [(None, None), ("set_fn2", gauss), ("set_fn1", lorentz)])
def test_pickle_round_trip_gives_the_same_bits(cls_info, setter, kernel):
    cls, dt, dim = cls_info
    t, w, s = random_problem(dim, dt, 40 if kernel else 400, 50 if kernel else 500)
    s[:5] = t[:5]  # coincident pairs, left out only while skip_coincident survives
    original = configured(cls, setter, kernel)
    before = np.zeros(len(t), dt)
    original.solve(t, w, s, before)  # a used solver: its state is what it kept
    for copied in (pickle.loads(pickle.dumps(original)), copy.deepcopy(original), copy.copy(original)):
        assert type(copied) is cls and repr(copied) == repr(original)
        assert (copied.get_threads(), copied.get_skip_coincident(), copied.get_domain(), copied.get_leaf_size()) == (
            2, True, ((-0.25,) * dim, 1.5), 9)
        after = np.zeros(len(t), dt)
        copied.solve(t, w, s, after)
        assert np.array_equal(after, before)


def test_pickling_an_unpicklable_kernel_names_it():
    solver = pynelo.nelod2()
    solver.set_fn2(lambda x, y: 1.0)
    with pytest.raises(pickle.PicklingError, match=r"cannot pickle nelod2: its kernel set_fn2\(<function"):
        pickle.dumps(solver)
    assert copy.deepcopy(solver).get_solver_type() == "exact"  # copies keep the object itself


def test_pickled_empty_kernel_and_state_versions():
    solver = pynelo.nelof3()
    solver.set_fn2(None)
    restored = pickle.loads(pickle.dumps(solver))
    assert "kernel=set_fn2(None)" in repr(restored)
    with pytest.raises(RuntimeError):
        restored.solve(np.zeros((1, 3)), np.ones((1, 3)), np.zeros(1, np.float32))
    state = solver.__getstate__()
    assert state["version"] == 3
    state["version"] = 4
    fresh = pynelo.nelof3.__new__(pynelo.nelof3)
    with pytest.raises(RuntimeError, match="cannot restore nelof3 from state version 4"):
        fresh.__setstate__(state)
    # the states before leaf_size, and before kernels could be vectorized or
    # built in by name, still read
    state["version"] = 2
    del state["leaf_size"]
    fresh.__setstate__(state)
    assert fresh.get_leaf_size() == 192
    fresh = pynelo.nelof3.__new__(pynelo.nelof3)
    state["version"] = 1
    del state["vectorized"]
    fresh.__setstate__(state)
    assert "kernel=set_fn2(None)" in repr(fresh)


def test_package_names_and_docstrings():
    assert public_names() == sorted(pynelo.__all__)
    assert pynelo.__doc__ and "kernel_sum" in pynelo.__doc__
    assert "tol" in pynelo.kernel_sum.__doc__ and pynelo.kernel_sum.__module__ == "pynelo"
    for cls, _, _ in CLASSES:
        assert cls.__module__ == "pynelo" and "float" in cls.__doc__
        for name in dir(cls):
            if not name.startswith("_") or name == "__init__":
                doc = getattr(cls, name).__doc__ or ""
                assert len(doc.split("\n", 1)[-1].strip()) > 20, (cls.__name__, name)
    assert "source_weight" in pynelo.nelod3.solve.__doc__


def test_class_signatures_match_the_stubs():
    # The classes' signatures are written by hand in their docstrings: they must
    # name the parameters the type stubs name (the longest overload of each).
    stub = ast.parse((Path(pynelo.__file__).parent / "__init__.pyi").read_text())
    solver = next(n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "_Solver")
    want = {}
    for f in solver.body:
        if isinstance(f, ast.FunctionDef) and not f.name.startswith("_"):
            a = f.args
            names = [p.arg for p in a.posonlyargs + a.args + a.kwonlyargs][1:]
            if len(names) >= len(want.get(f.name, [])):
                want[f.name] = names
    for cls, _, _ in CLASSES:
        got = {name: list(inspect.signature(getattr(cls, name)).parameters)[1:]
               for name in dir(cls) if not name.startswith("_")}
        assert got == want, cls.__name__


# Property tests: random small inputs, strides, dtypes, duplicates and non-finite
# values; a valid call agrees with a NumPy direct sum, and the inputs the API
# refuses raise the expected error and leave the output unchanged.
GRID = st.integers(-40, 40).map(lambda k: k / 8)  # distinct points are >= 1/8 apart
SPECIAL = st.sampled_from([np.nan, np.inf, -np.inf])


@st.composite
def point_arrays(draw, n, dim, dtype, finite):
    values = GRID if finite else st.one_of(GRID, GRID, GRID, SPECIAL)
    flat = draw(st.lists(values, min_size=n * dim, max_size=n * dim))
    a = np.array(flat, np.float64).reshape(n, dim)
    step = draw(st.sampled_from([1, 2, -1]))  # views with other strides
    big = np.repeat(a, 2, axis=0)[::2] if step == 2 else a[::-1].copy()[::-1] if step == -1 else a
    return big.astype(dtype)


@st.composite
def problems(draw):
    dim = draw(st.sampled_from([1, 2, 3]))
    dtype = draw(st.sampled_from([np.float64, np.float32, np.int16]))
    finite = dtype == np.int16 or draw(st.booleans())
    nt, ns = draw(st.integers(0, 12)), draw(st.integers(0, 12))
    t = draw(point_arrays(nt, dim, dtype, finite))
    s = draw(point_arrays(ns, dim, dtype, finite))
    if nt and ns and draw(st.booleans()):  # coincident pairs
        k = min(nt, ns)
        s[:k] = t[:k]
    weights = None
    if draw(st.booleans()):
        weights = np.array(draw(st.lists(st.integers(0, 8).map(lambda k: k / 2) if finite else
                                         st.one_of(st.integers(0, 8).map(float), SPECIAL),
                                         min_size=ns, max_size=ns)),
                           draw(st.sampled_from([np.float32, np.float64])))
    return dim, t, s, weights


def numpy_sum(t, s, w, skip_coincident=False):
    with np.errstate(all="ignore"):
        t, s = t.astype(np.float64), s.astype(np.float64)
        terms = 1 / np.sqrt(((t[:, None, :] - s[None, :, :]) ** 2).sum(-1))
        terms = terms * (1.0 if w is None else w.astype(np.float64))
        if skip_coincident:
            terms[(t[:, None, :] == s[None, :, :]).all(-1)] = 0.0
        return terms.sum(1)


def agrees(got, ref, bound):
    got = np.asarray(got, np.float64)
    finite = np.isfinite(ref)
    assert np.array_equal(np.isfinite(got), finite)
    if finite.any():
        scale = np.linalg.norm(ref[finite])
        assert np.linalg.norm(got[finite] - ref[finite]) <= bound * scale + 1e-300


GRIDDED = ("fmm", "adaptive_fmm", "tree", "nrnmm")


def first_non_finite(t, s):
    """("target", i) or ("source", i) of the first point with a non-finite
    coordinate, targets first; None when every coordinate is finite."""
    for name, x in (("target", t), ("source", s)):
        bad = np.flatnonzero(~np.isfinite(x).all(axis=1))
        if len(bad):
            return name, int(bad[0])
    return None


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(problems(), st.sampled_from(["auto", "exact", "exact_matvec", "fmm", "adaptive_fmm", "tree", "nrnmm"]),
       st.sampled_from([1e-2, 1e-4, 1e-6]), st.booleans(), st.booleans(), st.sampled_from([None, 1, 2]))
def test_kernel_sum_property(problem, method, tol, with_out, skip, threads):
    dim, t, s, w = problem
    dtype = np.float32 if np.result_type(t, s, *([] if w is None else [w])) == np.float32 else np.float64
    out = np.full(len(t), -3.0, dtype) if with_out else None
    # Refused: a tol below the float32 floor, and a non-finite coordinate for
    # every method that may grid the points ("auto" with a built-in kernel
    # included), whether or not the other set is empty. Everything else sums.
    bad = first_non_finite(t, s)
    refusal = None
    if dtype == np.float32 and tol < _tuning.FLOAT32_FLOOR:
        refusal = f"tol {tol:g} is below the float32 floor"
    elif bad and method not in ("exact", "exact_matvec"):
        refusal = re.escape(f"{bad[0]}s[{bad[1]}] has a non-finite coordinate")
    args = (t if dim > 1 else t[:, 0], s, w)
    options = dict(method=method, tol=tol, out=out, skip_coincident=skip, threads=threads)
    if refusal:
        with pytest.raises(ValueError, match=refusal):
            pynelo.kernel_sum(*args, **options)
        assert out is None or np.all(out == -3.0)
        return
    got = pynelo.kernel_sum(*args, **options)
    assert got.dtype == dtype and (out is None or got is out)
    # tol holds on many points; a few points at the worst places for a far-field
    # expansion can exceed it a little with "tree" and "nrnmm" at their default
    # grids ("auto" and "fmm" sum so few points directly)
    bound = tol * (5 if method in ("tree", "nrnmm") else 1)
    agrees(got, numpy_sum(t, s, w, skip), bound + (2e-6 if dtype == np.float32 else 1e-13))


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(problems(), st.sampled_from(["exact", "exact_matvec", "fmm", "adaptive_fmm", "tree", "nrnmm", "other"]),
       st.integers(2, 4), st.integers(-1, 4), st.integers(-1, 6))
def test_solve_property(problem, solver_type, p, depth, nrn):
    dim, t, s, w = problem
    cls, dt, _ = next(c for c in CLASSES if c[2] == dim and c[1] == (np.float32 if t.dtype == np.float32
                                                                      else np.float64))
    solver = cls()
    solver.set_solver_type(solver_type)
    solver.set_poly_ord(p)
    solver.set_Depth(depth)
    solver.set_nrn_N(nrn)
    solver.set_trans_sym_flag(depth % 2)
    # Refused: an unknown solver type, and a non-finite coordinate where the
    # solver grids the points: "adaptive_fmm" checks every point, "fmm",
    # "tree" and "nrnmm" only when both sets have points (else the sums are 0
    # and nothing is gridded). Everything else sums.
    bad = first_non_finite(t, s)
    refusal = None
    if solver_type == "other":
        refusal = "solve type other not undefined"
    elif bad and (solver_type == "adaptive_fmm" or (solver_type in GRIDDED and len(t) and len(s))):
        refusal = f"{bad[0]} {bad[1]} has a non-finite coordinate"
    ans = np.full(len(t), -3.0, dt)
    run = (lambda: solver.solve(t, w, s, ans)) if w is not None else (lambda: solver.solve(t, s, ans))
    if refusal:
        with pytest.raises(RuntimeError, match=refusal):
            run()
        assert np.all(ans == -3.0)
        return
    run()
    bound = 1e-2 if solver_type in GRIDDED else 2e-6 if dt == np.float32 else 1e-13
    agrees(ans, numpy_sum(t, s, w), bound)
