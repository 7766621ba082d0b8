"""Kernel sums with the targets split over Dask workers, the bits of one machine.

pynelo.dask.kernel_sum gives the same bits as pynelo.kernel_sum on one machine
with the same method (this module's "auto" chooses between "exact" and "fmm"
only, as "adaptive_fmm" cannot be split: pass method= for the same bits).

kernel_sum(targets, sources, weights, ..., chunk_size=None) plans the solve once
on the client from all points (solver, poly_ord, Depth / nrn_N and the cube of
the grids, as pynelo.kernel_sum would), pins that plan in one configured solver
object, and solves chunks of spatially close targets as independent tasks. The
sources, weights and the solver travel as one object that each worker fetches
once, with the source side of the solve built on it once; every task solves
its targets against all sources. Needs dask (and
distributed for clusters): pip install "dask[distributed]".
"""
from __future__ import annotations

import copy
import math
import os
import uuid
import warnings

import numpy as np

try:
    import dask
    import dask.array as da
except ImportError as e:  # optional dependency: `import pynelo` works without it
    raise ImportError('pynelo.dask needs Dask: pip install "dask[distributed]" (or pip install "pynelo[dask]")') \
        from e

from . import _api, _inputs, _pynelo

__all__ = ["kernel_sum"]

_GRIDDED = ("fmm", "tree", "nrnmm")
# Morton keys: bits per axis, so that the grid's 2^bits boxes per side fit the
# solvers' int32 box coordinates and the interleaved key 64 bits.
_MORTON_BITS = {1: 30, 2: 30, 3: 21}


class _Sources:
    """The part every task shares: the configured solver, sources and weights.

    The solver keeps its source side (binned sources and their multipoles) for
    the tasks after the first on the same worker, which reuse it: each worker
    builds it once, not once per chunk. Same bits either way."""

    def __init__(self, solver, sources, weights):
        self.solver = solver
        self.sources = sources
        self.weights = weights
        solver._keep_sources(True)

    def __getstate__(self):
        return self.solver, self.sources, self.weights

    def __setstate__(self, state):
        self.__init__(*state)

    def solve(self, targets):
        # A copy per task (one solver object serves one call at a time) that
        # shares the kept source side.
        solver = copy.copy(self.solver)
        w = self.weights
        if w is None:
            ans = np.zeros(len(targets), self.sources.dtype)
            solver.solve(targets, self.sources, ans)
            return ans
        # weight vectors in columns: one solve, each column the bits of its vector alone
        ans = np.zeros((len(targets),) + w.shape[1:], self.sources.dtype)
        solver.solve(targets, w, self.sources, ans)
        return ans


def _solve_chunk(shared, targets):
    return shared.solve(targets)


def _in_caller_order(order, dtype, columns, *parts):
    """The chunks' sums (in the sorted order) put back at their targets' places."""
    ans = np.empty((len(order),) + columns, dtype)
    if parts:
        ans[order] = np.concatenate(parts)
    return ans


def _morton_order(t):
    """Permutation sorting the points along the Z-order curve of a fine grid over
    their bounding box, binned by the solvers' rule (non-finite coordinates, which
    "exact" accepts, clamp to a side). Only the work per chunk depends on it: the
    cube and Depth are pinned, so every target's sum has the same bits in any chunk."""
    dim = t.shape[1]
    bits = _MORTON_BITS[dim]
    x = np.asarray(t, np.float64)
    finite = np.isfinite(x)
    lo = np.array([x[finite[:, d], d].min(initial=np.inf) for d in range(dim)])
    hi = np.array([x[finite[:, d], d].max(initial=-np.inf) for d in range(dim)])
    lo[~np.isfinite(lo)] = 0.0
    extent = float(np.max(hi - lo, initial=0.0)) if np.isfinite(hi).all() else 0.0
    cells = _pynelo._geometry.box_coords(t, lo, extent or 1.0, 1 << bits)
    return np.argsort(_pynelo._geometry.morton_keys(cells, bits), kind="stable")


def _dask_threads():
    """Threads the current Dask scheduler runs tasks on."""
    try:
        from distributed import default_client
        return max(1, sum(default_client().nthreads().values()))
    except (ImportError, ValueError):
        return max(1, dask.config.get("num_workers", None) or os.cpu_count() or 1)


