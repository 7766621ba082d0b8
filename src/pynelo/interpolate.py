"""RBFInterpolator: scipy.interpolate.RBFInterpolator fitted by a preconditioned,
checked solve of the saddle-point system with the polynomial terms, and
evaluated with kernel_sum."""
from __future__ import annotations

import itertools
import math
import numbers
import warnings

import numpy as np

from . import _api, _inputs, _solve

_SCALE_INVARIANT = ("linear", "thin_plate_spline", "cubic", "quintic")
# SciPy's kernels, then pynelo's other positive definite ones
_KERNELS = ("linear", "thin_plate_spline", "cubic", "quintic", "multiquadric", "inverse_multiquadric",
            "inverse_quadratic", "gaussian", "exponential", "matern32", "matern52")


def _powers(ndim, degree):
    """The exponents of the monomials of degree <= degree, in SciPy's order."""
    out = [p for deg in range(degree + 1) for p in itertools.combinations_with_replacement(range(ndim), deg)]
    powers = np.zeros((len(out), ndim), int)
    for i, combo in enumerate(out):
        for axis in combo:
            powers[i, axis] += 1
    return powers


def _monomials(x, shift, scale, powers):
    """The monomials at the points moved and scaled to about [-1, 1] (as SciPy does)."""
    xs = (x - shift) / scale
    return np.prod(xs[:, None, :] ** powers[None, :, :], axis=2)


