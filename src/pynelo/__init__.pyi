"""pynelo: kernel sums ans_i = sum_j K(x_i, y_j) w_j over point sets in 1, 2 and 3 dimensions.

kernel_sum(targets, sources, weights) is the one call: it picks the class, the
solver and its settings from the arrays and a tolerance. The six classes nelod1,
nelod2, nelod3 (float64) and nelof1, nelof2, nelof3 (float32) give full control.
"""
from typing import Any, Callable, Generic, Literal, Sequence, TypeVar, overload

import numpy
import numpy.typing as npt

_F = TypeVar("_F", numpy.float32, numpy.float64)
_Method = Literal["auto", "exact", "exact_matvec", "fmm", "adaptive_fmm", "tree", "nrnmm"]
_SolverType = Literal["exact", "exact_matvec", "fmm", "adaptive_fmm", "tree", "nrnmm"]

class ToleranceWarning(UserWarning): ...
class CoincidentWarning(RuntimeWarning): ...

__version__: str

@overload
def show_config(mode: Literal["stdout"] = ...) -> None: ...
@overload
def show_config(mode: Literal["dicts"]) -> dict[str, Any]: ...

from .stats import gaussian_kde as gaussian_kde

class Plan:
    """Kernel sums over fixed points planned once (as kernel_sum plans them) and
    applied to many weight vectors: apply(weights (n_s,) or (n_s, k), out=None);
    update(targets, sources) moves the points keeping the choices; info;
    as_linear_operator() (scipy.sparse.linalg.LinearOperator)."""
    def __init__(
        self,
        targets: npt.ArrayLike,
        sources: npt.ArrayLike | None = None,
        *,
        kernel: str | Callable[[list[float], list[float]], float] = "inverse_distance",
        epsilon: float | None = None,
        method: _Method = "auto",
        tol: float | None = None,
        skip_coincident: bool = False,
        threads: int | None = None,
        domain: tuple[Sequence[float] | npt.ArrayLike, float] | None = None,
        dtype: npt.DTypeLike | None = None,
        verify: bool = True,
        fast_arithmetic: bool | None = None,
        m2l_compression: bool | float | None = True,
        columns: int = 1,
        gradient: bool = False,
        dipoles: bool = False,
    ) -> None: ...
    def update(self, targets: npt.ArrayLike | None = None, sources: npt.ArrayLike | None = None) -> "Plan": ...
    @property
    def shape(self) -> tuple[int, int]: ...
    @property
    def dtype(self) -> numpy.dtype[Any]: ...
    @property
    def info(self) -> dict[str, Any]: ...
    def apply(
        self,
        weights: npt.ArrayLike | None = None,
        out: npt.NDArray[Any] | None = None,
        *,
        verify: bool | None = None,
        progress: bool = False,
        return_info: bool = False,
        gradient: bool = False,
        dipoles: npt.ArrayLike | None = None,
        grad_out: npt.NDArray[Any] | None = None,
    ) -> Any: ...
    __call__ = apply
    def solve(
        self,
        b: npt.ArrayLike,
        shift: float | npt.ArrayLike = 0.0,
        *,
        tol: float | None = None,
        method: Literal["auto", "cg", "gmres"] = "auto",
        preconditioner: Literal["auto", "nystrom", "schwarz", "none"] = "auto",
        maxiter: int | None = None,
        x0: npt.ArrayLike | None = None,
        rank: int | None = None,
        progress: bool = False,
        return_info: bool = False,
    ) -> Any: ...
    def as_linear_operator(self) -> Any: ...

def kernel_solve(
    points: npt.ArrayLike,
    b: npt.ArrayLike,
    shift: float | npt.ArrayLike = 0.0,
    *,
    kernel: str | Callable[[list[float], list[float]], float] = "inverse_distance",
    epsilon: float | None = None,
    tol: float | None = None,
    method: Literal["auto", "cg", "gmres"] = "auto",
    preconditioner: Literal["auto", "nystrom", "schwarz", "none"] = "auto",
    maxiter: int | None = None,
    x0: npt.ArrayLike | None = None,
    rank: int | None = None,
    skip_coincident: bool = False,
    threads: int | None = None,
    progress: bool = False,
    return_info: bool = False,
) -> Any: ...

from .interpolate import RBFInterpolator as RBFInterpolator
from .kernel_ridge import KernelRidge as KernelRidge

