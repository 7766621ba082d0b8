"""Solves with the kernel matrix: (K + shift I) x = b by preconditioned CG or GMRES
on a plan's products, the products' tol chosen from the solve's, the true residual
checked at the end with a more accurate product (and the solve refined from there
when it is short), and the preconditioners (a randomly pivoted Cholesky / Nystrom
low-rank part plus the shift; overlapping blocks with a coarse level).

Arithmetic: the products are the plan's (fixed bits); the preconditioners and the
iteration's vector algebra are NumPy / SciPy (BLAS), whose bits may differ between
BLAS builds and CPU kinds; BLAS runs on one thread during a solve where
threadpoolctl is installed, so that the bits do not follow the BLAS thread count.
What is promised is the checked relative residual, not the bits."""
from __future__ import annotations

import math
import numbers
import time
import warnings
import weakref

import numpy as np

from . import _api, _inputs

# Kernels positive definite on distinct points (with a shift >= 0 the system is SPD).
_PD = frozenset(("gaussian", "exponential", "matern32", "matern52", "inverse_multiquadric", "inverse_quadratic"))
# Conditionally positive definite kernels and the least polynomial degree that makes
# them positive definite on the constraints (SciPy's signs and degrees).
CPD_DEGREE = {"multiquadric": 0, "linear": 0, "thin_plate_spline": 1, "cubic": 1, "quintic": 2}
# Infinite at r = 0: a solve needs skip_coincident=True (the diagonal is then the shift).
_SINGULAR = frozenset(("inverse_distance", "yukawa", "log"))
# Smooth kernels whose matrices have fast-decaying spectra: a low-rank part plus the shift fits them.
_SMOOTH = frozenset(("gaussian", "inverse_multiquadric", "inverse_quadratic"))
PRECONDITIONERS = ("auto", "nystrom", "schwarz", "none")
METHODS = ("auto", "cg", "gmres")
_SEED = 20270104
# The iteration stops at this fraction of tol (its recursive residual drifts from the true one).
_INNER = 0.3
_REFINEMENTS = 3
# GMRES's Krylov basis (it restarts after this many; fewer when n is large, for memory)
_GMRES_RESTART = 300
_GMRES_BYTES = 1e9


def kernel_values(name, epsilon, x, y, skip_coincident=False):
    """The matrix K(x_i, y_j) of a built-in kernel, float64, by NumPy (for the
    preconditioners; the products are the plan's)."""
    x = np.asarray(x, np.float64)
    y = np.asarray(y, np.float64)
    r2 = np.zeros((len(x), len(y)))
    for d in range(x.shape[1]):
        r2 += (x[:, None, d] - y[None, :, d]) ** 2
    e = 1.0 if epsilon is None else float(epsilon)
    with np.errstate(divide="ignore", invalid="ignore"):
        if name == "gaussian":
            k = np.exp(-(e * e) * r2)
        else:
            s = e * np.sqrt(r2)
            if name == "exponential":
                k = np.exp(-s)
            elif name == "matern32":
                k = (1 + math.sqrt(3) * s) * np.exp(-math.sqrt(3) * s)
            elif name == "matern52":
                k = (1 + math.sqrt(5) * s + 5 * s * s / 3) * np.exp(-math.sqrt(5) * s)
            elif name == "inverse_multiquadric":
                k = 1 / np.sqrt(1 + s * s)
            elif name == "inverse_quadratic":
                k = 1 / (1 + s * s)
            elif name == "multiquadric":
                k = -np.sqrt(1 + s * s)
            elif name == "thin_plate_spline":
                k = np.where(s > 0, s * s * np.log(s), 0.0)
            elif name == "linear":
                k = -s
            elif name == "cubic":
                k = s ** 3
            elif name == "quintic":
                k = -s ** 5
            elif name == "inverse_distance":
                k = 1 / s
            elif name == "yukawa":
                k = np.exp(-s) / np.sqrt(r2)
            elif name == "log":
                k = -0.5 * np.log(r2)
            else:
                raise ValueError(f"kernel {name!r} has no preconditioner formula")
    if skip_coincident:
        k[r2 == 0] = 0.0
    return k


# ---------------------------------------------------------------- preconditioners

class _Identity:
    kind = "none"
    symmetric = True

    def __init__(self):
        self.info = dict(preconditioner="none", preconditioner_setup_seconds=0.0)

    def __call__(self, r):
        return r