def _local(a):
    return None if a is None else np.asarray(a)


def _computed(targets, sources, weights):
    """(targets, sources, weights) computed on the client in one pass, with the
    targets' row chunks (None for a NumPy targets). A Dask targets is computed
    block by block, so its chunk sizes are known also where Dask does not know
    them (after boolean masking, X[X[:, 0] > 0.5])."""
    if not isinstance(targets, da.Array):
        return (*(_local(a) for a in dask.compute(targets, sources, weights, traverse=False)), None)
    grid = targets.to_delayed()  # blocks: (rows,) or (rows, columns)
    flat = list(grid.ravel())
    *blocks, sources, weights = dask.compute(*flat, sources, weights, traverse=False)
    if grid.ndim == 1:
        return np.concatenate(blocks), _local(sources), _local(weights), tuple(len(b) for b in blocks)
    rows = [blocks[i * grid.shape[1]:(i + 1) * grid.shape[1]] for i in range(grid.shape[0])]
    return np.block(rows), _local(sources), _local(weights), tuple(len(r[0]) for r in rows)


def kernel_sum(targets, sources, weights=None, *, kernel="inverse_distance", epsilon=None, method="auto", tol=None,
               skip_coincident=False, threads=None, domain=None, chunk_size=None, fast_arithmetic=None,
               m2l_compression=True):
    """Compute pynelo.kernel_sum with the targets split into Dask tasks, as a Dask array.

    The result, computed on any Dask scheduler, equals bit for bit
    pynelo.kernel_sum(targets, sources, weights, same options, verify=False)
    on one machine when both run the same method (the plan is made once, from
    all points, and pinned): every method given explicitly, and "auto" where
    the local call also chooses "exact" or "fmm". "auto" chooses among
    "exact" and "fmm" here ("adaptive_fmm" cannot be split), so where the local
    "auto" takes "adaptive_fmm" the results agree within tol, not in the bits.
    It does not check its own result: pynelo.kernel_sum's check raises
    poly_ord when its estimate exceeds tol; where it needs no retry (the usual
    case) the two give the same bits.

    Parameters
    ----------
    targets : array_like or dask.array.Array, shape (n_t,) or (n_t, d)
        A Dask array is computed on the client first: the plan (bounding cube,
        Depth, "auto"'s choice) and the sorting into chunks need every target.
        The result then has its chunks (computed, where Dask does not know
        them, as after boolean masking).
    sources, weights : array_like or dask.array.Array
        As for pynelo.kernel_sum; Dask arrays are computed on the client. Every
        worker holds all sources and weights (fetched once per worker).
    kernel : str or callable, default "inverse_distance"
        As for pynelo.kernel_sum. A kernel other than a built-in one must
        pickle to run on worker processes.
    epsilon : float, optional
        As for pynelo.kernel_sum.
    method : str, default "auto"
        As for pynelo.kernel_sum, except "adaptive_fmm" (its tree depends on
        the targets solved together: ValueError).
    tol : float, optional
        As for pynelo.kernel_sum.
    skip_coincident : bool, default False
        As for pynelo.kernel_sum.
    threads : int, optional
        Threads of each task's solver. None (default): 1, as Dask runs one
        task per worker thread (LocalCluster and dask-jobqueue give one thread
        per core); with threads_per_worker=1 and k cores per worker pass k.
        The bits do not depend on it.
    domain : (origin, length), optional
        As for pynelo.kernel_sum.
    chunk_size : int, optional
        Targets per task; default: n_t split evenly over the threads of the
        current scheduler (the distributed client's workers if one is active,
        else this machine), at least 1000. The source side of the solve
        (binning the sources, and for "fmm" / "tree" / "nrnmm" their multipole
        expansions) is built once per worker and shared by its tasks;
        "exact" has none.
    fast_arithmetic : bool or None, default None
        As for pynelo.kernel_sum (None is settled here, on the client, so every
        worker gets the same arithmetic).
    m2l_compression : bool, default True
        As for pynelo.kernel_sum.

    Returns
    -------
    dask.array.Array
        Of shape (n_t,), or (n_t, k) for weights (n_s, k) (one chunk of
        columns), the dtype pynelo.kernel_sum gives, in the targets' order.

    Raises
    ------
    TypeError, ValueError
        Argument errors, as pynelo.kernel_sum's, raised at the call.
    RuntimeError
        Solver errors, such as a point outside `domain`, raised when the
        array is computed.

    Warns
    -----
    pynelo.CoincidentWarning
        At the call, when targets lie on sources, the kernel is infinite at
        distance 0 and skip_coincident is False (those potentials are inf).

    Examples
    --------
    Without a distributed Client, ``compute()`` runs on Dask's threads here:

    >>> import numpy as np
    >>> import pynelo, pynelo.dask
    >>> rng = np.random.default_rng(0)
    >>> x, y, w = rng.random((3000, 3)), rng.random((2000, 3)), rng.random(2000)
    >>> lazy = pynelo.dask.kernel_sum(x, y, w, tol=1e-4, chunk_size=1000)
    >>> lazy.chunks
    ((1000, 1000, 1000),)
    >>> ans = lazy.compute()
    >>> bool(np.array_equal(ans, pynelo.kernel_sum(x, y, w, tol=1e-4, verify=False)))
    True
    """
    targets, sources, weights, caller_chunks = _computed(targets, sources, weights)
    inputs = _inputs._inputs(targets, sources, weights)
    cube = _api._domain(domain, inputs.dim)
    if chunk_size is not None and (isinstance(chunk_size, bool) or not isinstance(chunk_size, (int, np.integer))
                                   or chunk_size < 1):
        raise ValueError(f"chunk_size must be an integer >= 1, got {chunk_size!r}")
    if method == "adaptive_fmm":
        # Its tree is built on the targets it is given: a chunk's sums would
        # differ from the whole solve's.
        raise ValueError('pynelo.dask cannot split method "adaptive_fmm" (its tree depends on which targets are '
                         'solved together); use "fmm", "tree", "nrnmm", "exact" or "auto"')
    plan = _api._configure(inputs, kernel, epsilon, method, tol, skip_coincident,
                           1 if threads is None else threads, fast_arithmetic=fast_arithmetic,
                           m2l_compression=m2l_compression)
    if cube is not None:
        plan.solver.set_domain(*cube)
    else:
        plan = _api._centred(plan, kernel)
    solver, t, s, w = plan.solver, plan.args[0], plan.args[-1], inputs.w
    # Pin what a solve would choose from the points it is given: the cube
    # (from all targets and sources) and Depth (from the number of targets).
    solver_type = solver.get_solver_type()
    if solver_type in _GRIDDED and len(t) and len(s):
        depth, nrn_n = solver._grid(t, s)[2:]
        if cube is None:
            solver._set_domain_of_points(t, s)
        if solver_type == "nrnmm":
            solver.set_nrn_N(nrn_n)
        else:
            solver.set_Depth(depth)

    # The lazy result cannot be looked at here, so the points are: a target on a
    # source under a kernel infinite at 0 makes its potential inf.
    if _api._singular_unskipped(dict(kernel=kernel, skip_coincident=skip_coincident)) \
            and _api._on_sources(inputs.t, inputs.s):
        warnings.warn(_api._coincident_message("pynelo.dask.kernel_sum", kernel, ""), _api.CoincidentWarning,
                      stacklevel=2)
    n_t = len(t)
    if chunk_size is None:
        chunk_size = max(1000, math.ceil(n_t / _dask_threads()))
    order = _morton_order(t)
    token = uuid.uuid4().hex
    shared = dask.delayed(_Sources(solver, s, w), name=f"pynelo-sources-{token}")
    parts = [dask.delayed(_solve_chunk, pure=True)(shared, t[order[i:i + chunk_size]],
                                                   dask_key_name=f"pynelo-chunk-{token}-{k}")
             for k, i in enumerate(range(0, n_t, chunk_size))]
    columns = np.shape(w)[1:]  # (k,) for k weight vectors
    ans = dask.delayed(_in_caller_order, pure=True)(order, inputs.dtype, columns, *parts,
                                                    dask_key_name=f"pynelo-sum-{token}")
    result = da.from_delayed(ans, shape=(n_t,) + columns, dtype=inputs.dtype)
    if not n_t:
        return result
    # The caller's chunks as one explicit tuple (a bare tuple of ints would be
    # read as a chunk size per axis, and an empty chunk as a size of 0).
    rows = (caller_chunks,) if caller_chunks else (chunk_size,)
    return result.rechunk(rows + tuple((c,) for c in columns))