class RBFInterpolator:
    """Radial basis function interpolation in 1-3 dimensions, as scipy.interpolate.RBFInterpolator.

    The interpolant ``f(x) = sum_j c_j K(epsilon |x - y_j|) + sum_k lam_k p_k(x)``
    with the polynomials p_k of degree <= `degree`, its coefficients solving
    ``(K + smoothing) c + P lam = d, P^T c = 0``. The fit is a preconditioned
    iterative solve (pynelo.Plan.solve: CG on the polynomials' null space for
    the positive definite and conditionally positive definite kernels with
    the polynomial degree they need, local cardinal functions on overlapping
    blocks with a coarse level, or a Nystrom factor with a smoothing),
    checked to a relative residual below `tol`; each call sums the kernel
    part with kernel_sum (checked to `tol`).

    Parameters
    ----------
    y : array_like, shape (n, d), d = 1, 2, 3
        The data points.
    d : array_like, shape (n, ...)
        The data values (real).
    neighbors : None
        Only None: the fit is global. SciPy's local fits (an int) are refused.
    smoothing : float or array_like of shape (n,), default 0.0
        Added to the kernel matrix's diagonal, as SciPy's.
    kernel : str, default "thin_plate_spline"
        SciPy's kernels ("linear", "thin_plate_spline", "cubic", "quintic",
        "multiquadric", "inverse_multiquadric", "inverse_quadratic",
        "gaussian") and pynelo's "exponential", "matern32", "matern52".
    epsilon : float, optional
        The shape parameter; required except for the scale-invariant
        kernels ("linear", "thin_plate_spline", "cubic", "quintic"; default 1).
    degree : int, optional
        The polynomial degree, -1 for none; default the least degree that
        makes the kernel conditionally positive definite (as SciPy's: 1 for
        "thin_plate_spline" and "cubic", 2 for "quintic", 0 otherwise).
    tol : float, default 1e-6
        Keyword-only: the fit's relative residual and each evaluation's
        relative error.
    preconditioner : {"auto", "schwarz", "nystrom", "none"}, default "auto"
        Keyword-only, as for Plan.solve ("nystrom" needs smoothing > 0).
    maxiter : int, optional
        Keyword-only, as for Plan.solve.
    progress : bool, default False
        Keyword-only, as for Plan.solve.

    Attributes
    ----------
    y, d, smoothing, kernel, epsilon, powers, neighbors
        As SciPy's (d of shape (n, s)).
    coefficients : numpy.ndarray, shape (n, s)
        The kernel coefficients c.
    polynomial_coefficients : numpy.ndarray, shape (m, s)
        lam, for the monomials of `powers` at (x - shift) / scale.
    shift, scale : numpy.ndarray, shape (d,)
        The centre and half-widths of the data's bounding box.
    info : dict
        The fit's solve info (Plan.solve's).

    Raises
    ------
    ValueError
        For bad arguments (naming them), too few points for the degree, or
        neighbors given.

    Warns
    -----
    UserWarning
        A degree below the kernel's least (as SciPy).
    pynelo.ToleranceWarning
        The fit's checked residual stayed above tol.

    Examples
    --------
    >>> import numpy as np
    >>> from scipy.interpolate import RBFInterpolator as SciPyRBF
    >>> import pynelo
    >>> rng = np.random.default_rng(0)
    >>> y = rng.random((1500, 2))
    >>> d = np.sin(5 * y[:, 0]) * y[:, 1]
    >>> x = rng.random((200, 2))
    >>> ours = pynelo.RBFInterpolator(y, d, tol=1e-9)(x)
    >>> bool(np.max(np.abs(ours - SciPyRBF(y, d)(x))) < 1e-7)
    True
    """

    def __init__(self, y, d, neighbors=None, smoothing=0.0, kernel="thin_plate_spline", epsilon=None,
                 degree=None, *, tol=None, preconditioner="auto", maxiter=None, progress=False):
        if neighbors is not None:
            raise ValueError("neighbors must be None: pynelo fits the global interpolant (SciPy's local fits on "
                             "the nearest neighbours are not provided; the global fit is what they approximate)")
        pts, dim = _inputs._points("y", y)
        pts = np.asarray(pts, np.float64)
        n = len(pts)
        values = _inputs._real_array("d", d)
        if values.ndim == 0 or values.shape[0] != n:
            raise ValueError(f"d must have shape ({n}, ...) (one row per data point), got shape {values.shape}")
        self.d_shape = values.shape[1:]
        self.d = np.asarray(values, np.float64).reshape(n, -1)
        if not np.all(np.isfinite(self.d)):
            raise ValueError(f"d must be finite; row {int(np.argwhere(~np.isfinite(self.d))[0, 0])} is not")
        if not isinstance(kernel, str) or kernel.lower() not in _KERNELS:
            raise ValueError(f"kernel must be one of {', '.join(map(repr, _KERNELS))}, got {kernel!r}")
        kernel = kernel.lower()
        if epsilon is None:
            if kernel not in _SCALE_INVARIANT:
                raise ValueError(f"epsilon must be given for kernel {kernel!r} (it is not one of "
                                 f"{', '.join(map(repr, _SCALE_INVARIANT))})")
            epsilon = 1.0
        if isinstance(epsilon, (bool, np.bool_)) or not isinstance(epsilon, numbers.Real) \
                or not math.isfinite(epsilon) or epsilon <= 0:
            raise ValueError(f"epsilon must be a finite number > 0, got {epsilon!r}")
        epsilon = float(epsilon)
        least = _solve.CPD_DEGREE.get(kernel, -1)
        if degree is None:
            degree = max(least, 0)
        else:
            if isinstance(degree, (bool, np.bool_)) or not isinstance(degree, numbers.Integral) or degree < -1:
                raise ValueError(f"degree must be an integer >= -1, got {degree!r}")
            degree = int(degree)
            if -1 < degree < least:
                warnings.warn(f"degree should not be below {least} except -1 when kernel is {kernel!r}: the "
                              f"interpolant may not be uniquely solvable", UserWarning, stacklevel=2)
        self.powers = _powers(dim, degree)
        if len(self.powers) > n:
            raise ValueError(f"at least {len(self.powers)} data points are required when degree is {degree} and "
                             f"the number of dimensions is {dim}, got {n}")
        smooth = _solve._shift(smoothing, n)
        self.y, self.kernel, self.epsilon, self.neighbors = pts, kernel, epsilon, None
        self.smoothing = np.full(n, smooth) if np.ndim(smooth) == 0 else smooth
        self.tol = _solve._tol("tol", tol, _api.DEFAULT_TOL)
        lo, hi = pts.min(axis=0), pts.max(axis=0)
        self.shift = (lo + hi) / 2
        self.scale = np.where(hi > lo, (hi - lo) / 2, 1.0)
        poly = _monomials(pts, self.shift, self.scale, self.powers) if len(self.powers) else None
        self._plan = _plan(pts, kernel, epsilon)
        shift = smooth if np.ndim(smooth) == 0 else self.smoothing
        solved, self.info = _solve.solve(self._plan, self.d, shift, tol=self.tol, preconditioner=preconditioner,
                                         maxiter=maxiter, progress=progress, return_info=True, poly=poly)
        if poly is None:
            self.coefficients, self.polynomial_coefficients = solved, np.zeros((0, self.d.shape[1]))
        else:
            self.coefficients, self.polynomial_coefficients = solved

    @classmethod
    def from_scipy(cls, interpolator, **options):
        """The interpolant of a fitted scipy.interpolate.RBFInterpolator, refitted from its public attributes.

        SciPy keeps the fitted coefficients in private attributes only; its
        public ones (y, d, smoothing, kernel, epsilon, powers) define the
        interpolant, which this fits again (the same function within tol).

        Parameters
        ----------
        interpolator : scipy.interpolate.RBFInterpolator
            Fitted with neighbors=None and real data.
        **options
            The constructor's tol, preconditioner, maxiter and progress.

        Returns
        -------
        RBFInterpolator

        Examples
        --------
        >>> import numpy as np
        >>> from scipy.interpolate import RBFInterpolator as SciPyRBF
        >>> import pynelo
        >>> y = np.random.default_rng(1).random((500, 2))
        >>> theirs = SciPyRBF(y, np.cos(4 * y[:, 1]), kernel="cubic")
        >>> ours = pynelo.RBFInterpolator.from_scipy(theirs, tol=1e-10)
        >>> bool(np.allclose(ours(y[:5]), theirs(y[:5]), atol=1e-8))
        True
        """
        if interpolator.neighbors is not None:
            raise ValueError("interpolator must be fitted with neighbors=None (a global interpolant)")
        if np.dtype(getattr(interpolator, "d_dtype", np.float64)).kind == "c":
            raise ValueError("interpolator must have real data values")
        powers = np.asarray(interpolator.powers)
        degree = int(powers.sum(axis=1).max()) if len(powers) else -1
        d = np.asarray(interpolator.d).reshape((len(interpolator.y),) + tuple(interpolator.d_shape))
        return cls(interpolator.y, d, smoothing=interpolator.smoothing, kernel=interpolator.kernel,
                   epsilon=interpolator.epsilon, degree=degree, **options)

    def __call__(self, x):
        """The interpolant at the points x.

        Parameters
        ----------
        x : array_like, shape (m, d)

        Returns
        -------
        numpy.ndarray, shape (m, ...)
            The values, shaped as the data's trailing axes.

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> y = np.linspace(0, 1, 50)[:, None]
        >>> pynelo.RBFInterpolator(y, y[:, 0] ** 2)(np.array([[0.5]])).round(4)
        array([0.25])
        """
        pts, dim = _inputs._points("x", x)
        if dim != self.y.shape[1]:
            raise ValueError(f"x must have {self.y.shape[1]} columns like y, got shape {np.shape(x)}")
        pts = np.asarray(pts, np.float64)
        out = _api.kernel_sum(pts, self.y, self.coefficients, kernel=self.kernel, epsilon=self.epsilon, tol=self.tol)
        out = out.reshape(len(pts), -1)
        if len(self.powers):
            out = out + _monomials(pts, self.shift, self.scale, self.powers) @ self.polynomial_coefficients
        return out.reshape((len(pts),) + self.d_shape)


def _plan(points, kernel, epsilon):
    from .plan import Plan

    return Plan(points, kernel=kernel, epsilon=epsilon)