class _Nystrom:
    """(F F^T + D)^-1 by Woodbury, F the randomly pivoted Cholesky factor of K
    (blocks of pivots drawn with probability proportional to the residual
    diagonal), D the shift (> 0): the preconditioned matrix has eigenvalues in
    [1, 1 + lambda_max(K - F F^T) / min D]."""

    kind = "nystrom"
    symmetric = True

    def __init__(self, points, kernel, epsilon, skip, shift, rank, dtype=np.float64):
        from scipy.linalg import blas, cho_factor, lapack, solve_triangular

        started = time.perf_counter()
        n = len(points)
        rng = np.random.default_rng(_SEED)
        diag = float(kernel_values(kernel, epsilon, points[:1], points[:1], skip)[0, 0])
        d = np.full(n, diag)
        # stop once every point's remaining variance is below this share of the least shift
        self.target = _NYSTROM_STOP * float(np.min(shift))
        # blocks of pivots: few enough columns that a block's kernel values stay near 2e7 numbers
        block = int(max(16, min(128, rank // 8, 2e7 // n)))
        f = np.zeros((n, rank), dtype)
        k = 0
        while k < rank and d.max() > self.target:
            b = min(block, rank - k, int(np.count_nonzero(d > 0)))
            picked = np.unique(rng.choice(n, b, replace=False, p=d / d.sum()))
            g = kernel_values(kernel, epsilon, points, points[picked], skip)
            if k:
                g -= f[:, :k] @ f[picked, :k].T
            # pivoted Cholesky of the picked block: pivots lost to rounding are dropped
            c, piv, r, _ = lapack.dpstrf(g[picked], lower=1, tol=1e-13)
            if r == 0:
                break
            piv = piv[:r] - 1
            new = solve_triangular(np.tril(c[:r, :r]), g[:, piv].T, lower=True).T
            f[:, k:k + r] = new
            k += r
            d = np.maximum(d - np.einsum("ij,ij->i", new, new), 0.0)
        self.f = np.ascontiguousarray(f[:, :k])
        del f
        self.dinv = 1.0 / np.broadcast_to(np.asarray(shift, np.float64), (n,))
        core = np.eye(k)
        for start, rows in self._rows():  # F^T D^-1 F (half of it: symmetric)
            core += blas.dsyrk(1.0, rows * np.sqrt(self.dinv[start:start + len(rows), None]), trans=1, lower=1)
        self.core = cho_factor(core, lower=True) if k else None
        self.residual_diagonal = float(d.max())
        self.converged = self.residual_diagonal <= self.target
        self.info = dict(preconditioner="nystrom", preconditioner_setup_seconds=time.perf_counter() - started,
                         preconditioner_rank=k, preconditioner_residual_diagonal=self.residual_diagonal,
                         preconditioner_dtype=np.dtype(dtype).name)

    _ROWS = 16384

    def _rows(self):
        """(first row, float64 rows) of F by blocks: a float32 factor is only storage, every
        product is float64 (the Woodbury form cancels: float32 there would lose the small
        eigenvalues' directions)."""
        for start in range(0, len(self.f), self._ROWS):
            yield start, self.f[start:start + self._ROWS].astype(np.float64, copy=False)

    def __call__(self, r):
        from scipy.linalg import cho_solve

        rd = r * self.dinv[:, None]
        if self.core is None:
            return rd
        ftr = np.zeros((self.f.shape[1], r.shape[1]))
        for start, rows in self._rows():
            ftr += rows.T @ rd[start:start + len(rows)]
        y = cho_solve(self.core, ftr)
        for start, rows in self._rows():
            stop = start + len(rows)
            rd[start:stop] -= self.dinv[start:stop, None] * (rows @ y)
        return rd


def _leaves(points, leaf):
    """Index sets of about `leaf` points each: the points split at the median of
    their widest axis until small enough."""
    out, stack = [], [np.arange(len(points))]
    while stack:
        idx = stack.pop()
        if len(idx) <= leaf:
            out.append(idx)
            continue
        p = points[idx]
        axis = int(np.argmax(p.max(axis=0) - p.min(axis=0)))
        order = np.argsort(p[:, axis], kind="stable")
        half = len(idx) // 2
        stack += [idx[order[half:]], idx[order[:half]]]
    return out


class _Schwarz:
    """Two-level overlapping blocks: a coarse solve, then local cardinal functions.

    A coarse set (`coarse` points spread evenly) is solved whole for the
    global, smooth part of the residual; the residual that leaves (one
    product of the system) goes to the local solves: the points are split
    into leaves of `leaf` points, each leaf's system solved on the leaf and
    its nearest neighbours (`overlap` times the leaf's size in all, with the
    polynomial terms if any), the rows of that local inverse that belong to
    the leaf being approximate cardinal functions, applied transposed (their
    columns cardinal: right preconditioning of GMRES). Every part lies in the
    polynomials' null space, like the solution."""

    kind = "schwarz"
    symmetric = False

    def __init__(self, points, kernel, epsilon, skip, shift, poly, leaf=None, overlap=3.0, coarse=None):
        from scipy.spatial import cKDTree

        started = time.perf_counter()
        n = len(points)
        shift = np.broadcast_to(np.asarray(shift, np.float64), (n,))
        m = 0 if poly is None else poly.shape[1]
        leaf = leaf or max(64, 4 * m)
        ext = min(n, max(int(overlap * leaf), 2 * m + 8))
        # the coarse level grows as sqrt(n): 600 points at 1e4, 1900 at 1e5, 6000 (its cap) at 1e6
        coarse = min(n, coarse or int(max(200, min(6000, 6 * math.sqrt(n)))))
        rng = np.random.default_rng(_SEED)
        leaves = _leaves(points, leaf)
        # coarse points spread evenly: every (n / coarse)-th of the points listed leaf by leaf
        # (the leaves are listed in space-filling order), a random one within each leaf
        listed = np.concatenate([lf[rng.permutation(len(lf))] for lf in leaves])
        self.coarse = np.sort(listed[((np.arange(coarse) + 0.5) * n / coarse).astype(int)])
        self.coarse_rows = self._local_inverse(points, self.coarse, kernel, epsilon, skip, shift, poly)
        tree = cKDTree(points)
        self.blocks = []
        for lf in leaves:
            own = lf
            _, near = tree.query(points[lf].mean(axis=0), k=ext)
            near = np.atleast_1d(near)
            e = np.concatenate([own, np.setdiff1d(near, own, assume_unique=False)])
            inv = self._local_inverse(points, e, kernel, epsilon, skip, shift, poly)
            self.blocks.append((own, e, np.ascontiguousarray(inv[:len(own)])))
        self.info = dict(preconditioner="schwarz", preconditioner_setup_seconds=time.perf_counter() - started,
                         preconditioner_leaf=leaf, preconditioner_block=ext, preconditioner_coarse=len(self.coarse))
        self.apply = None  # the system's product, set by the solve

    @staticmethod
    def _local_inverse(points, idx, kernel, epsilon, skip, shift, poly):
        """The coefficient block of the inverse of the system on points[idx]
        (with the polynomial constraints: the saddle-point system's)."""
        a = kernel_values(kernel, epsilon, points[idx], points[idx], skip)
        a[np.diag_indices_from(a)] += shift[idx]
        if poly is None:
            return np.linalg.inv(a)
        p = poly[idx]
        m, k = p.shape[1], len(idx)
        full = np.zeros((k + m, k + m))
        full[:k, :k], full[:k, k:], full[k:, :k] = a, p, p.T
        # a block too small for the polynomials to be unisolvent: the least-squares inverse
        inv = np.linalg.pinv(full) if np.linalg.matrix_rank(p) < m else np.linalg.inv(full)
        return inv[:k, :k]

    def _fine(self, r):
        z = np.zeros_like(r)
        for own, e, rows in self.blocks:
            z[e] += rows.T @ r[own]
        return z

    def _coarse(self, r):
        z = np.zeros_like(r)
        z[self.coarse] = self.coarse_rows.T @ r[self.coarse]
        return z

    def __call__(self, r):
        # the coarse solve, then the local ones on the residual it leaves (one product more):
        # multiplicative, as a two-level domain decomposition
        z = self._coarse(r)
        return z + self._fine(r - self.apply(z))


# ---------------------------------------------------------------- the iterations

class _Progress:
    """A tqdm bar of the iterations (the residual in the postfix), shown after a second."""

    def __init__(self, enabled, total):
        self.bar = None
        if enabled:
            try:
                from tqdm.auto import tqdm
            except ImportError as e:
                raise ImportError("progress=True needs tqdm (pip install tqdm)") from e
            self.bar = tqdm(total=total, delay=1.0, desc="solve", unit="it", leave=True)

    def __call__(self, residual):
        if self.bar is not None:
            self.bar.update(1)
            self.bar.set_postfix_str(f"residual {residual:.2e}", refresh=False)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def _cg(apply, precond, b, x, tol, maxiter, tick):
    """Preconditioned CG on every column at once (each column its own scalars);
    a column stops when its recursive residual is below tol * ||b_j||. Returns
    (x, iterations per column, breakdown message or None)."""
    k = b.shape[1]
    bnorm = np.linalg.norm(b, axis=0)
    bnorm[bnorm == 0] = 1.0
    r = b - apply(x)
    active = np.linalg.norm(r, axis=0) > tol * bnorm
    its = np.zeros(k, int)
    z = precond(r)
    p = z.copy()
    rz = np.sum(r * z, axis=0)
    for it in range(maxiter):
        if not active.any():
            break
        cols = np.flatnonzero(active)
        q = apply(p[:, cols])
        pq = np.sum(p[:, cols] * q, axis=0)
        if not np.all(pq > 0):
            return x, its, (f"p^T A p = {float(np.min(pq)):.3g} <= 0 at iteration {it + 1}: the matrix (or the "
                            f"preconditioner) is not positive definite")
        alpha = rz[cols] / pq
        x[:, cols] += alpha * p[:, cols]
        r[:, cols] -= alpha * q
        its[cols] += 1
        res = np.linalg.norm(r[:, cols], axis=0) / bnorm[cols]
        if not np.all(np.isfinite(res)):
            return x, its, f"the residual became non-finite at iteration {it + 1}"
        tick(float(res.max()))
        active[cols[res <= tol]] = False
        cols = np.flatnonzero(active)
        if len(cols) == 0:
            break
        zc = precond(r[:, cols])
        rz_new = np.sum(r[:, cols] * zc, axis=0)
        beta = rz_new / rz[cols]
        rz[cols] = rz_new
        p[:, cols] = zc + beta * p[:, cols]
    return x, its, None


def _gmres(apply, precond, b, x, tol, maxiter, tick, restart=None):
    """Right-preconditioned restarted GMRES (modified Gram-Schmidt), one column
    at a time: it minimises the true residual ||b - A x|| of each cycle."""
    k = b.shape[1]
    its = np.zeros(k, int)
    restart = restart or int(max(30, min(_GMRES_RESTART, _GMRES_BYTES // (16 * len(b)))))
    for j in range(k):
        bj = b[:, j:j + 1]
        bnorm = float(np.linalg.norm(bj)) or 1.0
        xj = x[:, j:j + 1]
        while its[j] < maxiter:
            r = bj - apply(xj)
            beta = float(np.linalg.norm(r))
            if not math.isfinite(beta):
                return x, its, f"the residual became non-finite at iteration {its[j]}"
            if beta <= tol * bnorm:
                break
            m = min(restart, maxiter - its[j])
            v = np.zeros((len(bj), m + 1))
            zs = np.zeros((len(bj), m))
            h = np.zeros((m + 1, m))
            v[:, 0] = r[:, 0] / beta
            g = np.zeros(m + 1)
            g[0] = beta
            cs, sn = np.zeros(m), np.zeros(m)
            used = 0
            happy = False
            for i in range(m):
                zs[:, i] = precond(v[:, i:i + 1])[:, 0]
                w = apply(zs[:, i:i + 1])[:, 0]
                for l in range(i + 1):
                    h[l, i] = w @ v[:, l]
                    w -= h[l, i] * v[:, l]
                h[i + 1, i] = np.linalg.norm(w)
                happy = not h[i + 1, i] > 0
                if not happy:
                    v[:, i + 1] = w / h[i + 1, i]
                for l in range(i):  # the earlier rotations
                    h[l, i], h[l + 1, i] = cs[l] * h[l, i] + sn[l] * h[l + 1, i], -sn[l] * h[l, i] + cs[l] * h[l + 1, i]
                rho = math.hypot(h[i, i], h[i + 1, i])
                cs[i], sn[i] = (1.0, 0.0) if rho == 0 else (h[i, i] / rho, h[i + 1, i] / rho)
                h[i, i], h[i + 1, i] = rho, 0.0
                g[i], g[i + 1] = cs[i] * g[i], -sn[i] * g[i]
                used = i + 1
                its[j] += 1
                res = abs(g[i + 1]) / bnorm
                if not math.isfinite(res):
                    return x, its, f"the residual became non-finite at iteration {its[j]}"
                tick(res)
                if res <= tol or happy:
                    break
            # least squares: a zero on the diagonal (the operator singular on the Krylov space) gives
            # the minimum-norm step rather than a failure
            y = np.linalg.lstsq(h[:used, :used], g[:used], rcond=None)[0]
            xj += zs[:, :used] @ y[:, None]
            if happy:
                break  # an invariant subspace: the cycle's answer is the best there is
        x[:, j:j + 1] = xj
    return x, its, None


# ---------------------------------------------------------------- the driver

# The products' tol: this share of the solve's (their error adds to the residual
# about tol_products * ||K x|| / ||b||), then this share again for the check.
_PRODUCT_SHARE = 0.1
_CHECK_SHARE = 0.1
_PRODUCT_TOL_RANGE = (1e-12, 1e-3)
# the low-rank part may hold this many bytes, and at most this rank
_NYSTROM_BYTES = 4e9
_NYSTROM_MAX_RANK = 4000
_NYSTROM_STOP = 0.2
_NYSTROM_FLOAT64_RANK = 2000


def _tol(name, value, default):
    if value is None:
        return default
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real) or not (0 < value < 1):
        raise ValueError(f"{name} must be a number in (0, 1) (a relative residual), got {value!r}")
    return float(value)


def _count(name, value, default):
    if value is None:
        return default
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral) or value < 1:
        raise ValueError(f"{name} must be an integer >= 1, got {value!r}")
    return int(value)


def _choice(name, value, allowed):
    if not isinstance(value, str) or value not in allowed:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, allowed))}, got {value!r}")
    return value


def _shift(shift, n):
    s = _inputs._real_array("shift", shift)
    if s.ndim > 1 or (s.ndim == 1 and s.shape != (n,)):
        raise ValueError(f"shift must be a number or have shape ({n},) (one per point), got shape {s.shape}")
    s = s.astype(np.float64)
    if not np.all(np.isfinite(s)):
        raise ValueError("shift must be finite")
    return float(s) if s.ndim == 0 else s


# What solves keep per plan (the products' plans by tol, the last preconditioner), outside the
# plan itself so that a plan pickles and compares as before; gone with the plan.
_CACHES = weakref.WeakKeyDictionary()


class _System:
    """What a solve works with: the products by tol (plans kept on the user's plan),
    the shift, the polynomial constraints (an orthonormal basis of their span)."""

    def __init__(self, plan, shift, poly):
        self.plan = plan
        self.options = plan._options
        inputs = plan._inputs
        self.points = np.asarray(inputs.t, np.float64)
        self.inputs = inputs._replace(t=self.points, s=self.points, dtype=np.dtype(np.float64))
        self.shift = shift
        self.poly = poly
        self.basis = None if poly is None else np.linalg.qr(poly)
        self.cache = _CACHES.setdefault(plan, {})

    def products(self, tol, verify=False):
        key = ("plan", tol, verify)
        if key not in self.cache:
            from .plan import Plan

            opts = dict(self.options, tol=tol)
            p = Plan._from_inputs(self.inputs, time.perf_counter(), domain=self.plan._domain, verify=verify,
                                  fast_arithmetic=self.plan._fast_arithmetic, **opts)
            p._solver._keep_structure(True)
            self.cache[key] = p
        return self.cache[key]

    def project(self, v):
        if self.basis is None:
            return v
        u = self.basis[0]
        return v - u @ (u.T @ v)

    def operator(self, tol, counter):
        plan = self.products(tol)

        def apply(x):
            counter[0] += x.shape[1]
            return self.project(plan.apply(x, verify=False) + self.shift_times(x))
        return apply

    def shift_times(self, x):
        return self.shift * x if np.ndim(self.shift) == 0 else self.shift[:, None] * x

    def residual(self, b, x, tol):
        """b - (K + shift) x - P lam with the checked product at tol (lam by least
        squares), and ||(K + shift) x|| per column."""
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", _api.ToleranceWarning)
            ax = self.products(tol, verify=True).apply(x) + self.shift_times(x)
        r = b - ax
        lam = None
        if self.basis is not None:
            u, rr = self.basis
            from scipy.linalg import solve_triangular
            lam = solve_triangular(rr, u.T @ r)
            r = r - self.poly @ lam
        return r, lam, np.linalg.norm(ax, axis=0), [str(w.message) for w in caught]


def _preconditioner(system, name, kernel, rank):
    """The preconditioner by name ("auto": see solve), cached on the plan for the
    same shift, constraints and settings."""
    n = len(system.points)
    shift = system.shift
    builtin = isinstance(kernel, str)
    min_shift = float(np.min(shift))
    if name == "none" or (name == "auto" and not builtin):
        return _Identity()
    if not builtin:
        raise ValueError(f"preconditioner={name!r} needs a built-in kernel (it evaluates kernel blocks); "
                         f"use preconditioner='none' with a callable kernel")
    if name == "nystrom" and not min_shift > 0:
        raise ValueError(f"preconditioner='nystrom' needs a shift > 0 (it inverts a low-rank part plus the "
                         f"shift), got a least shift of {min_shift!r}; use 'schwarz'")
    shift_key = shift if np.ndim(shift) == 0 else shift.tobytes()
    poly_key = None if system.poly is None else system.poly.tobytes()
    key = ("preconditioner", name, shift_key, poly_key, rank)
    held = system.cache.get("preconditioner")
    if held is not None and held[0] == key:
        return held[1]
    eps, skip = system.options["epsilon"], system.options["skip_coincident"]
    # the factor in float32 where float64 would hold fewer than _NYSTROM_FLOAT64_RANK columns
    dtype = np.float64 if _NYSTROM_BYTES // (8 * n) >= _NYSTROM_FLOAT64_RANK else np.float32
    budget = min(n, rank) if rank else int(min(n, _NYSTROM_MAX_RANK, _NYSTROM_BYTES // (np.dtype(dtype).itemsize * n)))
    pre = None
    tried = {}
    if name == "nystrom" or (name == "auto" and kernel in _SMOOTH and min_shift > 0):
        pre = _Nystrom(system.points, kernel, eps, skip, shift, budget, dtype)
        # short of the target but every remaining variance below the shift: still far better than blocks
        if name == "auto" and not pre.residual_diagonal <= min_shift:
            # too much of the matrix above the shift for the rank budget: local blocks instead
            tried = dict(pre.info, preconditioner_tried="nystrom")
            pre = None
    if pre is None:
        pre = _Schwarz(system.points, kernel, eps, skip, shift, system.poly)
        if tried:
            pre.info["preconditioner_setup_seconds"] += tried["preconditioner_setup_seconds"]
            pre.info["preconditioner_tried"] = {k: v for k, v in tried.items() if k != "preconditioner_tried"}
    system.cache["preconditioner"] = (key, pre)
    return pre


def _blas_on_one_thread():
    """BLAS on one thread while a solve runs (threadpoolctl, where installed): a
    threaded BLAS splits its sums between threads, so their bits would follow
    the BLAS thread count."""
    try:
        import threadpoolctl
    except ImportError:
        import contextlib
        return contextlib.nullcontext()
    return threadpoolctl.threadpool_limits(1, user_api="blas")


def solve(plan, b, shift=0.0, **options):
    """Plan.solve (its docstring says what each argument does); poly: the
    polynomial constraints' matrix (n, m) of an RBF fit, or None."""
    with _blas_on_one_thread():
        return _solve(plan, b, shift, **options)


def _solve(plan, b, shift=0.0, *, tol=None, method="auto", preconditioner="auto", maxiter=None, x0=None,
           rank=None, progress=False, return_info=False, poly=None):
    started = time.perf_counter()
    _inputs._flags(progress=progress, return_info=return_info)
    n = plan.shape[0]
    if not plan._square and not (plan.shape[0] == plan.shape[1] and np.array_equal(plan._inputs.t, plan._inputs.s)):
        raise ValueError(f"solve needs a square plan over one point set (Plan(points) with sources=None), "
                         f"got shape {plan.shape}")
    bb = np.asarray(_inputs._per_point("b", b, n, "right-hand side", "point"), np.float64)
    one = bb.ndim == 1
    bb = bb.reshape(n, -1)
    if not np.all(np.isfinite(bb)):
        row = int(np.argwhere(~np.isfinite(bb))[0, 0])
        raise ValueError(f"b must be finite; b has a non-finite value at row {row}")
    shift = _shift(shift, n)
    tol = _tol("tol", tol, _api.DEFAULT_TOL)
    method = _choice("method", method, METHODS)
    preconditioner = _choice("preconditioner", preconditioner, PRECONDITIONERS)
    maxiter = _count("maxiter", maxiter, max(200, min(2000, n)))
    rank = None if rank is None else _count("rank", rank, None)
    kernel = plan._options["kernel"]
    if isinstance(kernel, str) and kernel in _SINGULAR and not plan._options["skip_coincident"]:
        raise ValueError(f"kernel {kernel!r} is infinite at r = 0, so the matrix's diagonal is: plan with "
                         f"skip_coincident=True (the diagonal is then the shift)")
    x = np.zeros_like(bb)
    if x0 is not None:
        x0 = np.asarray(_inputs._per_point("x0", x0, n, "initial guess", "point"), np.float64).reshape(n, -1)
        if x0.shape != bb.shape:
            raise ValueError(f"x0 must have the shape of b, {bb.shape[:1] if one else bb.shape}, got {x0.shape}")
        x = x0.copy()
    system = _System(plan, shift, poly)
    x = system.project(x)
    pre = _preconditioner(system, preconditioner, kernel, rank)
    setup = time.perf_counter() - started
    auto_method = method == "auto"
    if auto_method:
        spd = isinstance(kernel, str) and float(np.min(shift)) >= 0 and (
            kernel in _PD or (kernel in CPD_DEGREE and poly is not None))
        method = "cg" if spd and pre.symmetric else "gmres"
    if method == "cg" and not pre.symmetric:
        raise ValueError(f"method='cg' needs a symmetric preconditioner; {pre.kind!r} is not: use method='gmres' "
                         f"or preconditioner='nystrom' / 'none'")
    iterate = _cg if method == "cg" else _gmres
    precond = pre if poly is None else (lambda r: system.project(pre(system.project(r))))
    product_tol = min(max(_PRODUCT_SHARE * tol, _PRODUCT_TOL_RANGE[0]), _PRODUCT_TOL_RANGE[1])
    bnorm = np.linalg.norm(bb, axis=0)
    scale = np.where(bnorm > 0, bnorm, 1.0)
    counter = [0]
    rounds, iterations, warned = [], np.zeros(bb.shape[1], int), []
    t_iter = t_check = 0.0
    bar = _Progress(progress, maxiter)
    message = None
    try:
        r = bb - system.shift_times(x) if x0 is None else system.residual(bb, x, _CHECK_SHARE * product_tol)[0]
        for round_ in range(1 + _REFINEMENTS):
            start = time.perf_counter()
            rhs = system.project(r)
            rnorm = np.linalg.norm(rhs, axis=0)
            # the correction's own relative tol, so that the total meets _INNER * tol
            inner = float(np.min(_INNER * tol * scale / np.where(rnorm > 0, rnorm, 1.0)))
            op = system.operator(product_tol, counter)
            if isinstance(pre, _Schwarz):
                pre.apply = op
            if np.all(rnorm <= _INNER * tol * scale):  # nothing left to solve for (b = 0, a good x0)
                d, its, message = np.zeros_like(rhs), np.zeros(rhs.shape[1], int), None
            else:
                d, its, message = iterate(op, precond, rhs, np.zeros_like(rhs), min(inner, 0.5),
                                          max(1, maxiter - int(iterations.max())), bar)
            x = x + d
            iterations += its
            t_iter += time.perf_counter() - start
            start = time.perf_counter()
            check_tol = _CHECK_SHARE * product_tol
            r, lam, axnorm, caught = system.residual(bb, x, check_tol)
            warned += caught
            t_check += time.perf_counter() - start
            residuals = np.linalg.norm(r, axis=0) / scale
            rounds.append(dict(product_tol=product_tol, iterations=its.tolist(), residual=float(residuals.max())))
            if message is not None:
                if auto_method and method == "cg" and round_ == 0:
                    break
                raise RuntimeError(f"the {method} solve failed: {message} (kernel {kernel!r}, least shift "
                                   f"{float(np.min(shift))!r}); the iterate is not returned")
            if residuals.max() <= tol or iterations.max() >= maxiter:
                break
            # short: the products' error floored the residual (cancelling weights); tighten them
            gap = float(residuals.max() / tol)
            product_tol = max(_PRODUCT_TOL_RANGE[0], product_tol / min(1e3, max(10.0, 3 * gap)))
    finally:
        bar.close()
        if isinstance(pre, _Schwarz):
            pre.apply = None  # it refers to the plan, which the cache must not keep alive
    if message is not None:
        # CG met a direction of non-positive curvature under "auto": GMRES from the start
        return solve(plan, b, shift, tol=tol, method="gmres", preconditioner=preconditioner, maxiter=maxiter,
                     x0=x0, rank=rank, progress=progress, return_info=return_info, poly=poly)
    # the check product's error, with the planner's safety factor (its tol is met on estimate)
    bound = 3 * check_tol * axnorm / scale
    converged = bool(residuals.max() <= tol)
    info = dict(method=method, tol=tol, converged=converged, residual=float(residuals.max()),
                residuals=residuals.tolist(), residual_uncertainty=float(bound.max()),
                iterations=int(iterations.max()), column_iterations=iterations.tolist(), products=counter[0],
                rounds=rounds, product_tol=rounds[0]["product_tol"], check_tol=check_tol, **pre.info,
                timings=dict(setup=setup, iterations=t_iter, check=t_check, total=time.perf_counter() - started))
    if warned:
        info["check_warnings"] = warned
    if not converged:
        why = ("maxiter reached" if iterations.max() >= maxiter
               else "the products' error floors it (cancelling coefficients)")
        warnings.warn(f"solve: the relative residual {info['residual']:.3g} is above tol {tol:g} after "
                      f"{info['iterations']} iterations ({why}; preconditioner {pre.kind!r})",
                      _api.ToleranceWarning, stacklevel=3)
    if one:
        x = x[:, 0]
        lam = None if lam is None else lam[:, 0]
    if poly is not None:
        x = (x, lam)
    return (x, info) if return_info else x


def kernel_solve(points, b, shift=0.0, *, kernel="inverse_distance", epsilon=None, tol=None, method="auto",
                 preconditioner="auto", maxiter=None, x0=None, rank=None, skip_coincident=False, threads=None,
                 progress=False, return_info=False):
    """Solve (K + shift I) x = b with the kernel matrix K[i, j] = K(points[i], points[j]), in one call.

    Plan(points, kernel=kernel, epsilon=epsilon, ...).solve(b, shift, ...):
    see pynelo.Plan.solve for the method, the preconditioners, the check and
    the info. A plan is worth keeping for several solves with the same points
    (the preconditioner is kept with it).

    Parameters
    ----------
    points : array_like, shape (n,) or (n, d), d = 1, 2, 3
        The points (targets and sources).
    b : array_like, shape (n,) or (n, k)
        The right-hand side(s).
    shift : float or array_like of shape (n,), default 0.0
        Added to the diagonal.
    kernel : str or callable, default "inverse_distance"
        As for kernel_sum (a kernel infinite at r = 0 needs skip_coincident=True).
    epsilon : float, optional
        As for kernel_sum.
    tol : float, optional
        The relative residual to reach, as for Plan.solve.
    method : {"auto", "cg", "gmres"}, default "auto"
        As for Plan.solve.
    preconditioner : {"auto", "nystrom", "schwarz", "none"}, default "auto"
        As for Plan.solve.
    maxiter : int, optional
        As for Plan.solve.
    x0 : array_like, shape of b, optional
        A starting guess.
    rank : int, optional
        The "nystrom" rank budget, as for Plan.solve.
    skip_coincident : bool, default False
        As for kernel_sum.
    threads : int, optional
        As for kernel_sum.
    progress : bool, default False
        As for Plan.solve.
    return_info : bool, default False
        Also return Plan.solve's info dict.

    Returns
    -------
    x : numpy.ndarray, float64, shape of b
        The solution.
    info : dict
        Only with return_info=True (Plan.solve's).

    Raises
    ------
    ValueError, RuntimeError
        As Plan.solve.

    Warns
    -----
    pynelo.ToleranceWarning
        The checked residual stayed above tol.

    See Also
    --------
    Plan.solve : The same solve on a kept plan.

    Examples
    --------
    >>> import numpy as np
    >>> import pynelo
    >>> y = np.random.default_rng(2).random((2000, 2))
    >>> f = np.cos(3 * y[:, 0]) + y[:, 1]
    >>> c, info = pynelo.kernel_solve(y, f, 1e-3, kernel="matern52", epsilon=5.0, tol=1e-8, return_info=True)
    >>> bool(info["residual"] < 1e-8), info["method"], info["preconditioner"]
    (True, 'gmres', 'schwarz')
    """
    from .plan import Plan

    plan = Plan(points, kernel=kernel, epsilon=epsilon, skip_coincident=skip_coincident, threads=threads)
    return solve(plan, b, shift, tol=tol, method=method, preconditioner=preconditioner, maxiter=maxiter, x0=x0,
                 rank=rank, progress=progress, return_info=return_info)
