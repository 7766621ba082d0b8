"""Plan.solve / kernel_solve, RBFInterpolator and KernelRidge against dense NumPy,
SciPy and scikit-learn on small problems."""

import importlib.util
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import pynelo
from pynelo import _solve

scipy = pytest.importorskip("scipy")
from scipy.interpolate import RBFInterpolator as SciPyRBF  # noqa: E402


def dense(kernel, eps, x, skip=False):
    return _solve.kernel_values(kernel, eps, x, x, skip)


@pytest.fixture(scope="module")
def cloud():
    return np.random.default_rng(5).random((800, 2))


@pytest.mark.parametrize("kernel, eps, shift, precond, method", [
    ("gaussian", 14.1, 1e-2, "auto", "cg"),          # GP: Nystrom + CG
    ("matern32", 4.0, 1e-3, "auto", "gmres"),        # not smooth: blocks, GMRES
    ("inverse_multiquadric", 3.0, 1e-4, "nystrom", "cg"),
    ("gaussian", 30.0, 0.0, "auto", "gmres"),        # interpolation without a shift
    ("exponential", 5.0, 1e-2, "none", "cg"),
])
def test_solve_matches_dense(cloud, kernel, eps, shift, precond, method):
    rng = np.random.default_rng(0)
    b = rng.standard_normal((len(cloud), 3))  # k right-hand sides
    plan = pynelo.Plan(cloud, kernel=kernel, epsilon=eps)
    x, info = plan.solve(b, shift, tol=1e-9, preconditioner=precond, return_info=True)
    a = dense(kernel, eps, cloud) + shift * np.eye(len(cloud))
    want = np.linalg.solve(a, b)
    assert info["method"] == method and info["converged"]
    true = np.linalg.norm(b - a @ x, axis=0) / np.linalg.norm(b, axis=0)
    assert np.all(true <= 1e-9)
    # the reported residual is the true one, within its stated uncertainty
    assert np.allclose(info["residuals"], true, rtol=0, atol=info["residual_uncertainty"] + 1e-12)
    assert np.linalg.norm(x - want) <= 1e-9 * np.linalg.cond(a) * np.linalg.norm(want)
    one = plan.solve(b[:, 1], shift, tol=1e-9, preconditioner=precond)
    assert one.shape == (len(cloud),)
    assert np.linalg.norm(one - want[:, 1]) <= 1e-9 * np.linalg.cond(a) * np.linalg.norm(want[:, 1])


def test_vector_shift_and_x0_and_one_call(cloud):
    rng = np.random.default_rng(1)
    shift = 1e-2 * (1 + rng.random(len(cloud)))
    b = rng.standard_normal(len(cloud))
    a = dense("gaussian", 10.0, cloud) + np.diag(shift)
    x, info = pynelo.kernel_solve(cloud, b, shift, kernel="gaussian", epsilon=10.0, tol=1e-10, return_info=True)
    assert np.linalg.norm(b - a @ x) <= 1e-10 * np.linalg.norm(b)
    plan = pynelo.Plan(cloud, kernel="gaussian", epsilon=10.0)
    _, first = plan.solve(b, shift, tol=1e-10, return_info=True)
    _, warm = plan.solve(b, shift, tol=1e-10, x0=x, return_info=True)
    assert warm["iterations"] <= 1 and first["iterations"] > 1
    # the preconditioner is kept with the plan: the second solve built none
    assert warm["preconditioner_setup_seconds"] == first["preconditioner_setup_seconds"] > 0
    _, other = plan.solve(b, 2 * shift, tol=1e-10, return_info=True)
    assert other["preconditioner_setup_seconds"] != first["preconditioner_setup_seconds"]
    if importlib.util.find_spec("tqdm") is not None:  # the bar changes nothing but the screen
        shown = plan.solve(b, 2 * shift, tol=1e-10, progress=True)
        assert np.allclose(shown, plan.solve(b, 2 * shift, tol=1e-10), rtol=1e-10, atol=0)


