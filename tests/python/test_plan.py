"""pynelo.Plan and weight vectors in columns: every column the same bits as alone,
plan and kernel_sum the same bits, the LinearOperator against a dense matrix."""
import pickle

import numpy as np
import pytest

import pynelo

RNG = np.random.default_rng(7)
X3 = RNG.random((1500, 3))
Y3 = RNG.random((1200, 3)) * 0.9 + 0.05
W3 = RNG.standard_normal((1200, 3))


def dense(kernel, x, y):
    r = np.linalg.norm(x[:, None, :] - y[None, :, :], axis=-1)
    if kernel == "gaussian":
        return np.exp(-(2.0 * r) ** 2)
    with np.errstate(divide="ignore"):
        k = 1.0 / r
    k[r == 0] = 0.0
    return k


def python_kernel(x, y):
    return 1.0 / (1.0 + (x[0] - y[0]) ** 2 + (x[-1] - y[-1]) ** 2)


@pytest.mark.parametrize("method", ["exact", "exact_matvec", "fmm", "adaptive_fmm", "tree", "nrnmm", "auto"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_columns_are_the_single_column_sums(method, dtype):
    x, y, w = X3.astype(dtype), Y3.astype(dtype), W3.astype(dtype)
    tol = 1e-4 if dtype == np.float64 else 1e-3
    opts = dict(method=method, tol=tol, kernel="gaussian", epsilon=2.0)
    many = pynelo.kernel_sum(x, y, w, **opts)
    assert many.shape == (len(x), 3) and many.dtype == dtype
    plan = pynelo.Plan(x, y, **opts)
    for threads in (1, 2):
        assert np.array_equal(pynelo.kernel_sum(x, y, w, threads=threads, **opts), many)
        for j in range(3):
            alone = pynelo.kernel_sum(x, y, w[:, j], threads=threads, **opts)
            assert np.array_equal(many[:, j], alone)
            assert np.array_equal(plan.apply(w[:, j]), alone)
    twice = plan.apply(w)
    assert np.array_equal(twice, many) and np.array_equal(plan.apply(w), twice)
    ref = dense("gaussian", x.astype(np.float64), y.astype(np.float64)) @ w.astype(np.float64)
    assert np.linalg.norm(many - ref) / np.linalg.norm(ref) < 3 * tol


def vectorised_kernel(x, y):
    return 1.0 / (1.0 + (x[:, 0] - y[:, 0]) ** 2 + (x[:, -1] - y[:, -1]) ** 2)


@pytest.mark.parametrize("method", ["exact", "exact_matvec", "fmm", "adaptive_fmm", "tree", "nrnmm"])
@pytest.mark.parametrize("kernel", ["builtin", "python", "vectorised"])
def test_one_solve_of_columns_per_solver_and_kernel_kind(method, kernel):
    # weights (n_s, k) go to one C++ solve; each column is the solve of its
    # vector alone at 1 and 2 threads, and a Python kernel is called once per
    # pair for all the columns (the same calls as one column)
    x, y, w = X3[:300, :2], Y3[:250, :2], W3[:250]
    calls = []

    def counted(a, b):
        calls.append(1)
        return python_kernel(a, b)

    s = pynelo.nelod2()
    if kernel == "builtin":
        s.set_kernel("gaussian", 2.0)
        s.set_trans_sym_flag(1)
    elif kernel == "python":
        s.set_fn2(counted)
    else:
        s.set_fn2(vectorised_kernel, vectorized=True)
    s.set_solver_type(method)
    s.set_poly_ord(2)
    s.set_leaf_size(16)
    if method in ("fmm", "tree"):
        s.set_Depth(4)
    for threads in (1, 2):
        s.set_threads(threads)
        many = np.full((300, 3), np.nan)
        del calls[:]
        s.solve(x, w, y, many)
        calls_many = len(calls)
        for j in range(3):
            one = np.zeros(300)
            del calls[:]
            s.solve(x, np.ascontiguousarray(w[:, j]), y, one)
            assert np.array_equal(many[:, j], one), (threads, j)
            assert len(calls) == calls_many
    ref = python_kernel if kernel != "builtin" else None
    if ref is not None:
        want = np.array([[ref(a, b) for b in y] for a in x]) @ w
        assert np.linalg.norm(many - want) / np.linalg.norm(want) < 1e-2


def test_solve_refuses_mismatched_columns_and_keeps_ans():
    s = pynelo.nelod2()
    ans = np.full((5, 2), 3.0)
    with pytest.raises(RuntimeError, match="ans columns 2 are different from source_weight columns 3"):
        s.solve(X3[:5, :2], np.ones((4, 3)), Y3[:4, :2], ans)
    s.set_fn2(lambda a, b: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        s.solve(X3[:5, :2], np.ones((4, 2)), Y3[:4, :2], ans)
    assert (ans == 3.0).all()


def test_python_kernel_and_unweighted_columns():
    x, y = X3[:200], Y3[:150]
    w = W3[:150, :2]
    many = pynelo.kernel_sum(x, y, w, kernel=python_kernel)
    for j in range(2):
        assert np.array_equal(many[:, j], pynelo.kernel_sum(x, y, w[:, j], kernel=python_kernel))
    plan = pynelo.Plan(x, y, kernel=python_kernel)
    assert np.array_equal(plan.apply(), pynelo.kernel_sum(x, y, kernel=python_kernel))
    assert plan.apply(np.zeros((150, 0))).shape == (200, 0)


def test_retried_columns_keep_their_own_settings():
    # A column the check retries does not change the plan nor the other columns.
    x = RNG.random((4000, 3))
    w = np.stack([RNG.random(4000), RNG.standard_normal(4000)], axis=1)  # the second cancels: harder
    plan = pynelo.Plan(x, tol=1e-7, method="fmm")
    start = plan.info["poly_ord"]
    both, info = plan.apply(w, return_info=True)
    for j in range(2):
        assert np.array_equal(both[:, j], pynelo.kernel_sum(x, x, w[:, j], tol=1e-7, method="fmm"))
    assert [c["poly_ord"] >= start for c in info["columns"]] == [True, True]
    assert plan.info["poly_ord"] == start


def test_linear_operator_against_dense_matrix():
    from scipy.sparse.linalg import cg

    x, y = X3[:600], Y3[:400]
    square = pynelo.Plan(x, kernel="gaussian", epsilon=2.0, tol=1e-9, method="fmm").as_linear_operator()
    rect = pynelo.Plan(x, y, tol=1e-9, method="adaptive_fmm").as_linear_operator()
    assert square.shape == (600, 600) and square.dtype == np.float64 and rect.shape == (600, 400)
    for op, a in ((square, dense("gaussian", x, x)), (rect, dense("inverse_distance", x, y))):
        v, v2 = RNG.standard_normal(a.shape[1]), RNG.standard_normal((a.shape[1], 2))
        u, u2 = RNG.standard_normal(a.shape[0]), RNG.standard_normal((a.shape[0], 2))
        for got, want in ((op.matvec(v), a @ v), (op.matmat(v2), a @ v2), (op @ v2, a @ v2),
                          (op.rmatvec(u), a.T @ u), (op.H @ u2, a.T @ u2)):
            assert got.shape == want.shape
            assert np.linalg.norm(got - want) / np.linalg.norm(want) < 1e-7
    # a Gaussian-process solve (K + s I) a = b by CG with pynelo's products
    from scipy.sparse.linalg import LinearOperator

    k = dense("gaussian", x, x)
    b = np.sin(4 * x[:, 0])
    op = LinearOperator(square.shape, matvec=lambda v: square.matvec(v) + 1e-2 * v, dtype=np.float64)
    sol, flag = cg(op, b, rtol=1e-10, maxiter=2000)
    assert flag == 0
    assert np.allclose(sol, np.linalg.solve(k + 1e-2 * np.eye(600), b), rtol=0, atol=1e-5 * np.abs(sol).max())


def test_user_kernel_operator_has_no_transpose():
    op = pynelo.Plan(X3[:50], Y3[:40], kernel=python_kernel).as_linear_operator()
    assert op.matvec(np.ones(40)).shape == (50,)
    with pytest.raises(NotImplementedError):
        op.rmatvec(np.ones(50))


@pytest.mark.parametrize("weights, out, match", [
    (np.ones(1199), None, r"weights must have shape \(1200,\) \(one per source\) or \(1200, k\)"),
    (np.ones((1200, 2, 1)), None, "weights must have shape"),
    (np.ones((1200, 2)), np.zeros(1500), r"out must have shape \(1500, 2\)"),
    (np.ones(1200), np.zeros((1500, 1)), r"out must have shape \(1500,\)"),
    (np.ones((1200, 2)), np.zeros((1500, 2), np.float32), "out must have dtype float64"),
    (np.ones((1200, 2), complex), None, "weights must hold real numbers"),
])
def test_argument_errors_leave_out_unchanged(weights, out, match):
    plan = pynelo.Plan(X3, Y3, method="exact")
    kept = None if out is None else out.copy()
    for call in (lambda: plan.apply(weights, out), lambda: pynelo.kernel_sum(X3, Y3, weights, out=out)):
        with pytest.raises((ValueError, TypeError), match=match):
            call()
        if out is not None:
            assert np.array_equal(out, kept)


def test_plan_for_many_columns():
    # planned for 16 columns: fewer, fuller leaves (more of the work in the
    # direct parts, which share each kernel value among the columns), and each
    # column still the bits of that column applied alone on the same plan
    x, w = X3[:1000], W3[:1000]
    ref = dense("inverse_distance", x, x) @ w
    for method, key, more in (("adaptive_fmm", "leaf_size", np.greater), ("fmm", "Depth", np.less_equal)):
        one = pynelo.Plan(x, method=method, tol=1e-6, skip_coincident=True)
        many = pynelo.Plan(x, method=method, tol=1e-6, skip_coincident=True, columns=16)
        assert more(many.info[key], one.info[key]) and many.info["poly_ord"] == one.info["poly_ord"]
        got = many.apply(w)
        for j in range(w.shape[1]):
            assert np.array_equal(got[:, j], many.apply(w[:, j]))
        assert np.linalg.norm(got - ref) / np.linalg.norm(ref) < 1e-6
    for bad, error in ((0, ValueError), (2.5, TypeError), (True, TypeError), ("16", TypeError)):
        with pytest.raises(error, match="columns must be an integer >= 1"):
            pynelo.Plan(x, columns=bad)


def test_failed_column_leaves_out_unchanged():
    calls = []

    def kernel(x, y):
        # the two columns are one solve: one call per pair (100 in all)
        calls.append(1)
        if len(calls) > 50:
            raise ZeroDivisionError("bad pair")
        return 1.0

    plan = pynelo.Plan(X3[:10], Y3[:10], kernel=kernel)
    out = np.full((10, 2), 7.0)
    with pytest.raises(ZeroDivisionError):
        plan.apply(np.ones((10, 2)), out)
    assert (out == 7.0).all()


def test_out_info_repr_and_pickle():
    x, w = X3[:800], W3[:800]
    plan = pynelo.Plan(x, tol=1e-5, method="fmm")
    out = np.empty((800, 3))
    assert plan.apply(w, out) is out and np.array_equal(out, plan.apply(w))
    info = plan.info
    assert info["method"] == "fmm" and info["Depth"] >= 1 and info["setup_seconds"] >= 0
    assert info["memory_bytes"] == x.nbytes  # square and not moved: one array of points
    assert "P2P" in info["last_apply"]["stage_ms"] and len(info["last_apply"]["columns"]) == 3
    assert "pynelo.Plan(method='fmm'" in repr(plan) and "shape=(800, 800)" in repr(plan)
    again = pickle.loads(pickle.dumps(plan))
    assert np.array_equal(again.apply(w), out)
    with pytest.raises(Exception, match="pickle|lambda|local"):
        pickle.dumps(pynelo.Plan(x, kernel=lambda a, b: 1.0))


def test_rbf_solve_example():
    import importlib.util
    from pathlib import Path

    path = Path(__file__).resolve().parents[2] / "examples" / "rbf_solve.py"
    spec = importlib.util.spec_from_file_location("rbf_solve", path)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    flag, residual, at_data, _ = example.main(1500, "inverse_multiquadric", "gmres")
    assert flag == 0 and residual < 1e-5 and at_data < 1e-2


def test_kept_tree_serves_only_the_same_points_and_settings():
    # an object keeping its tree must rebuild it for other points (same count),
    # another leaf size or another cube: every solve matches a fresh object
    def solver(keep, **settings):
        s = pynelo.nelod3()
        s.set_solver_type("adaptive_fmm")
        s.set_poly_ord(3)
        s.set_trans_sym_flag(1)
        s.set_leaf_size(settings.get("leaf", 40))
        if "domain" in settings:
            s.set_domain(*settings["domain"])
        s._keep_structure(keep)
        return s

    a, b, w = X3[:600], X3[600:1200], W3[:600, 0]
    kept = solver(True)
    for pts, settings in ((a, {}), (a, {}), (b, {}), (a, {"leaf": 25}), (a, {"domain": ((-1.0,) * 3, 3.0)}), (a, {})):
        kept.set_leaf_size(settings.get("leaf", 40))
        if "domain" in settings:
            kept.set_domain(*settings["domain"])
        else:
            kept.set_domain(None)
        got, want = np.empty(600), np.empty(600)
        kept.solve(pts, w, pts, got)
        solver(False, **settings).solve(pts, w, pts, want)
        assert np.array_equal(got, want)
    assert kept._kept_bytes() == 2 * a.nbytes
    kept._keep_structure(False)
    assert kept._kept_bytes() == 0
    plan = pynelo.Plan(a, method="adaptive_fmm", tol=1e-5)
    before = plan.info["memory_bytes"]
    first = plan.apply(w)
    tables = plan._solver._kept_table_bytes()  # the compressed M2L's, if it compresses
    assert plan.info["memory_bytes"] == before + 2 * a.nbytes + tables and np.array_equal(plan.apply(w), first)


@pytest.mark.parametrize("method", ["fmm", "adaptive_fmm"])
def test_kept_compressed_tables_follow_their_key(method):
    # two tables are kept (a plan's order and its check's retry): orders taken in
    # turn, a third evicting the older one, another cube side and another threshold
    # each give a fresh one-thread object's bits, the kept tables built and used at
    # 1 and 3 threads in turn
    def solver(keep, p, threshold=1e-7):
        s = pynelo.nelod3()
        s.set_solver_type(method)
        s.set_poly_ord(p)
        s.set_trans_sym_flag(1)
        s.set_m2l_compression(threshold)
        s.set_skip_coincident(True)
        if method == "fmm":
            s.set_Depth(4)
        else:
            s.set_leaf_size(40)
        s._keep_structure(keep)
        return s

    x, w = X3[:1200], W3[:1200, 0]
    kept = solver(True, 3)
    held = []  # the kept tables' bytes after each solve (Plan.info's memory_bytes counts them)
    for i, (p, scale, threshold) in enumerate(((3, 1, 1e-7), (4, 1, 1e-7), (3, 1, 1e-7), (4, 1, 1e-7), (5, 1, 1e-7),
                                               (3, 1, 1e-7), (5, 1, 1e-7), (3, 2, 1e-7), (3, 1, 1e-5), (3, 1, 1e-7))):
        kept.set_threads(3 if i % 2 else 1)
        kept.set_poly_ord(p)
        kept.set_m2l_compression(threshold)
        got, want = np.empty(1200), np.empty(1200)
        kept.solve(scale * x, w, scale * x, got)
        fresh = solver(False, p, threshold)
        fresh.set_threads(1)
        fresh.solve(scale * x, w, scale * x, want)
        assert got.tobytes() == want.tobytes()
        held.append(kept._kept_table_bytes())
    assert 0 < held[0] < held[1] and held[2] == held[1]  # p 3, then p 3 and 4 kept, then both still
    kept._keep_structure(False)
    assert kept._kept_table_bytes() == 0


def test_m2l_compression_setting():
    # off by default and in every state without it; on, "fmm" stays near the full
    # translations and a pickled object keeps the threshold
    x = X3[:1000]
    s = pynelo.nelod3()
    assert s.get_m2l_compression() == 0.0 and "m2l_compression" not in repr(s)
    for bad in (-0.1, 1.0, float("nan")):
        with pytest.raises(RuntimeError, match="m2l_compression must be 0"):
            s.set_m2l_compression(bad)
    s.set_solver_type("fmm")
    s.set_poly_ord(4)
    s.set_trans_sym_flag(1)
    s.set_Depth(3)
    s.set_skip_coincident(True)
    full, comp = np.empty(1000), np.empty(1000)
    s.solve(x, W3[:1000, 0], x, full)
    s.set_m2l_compression(1e-7)
    assert "m2l_compression=1e-07" in repr(s)
    s.solve(x, W3[:1000, 0], x, comp)
    assert np.max(np.abs(comp - full)) < 1e-5 * np.max(np.abs(full))
    again = pickle.loads(pickle.dumps(s))
    assert again.get_m2l_compression() == 1e-7
    both = np.empty(1000)
    again.solve(x, W3[:1000, 0], x, both)
    assert np.array_equal(both, comp)
    # two weight columns in one solve: each column the bits of its solve alone
    two = np.empty((1000, 2))
    s.solve(x, np.ascontiguousarray(W3[:1000, :2]), x, two)
    other = np.empty(1000)
    s.solve(x, np.ascontiguousarray(W3[:1000, 1]), x, other)
    assert np.array_equal(two[:, 0], comp) and np.array_equal(two[:, 1], other)


def test_a_plan_keeps_its_own_points():
    """Changing the caller's arrays in place changes neither the sums nor the
    check: the plan sums (and checks against) the points it was given."""
    rng = np.random.default_rng(11)
    x = rng.random((6000, 3))
    w = rng.random(6000)
    plan = pynelo.Plan(x, x.copy(), method="adaptive_fmm", tol=1e-6, skip_coincident=True)
    before, info = plan.apply(w, return_info=True)
    x *= 3.0
    after, again = plan.apply(w, return_info=True)
    assert np.array_equal(before, after)
    assert again["retries"] == 0 and again["estimated_error"] == info["estimated_error"] <= 1e-6
    with pytest.raises(ValueError, match="read-only"):
        plan._t[0, 0] = 1.0


def _settings_of(plan):
    return {k: plan.info.get(k) for k in ("method", "poly_ord", "Depth", "leaf_size", "m2l_compression")}


@pytest.mark.parametrize("method,kernel", [("fmm", "inverse_distance"), ("adaptive_fmm", "inverse_distance"),
                                           ("fmm", "gaussian")])
def test_update_gives_the_bits_of_a_fresh_plan(method, kernel):
    """update() keeps the plan's choices (and kept tables) and gives, bit for bit,
    a fresh plan on the new points with those choices: gradients, potentials and
    the check's estimate, after a small move (the quantised cube side kept, and
    with it the compressed tables) and after the points spread (a new side, the
    tables built again); moving the targets alone of a plan of two sets too."""
    rng = np.random.default_rng(12)
    x = rng.random((12000, 3))
    m = rng.random(12000)
    opts = dict(method=method, kernel=kernel, epsilon=3.0, tol=1e-6, skip_coincident=True, gradient=True)
    plan = pynelo.Plan(x, **opts)
    plan.apply(m, gradient=True)  # builds what the plan keeps
    chosen = _settings_of(plan)
    assert plan._solver.get_quantised_side()

    def side(points):
        return plan._solver._grid(points, points)[1]

    small = x + 1e-5 * rng.standard_normal(x.shape)
    spread = 1.5 * small + 0.02 * rng.standard_normal(x.shape)
    assert side(small) == side(x) and side(spread) != side(small)
    for y in (small, spread):
        moved = plan.update(y).apply(m, gradient=True, return_info=True)
        assert _settings_of(plan) == chosen
        fresh = pynelo.Plan(y, **opts)
        s = fresh._solver  # the same choices, as the planner might not make them on y
        s.set_poly_ord(chosen["poly_ord"])
        s.set_m2l_compression(chosen["m2l_compression"])
        if method == "fmm":
            s.set_Depth(chosen["Depth"])
        fresh._start = fresh._snapshot()
        expected = fresh.apply(m, gradient=True, return_info=True)
        for a, b in zip(moved[0], expected[0]):
            assert a.tobytes() == b.tobytes()
        assert moved[1]["estimated_errors"] == expected[1]["estimated_errors"]
    # two sets, the targets moved
    two = pynelo.Plan(x[:3000], x, **opts)
    two.update(targets=y[:3000])
    other = pynelo.Plan(y[:3000], x, **opts)
    assert _settings_of(other) == _settings_of(two)  # small moves: the planner chooses alike
    assert two.apply(m).tobytes() == other.apply(m).tobytes()


def test_update_refusals_leave_the_plan_unchanged():
    rng = np.random.default_rng(13)
    x = rng.random((3000, 3))
    plan = pynelo.Plan(x, method="fmm", tol=1e-4, skip_coincident=True)
    before = plan.apply(np.ones(3000))
    bad = x.copy()
    bad[5, 1] = np.nan
    for kwargs, error, match in [(dict(sources=x), ValueError, "square"),
                                 (dict(targets=x[:, :2]), ValueError, "3-dimensional"),
                                 (dict(targets=bad), ValueError, r"targets\[5\] has a non-finite"),
                                 (dict(targets=x.astype(complex)), TypeError, "real numbers")]:
        with pytest.raises(error, match=match):
            plan.update(**kwargs)
    assert np.array_equal(plan.apply(np.ones(3000)), before)
    # another count of points is a move too; a float32 plan stays float32
    assert plan.update(x[:2000]).apply(np.ones(2000)).shape == (2000,)
    p32 = pynelo.Plan(x.astype(np.float32), tol=1e-4, skip_coincident=True).update(x)
    assert p32.apply(np.ones(3000)).dtype == np.float32
