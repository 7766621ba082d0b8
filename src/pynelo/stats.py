"""Kernel density estimation with scipy.stats.gaussian_kde's interface, summed by
pynelo.kernel_sum to a tolerance."""
from __future__ import annotations

import math
import numbers
import warnings

import numpy as np

from . import _api, _inputs

__all__ = ["gaussian_kde"]

# Targets whose fast density is at most this many times the sum's tol times the
# root mean square of the densities are summed again: the fast sum's error is
# relative to the whole (about tol times that mean), so such values carry few
# correct digits and may come out negative. They are summed directly where that
# costs no more than a fast sum of them would (_FAST_PAIRS: a fixed model, so
# that the same call always takes the same path and gives the same bits), else by a fast sum of their
# own (its error relative to their own, smaller, mean), whose small values are
# taken again the same way, at most _TAIL_LEVELS times before the rest is
# summed directly. The values kept are within about 1 / factor relative: logpdf
# uses the larger factor (1e-3 in the log). The sums run at tol, or at
# _LEVEL_TOL / factor where that is tighter: the Gaussian's sums cost little
# less at looser tols (its direct part dominates; measured 0.60 s at 1e-2 and
# 0.77 s at 1e-6, 2D, 1e5 points) while their tails grow, so a looser one would
# only cost more.
_TAIL = 10.0
_TAIL_LOG = 1000.0
_TAIL_LEVELS = 8
# A fast Gaussian sum of m targets over n data points costs about this many
# direct pairs per point (m + n), per dimension: its time over the check's
# per-pair time, 3e3-1e5 points (AMD EPYC, x86-64-v4: 1D 390-1270, 2D 250-1210,
# 3D 3650-3960).
_FAST_PAIRS = {1: 800.0, 2: 600.0, 3: 4000.0}
_LEVEL_TOL = 1e-3
# Pairs per block of the direct log-sum-exp.
_BLOCK_PAIRS = 1 << 21
# A whitened squared distance beyond which exp(-r2 / 2) is 0 in float64 (it
# underflows below the smallest subnormal near r2 = 1490): targets that far from
# the data's bounding box have density 0, and logpdf takes their log-sum-exp
# without a sum first.
_UNDERFLOW_R2 = 1600.0
# Direct sums at least this large are logged as they are (their terms below the
# normal range add less than 1e-300 in all); smaller ones, the log-sum-exp.
_LOG_DIRECT_MIN = 1e-280


def _neff(weights):
    """1 / sum of the squared weights, formed as the installed SciPy forms it (its
    releases differ in the last bit), so that the bandwidth factor is SciPy's."""
    try:
        from scipy._lib._util import np_vecdot
    except ImportError:
        return 1 / np.sum(weights ** 2)
    return 1 / np_vecdot(weights, weights)