def test_same_bits_at_every_blas_thread_count(cloud):
    # a solve runs BLAS on one thread: the caller's BLAS threads change no bit
    threadpoolctl = pytest.importorskip("threadpoolctl")
    b = np.sin(6 * cloud[:, 0])
    got = []
    for threads in (1, 3):
        with threadpoolctl.threadpool_limits(threads, user_api="blas"):
            got.append(pynelo.Plan(cloud, kernel="gaussian", epsilon=10.0).solve(b, 1e-2, tol=1e-10))
    assert np.array_equal(got[0], got[1])


def test_float32_points_and_float32_factor(cloud, monkeypatch):
    # the factor goes to float32 for large n; forced here on a small problem
    monkeypatch.setattr(_solve, "_NYSTROM_FLOAT64_RANK", 10 ** 9)
    b = np.cos(5 * cloud[:, 1])
    plan = pynelo.Plan(cloud.astype(np.float32), kernel="gaussian", epsilon=14.1)
    x, info = plan.solve(b, 1e-2, tol=1e-10, return_info=True)
    pts = cloud.astype(np.float32).astype(np.float64)
    a = dense("gaussian", 14.1, pts) + 1e-2 * np.eye(len(cloud))
    assert info["preconditioner_dtype"] == "float32" and x.dtype == np.float64
    assert np.linalg.norm(b - a @ x) <= 1e-10 * np.linalg.norm(b)


def test_a_solved_plan_pickles_and_frees_what_it_kept(cloud):
    import gc
    import pickle

    plan = pynelo.Plan(cloud, kernel="matern32", epsilon=4.0)
    b = np.ones(len(cloud))
    x = plan.solve(b, 1e-3, tol=1e-8)
    again = pickle.loads(pickle.dumps(plan))
    assert np.array_equal(again.apply(b), plan.apply(b))
    assert len(_solve._CACHES) >= 1
    del plan, again
    gc.collect()
    assert not any(p.shape == (len(cloud), len(cloud)) and p._options["kernel"] == "matern32"
                   for p in list(_solve._CACHES.keys()))
    assert x.shape == b.shape


def test_singular_kernel_with_skip_coincident():
    # a second-kind equation: shift I + K with K's diagonal left out
    x = np.random.default_rng(2).random((600, 3))
    k = dense("inverse_distance", 1.0, x, skip=True)
    b = np.ones(600)
    plan = pynelo.Plan(x, kernel="inverse_distance", skip_coincident=True)
    with pytest.raises(ValueError, match="skip_coincident=True"):
        pynelo.Plan(x).solve(b, 1.0)
    got = plan.solve(b, 600.0, tol=1e-10)
    assert np.allclose(got, np.linalg.solve(k + 600 * np.eye(600), b), rtol=1e-8)


def test_refusals_name_the_argument(cloud):
    plan = pynelo.Plan(cloud, kernel="gaussian", epsilon=5.0)
    n = len(cloud)
    cases = [
        (dict(b=np.ones(n - 1)), ValueError, "b must have shape"),
        (dict(b=np.full(n, np.nan)), ValueError, "b must be finite"),
        (dict(b=np.ones(n), shift=np.ones(3)), ValueError, "shift must be"),
        (dict(b=np.ones(n), shift=np.inf), ValueError, "shift must be finite"),
        (dict(b=np.ones(n), tol=0.0), ValueError, "tol must be"),
        (dict(b=np.ones(n), method="bicg"), ValueError, "method must be one of"),
        (dict(b=np.ones(n), preconditioner="ilu"), ValueError, "preconditioner must be one of"),
        (dict(b=np.ones(n), preconditioner="nystrom"), ValueError, "needs a shift > 0"),
        (dict(b=np.ones(n), maxiter=0), ValueError, "maxiter must be"),
        (dict(b=np.ones(n), shift=1.0, method="cg", preconditioner="schwarz"), ValueError, "symmetric"),
        (dict(b=np.ones(n), x0=np.ones((n, 2))), ValueError, "x0 must have the shape of b"),
    ]
    for kwargs, error, match in cases:
        with pytest.raises(error, match=match):
            plan.solve(**kwargs)
    with pytest.raises(ValueError, match="square plan"):
        pynelo.Plan(cloud, cloud[:10], kernel="gaussian", epsilon=5.0).solve(np.ones(800))


