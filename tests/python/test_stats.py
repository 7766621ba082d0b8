"""pynelo.gaussian_kde against scipy.stats.gaussian_kde."""
import numpy as np
import pytest

import pynelo

stats = pytest.importorskip("scipy.stats")


def mixture(rng, d, n):
    """Two Gaussian clusters of different widths, correlated axes."""
    a = rng.normal(0.0, 1.0, (d, n // 2))
    b = rng.normal(3.0, 0.3, (d, n - n // 2))
    x = np.concatenate([a, b], axis=1)
    if d > 1:
        x[1] += 0.5 * x[0]
    return x


BW = [None, "scott", "silverman", 0.2, lambda kde: 0.5 * kde.scotts_factor()]


@pytest.mark.parametrize("d", [1, 2, 3])
@pytest.mark.parametrize("weighted", [False, True])
def test_matches_scipy_to_tol(d, weighted):
    rng = np.random.default_rng(d)
    x = mixture(rng, d, 3000)
    w = rng.random(3000) if weighted else None
    pts = rng.normal(1.5, 3.0, (d, 2000))
    for bw in BW:
        ref, got = stats.gaussian_kde(x, bw_method=bw, weights=w), pynelo.gaussian_kde(x, bw_method=bw, weights=w)
        for name in ("factor", "covariance", "inv_cov", "neff", "d", "n", "weights", "log_det"):
            assert np.allclose(getattr(got, name), getattr(ref, name), rtol=1e-12, atol=0), name
        want, have = ref(pts), got(pts)
        assert np.linalg.norm(have - want) <= 1e-6 * np.linalg.norm(want)
        assert np.array_equal(have, got.pdf(pts)) and np.array_equal(have, got.evaluate(pts))
        assert (have >= 0).all()
        lw, lh = ref.logpdf(pts), got.logpdf(pts)
        assert np.isfinite(lh).all() and np.max(np.abs(lh - lw)) < 2e-3


@pytest.mark.parametrize("tol", [1e-2, 1e-3])
def test_far_tails_are_never_negative_and_logpdf_stays_finite(tol):
    """Loose tols re-sum their many small densities (by fast sums of their own):
    still >= 0, within tol, and logpdf within 2e-3 of SciPy's at every point."""
    rng = np.random.default_rng(4)
    x = mixture(rng, 2, 20000)
    kde = pynelo.gaussian_kde(x, tol=tol, method="fmm")  # fast sums at every level
    ref = stats.gaussian_kde(x)
    pts = np.stack([np.linspace(-12, 15, 3000), np.linspace(-10, 20, 3000)])
    dens, want = kde(pts), ref(pts)
    assert (dens >= 0).all()
    assert np.linalg.norm(dens - want) <= tol * np.linalg.norm(want)
    assert np.max(np.abs(kde.logpdf(pts) - ref.logpdf(pts))) < 2e-3
    far = np.array([[60.0, 25.0], [60.0, -30.0]])  # densities underflow to 0 in float64, their logs do not
    assert (kde(far) == 0.0).all() and np.isfinite(kde.logpdf(far)).all()
    np.testing.assert_allclose(kde.logpdf(far), ref.logpdf(far), rtol=1e-9)


def test_set_bandwidth_and_resample_as_scipy():
    rng = np.random.default_rng(6)
    x = mixture(rng, 2, 500)
    ref, got = stats.gaussian_kde(x), pynelo.gaussian_kde(x)
    ref.set_bandwidth("silverman")
    got.set_bandwidth("silverman")
    assert got.factor == ref.factor
    assert np.array_equal(got.resample(50, seed=3), ref.resample(50, seed=3))
    one = pynelo.gaussian_kde(x[0])
    assert one.d == 1 and one.evaluate(0.5).shape == (1,)
    assert got([1.0, 2.0]).shape == (1,)  # a single d-vector is one point, as SciPy


def test_dataset_changes_and_negative_bandwidths_as_scipy():
    """SciPy reads the dataset at every evaluation (with the covariance of set-up
    or set_bandwidth) and gives a negative bandwidth factor's sign to odd d."""
    rng = np.random.default_rng(8)
    pts = rng.normal(0, 1.5, (2, 300))
    x = mixture(rng, 2, 1000)
    ref, got = stats.gaussian_kde(x), pynelo.gaussian_kde(x)
    for change in (lambda k: k.dataset.__imul__(2.0), lambda k: setattr(k, "dataset", k.dataset[:, ::-1] + 1.0)):
        change(ref)
        change(got)
        want = ref(pts)
        assert np.linalg.norm(got(pts) - want) <= 1e-6 * np.linalg.norm(want)
    for d in (1, 2, 3):
        x = mixture(rng, d, 800)
        p = rng.normal(1.0, 2.0, (d, 200))
        with np.errstate(invalid="ignore"):
            ref, got = stats.gaussian_kde(x, bw_method=-0.3), pynelo.gaussian_kde(x, bw_method=-0.3)
            want = ref(p)
        assert np.isfinite(want).all() and np.linalg.norm(got(p) - want) <= 1e-6 * np.linalg.norm(want), d


def test_integrals_and_marginals_as_scipy():
    rng = np.random.default_rng(9)
    for d in (1, 2, 3):
        x, other = mixture(rng, d, 700), mixture(rng, d, 300) + 0.5
        w = rng.random(700)
        ref, got = stats.gaussian_kde(x, weights=w), pynelo.gaussian_kde(x, weights=w)
        mean, cov = np.full(d, 0.7), np.eye(d) * 0.4 + 0.1
        assert got.integrate_gaussian(mean, cov) == pytest.approx(ref.integrate_gaussian(mean, cov), rel=1e-12)
        assert got.integrate_kde(pynelo.gaussian_kde(other)) == pytest.approx(
            ref.integrate_kde(stats.gaussian_kde(other)), rel=1e-12)
        if d == 1:
            for low, high in ((-1.0, 0.5), (2.0, -3.0), (-np.inf, 1.0)):
                assert got.integrate_box_1d(low, high) == pytest.approx(ref.integrate_box_1d(low, high), rel=1e-12)
        else:
            keep = [-1, 0]
            p = rng.normal(1.0, 1.0, (2, 100))
            want = ref.marginal(keep)(p)
            assert np.linalg.norm(got.marginal(keep)(p) - want) <= 1e-6 * np.linalg.norm(want)


@pytest.mark.parametrize("args,kwargs,text", [
    ((np.zeros((600, 2)),), {}, r"did you mean dataset\.T"),
    ((np.zeros((4, 600)),), {}, "d = 1, 2 or 3 rows"),
    ((np.ones(1),), {}, "multiple elements"),
    ((np.arange(6.0).reshape(3, 2),), {}, "Number of dimensions is greater than number of samples"),
    ((np.arange(10.0),), dict(weights=np.ones(9)), "length n"),
    ((np.arange(10.0),), dict(bw_method="wide"), "`bw_method` should be"),
    ((np.arange(10.0),), dict(tol=0.0), "tol must be a finite number > 0"),
    # in the KDE's own terms where SciPy refuses with a message about arrays
    ((np.array([0.0, 1.0, np.nan, 2.0]),), {}, r"dataset must not contain infs or NaNs: dataset\[:, 2\]"),
    ((np.arange(10.0),), dict(bw_method=np.nan), r"bandwidth factor \(from bw_method\) must be finite, got nan"),
    ((np.arange(10.0),), dict(bw_method=lambda k: np.inf), "bandwidth factor .* must be finite, got inf"),
    ((np.arange(10.0),), dict(bw_method=0.0), r"bandwidth factor \(from bw_method\) is 0"),
    ((np.arange(10.0),), dict(weights=np.eye(10)[3]), "weights must have at least two non-zero entries"),
    ((np.ones(10),), {}, "lower-dimensional subspace"),
])
def test_bad_arguments(args, kwargs, text):
    with pytest.raises(ValueError, match=text):
        pynelo.gaussian_kde(*args, **kwargs)
    kde = pynelo.gaussian_kde(np.random.default_rng(0).random((2, 50)))
    with pytest.raises(ValueError, match="points have dimension 3, dataset has dimension 2"):
        kde(np.zeros((3, 5)))


@pytest.mark.parametrize("change,error,text", [
    (lambda k: k.dataset.__setitem__((1, 7), np.inf), ValueError, r"dataset must not contain infs or NaNs: dataset\[:, 7\]"),
    (lambda k: setattr(k, "dataset", np.zeros((2, 60))), ValueError, "dataset has shape .2, 60. but this estimate"),
    (lambda k: setattr(k, "dataset", k.dataset + 1j), TypeError, "dataset must hold real numbers, got dtype complex"),
    (lambda k: None, ValueError, r"points must not contain infs or NaNs: points\[:, 0\] is \[nan, 0.0\]"),
])
def test_bad_datasets_and_points_after_set_up(change, error, text):
    kde = pynelo.gaussian_kde(np.random.default_rng(0).random((2, 50)))
    change(kde)
    for method in (kde.evaluate, kde.logpdf):
        with pytest.raises(error, match=text):
            method(np.array([[np.nan, 0.5], [0.0, 0.5]]) if "points" in text else np.full((2, 3), 0.5))


def test_rbf_example_matches_scipys_evaluation():
    import importlib.util
    from pathlib import Path
    path = Path(__file__).resolve().parents[2] / "examples" / "rbf_evaluation.py"
    spec = importlib.util.spec_from_file_location("rbf_evaluation", path)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    from scipy.interpolate import RBFInterpolator
    rng = np.random.default_rng(2)
    y = rng.random((600, 2))
    for kernel, degree in (("thin_plate_spline", 1), ("gaussian", 2), ("cubic", 3)):
        interp = RBFInterpolator(y, np.sin(5 * y[:, 0]) + y[:, 1] ** 2, kernel=kernel, epsilon=2.0, degree=degree)
        x = rng.random((3000, 2))
        got, info = example.evaluate(interp, x, tol=1e-6)
        ref = interp(x)
        assert np.linalg.norm(got - ref) <= 1e-6 * np.linalg.norm(ref), (kernel, info)