class gaussian_kde:
    """Gaussian kernel density estimate, as scipy.stats.gaussian_kde, summed by kernel_sum.

    Parameters
    ----------
    dataset : array_like, shape (d, n) or (n,) for d = 1
        Data points (one column per point, as SciPy), d = 1, 2 or 3.
    bw_method : str, scalar or callable, optional
        The bandwidth factor, as SciPy: "scott" (default), "silverman", a
        scalar, or a callable that takes the estimator and returns the factor.
    weights : array_like, shape (n,), optional
        Point weights (normalised to sum 1).
    tol : float, default 1e-6
        Relative L2 error of the densities at the evaluated points against
        SciPy's (direct) sums, kept by kernel_sum's own check (see
        pynelo.kernel_sum). Points whose density is below 10 tol times the root
        mean square of the densities are summed again, so every density is
        >= 0 and within about 10 % of its own value: directly (exact sums of
        non-negative terms) where that costs no more than the first sum, else
        by fast sums of their own (see _TAIL). The sums run at tol or 1e-4,
        whichever is tighter (the Gaussian's sums cost little less at looser
        tols while their small values grow in number), so a looser tol is not
        slower. logpdf keeps its values within about 1e-3 relative (1e-3 in
        the log) the same way, with sums at tol or 1e-6; densities that
        underflow take a direct log-sum-exp, so it is finite wherever the
        density is positive.
    method : str, default "auto"
        Passed to pynelo.kernel_sum.
    threads : int, optional
        Passed to pynelo.kernel_sum (None: the process default).

    Attributes
    ----------
    dataset : numpy.ndarray
        The data, shape (d, n).
    d, n : int
        Dimension and number of data points.
    factor : float
        The bandwidth factor.
    covariance : numpy.ndarray
        The kernel covariance: the data covariance times factor squared.
    cho_cov : numpy.ndarray
        Its lower Cholesky factor.
    log_det : float
        The log of the determinant of 2 pi covariance.

    See Also
    --------
    scipy.stats.gaussian_kde : The same estimator, summed directly.

    Notes
    -----
    The points are whitened with the Cholesky factor of the kernel covariance
    (as SciPy), so the sum is the built-in "gaussian" kernel at epsilon =
    1/sqrt(2) with the normalised weights. The methods are SciPy's, with
    integrate_gaussian, integrate_box_1d, integrate_kde and marginal
    (integrate_box is not provided). As SciPy's, the estimate reads `dataset`
    at every evaluation (changes to it count; the covariance is the one
    computed at set-up or set_bandwidth), and a negative bandwidth factor gives
    SciPy's densities (signed by the factor's sign to the power d; its log_det
    and logpdf NaN). NaN or infinite data or points, a non-finite or zero
    bandwidth factor and weights with a single non-zero entry are refused,
    naming them, where SciPy refuses them.

    Examples
    --------
    >>> import numpy as np
    >>> import pynelo
    >>> rng = np.random.default_rng(0)
    >>> data = rng.normal(size=(2, 3000))  # (d, n), as SciPy
    >>> kde = pynelo.gaussian_kde(data, bw_method="silverman")
    >>> density = kde(np.array([[0.0, 40.0], [0.0, 40.0]]))
    >>> bool(0.1 < density[0] < 0.2), float(density[1])  # the far point exactly 0
    (True, 0.0)
    >>> from scipy import stats
    >>> grid = rng.normal(size=(2, 200))
    >>> ref = stats.gaussian_kde(data, bw_method="silverman")(grid)
    >>> bool(np.linalg.norm(kde(grid) - ref) <= 1e-6 * np.linalg.norm(ref))
    True
    """

    def __init__(self, dataset, bw_method=None, weights=None, *, tol=1e-6, method="auto", threads=None):
        self.dataset = np.atleast_2d(_inputs._real_array("dataset", dataset)).astype(float)
        if not self.dataset.size > 1:
            raise ValueError("`dataset` input should have multiple elements.")
        self.d, self.n = self.dataset.shape
        if not 1 <= self.d <= 3:
            hint = (f"; did you mean dataset.T (shape ({self.n}, {self.d}) is (n, d), SciPy takes (d, n))?"
                    if 1 <= self.n <= 3 else "")
            raise ValueError(f"dataset must have d = 1, 2 or 3 rows (one per coordinate), got shape "
                             f"{self.dataset.shape}{hint}")
        _check_finite("dataset", self.dataset)
        if weights is not None:
            self._weights = np.atleast_1d(_inputs._real_array("weights", weights)).astype(float)
            if self._weights.ndim != 1:
                raise ValueError("`weights` input should be one-dimensional.")
            if len(self._weights) != self.n:
                raise ValueError("`weights` input should be of length n")
            if not (np.isfinite(self._weights).all() and (self._weights >= 0).all() and self._weights.sum() > 0):
                raise ValueError("weights must be finite, >= 0 and not all 0")
            self._weights /= sum(self._weights)  # Python's sum, as SciPy: the same bits
            self._neff = _neff(self._weights)
        if self.d > self.n:
            raise ValueError("Number of dimensions is greater than number of samples. This results in a singular "
                             "data covariance matrix, which cannot be treated using the algorithms implemented in "
                             "`gaussian_kde`. Note that `gaussian_kde` interprets each *column* of `dataset` to be "
                             "a point; consider transposing the input to `dataset`.")
        if isinstance(tol, bool) or not isinstance(tol, numbers.Real) or not (math.isfinite(tol) and tol > 0):
            raise ValueError(f"tol must be a finite number > 0, got {tol!r}")
        self.tol, self.method, self.threads = float(tol), method, threads
        self.set_bandwidth(bw_method=bw_method)

    # -- bandwidth, as SciPy ------------------------------------------------
    def scotts_factor(self):
        """Scott's bandwidth factor, neff ** (-1 / (d + 4)) (also covariance_factor by default).

        Returns
        -------
        float
            The factor.

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> kde = pynelo.gaussian_kde(np.arange(10.0) ** 2)
        >>> bool(kde.scotts_factor() == 10 ** (-1 / 5))
        True
        """
        return np.power(self.neff, -1.0 / (self.d + 4))

    def silverman_factor(self):
        """Silverman's bandwidth factor, (neff (d + 2) / 4) ** (-1 / (d + 4)).

        Returns
        -------
        float
            The factor.

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> kde = pynelo.gaussian_kde(np.arange(10.0) ** 2)
        >>> round(float(kde.silverman_factor()), 6)
        0.668325
        """
        return np.power(self.neff * (self.d + 2.0) / 4.0, -1.0 / (self.d + 4))

    covariance_factor = scotts_factor

    def set_bandwidth(self, bw_method=None):
        """Set the bandwidth factor and recompute the covariance, as SciPy.

        Parameters
        ----------
        bw_method : str, scalar or callable, optional
            "scott", "silverman", a scalar, or a callable taking the estimator;
            None keeps the current rule.

        Raises
        ------
        ValueError
            For any other value.

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> kde = pynelo.gaussian_kde(np.arange(10.0) ** 2)
        >>> kde.set_bandwidth(0.5)
        >>> kde.factor
        0.5
        """
        if bw_method is None:
            pass
        elif bw_method == "scott":
            self.covariance_factor = self.scotts_factor
        elif bw_method == "silverman":
            self.covariance_factor = self.silverman_factor
        elif np.isscalar(bw_method) and not isinstance(bw_method, str):
            self._bw_method = "use constant"
            self.covariance_factor = lambda: bw_method
        elif callable(bw_method):
            self._bw_method = bw_method
            self.covariance_factor = lambda: self._bw_method(self)
        else:
            raise ValueError("`bw_method` should be 'scott', 'silverman', a scalar or a callable.")
        self._compute_covariance()

    def _compute_covariance(self):
        factor = self.covariance_factor()
        try:
            finite = math.isfinite(factor)
        except TypeError:
            raise TypeError(f"the bandwidth factor (from bw_method) must be a number, got {factor!r}") from None
        if not finite:
            raise ValueError(f"the bandwidth factor (from bw_method) must be finite, got {factor!r}")
        if factor == 0:
            raise np.linalg.LinAlgError("the bandwidth factor (from bw_method) is 0: the kernel covariance is "
                                        "singular")
        self.factor = factor
        if not hasattr(self, "_data_cho_cov"):
            with np.errstate(divide="ignore", invalid="ignore", over="ignore"), warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)  # one point's degrees of freedom: refused below
                cov = np.atleast_2d(np.cov(self.dataset, rowvar=1, bias=False, aweights=self.weights))
            if not np.isfinite(cov).all():
                if np.count_nonzero(self.weights) < 2:
                    raise ValueError("weights must have at least two non-zero entries: the weighted data "
                                     "covariance of one point is undefined")
                raise ValueError("the data covariance overflows (dataset values too large)")
            try:
                cho = np.linalg.cholesky(cov)
            except np.linalg.LinAlgError:
                raise np.linalg.LinAlgError(
                    "The data appears to lie in a lower-dimensional subspace of the space in which it is expressed. "
                    "This has resulted in a singular data covariance matrix, which cannot be treated using the "
                    "algorithms implemented in `gaussian_kde`. Consider performing principal component analysis / "
                    "dimensionality reduction and using `gaussian_kde` with the transformed data.") from None
            self._data_covariance, self._data_cho_cov = cov, cho
        self.covariance = self._data_covariance * self.factor ** 2
        self.cho_cov = (self._data_cho_cov * self.factor).astype(np.float64)
        self.log_det = 2 * np.log(np.diag(self.cho_cov * np.sqrt(2 * np.pi))).sum()

    def _norm(self):
        """The kernel's normalisation, 1 / sqrt(det(2 pi covariance)), with the sign
        SciPy gives a negative bandwidth factor (that of the product of cho_cov's
        diagonal; log_det is then NaN, as SciPy's)."""
        diag = np.diag(self.cho_cov)
        log_det = 2 * np.log(np.diag(np.abs(self.cho_cov) * np.sqrt(2 * np.pi))).sum()
        return math.exp(-0.5 * log_det) * (-1.0 if np.count_nonzero(diag < 0) % 2 else 1.0)

    @property
    def inv_cov(self):
        """The inverse of the kernel covariance.

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> kde = pynelo.gaussian_kde(np.random.default_rng(0).random((2, 50)))
        >>> bool(np.allclose(kde.inv_cov @ kde.covariance, np.eye(2)))
        True
        """
        return np.linalg.inv(self.covariance)

    @property
    def weights(self):
        """The point weights, normalised to sum 1 (1/n each without weights).

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> pynelo.gaussian_kde(np.arange(4.0), weights=[1, 1, 2, 4]).weights
        array([0.125, 0.125, 0.25 , 0.5  ])
        """
        try:
            return self._weights
        except AttributeError:
            self._weights = np.full(self.n, 1.0 / self.n)
            return self._weights

    @property
    def neff(self):
        """The effective number of points, 1 / sum(weights ** 2).

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> float(pynelo.gaussian_kde(np.arange(4.0)).neff)
        4.0
        """
        try:
            return self._neff
        except AttributeError:
            self._neff = _neff(self.weights)
            return self._neff

    # -- evaluation ---------------------------------------------------------
    def _whiten(self, points):
        """(m, d) points in the coordinates where the kernel is exp(-|y|^2 / 2)."""
        return np.linalg.solve(self.cho_cov, points).T.copy() if self.d > 1 else (points[0] / self.cho_cov[0, 0])

    def _data(self):
        """The dataset as it is now (SciPy reads it at every evaluation, so
        changes to it count), whitened with the covariance computed at set-up
        or set_bandwidth, as SciPy's."""
        data = np.atleast_2d(_inputs._real_array("dataset", self.dataset)).astype(float, copy=False)
        if data.shape != (self.d, len(self.weights)):
            raise ValueError(f"dataset has shape {data.shape} but this estimate has d = {self.d} and "
                             f"{len(self.weights)} weights; for a dataset of another size make a new gaussian_kde")
        _check_finite("dataset", data)
        return self._whiten(data)

    def _points(self, points):
        points = np.atleast_2d(_inputs._real_array("points", points)).astype(float, copy=False)
        d, m = points.shape
        if d != self.d:
            if d == 1 and m == self.d:
                points = np.reshape(points, (self.d, 1))
            else:
                raise ValueError(f"points have dimension {d}, dataset has dimension {self.d}")
        _check_finite("points", points)
        return self._whiten(points)

    def _sum(self, y, data, method, tol=None, return_info=False):
        return _api.kernel_sum(y, data, self.weights, kernel="gaussian", epsilon=math.sqrt(0.5), method=method,
                               tol=tol, threads=self.threads, return_info=return_info)

    def _sums(self, y, data, tail_factor=_TAIL):
        """sum_j w_j exp(-|y_i - y_j|^2 / 2) at the targets y, and the mask of those
        summed directly. Targets beyond the underflow distance of the data's
        box are 0 without a sum; small fast values are summed again (see _TAIL)."""
        ans = np.zeros(len(y))
        exact = np.zeros(len(y), bool)
        near = np.flatnonzero(_box_r2(y, data) <= _UNDERFLOW_R2)
        if not len(near):
            return ans, exact
        tol = min(self.tol, _LEVEL_TOL / tail_factor)
        ans[near], info = self._sum(y[near], data, self.method, tol, return_info=True)
        if info["method"] in ("exact", "exact_matvec"):
            exact[near] = True
            return ans, exact
        todo = near
        for level in range(_TAIL_LEVELS + 1):
            values = ans[todo]
            rms = math.sqrt(float(np.mean(values * values)))
            tail = todo[values <= tail_factor * tol * rms]
            if not len(tail):
                break
            fast_again = _FAST_PAIRS[self.d] * (len(tail) + len(data))
            if not (level == _TAIL_LEVELS or len(tail) == len(todo) or len(tail) * len(data) <= fast_again):
                # The check's estimate decides: far into the tails the expansions'
                # error, relative to the kernel's larger values across a box pair,
                # can exceed these small sums; those are then summed directly.
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", _api.ToleranceWarning)
                    values, info = self._sum(y[tail], data, self.method, tol, return_info=True)
                direct = info["method"] in ("exact", "exact_matvec")
                if direct or info["estimated_error"] <= tol:
                    ans[tail] = values
                    if not direct:
                        todo = tail
                        continue
                    exact[tail] = True
                    break
            ans[tail] = self._sum(y[tail], data, "exact")
            exact[tail] = True
            break
        return ans, exact

    def evaluate(self, points):
        """Evaluate the density at points.

        Parameters
        ----------
        points : array_like, shape (d, m), or (m,) for d = 1
            Where to evaluate, one column per point (as SciPy).

        Returns
        -------
        numpy.ndarray
            The densities, shape (m,), >= 0, within tol of SciPy's in relative
            L2 norm.

        Raises
        ------
        ValueError
            Points of another dimension than the data.

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> kde = pynelo.gaussian_kde(np.random.default_rng(0).normal(size=1000))
        >>> kde.evaluate([-1.0, 0.0, 1.0]).shape
        (3,)
        """
        ans, _ = self._sums(self._points(points), self._data())
        return ans * self._norm()

    __call__ = evaluate

    def pdf(self, x):
        """Evaluate the density at x: the same as evaluate.

        Parameters
        ----------
        x : array_like, shape (d, m), or (m,) for d = 1
            Where to evaluate.

        Returns
        -------
        numpy.ndarray
            The densities, shape (m,).

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> kde = pynelo.gaussian_kde(np.random.default_rng(0).normal(size=1000))
        >>> bool(np.array_equal(kde.pdf([0.5]), kde.evaluate([0.5])))
        True
        """
        return self.evaluate(x)

    def logpdf(self, x):
        """Evaluate the log of the density at x.

        The small densities come from direct sums, those that underflow from a
        direct log-sum-exp, so the result is finite wherever the density is
        positive (in exact arithmetic), even where the density itself
        underflows to 0.

        Parameters
        ----------
        x : array_like, shape (d, m), or (m,) for d = 1
            Where to evaluate.

        Returns
        -------
        numpy.ndarray
            The log densities, shape (m,).

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> kde = pynelo.gaussian_kde(np.random.default_rng(0).normal(size=1000))
        >>> bool(np.isfinite(kde.logpdf([60.0])[0]))  # the density underflows there
        True
        """
        y, data = self._points(x), self._data()
        ans, exact = self._sums(y, data, _TAIL_LOG)
        out = np.empty(len(ans))
        lse = exact & ~(ans >= _LOG_DIRECT_MIN) | (_box_r2(y, data) > _UNDERFLOW_R2)
        with np.errstate(divide="ignore", invalid="ignore"):
            out[~lse] = np.log(ans[~lse])
        if lse.any():
            out[lse] = self._log_sums(y[lse], data)
        return out - 0.5 * self.log_det

    def _log_sums(self, y, data):
        """log sum_j w_j exp(-|y_i - x_j|^2 / 2), directly, about the largest term:
        the squared distances as |y|^2 + |x|^2 - 2 y.x about the data's centre (a
        matrix product; their rounding, relative to the squares, moves these
        far-off logs by far less than their own rounding)."""
        y = y.reshape(len(y), -1)
        data = data.reshape(len(data), -1)
        centre = data.mean(axis=0)
        x, y = data - centre, y - centre
        with np.errstate(divide="ignore"):
            offset = np.log(self.weights) - 0.5 * (x * x).sum(axis=1)
        out = np.empty(len(y))
        step = max(1, _BLOCK_PAIRS // len(x))
        for i in range(0, len(y), step):
            yb = y[i:i + step]
            e = yb @ x.T
            e += offset
            top = e.max(axis=1)
            e -= top[:, None]
            np.exp(e, out=e)
            out[i:i + step] = top - 0.5 * (yb * yb).sum(axis=1) + np.log(e.sum(axis=1))
        return out

    # -- integrals and marginals, as SciPy's --------------------------------
    def integrate_gaussian(self, mean, cov):
        """Integrate the density times a multivariate Gaussian N(mean, cov).

        The weighted sum of N(mean; x_j, cov + covariance) over the data
        points x_j, summed directly (as SciPy).

        Parameters
        ----------
        mean : array_like, shape (d,)
            The Gaussian's mean.
        cov : array_like, shape (d, d)
            The Gaussian's covariance.

        Returns
        -------
        float
            The integral.

        Raises
        ------
        ValueError
            mean or cov of another dimension than the data.

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> from scipy import stats
        >>> data = np.random.default_rng(0).normal(size=(2, 500))
        >>> ours = pynelo.gaussian_kde(data).integrate_gaussian([0.1, 0.2], np.eye(2))
        >>> bool(np.isclose(ours, stats.gaussian_kde(data).integrate_gaussian([0.1, 0.2], np.eye(2))))
        True
        """
        mean = np.atleast_1d(np.squeeze(_inputs._real_array("mean", mean))).astype(float)
        cov = np.atleast_2d(_inputs._real_array("cov", cov)).astype(float)
        if mean.shape != (self.d,):
            raise ValueError(f"mean does not have dimension {self.d}")
        if cov.shape != (self.d, self.d):
            raise ValueError(f"covariance does not have dimension {self.d}")
        return self._gaussian_sums(mean[:, None], cov)[0] @ self.weights

    def _gaussian_sums(self, points, cov):
        """N(points[:, i]; x_j, cov + covariance) for every point i and data point
        j, an (m, n) array (the data as it is now)."""
        data = np.atleast_2d(_inputs._real_array("dataset", self.dataset)).astype(float, copy=False)
        _check_finite("dataset", data)
        chol = np.linalg.cholesky(self.covariance + cov)
        z = np.linalg.solve(chol, (points[:, :, None] - data[:, None, :]).reshape(self.d, -1))
        r2 = (z * z).sum(axis=0).reshape(points.shape[1], data.shape[1])
        norm = np.prod(np.diag(chol)) * (2 * np.pi) ** (self.d / 2)
        return np.exp(-0.5 * r2) / norm

    def integrate_box_1d(self, low, high):
        """Integrate a 1D density from low to high.

        Parameters
        ----------
        low, high : float
            The bounds (high < low gives the negative integral).

        Returns
        -------
        float
            The integral, from the normal distribution function of each data
            point, summed directly.

        Raises
        ------
        ValueError
            A density of more than one dimension.

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> kde = pynelo.gaussian_kde(np.random.default_rng(0).normal(size=500))
        >>> round(kde.integrate_box_1d(-np.inf, np.inf), 12)
        1.0
        """
        if self.d != 1:
            raise ValueError("integrate_box_1d() only handles 1D pdfs")
        sigma = math.sqrt(float(self.covariance[0, 0]))
        data = np.ravel(self.dataset).astype(float)
        normal = np.frompyfunc(lambda z: 0.5 * math.erfc(-z / math.sqrt(2.0)), 1, 1)
        mass = (normal((high - data) / sigma).astype(float) - normal((low - data) / sigma).astype(float))
        return float(mass @ self.weights)

    def integrate_kde(self, other):
        """Integrate the product of this density and another estimate's.

        sum_ij w_i v_j N(x_i; y_j, covariance + other.covariance) over both
        data sets, summed directly in blocks (as SciPy).

        Parameters
        ----------
        other : gaussian_kde
            An estimate of the same dimension (pynelo's or SciPy's).

        Returns
        -------
        float
            The integral.

        Raises
        ------
        ValueError
            other of another dimension.

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> from scipy import stats
        >>> rng = np.random.default_rng(0)
        >>> a, b = rng.normal(size=(2, 300)), rng.normal(1.0, size=(2, 200))
        >>> ours = pynelo.gaussian_kde(a).integrate_kde(pynelo.gaussian_kde(b))
        >>> bool(np.isclose(ours, stats.gaussian_kde(a).integrate_kde(stats.gaussian_kde(b))))
        True
        """
        if getattr(other, "d", None) != self.d:
            raise ValueError("KDEs are not the same dimensionality")
        points = np.atleast_2d(np.asarray(other.dataset, dtype=float))
        weights = np.asarray(other.weights, dtype=float)
        step = max(1, _BLOCK_PAIRS // max(1, len(self.weights)))
        total = 0.0
        for i in range(0, points.shape[1], step):
            total += float(weights[i:i + step] @ (self._gaussian_sums(points[:, i:i + step], other.covariance)
                                                  @ self.weights))
        return total

    def marginal(self, dimensions):
        """The marginal estimate over some of the dimensions.

        Parameters
        ----------
        dimensions : int or array_like of int
            The dimensions kept (negative ones count from the end).

        Returns
        -------
        gaussian_kde
            The estimate of those dimensions, with this one's bandwidth
            factor, weights, tol, method and threads.

        Raises
        ------
        ValueError
            Dimensions that are not integers, repeat, or lie out of range.

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> kde = pynelo.gaussian_kde(np.random.default_rng(0).normal(size=(3, 400)))
        >>> kde.marginal([0, 2]).d
        2
        """
        dims = np.atleast_1d(dimensions)
        if not np.issubdtype(dims.dtype, np.integer):
            raise ValueError("Elements of `dimensions` must be integers - the indices of the marginal variables "
                             "being retained.")
        d = self.d
        original = dims.copy()
        dims[dims < 0] = d + dims[dims < 0]
        if len(np.unique(dims)) != len(dims):
            raise ValueError("All elements of `dimensions` must be unique.")
        bad = (dims >= d) | (dims < 0)
        if bad.any():
            raise ValueError(f"Dimensions {original[bad]} are invalid for a distribution in {d} dimensions.")
        return gaussian_kde(self.dataset[dims], bw_method=self.covariance_factor(), weights=self.weights,
                            tol=self.tol, method=self.method, threads=self.threads)

    def resample(self, size=None, seed=None):
        """Draw points from the estimate, as SciPy.

        Parameters
        ----------
        size : int, optional
            The number of points; default the effective number of points.
        seed : int, numpy.random.Generator or numpy.random.RandomState, optional
            The random source, as SciPy's.

        Returns
        -------
        numpy.ndarray
            The points, shape (d, size).

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> kde = pynelo.gaussian_kde(np.random.default_rng(0).normal(size=(2, 100)))
        >>> kde.resample(5, seed=1).shape
        (2, 5)
        """
        if size is None:
            size = int(self.neff)
        if seed is None or isinstance(seed, (numbers.Integral, np.integer)):
            rng = np.random.RandomState(seed) if seed is not None else np.random.mtrand._rand
        else:
            rng = seed
        norm = np.transpose(rng.multivariate_normal(np.zeros((self.d,), float), self.covariance, size=size))
        indices = rng.choice(self.n, size=size, p=self.weights)
        return self.dataset[:, indices] + norm


def _check_finite(name, a):
    """ValueError naming the first point (column) of a (d, n) array with a NaN or infinity."""
    bad = ~np.isfinite(a).all(axis=0)
    if bad.any():
        i = int(np.argmax(bad))
        raise ValueError(f"{name} must not contain infs or NaNs: {name}[:, {i}] is {a[:, i].tolist()}")


def _box_r2(y, data):
    """Squared distance of each point of y (m, d) (or (m,)) to the box around data (n, d)."""
    y = y.reshape(len(y), -1)
    data = data.reshape(len(data), -1)
    gap = np.maximum(data.min(axis=0) - y, 0.0) + np.maximum(y - data.max(axis=0), 0.0)
    return (gap * gap).sum(axis=1)