def test_diverging_and_short_solves_say_why(cloud):
    # multiquadric without polynomial terms is indefinite: a forced CG breaks down
    plan = pynelo.Plan(cloud, kernel="multiquadric", epsilon=3.0)
    b = np.random.default_rng(3).standard_normal(len(cloud))
    with pytest.raises(RuntimeError, match="not positive definite"):
        plan.solve(b, 0.0, method="cg", preconditioner="none")
    with pytest.warns(pynelo.ToleranceWarning, match="maxiter reached"):
        x, info = pynelo.Plan(cloud, kernel="gaussian", epsilon=3.0).solve(
            b, 1e-8, tol=1e-10, preconditioner="none", maxiter=5, return_info=True)
    assert not info["converged"] and info["iterations"] == 5 and info["residual"] > 1e-10


KERNELS = [("thin_plate_spline", None, 1), ("cubic", None, 1), ("quintic", None, 2), ("linear", None, 0),
           ("multiquadric", 8.0, 0), ("gaussian", 12.0, -1), ("gaussian", 12.0, 1),
           ("inverse_multiquadric", 8.0, 0), ("inverse_quadratic", 8.0, 2)]


@pytest.mark.parametrize("kernel, eps, degree", KERNELS)
def test_rbf_interpolator_matches_scipy(kernel, eps, degree):
    rng = np.random.default_rng(4)
    y = rng.random((500, 2))
    d = np.stack([np.sin(4 * y[:, 0]) * y[:, 1], np.cos(3 * y[:, 1])], axis=1)
    x = rng.random((300, 2))
    theirs = SciPyRBF(y, d, kernel=kernel, epsilon=eps, degree=degree, smoothing=1e-6)
    ours = pynelo.RBFInterpolator(y, d, kernel=kernel, epsilon=eps, degree=degree, smoothing=1e-6, tol=1e-11)
    assert ours.info["converged"]
    want = theirs(x)
    assert np.max(np.abs(ours(x) - want)) <= 1e-7 * np.max(np.abs(want))
    assert ours(x[:1]).shape == (1, 2)


def test_rbf_interpolation_3d_vector_smoothing_and_from_scipy():
    rng = np.random.default_rng(6)
    y = rng.random((400, 3))
    d = np.exp(y[:, 0]) - y[:, 2] ** 2
    smoothing = 1e-4 * rng.random(400)
    theirs = SciPyRBF(y, d, smoothing=smoothing)
    x = rng.random((100, 3))
    for ours in (pynelo.RBFInterpolator(y, d, smoothing=smoothing, tol=1e-11),
                 pynelo.RBFInterpolator.from_scipy(theirs, tol=1e-11)):
        assert np.max(np.abs(ours(x) - theirs(x))) < 1e-8
    with pytest.raises(ValueError, match="d must be finite; row 3"):
        pynelo.RBFInterpolator(y, np.where(np.arange(400) == 3, np.nan, d))
    with pytest.raises(ValueError, match="neighbors must be None"):
        pynelo.RBFInterpolator(y, d, neighbors=20)
    for bad in (dict(kernel="gaussian"), dict(kernel="gaussian", epsilon="2"), dict(epsilon=-1.0),
                dict(degree=1.5), dict(kernel="cubic_spline")):
        with pytest.raises(ValueError, match="epsilon must be|degree must be|kernel must be"):
            pynelo.RBFInterpolator(y, d, **bad)
    with pytest.raises(ValueError, match="at least 10 data points"):
        pynelo.RBFInterpolator(y[:5], d[:5], degree=2)
    with pytest.raises(ValueError, match="x must have 3 columns"):
        pynelo.RBFInterpolator(y, d)(x[:, :2])
    with pytest.warns(UserWarning, match="degree should not be below 1"):
        pynelo.RBFInterpolator(y, d, degree=0, smoothing=1e-3)


