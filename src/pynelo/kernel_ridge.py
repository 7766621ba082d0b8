"""KernelRidge: sklearn.kernel_ridge.KernelRidge with the Gaussian ("rbf") kernel,
fitted by a preconditioned, checked solve and predicted with kernel_sum;
scikit-learn is optional (with it the estimator is one of its estimators)."""
from __future__ import annotations

import math
import numbers

import numpy as np

from . import _api, _inputs, _solve

try:  # scikit-learn's bases when installed: clone, pipelines, grid search, tags
    from sklearn.base import BaseEstimator, RegressorMixin
    _BASES = (RegressorMixin, BaseEstimator)
except ImportError:
    _BASES = ()

_PARAMS = ("alpha", "kernel", "gamma", "tol", "preconditioner")


class KernelRidge(*_BASES):
    """Kernel ridge regression with the Gaussian kernel, as sklearn.kernel_ridge.KernelRidge.

    fit solves ``(K + alpha I) dual_coef_ = y`` for
    ``K[i, j] = exp(-gamma * |x_i - x_j|**2)`` (pynelo's "gaussian" at
    epsilon = sqrt(gamma)) with Plan.solve (CG, a Nystrom preconditioner),
    checked to a relative residual below tol; predict sums
    ``K(x, X) dual_coef_`` with kernel_sum. With noise variance alpha,
    predict is a Gaussian process's posterior mean.

    Parameters
    ----------
    alpha : float or array_like of shape (n_targets,), default 1.0
        The regularisation (> 0), one per target column if an array.
    kernel : {"rbf"}, default "rbf"
        The Gaussian kernel (scikit-learn's name); others are refused.
    gamma : float, optional
        The Gaussian's ``exp(-gamma * |x - y|**2)``; default 1 / n_features,
        as scikit-learn's.
    tol : float, default 1e-6
        The fit's relative residual and predict's relative error.
    preconditioner : str, default "auto"
        As for Plan.solve.

    Attributes
    ----------
    dual_coef_ : numpy.ndarray, shape (n_samples,) or (n_samples, n_targets)
    X_fit_ : numpy.ndarray, shape (n_samples, n_features)
    n_features_in_ : int
    fit_info_ : dict
        The solve's info (Plan.solve's).

    Notes
    -----
    X has 1-3 features (pynelo's dimensions). get_params / set_params, and
    with scikit-learn installed everything its estimators have (clone,
    pipelines, score).

    Examples
    --------
    >>> import numpy as np
    >>> import pynelo
    >>> rng = np.random.default_rng(0)
    >>> X = rng.random((2000, 2))
    >>> y = np.sin(6 * X[:, 0]) + 0.1 * rng.standard_normal(2000)
    >>> model = pynelo.KernelRidge(alpha=1e-2, gamma=400.0).fit(X, y)
    >>> model.predict(X[:3]).shape, model.get_params()["gamma"]
    ((3,), 400.0)
    """

    def __init__(self, alpha=1.0, *, kernel="rbf", gamma=None, tol=None, preconditioner="auto"):
        self.alpha = alpha
        self.kernel = kernel
        self.gamma = gamma
        self.tol = tol
        self.preconditioner = preconditioner

    if not _BASES:  # without scikit-learn: its parameter protocol
        def get_params(self, deep=True):
            """The constructor's parameters as a dict."""
            return {name: getattr(self, name) for name in _PARAMS}

        def set_params(self, **params):
            """Set constructor parameters; returns self."""
            for name, value in params.items():
                if name not in _PARAMS:
                    raise ValueError(f"invalid parameter {name!r} for KernelRidge; valid: {', '.join(_PARAMS)}")
                setattr(self, name, value)
            return self

    def _epsilon(self, n_features):
        if self.kernel != "rbf":
            raise ValueError(f"kernel must be 'rbf' (the Gaussian kernel), got {self.kernel!r}")
        gamma = 1.0 / n_features if self.gamma is None else self.gamma
        if isinstance(gamma, (bool, np.bool_)) or not isinstance(gamma, numbers.Real) or not \
                (math.isfinite(gamma) and gamma > 0):
            raise ValueError(f"gamma must be a finite number > 0 (or None: 1 / n_features), got {self.gamma!r}")
        return math.sqrt(gamma)

    def fit(self, X, y, sample_weight=None):
        """Fit the model: solve ``(K + alpha diag(1 / sample_weight)) dual_coef_ = y``.

        Parameters
        ----------
        X : array_like, shape (n_samples, n_features), n_features = 1, 2, 3
            The training points.
        y : array_like, shape (n_samples,) or (n_samples, n_targets)
            The training targets.
        sample_weight : array_like of shape (n_samples,), optional
            Positive weights (scikit-learn's meaning).

        Returns
        -------
        KernelRidge
            The estimator itself, fitted.

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> X = np.linspace(0, 1, 300)[:, None]
        >>> model = pynelo.KernelRidge(alpha=1e-3, gamma=50.0).fit(X, np.sin(3 * X[:, 0]))
        >>> model.dual_coef_.shape, model.fit_info_["converged"]
        ((300,), True)
        """
        pts, dim = _inputs._points("X", X)
        pts = np.asarray(pts, np.float64)
        n = len(pts)
        target = np.asarray(_inputs._per_point("y", y, n, "target", "sample"), np.float64)
        if not np.all(np.isfinite(target)):
            raise ValueError("y must be finite")
        eps = self._epsilon(dim)
        alpha = _inputs._real_array("alpha", self.alpha).astype(np.float64)
        cols = 1 if target.ndim == 1 else target.shape[1]
        if alpha.ndim > 1 or (alpha.ndim == 1 and len(alpha) not in (1, cols)) or not np.all(alpha > 0) \
                or not np.all(np.isfinite(alpha)):
            raise ValueError(f"alpha must be a finite number > 0 or {cols} of them (one per target), got "
                             f"{self.alpha!r}")
        scale = np.ones(n)
        if sample_weight is not None:
            w = _inputs._real_array("sample_weight", sample_weight).astype(np.float64)
            if w.shape != (n,) or not np.all(w > 0) or not np.all(np.isfinite(w)):
                raise ValueError(f"sample_weight must hold {n} finite numbers > 0")
            scale = 1.0 / w
        plan = _plan(pts, eps)
        tol = _solve._tol("tol", self.tol, _api.DEFAULT_TOL)
        b = target.reshape(n, -1)
        if alpha.size <= 1:
            shift = float(alpha.reshape(-1)[0]) * scale if sample_weight is not None else float(alpha.reshape(-1)[0])
            dual, info = plan.solve(b, shift, tol=tol, preconditioner=self.preconditioner, return_info=True)
        else:  # one solve per target, each with its own alpha
            parts = [plan.solve(b[:, j], a * scale if sample_weight is not None else float(a), tol=tol,
                                preconditioner=self.preconditioner, return_info=True) for j, a in enumerate(alpha)]
            dual, info = np.stack([p[0] for p in parts], axis=1), [p[1] for p in parts]
        self.dual_coef_ = dual[:, 0] if target.ndim == 1 else dual
        self.X_fit_ = pts
        self.n_features_in_ = dim
        self.fit_info_ = info
        self._eps = eps
        return self

    def predict(self, X):
        """Predictions ``sum_j K(x, X_fit_[j]) dual_coef_[j]``.

        Parameters
        ----------
        X : array_like, shape (n, n_features)
            The points to predict at.

        Returns
        -------
        numpy.ndarray, shape (n,) or (n, n_targets)
            The predictions (a Gaussian process's posterior mean).

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> X = np.linspace(0, 1, 300)[:, None]
        >>> model = pynelo.KernelRidge(alpha=1e-6, gamma=50.0).fit(X, np.sin(3 * X[:, 0]))
        >>> bool(abs(model.predict(np.array([[0.5]]))[0] - np.sin(1.5)) < 1e-4)
        True
        """
        if not hasattr(self, "dual_coef_"):
            raise ValueError("this KernelRidge is not fitted yet: call fit(X, y) first")
        pts, dim = _inputs._points("X", X)
        if dim != self.n_features_in_:
            raise ValueError(f"X must have {self.n_features_in_} features like the fitted data, got {dim}")
        tol = _solve._tol("tol", self.tol, _api.DEFAULT_TOL)
        return _api.kernel_sum(np.asarray(pts, np.float64), self.X_fit_, self.dual_coef_, kernel="gaussian",
                               epsilon=self._eps, tol=tol)


def _plan(points, epsilon):
    from .plan import Plan

    return Plan(points, kernel="gaussian", epsilon=epsilon)
