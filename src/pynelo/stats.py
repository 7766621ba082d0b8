"""Kernel density estimation with scipy.stats.gaussian_kde's interface, summed by
pynelo.kernel_sum to a tolerance."""
from __future__ import annotations

import math
import numbers

import numpy as np

from . import _api

__all__ = ["gaussian_kde"]

# Targets whose fast density is at most this many times tol times the root mean
# square of the densities are summed directly: the fast sum's error is relative
# to the whole (about tol times that mean), so such values carry few correct
# digits and may come out negative. logpdf uses the larger factor, which keeps
# the fast values it takes within about 1e-3 relative (1e-3 in the log).
_TAIL = 10.0
_TAIL_LOG = 1000.0
# Pairs per block of the direct log-sum-exp.
_BLOCK_PAIRS = 1 << 21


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
        mean square of the densities are summed directly, so every density is
        >= 0 (exact sums of non-negative terms there); logpdf takes a direct
        log-sum-exp below 1000 tol times it, so it is finite wherever the
        density is positive and within about 1e-3 of SciPy's elsewhere.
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
    1/sqrt(2) with the normalised weights. SciPy's ``integrate_*`` and
    ``marginal`` are not provided.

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
        self.dataset = np.atleast_2d(np.asarray(dataset, dtype=float))
        if not self.dataset.size > 1:
            raise ValueError("`dataset` input should have multiple elements.")
        self.d, self.n = self.dataset.shape
        if not 1 <= self.d <= 3:
            hint = (f"; did you mean dataset.T (shape ({self.n}, {self.d}) is (n, d), SciPy takes (d, n))?"
                    if 1 <= self.n <= 3 else "")
            raise ValueError(f"dataset must have d = 1, 2 or 3 rows (one per coordinate), got shape "
                             f"{self.dataset.shape}{hint}")
        if weights is not None:
            self._weights = np.atleast_1d(weights).astype(float)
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
        self.factor = self.covariance_factor()
        if not hasattr(self, "_data_cho_cov"):
            self._data_covariance = np.atleast_2d(np.cov(self.dataset, rowvar=1, bias=False, aweights=self.weights))
            self._data_cho_cov = np.linalg.cholesky(self._data_covariance)
        self.covariance = self._data_covariance * self.factor ** 2
        self.cho_cov = (self._data_cho_cov * self.factor).astype(np.float64)
        self.log_det = 2 * np.log(np.diag(self.cho_cov * np.sqrt(2 * np.pi))).sum()
        self._whitened = self._whiten(self.dataset)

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

    def _points(self, points):
        points = np.atleast_2d(np.asarray(points, dtype=float))
        d, m = points.shape
        if d != self.d:
            if d == 1 and m == self.d:
                points = np.reshape(points, (self.d, 1))
            else:
                raise ValueError(f"points have dimension {d}, dataset has dimension {self.d}")
        return self._whiten(points)

    def _sums(self, y, tail_factor=_TAIL):
        """sum_j w_j exp(-|y_i - y_j|^2 / 2), with the unreliable small ones summed directly
        (returned as a mask)."""
        ans = _api.kernel_sum(y, self._whitened, self.weights, kernel="gaussian", epsilon=math.sqrt(0.5),
                              method=self.method, tol=self.tol, threads=self.threads)
        rms = math.sqrt(float(np.mean(ans * ans))) if len(ans) else 0.0
        tail = ans <= tail_factor * self.tol * rms
        if tail.any() and self.method != "exact":
            ans[tail] = _api.kernel_sum(y[tail], self._whitened, self.weights, kernel="gaussian",
                                        epsilon=math.sqrt(0.5), method="exact", threads=self.threads)
        return ans, tail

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
        ans, _ = self._sums(self._points(points))
        return ans * math.exp(-0.5 * self.log_det)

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

        The small densities are summed by a direct log-sum-exp, so the result
        is finite wherever the density is positive (in exact arithmetic), even
        where the density itself underflows to 0.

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
        y = self._points(x)
        ans, tail = self._sums(y, _TAIL_LOG)
        out = np.empty(len(ans))
        with np.errstate(divide="ignore"):
            out[~tail] = np.log(ans[~tail])
        if tail.any():
            out[tail] = self._log_sums(y[tail])
        return out - 0.5 * self.log_det

    def _log_sums(self, y):
        y = y.reshape(len(y), -1)
        data = self._whitened.reshape(self.n, -1)
        logw = np.log(self.weights)
        out = np.empty(len(y))
        step = max(1, _BLOCK_PAIRS // self.n)
        for i in range(0, len(y), step):
            d2 = ((y[i:i + step, None, :] - data[None, :, :]) ** 2).sum(-1)
            e = logw[None, :] - 0.5 * d2
            top = e.max(axis=1)
            out[i:i + step] = top + np.log(np.exp(e - top[:, None]).sum(axis=1))
        return out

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