def test_edge_sizes():
    rng = np.random.default_rng(8)
    y, x = rng.random((3, 2)), rng.random((4, 2))
    # as many points as monomials: no kernel part left, the plane through the points
    assert np.allclose(pynelo.RBFInterpolator(y, np.arange(3.0))(x), SciPyRBF(y, np.arange(3.0))(x), atol=1e-10)
    x0, info = pynelo.kernel_solve(rng.random((10, 2)), np.zeros(10), 0.1, kernel="gaussian", epsilon=3.0,
                                   return_info=True)
    assert not x0.any() and info["iterations"] == 0 and info["residual"] == 0
    one = pynelo.kernel_solve(np.zeros((1, 3)), [2.0], 1.0, kernel="gaussian", epsilon=1.0)
    assert np.allclose(one, [1.0])


def test_kernel_ridge_matches_scikit_learn():
    sklearn_kr = pytest.importorskip("sklearn.kernel_ridge")
    from sklearn.base import clone

    rng = np.random.default_rng(7)
    X = rng.random((700, 2))
    y = np.stack([np.sin(6 * X[:, 0]), X[:, 1] ** 2], axis=1) + 0.05 * rng.standard_normal((700, 2))
    Xt = rng.random((50, 2))
    for alpha, weights in ((1e-2, None), (np.array([1e-2, 1e-1]), None), (1e-2, 0.5 + rng.random(700))):
        ours = pynelo.KernelRidge(alpha=alpha, gamma=150.0, tol=1e-11).fit(X, y, sample_weight=weights)
        theirs = sklearn_kr.KernelRidge(alpha=alpha, kernel="rbf", gamma=150.0).fit(X, y, sample_weight=weights)
        assert np.allclose(ours.dual_coef_, theirs.dual_coef_, rtol=1e-7, atol=1e-7 * np.abs(theirs.dual_coef_).max())
        assert np.allclose(ours.predict(Xt), theirs.predict(Xt), atol=1e-8)
    model = clone(pynelo.KernelRidge(alpha=0.5, gamma=2.0))
    assert model.get_params()["alpha"] == 0.5 and model.set_params(gamma=3.0).gamma == 3.0
    assert model.fit(X, y[:, 0]).predict(Xt).shape == (50,)
    with pytest.raises(ValueError, match="kernel must be 'rbf'"):
        pynelo.KernelRidge(kernel="laplacian").fit(X, y)
    with pytest.raises(ValueError, match="y must be finite"):
        pynelo.KernelRidge().fit(X, np.full(700, np.inf))
    with pytest.raises(ValueError, match="not fitted"):
        pynelo.KernelRidge().predict(Xt)


def test_kernel_ridge_without_scikit_learn(monkeypatch):
    import importlib.util
    import sys

    monkeypatch.setitem(sys.modules, "sklearn", None)  # an import of it fails
    monkeypatch.setitem(sys.modules, "sklearn.base", None)
    spec = importlib.util.spec_from_file_location("pynelo._kernel_ridge_alone", pynelo.kernel_ridge.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    X = np.linspace(0, 1, 200)[:, None]
    model = module.KernelRidge(alpha=1e-3, gamma=30.0)
    assert model.get_params() == dict(alpha=1e-3, kernel="rbf", gamma=30.0, tol=None, preconditioner="auto")
    assert model.set_params(tol=1e-9) is model and model.tol == 1e-9
    with pytest.raises(ValueError, match="invalid parameter 'beta'"):
        model.set_params(beta=1)
    want = np.linalg.solve(dense("gaussian", np.sqrt(30.0), X) + 1e-3 * np.eye(200), np.cos(4 * X[:, 0]))
    assert np.allclose(model.fit(X, np.cos(4 * X[:, 0])).dual_coef_, want, rtol=1e-6, atol=1e-6 * np.abs(want).max())


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or sys.platform == "win32", reason="POSIX signals")
def test_ctrl_c_stops_a_long_solve():
    child = textwrap.dedent("""
        import signal, sys, time
        signal.signal(signal.SIGINT, signal.default_int_handler)
        import numpy as np, pynelo
        x = np.random.default_rng(0).random((20000, 2))
        plan = pynelo.Plan(x, kernel="gaussian", epsilon=14.1)
        print("started", flush=True)
        try:
            plan.solve(np.ones(20000), 1e-6, tol=1e-14, preconditioner="none", maxiter=10 ** 6)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    proc = subprocess.Popen([sys.executable, "-c", child], stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    try:
        assert proc.stdout.readline().strip() == "started"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert out.strip() == "interrupted"