def kernel_sum(
    targets: npt.ArrayLike,
    sources: npt.ArrayLike,
    weights: npt.ArrayLike | None = None,
    *,
    kernel: str | Callable[[list[float], list[float]], float] = "inverse_distance",
    epsilon: float | None = None,
    method: _Method = "auto",
    tol: float | None = None,
    skip_coincident: bool = False,
    threads: int | None = None,
    domain: tuple[Sequence[float] | npt.ArrayLike, float] | None = None,
    out: npt.NDArray[Any] | None = None,
    progress: bool = False,
    verify: bool = True,
    return_info: bool = False,
    fast_arithmetic: bool | None = None,
    m2l_compression: bool | float | None = True,
    gradient: bool = False,
    dipoles: npt.ArrayLike | None = None,
    kernel_gradient: Callable[[Any, Any], Sequence[float]] | Any | None = None,
) -> Any:
    """The kernel sums ans[i] = sum_j K(targets[i], sources[j]) * weights[j], in one call.

    targets: (n_t,) or (n_t, d), d = 1..3; sources: (n_s,) or (n_s, d); weights:
    (n_s,), (n_s, k) (k weight vectors, column j the same bits as alone) or None
    (all 1). The result is float32 when the inputs promote to float32, float64
    otherwise; it is a new array, or `out` (writable, shape (n_t,) or (n_t, k),
    that dtype), written only on success.

    kernel: a built-in kernel by name ("inverse_distance", 1/|x - y|, the
    default; "yukawa", "log", "gaussian", ... as set_kernel takes), or anything
    set_fn2 takes (a callable K(x, y) of two lists of d floats, a compiled
    kernel). epsilon: a built-in kernel's scale (s = epsilon |x - y|), required
    for the kernels with a length scale. method: "auto" (the cheapest of
    "exact", "fmm" and "adaptive_fmm" by measured cost models on these points;
    "exact" for callable kernels and for tol below what the fast solvers
    reach) or a solver forced. tol: relative L2 error over all targets against
    the float64 direct sum to stay below (default 1e-6; float32: its floor
    1e-5); poly_ord (and Depth for "fmm") are chosen for it; finite, > 0, and
    >= 1e-5 for float32. verify=True: the result is checked on 64-256 sampled
    targets against a direct sum, with retries at higher orders (or "exact")
    while the estimate exceeds tol, else a pynelo.ToleranceWarning; a result
    that passes keeps its bits. return_info=True: returns (ans, info) with the
    method, settings, estimated error, retries and timings. skip_coincident, threads: passed to
    set_skip_coincident / set_threads when not at their default; domain:
    (origin, length), a fixed cube for the fast solvers' grids (set_domain;
    points outside raise RuntimeError), None for the bounding cube; progress=True:
    one tqdm progress bar for the whole sum (sums longer than about a second).
    fast_arithmetic=True: a built-in kernel runs with the classes' fast
    arithmetic (set_fast_arithmetic, a few ulp) and M2M / L2L one axis at a
    time (set_separable_translations) with P2M / L2P's Chebyshev polynomials by
    their recurrence (set_chebyshev_recurrence); False: the correctly rounded one,
    the dense M2M / L2L and cos(i acos(y)), the classes' defaults; None (default):
    the separable M2M / L2L, the recurrence, and the fast 1/sqrt where it is faster
    on this CPU. m2l_compression=True (default): in 3D
    "fmm" / "adaptive_fmm" translate in the compressed basis (threshold tol / 3)
    where the cost model finds it cheaper; False or None: off; a number: that
    threshold.

    Raises TypeError / ValueError naming a bad argument (including a non-finite
    coordinate with "auto" or a fast solver), RuntimeError from the solver;
    exceptions of a Python kernel propagate.
    """

