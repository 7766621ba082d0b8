"""Plan: kernel sums over fixed points, planned once and applied to many weight
vectors (an iterative solve's products, time steps, several charge sets), with
several weight vectors per call (one column each), and as a SciPy
LinearOperator."""
from __future__ import annotations

import numbers
import time

import numpy as np

from . import _api, _inputs


class Plan:
    """Kernel sums over fixed points, planned once and applied to many weight vectors.

    The sums ans[i] = sum_j K(targets[i], sources[j]) * w[j]: the class, solver,
    poly_ord, Depth and cube are chosen here from the points and tol, as
    kernel_sum chooses them; apply() then sums any number of weight vectors.

    Parameters
    ----------
    targets, sources : array_like, shape (n,) or (n, d), d = 1, 2, 3
        As for kernel_sum. sources=None means the targets (the square operator
        of an iterative solve).
    kernel : str or callable, default "inverse_distance"
        As for kernel_sum.
    epsilon : float, optional
        As for kernel_sum.
    method : str, default "auto"
        As for kernel_sum.
    tol : float, optional
        As for kernel_sum.
    skip_coincident : bool, default False
        As for kernel_sum.
    threads : int, optional
        As for kernel_sum.
    domain : (origin, length), optional
        As for kernel_sum.
    dtype : float32 or float64, optional
        The result dtype; default: the one the points promote to (float32 only
        when both are float32). Weights are converted to it at apply.
    verify : bool, default True
        Each apply checks its result as kernel_sum does (a sample of targets
        summed directly; above tol, a higher order for that apply only). The
        plan itself never changes: every apply starts from the same settings,
        so the same weights always give the same bits.
    fast_arithmetic : bool or None, default None
        As for kernel_sum.
    m2l_compression : bool, default True
        As for kernel_sum (m2l_compression: default True, for a built-in
        kernel; the compressed tables are built at the first apply and kept).
    columns : int, default 1
        The number of weight columns the applies will mostly have: the method,
        Depth ("fmm") and leaf_size ("adaptive_fmm") are chosen for solves of
        that many columns. A far field costs each column in full while the
        direct parts share each kernel value among the columns, so more columns
        plan fewer, fuller leaves (1: the choices kernel_sum makes). Any
        number of columns can be applied; column j of an apply is bit for bit
        the apply of that column alone on the same plan.
    gradient, dipoles : bool, default False
        The applies will ask for gradients (gradient=True) or pass dipoles: the
        order (and the compressed M2L's threshold) is then chosen for their
        error, which is 10-100x the potential's at the same order: the order
        kernel_sum would choose for tol / 4 (gradients) or tol / 30 (dipoles),
        plus one (`_tuning.DERIVATIVE_ORDER`, from the measured errors). A
        float32 gradient plan of a built-in kernel below tol 5e-4 ("auto",
        "fmm", "adaptive_fmm") solves in float64 on float64 copies of the
        points and rounds its results to float32 (float32 local expansions
        level off near 1e-4); above it, or for a callable kernel, float32
        stops at p 5 for those solvers. Any
        apply may still ask for either; the potential of an apply with a
        gradient is bit for bit the same plan's potential alone (unless the
        check raised the order of that apply for the gradient).

    See Also
    --------
    kernel_sum : One sum, planned and applied in one call.

    Notes
    -----
    A result column j of apply(W) is bit for bit apply(W[:, j]); kernel_sum(...)
    is Plan(...).apply(weights) with the same bits. The plan keeps read-only
    copies of the points: changing the caller's arrays afterwards changes
    neither the sums nor the check; update() moves them (a time step).

    Examples
    --------
    >>> import numpy as np
    >>> import pynelo
    >>> rng = np.random.default_rng(0)
    >>> y = rng.random((2000, 3))
    >>> plan = pynelo.Plan(y, kernel="gaussian", epsilon=10.0, tol=1e-8)
    >>> w = rng.standard_normal((2000, 2))
    >>> both = plan.apply(w)
    >>> bool(np.array_equal(both[:, 1], plan.apply(w[:, 1])))  # column by column, the same bits
    True
    """

    def __init__(self, targets, sources=None, *, kernel="inverse_distance", epsilon=None, method="auto", tol=None,
                 skip_coincident=False, threads=None, domain=None, dtype=None, verify=True, fast_arithmetic=None,
                 m2l_compression=True, columns=1, gradient=False, dipoles=False):
        started = time.perf_counter()
        for name, flag in (("gradient", gradient), ("dipoles", dipoles)):
            _inputs._flag(name, flag, " (whether the applies will ask for it)")
        if isinstance(columns, (bool, np.bool_)) or not isinstance(columns, numbers.Integral):
            raise TypeError(f"columns must be an integer >= 1 (the weight columns per apply), got {columns!r}")
        if columns < 1:
            raise ValueError(f"columns must be an integer >= 1 (the weight columns per apply), got {columns!r}")
        inputs = _own_points(_inputs._inputs(targets, targets if sources is None else sources, None), sources,
                             dtype)
        self._setup(inputs, kernel, epsilon, method, tol, skip_coincident, threads, domain, verify,
                    square=sources is None, started=started, fast_arithmetic=fast_arithmetic,
                    m2l_compression=m2l_compression, columns=int(columns),
                    derivatives=_api._derivatives(gradient, dipoles))
        # applies after the first reuse the tree built from the points (same bits)
        self._solver._keep_structure(True)

    @classmethod
    def _from_inputs(cls, inputs, started, **options):
        """A plan for checked inputs (kernel_sum: the dtype includes the weights')."""
        self = cls.__new__(cls)
        self._setup(inputs._replace(w=None), square=False, started=started, **options)
        self._stacklevel = 4
        return self

    def _setup(self, inputs, kernel, epsilon, method, tol, skip_coincident, threads, domain, verify, square,
               started, fast_arithmetic=None, m2l_compression=True, columns=1, derivatives=None):
        _inputs._flag("verify", verify)
        cube = _api._domain(domain, inputs.dim)
        # The results' dtype; the points, weights and check in the dtype solved in.
        self._dtype = inputs.dtype
        solved, tol = _api._solve_dtype(inputs.dtype, kernel, method, tol, derivatives)
        if solved != inputs.dtype:
            inputs = _own_points(inputs, None if square else inputs.s, solved)
        planned = _api._configure(inputs, kernel, epsilon, method, tol, skip_coincident, threads, adaptive=True,
                                  fast_arithmetic=fast_arithmetic, m2l_compression=m2l_compression,
                                  columns=columns, derivatives=derivatives)
        if cube is not None:
            planned.solver.set_domain(*cube)
        else:
            planned = _api._centred(planned, kernel)
        self._solver = planned.solver
        self._t, self._s = planned.args[0], planned.args[-1]
        self._reason = planned.reason
        # The check sums the caller's points (not the centred ones), as kernel_sum does.
        self._inputs = inputs
        self._options = dict(kernel=kernel, epsilon=epsilon, method=method, tol=tol,
                             skip_coincident=skip_coincident, threads=threads, m2l_compression=m2l_compression)
        self._verify = bool(verify)
        self._kernel_gradient = None  # kernel_sum's kernel_gradient, for the check's direct sums
        self._stacklevel = 3  # of its warnings: the caller of apply (kernel_sum's one more)
        self._fast_arithmetic = fast_arithmetic
        self._square = square
        self._domain = domain
        self._start = self._snapshot()
        self._last = None
        self._setup_seconds = time.perf_counter() - started

    def update(self, targets=None, sources=None):
        """Move the points (a time step), keeping every choice the plan made.

        The method, poly_ord, Depth / leaf_size, the compression threshold
        and the kernel stay; what depends on the positions is rebuilt at the
        next apply (the cube, the tree, the binned points, the centring of
        far-out points), and what does not is kept: the compressed M2L
        tables of the plan's order and of its check's retry, which depend on
        the cube's side. That side is rounded up on a fixed grid (at most
        1/128 more; see set_quantised_side), so points that move a little
        keep it and the tables; points that spread past the grid's next value
        get them built again. Applies then give the bits of a fresh plan on
        the new points that made the same choices. The plan copies the new
        points, as the constructor does.

        Parameters
        ----------
        targets : array_like, shape (n_t,) or (n_t, d), optional
            The new targets (the plan's dimension; any count); None keeps
            them. A square plan (sources=None at construction) moves its one
            point set with targets.
        sources : array_like, shape (n_s,) or (n_s, d), optional
            The new sources; None keeps them. Not for a square plan.

        Returns
        -------
        Plan
            This plan, moved.

        Raises
        ------
        TypeError, ValueError
            For bad points, naming them (as the constructor); sources for a
            square plan. The plan is then unchanged.

        Notes
        -----
        A step of a time-stepping loop then costs an apply without the
        planning (the cost models, the point counts per Depth) and without
        the compressed tables' build: at 1e6 points, 1/r with the gradient,
        one thread, 0.92-1.00x a fresh kernel_sum at tol 1e-6 and 1e-3, 0.89x
        at p 9, 0.71x at p 11 and 0.83x where the check retries at every apply
        (bench/README.md, "A time step"); the solve of the moved points is
        nearly all of the rest. Points that spread or cluster far
        beyond the planned ones may be better served by a new plan; the
        check (verify) still holds each apply to tol.

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> rng = np.random.default_rng(0)
        >>> x, m = rng.random((3000, 3)), np.full(3000, 1 / 3000)
        >>> plan = pynelo.Plan(x, skip_coincident=True, gradient=True, tol=1e-5)
        >>> u, g = plan.apply(m, gradient=True)
        >>> x += 1e-3 * g  # a step; the plan keeps its own copy of the old points
        >>> u2, g2 = plan.update(x).apply(m, gradient=True)
        >>> fresh = pynelo.kernel_sum(x, x, m, skip_coincident=True, gradient=True, tol=1e-5)[1]
        >>> bool(np.linalg.norm(g2 - fresh) <= 1e-5 * np.linalg.norm(fresh))
        True
        """
        square, dim = self._square, self._inputs.dim
        if square and sources is not None:
            raise ValueError("sources: this plan is square (sources=None at construction); update(targets=...) "
                             "moves its one point set")
        t = self._inputs.t if targets is None else targets
        s = t if square else self._inputs.s if sources is None else sources
        inputs = _inputs._inputs(t, s, None)
        if inputs.dim != dim:
            name = "targets" if targets is not None else "sources"
            raise ValueError(f"{name} must be {dim}-dimensional like the plan's points, got shape "
                             f"{np.shape(targets if targets is not None else sources)}")
        inputs = _own_points(inputs, None if square else s, self._inputs.dtype)
        kind = self._start[0]
        if kind not in ("exact", "exact_matvec"):
            _api._check_gridded(inputs.t, inputs.s, inputs.dtype, kind)
        planned = _api._Plan(self._solver, (inputs.t, inputs.s))
        if self._domain is None:
            planned = _api._centred(planned, self._options["kernel"])
        self._t, self._s = planned.args
        self._inputs = inputs
        return self

    # The settings a retry of the check may change, restored before every column.
    def _snapshot(self):
        s = self._solver
        return s.get_solver_type(), s.get_poly_ord(), s.get_Depth(), s.get_m2l_compression()

    def _restore(self):
        kind, p, depth, threshold = self._start
        s = self._solver
        s.set_solver_type(kind)
        s.set_poly_ord(p)
        s.set_Depth(depth)
        s.set_m2l_compression(threshold)

    @property
    def shape(self):
        """The shape (n_targets, n_sources) of the kernel matrix.

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> pynelo.Plan(np.zeros((3, 2)) + np.arange(3)[:, None], np.ones((5, 2))).shape
        (3, 5)
        """
        return len(self._t), len(self._s)

    @property
    def dtype(self):
        """The dtype (float32 or float64) of the results and of the linear operator.

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> pynelo.Plan(np.linspace(0, 1, 10, dtype=np.float32)).dtype
        dtype('float32')
        """
        return self._dtype

    def _weights(self, weights):
        """weights as (columns array (n_s, k) or None, one-dimensional?)."""
        if weights is None:
            return None, True
        w = np.asarray(_inputs._weights(weights, len(self._s)), self._inputs.dtype)
        return (w.reshape(-1, 1), True) if w.ndim == 1 else (w, False)

    def apply(self, weights=None, out=None, *, verify=None, progress=False, return_info=False, gradient=False,
              dipoles=None, grad_out=None):
        """Sum the planned kernel against `weights`.

        Parameters
        ----------
        weights : array_like, shape (n_s,) or (n_s, k), optional
            Shape (n_s,) gives (n_t,), (n_s, k) gives (n_t, k) (column j from
            weights[:, j], bit for bit the same as alone); None sums the
            kernel values (all weights 1).
        out : numpy.ndarray, optional
            A writable array of the result's shape and dtype, written only
            when every column succeeded, and returned.
        verify : bool, optional
            Check the result as kernel_sum does; None keeps the plan's choice.
        progress : bool, default False
            As for kernel_sum.
        return_info : bool, default False
            As for kernel_sum; with k columns, info["columns"] holds each
            column's info.
        gradient : bool, default False
            Also return the gradient in the targets, as kernel_sum's;
            verified with the potential (each held to tol).
        dipoles : array_like, shape (n_s, d) or (n_s, k, d), optional
            Adds the potential of dipoles grad_y K . dipoles[j] (weights None
            then means no charges), as kernel_sum's; verified (the potential
            with the dipoles' sums).
        grad_out : numpy.ndarray, optional
            A writable array for the gradient, shape (n_t, d) or (n_t, k, d).

        Returns
        -------
        ans : numpy.ndarray
            The sums, shape (n_t,) or (n_t, k), the plan's dtype.
        grad : numpy.ndarray
            Only with gradient=True: the gradients; the result is then the
            pair (ans, grad).
        info : dict
            Only with return_info=True: what the apply did, as kernel_sum's.

        Raises
        ------
        TypeError, ValueError
            For bad weights, out, dipoles or grad_out, naming them.
        RuntimeError
            From the solver. Exceptions of a Python kernel propagate.

        Warns
        -----
        pynelo.ToleranceWarning
            The check's estimate stayed above tol.

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> rng = np.random.default_rng(1)
        >>> plan = pynelo.Plan(rng.random((1000, 2)), rng.random((1500, 2)), tol=1e-5)
        >>> plan.apply(np.ones(1500)).shape, plan.apply(rng.random((1500, 4))).shape
        ((1000,), (1000, 4))
        >>> ans, grad = plan.apply(np.ones(1500), gradient=True)
        >>> grad.shape
        (1000, 2)
        """
        if gradient or dipoles is not None or grad_out is not None:
            return self._apply_full(weights, out, gradient, dipoles, grad_out, return_info, verify)
        started = time.perf_counter()
        _inputs._flags(progress=progress, return_info=return_info)
        if verify is not None:
            _inputs._flag("verify", verify, " (or None: the plan's choice)")
        w, one = self._weights(weights)
        k = 1 if w is None else w.shape[1]
        n_t = len(self._t)
        shape = (n_t,) if one else (n_t, k)
        if out is not None:
            _inputs._check_out(out, shape, self.dtype)
        verify = self._verify if verify is None else verify
        result = np.zeros(shape, self.dtype)
        infos = []
        before = self._solver.get_timings()
        try:
            # the first apply's planning time includes the plan's set-up
            planning = time.perf_counter() - started + (self._setup_seconds if self._last is None else 0.0)
            first = None
            if k > 1:
                # All the columns in one solve (the kernel values and interpolation weights
                # shared; a Python kernel is called once per pair, not k times); each is then
                # checked, and retried, as if it were alone. Its time is in column 0's info.
                self._restore()
                start = time.perf_counter()
                bar = _api._progress_bar(self._solver.get_solver_type()) if progress else None
                try:
                    first = _api._run(_api._Plan(self._solver, (self._t, np.ascontiguousarray(w), self._s)), bar)
                finally:
                    if bar is not None:
                        bar.close()
                seconds = time.perf_counter() - start
            for j in range(k):
                self._restore()
                col = None if w is None else np.ascontiguousarray(w[:, j])
                args = (self._t, self._s) if col is None else (self._t, col, self._s)
                check = _api._Check(self._inputs._replace(w=col), **self._options) if verify else None
                ans, info = _api._solve_checked(_api._Plan(self._solver, args), check, progress and first is None,
                                                planning if j == 0 else 0.0,
                                                None if first is None else (first[:, j], seconds if j == 0 else 0.0),
                                                stacklevel=self._stacklevel)
                if one:
                    result[:] = ans
                else:
                    result[:, j] = ans
                infos.append(self._explained(info))
        finally:
            self._restore()
        self._last = dict(infos[0]) if infos else {}
        if not one:
            self._last["columns"] = infos
        after = self._solver.get_timings()
        # stage times accumulate over solves; a solve's total is stored, not added
        self._last["stage_ms"] = {key: v if key.startswith("total") else v - before.get(key, 0.0)
                                  for key, v in after.items()}
        _api._warn_coincident(result, self._inputs, self._options, self._stacklevel)
        if out is not None:
            out[...] = result
            result = out
        return (result, self._last) if return_info else result

    __call__ = apply

    def _apply_full(self, weights, out, gradient, dipoles, grad_out, return_info, verify):
        """apply with a gradient and/or dipoles: one solve_full of the planned
        solver for all the columns, then each column checked (its potential and
        gradient) and retried alone as apply's."""
        started = time.perf_counter()
        _inputs._flags(gradient=gradient, return_info=return_info)
        if verify is not None:
            _inputs._flag("verify", verify, " (or None: the plan's choice)")
        if grad_out is not None and not gradient:
            raise ValueError("grad_out is given but gradient is False")
        n_t, n_s, dim = len(self._t), len(self._s), self._inputs.dim
        w = None
        if weights is not None or dipoles is None:
            w = (np.ones(n_s, self._inputs.dtype) if weights is None
                 else np.asarray(_inputs._weights(weights, n_s), self._inputs.dtype))
        n = None if dipoles is None else np.asarray(_inputs._dipoles(dipoles, n_s, dim), self._inputs.dtype)
        cols = None  # () or (k,)
        for name, shape in (("weights", None if w is None else w.shape[1:]),
                            ("dipoles", None if n is None else n.shape[1:-1])):
            if shape is None:
                continue
            if cols is not None and shape != cols:
                raise ValueError(f"{name} must have {cols[0] if cols else 'no'} weight columns like the weights, "
                                 f"got {shape[0] if shape else 'none'}")
            cols = shape
        ans_shape, grad_shape = (n_t,) + cols, (n_t,) + cols + (dim,)
        if out is not None:
            _inputs._check_out(out, ans_shape, self.dtype)
        if grad_out is not None:
            _inputs._check_out(grad_out, grad_shape, self.dtype, "grad_out")
        verify = self._verify if verify is None else verify
        plan = _api._Plan(self._solver, (self._t, self._s))
        infos = []
        self._restore()
        try:
            planning = time.perf_counter() - started + (self._setup_seconds if self._last is None else 0.0)
            start = time.perf_counter()
            ans, grad = _api._run(plan, None, (w, n, gradient))
            seconds = time.perf_counter() - start
            for j in range(cols[0] if cols else 1):
                def column(a):
                    return a if a is None or not cols else np.ascontiguousarray(a[:, j])
                if j:
                    self._restore()  # column j - 1's retries; the first keeps the grid its solve chose (info)
                wj, nj = column(w), column(n)
                check = (_api._Check(self._inputs._replace(w=wj), **self._options, dipoles=nj, gradient=gradient,
                                     kernel_gradient=self._kernel_gradient) if verify else None)
                (aj, gj), info = _api._solve_checked(plan, check, False, planning if j == 0 else 0.0,
                                                     ((column(ans), column(grad)), seconds if j == 0 else 0.0),
                                                     full=(wj, nj, gradient), stacklevel=self._stacklevel + 1)
                if info["retries"]:  # that column solved again alone
                    if cols:
                        ans[:, j] = aj
                        if gradient:
                            grad[:, j] = gj
                    else:
                        ans, grad = aj, gj
                infos.append(self._explained(info))
        finally:
            self._restore()
        self._last = dict(infos[0])
        if cols:
            self._last["columns"] = infos
        _api._warn_coincident(ans, self._inputs, self._options, self._stacklevel + 1)  # under apply
        ans = ans.astype(self.dtype, copy=False)  # solved in float64: rounded to the results' float32
        grad = None if grad is None else grad.astype(self.dtype, copy=False)
        if out is not None:
            out[...] = ans
            ans = out
        if grad_out is not None:
            grad_out[...] = grad
            grad = grad_out
        result = (ans, grad) if gradient else ans
        return (result, self._last) if return_info else result

    def _explained(self, info):
        """info with "reason" when "auto" chose a direct sum, or a retry fell back to one,
        and "solve_dtype", the dtype solved in (float64 for a float32 gradient below
        its float32 floor)."""
        info["solve_dtype"] = str(self._inputs.dtype)
        if info.get("method") in ("exact", "exact_matvec"):
            reason = _api._EXACT_REASONS["retry"] if info.get("retries") else self._reason
            if reason:
                info["reason"] = reason
        return info

    @property
    def info(self):
        """What was planned and what the last apply did, as a dict.

        The keys: "method", "poly_ord", "Depth" / "leaf_size" / "nrn_N"
        (None for a direct sum, with "reason": why "auto" chose it),
        "n_targets", "n_sources", "dtype", "solve_dtype" (the dtype solved
        in), "dim", "setup_seconds",
        "memory_bytes" (what the plan holds: its points, the points kept with
        the solver's structure and its kept compressed M2L tables) and "last_apply" (the last
        apply's info: timings in seconds, the solver's stage milliseconds;
        None before the first).

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> plan = pynelo.Plan(np.random.default_rng(0).random((500, 3)))
        >>> plan.info["n_targets"], plan.info["last_apply"] is None
        (500, True)
        """
        info = self._explained(dict(_api._settings(self._solver)))
        info.update(n_targets=len(self._t), n_sources=len(self._s), dtype=str(self.dtype), dim=self._inputs.dim,
                    setup_seconds=self._setup_seconds,
                    memory_bytes=self._held_bytes(),
                    last_apply=self._last)
        return info

    def _held_bytes(self):
        # the solved and the checked points are often the same arrays (square, not moved)
        arrays = {id(a): a for a in (self._t, self._s, self._inputs.t, self._inputs.s)}
        return (sum(a.nbytes for a in arrays.values()) + self._solver._kept_bytes()
                + self._solver._kept_table_bytes())

    def __repr__(self):
        info = self.info
        fields = ", ".join(f"{key}={info[key]!r}" for key in ("method", "poly_ord", "Depth", "leaf_size", "nrn_N")
                           if info.get(key) is not None)
        return (f"pynelo.Plan({fields}, shape={self.shape}, dtype={self.dtype}, dim={info['dim']}, "
                f"setup={self._setup_seconds:.3g} s)")

    def solve(self, b, shift=0.0, *, tol=None, method="auto", preconditioner="auto", maxiter=None, x0=None,
              rank=None, progress=False, return_info=False):
        """Solve (K + shift I) x = b with the planned kernel matrix K, preconditioned and checked.

        Conjugate gradients for a symmetric positive definite system, else
        restarted GMRES, on products planned at a tol chosen from this tol (a
        tenth of it); at the end the true relative residual
        ||b - (K + shift I) x|| / ||b|| of every column is computed with a
        checked product ten times more accurate, and the solve is refined from
        there (tighter products) while it is above tol.

        Parameters
        ----------
        b : array_like, shape (n,) or (n, k)
            The right-hand side; k columns are k solves (CG iterates them
            together, each with its own scalars).
        shift : float or array_like of shape (n,), default 0.0
            Added to the diagonal: the noise variance of a Gaussian process,
            the regularisation of kernel ridge regression, the smoothing of
            an RBF fit.
        tol : float, optional
            The relative residual to reach, in (0, 1); default 1e-6.
        method : {"auto", "cg", "gmres"}, default "auto"
            "auto": CG for a positive definite kernel ("gaussian",
            "exponential", the Matérns, "inverse_multiquadric",
            "inverse_quadratic") with shift >= 0 and a symmetric
            preconditioner, else GMRES; CG that meets a direction of
            non-positive curvature restarts as GMRES.
        preconditioner : {"auto", "nystrom", "schwarz", "none"}, default "auto"
            "nystrom": a randomly pivoted Cholesky factor F of K (rank up to
            `rank`) and the shift, (F F^T + shift)^-1 (needs shift > 0;
            symmetric). "schwarz": a coarse solve on 6 sqrt(n) points, then
            local cardinal functions on overlapping blocks of nearby points
            for the residual it leaves (interpolation without a shift, local
            kernels; GMRES). "auto": "nystrom" for the smooth kernels
            ("gaussian", "inverse_multiquadric", "inverse_quadratic") with
            shift > 0 unless its rank budget leaves a point's remaining
            variance above the shift, else "schwarz"; "none" for a callable
            kernel. Kept with the plan for further solves with the same
            shift.
        maxiter : int, optional
            Iterations at most (all refinements together); default
            min(2000, max(200, n)).
        x0 : array_like, shape of b, optional
            A starting guess.
        rank : int, optional
            The "nystrom" rank budget; default min(n, 4000, 4e9 bytes / n)
            columns (float32 beyond 250,000 points).
        progress : bool, default False
            A tqdm bar of the iterations for a solve longer than a second.
        return_info : bool, default False
            Also return a dict: "method", "preconditioner", its set-up time
            ("preconditioner_setup_seconds") and its settings, "iterations",
            "residual" (the checked true relative residual, the largest over
            the columns; "residuals" per column), "residual_uncertainty"
            (how far the check's own product may move it: 3 times its tol
            times ||(K + shift I) x|| / ||b||), "converged",
            "product_tol", "rounds", "timings".

        Returns
        -------
        x : numpy.ndarray, float64, shape of b
            The solution.
        info : dict
            Only with return_info=True.

        Raises
        ------
        ValueError
            For a bad argument, naming it; a plan that is not square; a
            kernel infinite at r = 0 without skip_coincident.
        RuntimeError
            When the iteration breaks down (a forced CG on a matrix that is
            not positive definite, a non-finite residual), saying why.

        Warns
        -----
        pynelo.ToleranceWarning
            The checked residual stayed above tol (maxiter reached, or the
            products' error floors it); x is the last iterate.

        Notes
        -----
        The products are the plan's fixed arithmetic; the preconditioner and
        the vector algebra are NumPy / SciPy (BLAS), whose bits may vary with
        the BLAS build and CPU (BLAS runs on one thread during the solve where
        threadpoolctl is installed, so not with the BLAS thread count): the
        promise is the checked residual. Ctrl-C stops the solve (KeyboardInterrupt).

        Examples
        --------
        >>> import numpy as np
        >>> import pynelo
        >>> x = np.random.default_rng(0).random((3000, 2))
        >>> plan = pynelo.Plan(x, kernel="gaussian", epsilon=14.1)
        >>> c, info = plan.solve(np.sin(6 * x[:, 0]), shift=1e-2, tol=1e-8, return_info=True)
        >>> info["method"], info["preconditioner"], info["residual"] < 1e-8
        ('cg', 'nystrom', True)
        >>> k = pynelo.kernel_sum(x, x, c, kernel="gaussian", epsilon=14.1, method="exact")
        >>> bool(np.allclose(k + 1e-2 * c, np.sin(6 * x[:, 0]), atol=1e-7))
        True
        """
        from . import _solve

        return _solve.solve(self, b, shift, tol=tol, method=method, preconditioner=preconditioner, maxiter=maxiter,
                            x0=x0, rank=rank, progress=progress, return_info=return_info)

    def as_linear_operator(self):
        """The kernel matrix as a SciPy LinearOperator, for cg, gmres and minres.

        matvec and matmat run apply without the check (one fixed linear map for
        an iterative solver: every product with the planned settings); rmatvec /
        rmatmat, for the built-in kernels (symmetric: K(x, y) = K(y, x)), the
        transposed sums (this plan itself when it is square).

        Returns
        -------
        scipy.sparse.linalg.LinearOperator
            Of shape (n_t, n_s) and the plan's dtype.

        Examples
        --------
        >>> import numpy as np
        >>> from scipy.sparse.linalg import LinearOperator, cg
        >>> import pynelo
        >>> y = np.random.default_rng(3).random((1000, 3))
        >>> a = pynelo.Plan(y, kernel="gaussian", epsilon=10.0, tol=1e-8).as_linear_operator()
        >>> op = LinearOperator(a.shape, matvec=lambda c: a.matvec(c) + 1e-3 * c, dtype=a.dtype)
        >>> c, flag = cg(op, np.sin(3 * y[:, 0]), rtol=1e-8)
        >>> flag
        0
        """
        from scipy.sparse.linalg import LinearOperator

        def matvec(x):
            return self.apply(np.asarray(x).reshape(-1), verify=False)

        def matmat(x):
            return self.apply(np.asarray(x), verify=False)

        kwargs = {}
        if isinstance(self._options["kernel"], str):
            transposed = self if self._square else None

            def rmat(x):
                nonlocal transposed
                if transposed is None:
                    transposed = Plan._from_inputs(
                        self._inputs._replace(t=self._inputs.s, s=self._inputs.t), time.perf_counter(),
                        domain=self._domain, verify=False, fast_arithmetic=self._fast_arithmetic,
                        **self._options)
                return transposed.apply(np.asarray(x), verify=False).astype(self.dtype, copy=False)

            kwargs = dict(rmatvec=lambda x: rmat(np.asarray(x).reshape(-1)), rmatmat=rmat)
        return LinearOperator(self.shape, matvec=matvec, matmat=matmat, dtype=self.dtype, **kwargs)


def _own_points(inputs, sources, dtype):
    """inputs with points the plan owns, in `dtype` (None: as converted): copies of
    the caller's arrays, so that changing those in place changes neither the
    sums nor the check (update() moves the points); read-only. A square plan's
    one array serves as both."""
    dt = inputs.dtype if dtype is None else np.dtype(dtype)
    if dt not in (np.float32, np.float64):
        raise TypeError(f"dtype must be float32 or float64, got {dt}")

    def own(a):
        copy = a.astype(dt, copy=False)
        if copy is a:  # may be the caller's memory (an ndarray, a view of a DataFrame's, ...)
            copy = a.copy()
        copy.setflags(write=False)
        return copy
    t = own(inputs.t)
    s = t if sources is None else own(inputs.s)
    return inputs._replace(t=t, s=s, dtype=dt)