class _Solver(Generic[_F]):
    # Stub-only base: the six classes have these methods each; they share no base at run time.
    def __init__(self) -> None:
        """A solver with the default settings: "exact", poly_ord 1, Depth -1, nrn_N -1,
        trans_sym_flag 0, leaf_size 192, the built-in kernel 1/|x - y|."""
    @overload
    def solve(self, target: npt.ArrayLike, source_weight: npt.ArrayLike, source: npt.ArrayLike, ans: npt.NDArray[_F], /) -> None:
        """Weighted sum: ans[i] = sum_j K(target[i], source[j]) * source_weight[j].

        target: (n_t, DIM); source_weight: (n_s,); source: (n_s, DIM); ans: (n_t,)
        writable array of the class's dtype, overwritten with the sums only after
        the solve succeeded. Inputs are converted to the class's dtype (lists,
        other dtypes, any strides). Raises RuntimeError for bad arrays (checked in
        a fixed order), bad settings, an unknown solver type, non-finite
        coordinates in the fast solvers, or a kernel result that is not a float;
        a Python kernel's exception propagates. ans is unchanged after an error.
        """
    @overload
    def solve(self, target: npt.ArrayLike, source: npt.ArrayLike, ans: npt.NDArray[_F], /) -> None:
        """Unweighted sum: ans[i] = sum_j K(target[i], source[j]) (the bits of weights 1)."""
    def solve_full(self, target: npt.ArrayLike, source_weight: npt.ArrayLike | None, dipoles: npt.ArrayLike | None,
                   source: npt.ArrayLike, ans: npt.NDArray[_F] | None, grad: npt.NDArray[_F] | None, /) -> None:
        """Potentials (ans: (n_t,) or (n_t, k)) and gradients (grad: (n_t, DIM) or (n_t, k, DIM)) of charges
        (source_weight: (n_s,) or (n_s, k)) and/or dipoles ((n_s, DIM) or (n_s, k, DIM)); None for what is not
        given or wanted. "exact" and "exact_matvec". ans and grad are written only on success."""
    def solve_gradient(self, target: npt.ArrayLike, source_weight: npt.ArrayLike, source: npt.ArrayLike,
                       ans: npt.NDArray[_F] | None, grad: npt.NDArray[_F] | None, /) -> None:
        """solve_full(target, source_weight, None, source, ans, grad)."""
    def set_grad_fn1(self, fn: Callable[[Any], Sequence[float] | float] | Any | None, /, *, vectorized: bool = False) -> None:
        """grad_fn(d): the gradient of a set_fn1 kernel at d = x - y (DIM values; dipoles may use it), or a compiled
        gradient with C signature void (const T *d, T *out[, void *user_data]); pickled with the object."""
    def set_grad_fn2(self, fn: Callable[[Any, Any], Sequence[float]] | Any | None, /, *,
                     vectorized: bool = False) -> None:
        """grad_fn(x, y): grad_x K of a set_fn2 kernel (DIM values; charges only), or a compiled gradient with C
        signature void (const T *x, const T *y, T *out[, void *user_data]); pickled with the object."""
    def check_blas(self) -> bool:
        """Always False: pynelo uses its own dense kernels, never a BLAS."""
    @overload
    def set_fn1(self, fn: Callable[[list[float]], float] | None, /) -> None:
        """Kernel K(x, y) = fn(x - y), the difference as a list of DIM floats, or a compiled kernel (numba cfunc,
        scipy.LowLevelCallable, ctypes pointer) with C signature T (const T *d[, void *user_data]); kept for pickling."""
    @overload
    def set_fn1(self, fn: Callable[[npt.NDArray[numpy.float64]], npt.ArrayLike], *, vectorized: bool) -> None:
        """vectorized=True: fn(d) gets a float64 array (m, DIM) of differences and returns m values."""
    @overload
    def set_fn2(self, fn: Callable[[list[float], list[float]], float] | None, /) -> None:
        """Kernel K(x, y) = fn(x, y), lists of DIM floats, or a compiled kernel with C signature
        T (const T *x, const T *y[, void *user_data]); None empties it (solving then raises)."""
    @overload
    def set_fn2(self, fn: Callable[[npt.NDArray[numpy.float64], npt.NDArray[numpy.float64]], npt.ArrayLike], *,
                vectorized: bool) -> None:
        """vectorized=True: fn(x, y) gets two float64 arrays (m, DIM), row k one pair, and returns m values."""
    def set_kernel(self, name: str, epsilon: float = 1.0) -> None:
        """A built-in kernel by name ("inverse_distance", "yukawa", "log", "gaussian", "exponential", "matern32",
        "matern52", "inverse_multiquadric", "inverse_quadratic", "multiquadric", "thin_plate_spline", "linear",
        "cubic", "quintic") with scale epsilon; RuntimeError for an unknown name or a bad epsilon."""
    def set_solver_type(self, solver_type: _SolverType, /) -> None:
        """"exact" (default), "exact_matvec", "fmm", "adaptive_fmm", "tree" or "nrnmm"; an unknown name raises at
        solve."""
    def set_nrn_N(self, nrn_N: int, /) -> None:
        """Boxes per side of "nrnmm"; below 1 (default -1): chosen from n_s at the next solve and kept."""
    def set_poly_ord(self, poly_ord: int, /) -> None:
        """Chebyshev order p of the fast solvers (p + 1 nodes per axis); default 1; -1: near field only."""
    def set_Depth(self, Depth: int, /) -> None:
        """Tree levels of "fmm" and "tree"; below 1 (default -1): trunc(ln(n_t) / DIM) + 1 at the next solve, kept."""
    def set_trans_sym_flag(self, trans_sym_flag: int, /) -> None:
        """1 declares K(x, y) = f(x - y): "fmm" and "adaptive_fmm" build one M2L matrix per box offset.
        Default 0."""
    def set_leaf_size(self, leaf_size: int, /) -> None:
        """Most sources, and most targets, per leaf of "adaptive_fmm"; default 192; below 1 raises RuntimeError."""
    def get_leaf_size(self) -> int:
        """The leaf size of "adaptive_fmm"."""
    def set_threads(self, threads: int, /) -> None:
        """Threads of the next solves (same bits at every count); below 1 (default 0): the process default."""
    def get_threads(self) -> int:
        """Threads the next solve will use."""
    def set_skip_coincident(self, skip_coincident: bool, /) -> None:
        """True leaves out every pair whose target and source coordinates are all equal; default False."""
    def get_skip_coincident(self) -> bool:
        """The skip_coincident setting."""
    def set_fast_arithmetic(self, fast_arithmetic: bool, /) -> None:
        """True: 1/sqrt of "inverse_distance" and "inverse_multiquadric" in a fast fixed arithmetic
        (multiplications, within 2 ulp, the same bits everywhere); default False: every bit as before."""
    def get_fast_arithmetic(self) -> bool:
        """The fast_arithmetic setting."""
    def set_separable_translations(self, separable_translations: bool, /) -> None:
        """True: M2M and L2L of "fmm", "adaptive_fmm" and "tree" one axis at a time (a fixed order of its own,
        the same bits everywhere); default False: the dense matrices, every bit as before."""
    def get_separable_translations(self) -> bool:
        """The separable_translations setting."""
    def set_quantised_side(self, quantised_side: bool, /) -> None:
        """True: the fast solvers' bounding cube has its side rounded up on a grid of 129 values per octave (points moved a
        little keep it, and the tables keyed by it); default False: the points' extent, every bit as before."""
    def get_quantised_side(self) -> bool:
        """The quantised_side setting."""
    def set_chebyshev_recurrence(self, chebyshev_recurrence: bool, /) -> None:
        """True: P2M and L2P form each point's Chebyshev T_i by the three-term recurrence (a few ulp per
        degree, the same bits everywhere); default False: cos(i acos(y)), every bit as before."""
    def get_chebyshev_recurrence(self) -> bool:
        """The chebyshev_recurrence setting."""
    def set_m2l_compression(self, m2l_compression: float, /) -> None:
        """A threshold in (0, 1): "fmm" with trans_sym_flag 1 translates in a compressed basis; 0 (default): off."""
    def get_m2l_compression(self) -> float:
        """The m2l_compression threshold."""
    @overload
    def set_domain(self, origin: None, /) -> None:
        """Removes the fixed cube: the fast solvers use the points' bounding cube again."""
    @overload
    def set_domain(self, origin: Sequence[float] | npt.ArrayLike, length: float, /) -> None:
        """Fixes the cube [origin, origin + length]^DIM of the fast solvers; every solver refuses points outside."""
    def get_domain(self) -> tuple[tuple[float, ...], float] | None:
        """None, or the fixed cube as (origin tuple, length)."""
    def _grid(self, target: npt.ArrayLike, source: npt.ArrayLike, /) -> tuple[tuple[float, ...], float, int, int]:
        """(origin, length, Depth, nrn_N) a solve of these points would use: the exact cube, and the defaults."""
    def _set_domain_of_points(self, target: npt.ArrayLike, source: npt.ArrayLike, /) -> None:
        """Pins their bounding cube as the domain, accepting every point of their bounding box."""
    def get_solver_type(self) -> str:
        """The solver type."""
    def get_poly_ord(self) -> int:
        """The Chebyshev order p."""
    def get_Depth(self) -> int:
        """The tree levels; after an "fmm" or "tree" solve, the value it chose."""
    def get_nrn_N(self) -> int:
        """The boxes per side of "nrnmm"; after an "nrnmm" solve, the value it chose."""
    def get_trans_sym_flag(self) -> int:
        """The translation-invariance flag."""
    def get_timings(self) -> dict[str, float]:
        """Stage timings in whole milliseconds ("P2M", "M2L", ..., "total time(<solver type>)")."""
    def __copy__(self) -> "_Solver[_F]": ...
    def __deepcopy__(self, memo: dict[int, Any], /) -> "_Solver[_F]": ...
    def __getstate__(self) -> dict[str, Any]:
        """Settings and kernel (pickle.PicklingError naming the kernel if it cannot be pickled)."""
    def __setstate__(self, state: dict[str, Any], /) -> None: ...

class nelod1(_Solver[numpy.float64]):
    """Kernel sums over 1D points in float64."""

class nelod2(_Solver[numpy.float64]):
    """Kernel sums over 2D points in float64."""

class nelod3(_Solver[numpy.float64]):
    """Kernel sums over 3D points in float64."""

class nelof1(_Solver[numpy.float32]):
    """Kernel sums over 1D points in float32."""

class nelof2(_Solver[numpy.float32]):
    """Kernel sums over 2D points in float32."""

class nelof3(_Solver[numpy.float32]):
    """Kernel sums over 3D points in float32."""
