"""kernel_sum: the kernel sum of NumPy arrays in one call, with the class, solver and
settings chosen from the arrays and a tolerance."""
from __future__ import annotations

import math
import numbers
import os
import time
import warnings
from typing import Any, Callable, NamedTuple

import numpy as np

from . import _pynelo, _tuning
from ._inputs import (_Inputs, _check_out, _dipoles, _first_non_finite, _flag, _flags, _inputs, _real_array,
                      _weights)

SOLVERS = ("exact", "exact_matvec", "fmm", "adaptive_fmm", "tree", "nrnmm")
METHODS = ("auto",) + SOLVERS
DEFAULT_TOL = 1e-6  # float64; float32 defaults to its floor

_CLASSES = {
    (np.dtype(np.float64), 1): _pynelo.nelod1, (np.dtype(np.float64), 2): _pynelo.nelod2,
    (np.dtype(np.float64), 3): _pynelo.nelod3, (np.dtype(np.float32), 1): _pynelo.nelof1,
    (np.dtype(np.float32), 2): _pynelo.nelof2, (np.dtype(np.float32), 3): _pynelo.nelof3,
}


class _Kernel(NamedTuple):
    configure: Callable[[Any, float], None]  # (new solver, epsilon): sets the kernel up
    extra_order: int  # poly_ord added to the one measured for 1/r at the same tol
    scale_free: bool = False  # epsilon at most rescales the sum (or the RBF convention leaves it at 1)


def _builtin(name):
    def configure(solver, epsilon):
        if not (math.isfinite(epsilon) and epsilon >= 0):
            raise ValueError(f"epsilon must be finite and >= 0, got {epsilon!r}")
        try:
            solver.set_kernel(name, epsilon)
        except RuntimeError as e:  # an epsilon whose powers overflow (the kernels' own check)
            raise ValueError(str(e).split(" ERROR : ", 1)[-1]) from None
    return configure


# Built-in kernels by name (the classes' set_kernel). The tolerance table was
# measured with 1/r; the others get one order more, which covers the slowest
# converging of them (the Gaussian, bench/kernel_accuracy.py).
_KERNEL_NAMES = _pynelo.kernel_names
# Kernels that need no epsilon in kernel_sum: 1/s, s, s^3, s^5 only scale by a
# constant, "log" ignores it, and "thin_plate_spline" follows SciPy's
# RBFInterpolator (epsilon 1; another epsilon adds eps^2 log(eps) r^2, a term an
# RBF fit's polynomial absorbs). Every other kernel has a length scale.
_SCALE_FREE = ("inverse_distance", "log", "linear", "cubic", "quintic", "thin_plate_spline")
_KERNELS = {name: _Kernel(_builtin(name),
                          extra_order=0 if name == "inverse_distance" else 1, scale_free=name in _SCALE_FREE)
            for name in _KERNEL_NAMES}

# Interaction-list geometry of "fmm" per dimension: far partners of an interior
# box (children of the parent's neighbours that are not adjacent), and distinct
# far offsets (one translation matrix each when trans_sym_flag is 1).
_FAR_PARTNERS = {dim: len(_pynelo._geometry.interaction_list((2,) * dim, 8)) for dim in (1, 2, 3)}
_SLOTS = {dim: _pynelo._geometry.far_slots[dim] for dim in (1, 2, 3)}
_BUILTIN_TABLE = {dim: _pynelo._geometry.builtin_table_matrices[dim] for dim in (1, 2, 3)}
# Targets of a leaf are summed in blocks of this many, by itemsize.
_BLOCK = dict(_pynelo.block_widths)
# Planning bins points on dense grids of at most this many leaves, and at most
# this many points of each set (a regular sample of larger sets). 2^20: the
# same plans as 2^22 on 2e5-1e6 clustered 2D and uniform, Plummer and sphere 3D
# points, and a first plan in a process 0.01 s instead of 0.22 s at 2e5 2D
# points (a fresh 4M-bin count array costs its page faults).
_MAX_PLANNED_LEAVES = 1 << 20
_PLANNING_SAMPLE = 1 << 17


def _bounds(t, s):
    """Smallest and largest coordinate per axis over both point sets, in float64."""
    cols = [x[:, d] for x in (t, s) if len(x) for d in range(x.shape[1])]
    dim = t.shape[1]
    lo = np.array([min(float(c.min()) for c in cols[d::dim]) for d in range(dim)])
    hi = np.array([max(float(c.max()) for c in cols[d::dim]) for d in range(dim)])
    return lo, hi


def _poly_ord(dim, tol, even=False, kernel=None):
    """Smallest measured poly_ord whose error, with the safety factor, is at most tol (None: none is);
    even: the points fill their cube evenly (_fills_cube), the errors measured on such points;
    kernel: a built-in kernel's name, its own tables where measured (_tuning.KERNEL_FMM_ERROR)."""
    tables = _tuning.KERNEL_FMM_ERROR.get((kernel, dim))
    if tables is not None:
        table = tables[1] if even else tables[0]
    else:
        table = _tuning.FMM_ERROR_EVEN.get(dim, _tuning.FMM_ERROR[dim]) if even else _tuning.FMM_ERROR[dim]
    for p, err in enumerate(table):
        if err * _tuning.SAFETY <= tol:
            return p
    return None


_EVEN_COUNT = 64  # points per box of the evenness test (Poisson spread 1/8)


def _fills_cube(t, s):
    """True when targets and sources each fill the solver's cube evenly: on the
    finest grid of at least 64 boxes with about _EVEN_COUNT points of each set per
    box, every box holds between a quarter and 4 times the mean of each. Uniform
    points pass (their counts spread by 1/8 of the mean); clustered points,
    surfaces and slabs leave boxes empty or crowded and fail."""
    dim, n = t.shape[1], min(len(t), len(s))
    depth = 1
    while 2 ** (depth * dim) * _EVEN_COUNT <= n:
        depth += 1
    if depth < 3:
        return False
    boxes = 2 ** ((depth - 1) * dim)
    for c in _Grid(t, s, depth).counts[depth]:
        mean = c.sum() / boxes
        if c.min() < mean / 4 or c.max() > mean * 4:
            return False
    return True


def _memory_budget():
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") / 4
    except (ValueError, OSError, AttributeError):
        return 4e9


def _column_factors(columns):
    """(direct, point) cost of a solve with `columns` weight columns over one
    column's, for the direct parts (one kernel value per pair for every column)
    and the per-point interpolation (P2M, L2P); the translations (M2L, M2M, L2L)
    cost `columns` times one column's."""
    c = _tuning.COLUMNS
    return 1 + c["near"] * (columns - 1), 1 + c["point"] * (columns - 1)


def _adaptive_leaf_size(default, columns):
    """"adaptive_fmm"'s leaf_size for solves of `columns` columns: the default
    times sqrt(columns / direct factor), the balance of a far field linear in the
    columns against a direct part that shares its kernel values among them."""
    return default if columns == 1 else round(default * math.sqrt(columns / _column_factors(columns)[0]))


def _fmm_cost(dim, p, n_points, depth, near_pairs, threshold=0.0, tables=1, near_scale=1.0, columns=1, fill=None,
              near_leaves=0.0):
    """Modelled seconds of "fmm" (trans_sym_flag 1) at this Depth, from the measured constants;
    threshold > 0: the compressed M2L (3D; `tables` compressed tables built, 1 for 1/r);
    near_scale: the kernel's direct part against the calibration's; columns: weight
    columns per solve (see _column_factors); fill(level): the (M2L, box) fill of
    a level (_Grid.far_fill; None: full levels, as uniform points); near_leaves:
    the leaf pairs of the near field (_Grid.near_leaves; the tables with a
    near_leaf cost)."""
    c = _tuning.COST[dim]
    near_factor, point_factor = _column_factors(columns)
    nodes = (p + 1) ** dim
    levels = max(0, depth - 2)  # M2L runs on levels 2 .. Depth-1
    fills = [(2 ** (level * dim), fill(level) if fill else (1.0, 1.0)) for level in range(2, depth)]
    pairs = sum(n * f[0] for n, f in fills)  # boxes' worth of M2L
    boxes = sum(n * f[1] for n, f in fills)
    if threshold > 0 and dim == 3:
        k, r = _tuning.M2L_COMPRESSED, _m2l_rank(dim, p, threshold)
        m2l = ((k["m2l"] * r * r + k["m2l1"]) * _FAR_PARTNERS[dim] * pairs * columns
               + k["m2l_box"] * r * r * boxes * columns + _m2l_build(nodes) * min(tables, levels))
    else:
        m2l = ((c["m2l"] * nodes + c["m2l1"]) * _FAR_PARTNERS[dim] * nodes * pairs * columns
               + c.get("m2l_box", 0.0) * nodes * nodes * boxes * columns
               + c["table"] * _SLOTS[dim] * nodes * nodes * levels)
    near = c["near"] * near_pairs + c.get("near_leaf", 0.0) * near_leaves
    return (near * near_scale * near_factor + m2l + c["box"] * boxes * columns
            + c["leaf"] * 2 ** ((depth - 1) * dim) + (c["point"] * nodes + c["point0"]) * n_points * point_factor)


def _m2l_build(nodes):
    """Modelled seconds of one compressed M2L table's factorisation: build times
    nodes^build_power."""
    k = _tuning.M2L_COMPRESSED
    return k["build"] * nodes ** k["build_power"]


def _m2l_rank(dim, p, threshold):
    """Modelled rank the compressed M2L keeps at this threshold (3D 1/r, measured
    with bench/m2l_compressed.cpp): about 61 at 1e-5, then (p + 5) * 3.5 more per decade."""
    nodes = (p + 1) ** dim
    k = _tuning.M2L_COMPRESSED
    digits = -math.log10(threshold)
    if p < k["min_order"]:
        return nodes  # too few nodes for the compressed form to gain
    return min(nodes, max(k["rank_floor"], k["rank5"] + k["rank_slope"] * (p + 5) * (digits - 5)))


def _m2l_threshold(m2l_compression, tol, dim, builtin):
    """The compression threshold kernel_sum would use (0: off): True ties it to
    tol in 3D; a number is the threshold itself."""
    if m2l_compression is None or m2l_compression is False or builtin is None:
        return 0.0
    if m2l_compression is True:
        return tol * _tuning.M2L_THRESHOLD_PER_TOL if dim == 3 else 0.0
    return float(m2l_compression)


def _compressed_plan_terms(kernel, threshold, fast_arithmetic):
    """(tables, near_scale) of the cost model for this kernel and threshold:
    the compressed tables built (1/r: one, its levels are scaled copies; others
    one per level), and the direct part's factor. Plans with compression count
    the fast arithmetic's direct part (the calibration's is the correctly
    rounded one); without, they stay as before."""
    tables = 1 if kernel == "inverse_distance" else 1 << 20
    near_scale = _tuning.FAST_DIRECT.get(kernel, 1.0) if threshold > 0 and fast_arithmetic else 1.0
    return tables, near_scale


def _check_m2l_compression(m2l_compression, builtin):
    if m2l_compression is None or isinstance(m2l_compression, (bool, np.bool_)):
        return None if m2l_compression is None else bool(m2l_compression)
    if not isinstance(m2l_compression, numbers.Real):
        raise TypeError(f"m2l_compression must be True, False, None or a threshold in (0, 1), "
                        f"got {type(m2l_compression).__name__}")
    if not 0 < m2l_compression < 1:
        raise ValueError(f"m2l_compression must be a threshold in (0, 1) (or True, False, None), "
                         f"got {m2l_compression!r}")
    if builtin is None:
        raise ValueError("m2l_compression with a threshold applies to the built-in kernels (a callable kernel "
                         "is not known to be translation-invariant)")
    return float(m2l_compression)


def _adaptive_cost(dim, p, n_points, fill=1.0, threshold=0.0, tables=1, near_scale=1.0, columns=1):
    """Modelled seconds of "adaptive_fmm" (trans_sym_flag 1, default leaf_size; with
    columns > 1 the leaf_size of _adaptive_leaf_size, g = sqrt(columns * direct
    factor) times the constant and the M2L, the point term times the point factor):
    per point, a constant plus terms in the node count (P2M/L2P) and its square
    (M2L, times `fill`, see _partner_fill), measured on uniform points; with a
    compression threshold (3D) the M2L term takes the modelled rank's square
    instead, plus the tables' build; near_scale multiplies the constant, mostly
    the direct part."""
    c = _tuning.ADAPTIVE_COST[dim]
    nodes = (p + 1) ** dim
    m2l, build = c["m2l"] * nodes * nodes * fill, 0.0
    if threshold > 0 and dim == 3:
        k, r = _tuning.M2L_COMPRESSED, _m2l_rank(dim, p, threshold)
        m2l, build = k["adaptive_m2l"] * r * r * fill, _m2l_build(nodes) * tables
    near_factor, point_factor = _column_factors(columns)
    g = math.sqrt(columns * near_factor)
    return n_points * (c["point0"] * near_scale * g + c["point"] * nodes * point_factor + m2l * g) + build


def _partner_fill(t, s, dim):
    """How full the M2L partner lists of an adaptive tree are against uniform
    points: on a grid of about 192 points per occupied leaf, the occupied boxes
    2 steps away (not adjacent) per occupied box, over the same for a full grid.
    Points on a surface or a curve give well below 1. With
    _tuning.PARTNER_FILL_CROWDED a number, per point instead, a box of more than
    that many times both a leaf's worth and the mean occupied box counted as
    uniform points (the tree splits it, its structure below the grid's: the core
    of a Plummer sphere whose few far points stretch the grid), and the
    partners those of the tree's M2L lists (the children of the parent's
    neighbours, not adjacent: on a plane 27 of 189, where the boxes 2 steps
    away hold 16 of 98)."""
    n_points = len(t) + len(s)
    depth = 2
    while 2 ** (depth * dim) <= min(n_points / 24, 1 << 18):
        depth += 1
    counts = _Grid(t, s, depth).counts[depth]
    occupied = ((counts[0] + counts[1]) > 0).astype(np.int64)

    def ring(mask):
        return (_window_sum(mask, 2) - _window_sum(mask, 1)) * mask

    crowd = _tuning.PARTNER_FILL_CROWDED.get(dim)
    if crowd is None:
        full = float(ring(np.ones_like(occupied)).sum()) / occupied.size
        return min(1.0, float(ring(occupied).sum()) / max(int(occupied.sum()), 1) / full) if full else 1.0

    def far_list(mask):  # per box: the boxes of mask in its M2L list as the tree forms it
        near = _window_sum(_coarsen(mask), 1)  # the parent's neighbours' children
        for axis in range(mask.ndim):
            near = near.repeat(2, axis)
        return near - _window_sum(mask, 1)

    points = (counts[0] + counts[1]).astype(np.float64)
    full = far_list(np.ones_like(occupied)).astype(np.float64)
    crowded = points > crowd * max(192.0, points.sum() / occupied.sum())
    weight = float((points * full).sum())
    got = float((points * np.where(crowded, full, far_list(occupied))).sum())
    return min(1.0, got / weight) if weight else 1.0


def _flat_order(t, s):
    """One order more for points on an axis-aligned line or plane (an axis of
    (almost) no extent): they lie on the box faces of every level, the worst
    places for the expansions (measured: 1/r on a plane 1.45x tol at the 1/r rule)."""
    if t.shape[1] == 1 or not (len(t) and len(s)):
        return 0
    lo, hi = _bounds(t, s)
    extent = hi - lo
    return int(bool((extent < 1e-3 * extent.max()).any()))


def _epsilon(kernel, builtin, epsilon):
    """The epsilon to use: required for a built-in kernel with a length scale."""
    if epsilon is None:
        if builtin is not None and not builtin.scale_free:
            raise ValueError(f"kernel {kernel!r} has a length scale: pass epsilon= (s = epsilon |x - y|; e.g. "
                             f"1 / (a typical distance)); only {', '.join(repr(k) for k in _SCALE_FREE)} "
                             "run without it")
        return 1.0
    if isinstance(epsilon, bool) or not isinstance(epsilon, numbers.Real):
        raise TypeError(f"epsilon must be a number, got {type(epsilon).__name__}")
    return epsilon


def _extra_order(kernel, epsilon, dim, t, s):
    """poly_ord a built-in kernel needs beyond 1/r's at the same tol, from the
    table measured per kernel and epsilon times the points' extent."""
    table = _tuning.KERNEL_EXTRA_ORDER.get(kernel)
    if table is None:
        return _KERNELS[kernel].extra_order
    scale = 1.0
    if len(t) and len(s):
        lo, hi = _bounds(t, s)
        scale = epsilon * float((hi - lo).max()) or 1.0
    # the column of the nearest measured epsilon * extent, on a log scale
    col = min(range(len(table)), key=lambda i: abs(math.log(scale) - math.log(_tuning.KERNEL_SCALES[i])))
    return table[col] + _tuning.KERNEL_EXTRA_DIM.get((kernel, dim), 0)


def _fmm_memory(dim, p, depth, itemsize, builtin=False):
    """Bytes of "fmm"'s translation matrices and expansions; a built-in kernel's
    table is built a block of slots at a time (_BUILTIN_TABLE of them held)."""
    nodes = (p + 1) ** dim
    matrices = _BUILTIN_TABLE[dim] if builtin else _SLOTS[dim]
    table = matrices * nodes * nodes * itemsize if depth >= 3 else 0
    levels = sum(2 ** (level * dim) for level in range(depth))
    return table + levels * (2 * nodes * itemsize + 100)


def _window_sum(c, r):
    """Sum of c over the (2r + 1)^DIM boxes around each box (zero outside the grid)."""
    for axis in range(c.ndim):
        total = c.copy()
        for k in range(1, min(r, c.shape[axis] - 1) + 1):  # the neighbours k boxes up and down
            head = [slice(None)] * c.ndim
            tail = list(head)
            head[axis], tail[axis] = slice(None, -k), slice(k, None)
            total[tuple(tail)] += c[tuple(head)]
            total[tuple(head)] += c[tuple(tail)]
        c = total
    return c


def _coarsen(c):
    """Sums of the 2^DIM children of each box of the next coarser grid."""
    for axis in range(c.ndim):
        even = [slice(None)] * c.ndim
        odd = list(even)
        even[axis], odd[axis] = slice(0, None, 2), slice(1, None, 2)
        c = c[tuple(even)] + c[tuple(odd)]
    return c


def _m2l_pairs(tgt, src, adjacent=None):
    """M2L pairs of one level: boxes of tgt (0/1) times the boxes of src in their
    far lists (the children of the parent's neighbours, less their own neighbours),
    the first part summed per parent on the coarser grid; adjacent: the pairs of
    neighbours when counted already (_Grid.near_leaves)."""
    parents = float((_coarsen(tgt) * _window_sum(_coarsen(src), 1)).sum())
    if adjacent is None:
        adjacent = float((tgt * _window_sum(src, 1)).sum())
    return parents - adjacent


_FULL_PAIRS = {}  # (DIM, level): _m2l_pairs of a full grid


# A level's occupancy counts for the far-field fill when the planning sample holds
# this many points per occupied box of each set (fewer: boxes look empty that are
# not, and the level takes the fill of the deepest level above it that qualifies;
# at 4, 2e5 clustered 2D points sampled 1 in 2 planned Depth 9 where 8 ran 4% faster).
# 3D (where the count is used, the CPUs of _tuning.FAR_FILL_DIMS) also counts
# every level of a set counted whole (not sampled), whose empty boxes are empty:
# uniform points at 1e5 fill 0.45 of level 6's boxes, which the level above's
# fill put at 1, and the per-box terms followed the wrong count.
_FILL_SAMPLE = {2: 16, 3: 4}
_FILL_WHOLE_DIMS = (3,)


class _Grid:
    """Point counts per leaf as the solver bins them (its cube around both sets,
    2^(Depth-1) leaves per side) for every Depth up to `deepest`: one pass over the
    points at the finest grid, then sums of 2^DIM children per coarser level."""

    def __init__(self, t, s, deepest):
        dim = t.shape[1]
        n_side = 2 ** (deepest - 1)
        origin, length = _pynelo._geometry.cube(t, s, n_side, quantise=True)  # as _configure's solvers
        self.steps = tuple(-(-len(x) // _PLANNING_SAMPLE) for x in (t, s))

        def counts(x, step):  # large sets: every step-th point, counted step times
            flat = _pynelo._geometry.box_indices(x[::step], origin, length, n_side)
            return np.bincount(flat, minlength=n_side ** dim).reshape((n_side,) * dim) * step

        self.counts = {deepest: tuple(counts(x, step) for x, step in zip((t, s), self.steps))}
        for depth in range(deepest - 1, 0, -1):
            self.counts[depth] = tuple(_coarsen(c) for c in self.counts[depth + 1])
        self._fills = {}
        self._near = {}  # (depth, block): near_pairs
        self._leaves = {}  # depth: near_leaves
        self._masks = {}  # depth: occupied

    def near_pairs(self, depth, block):
        """Pairs the near field evaluates: each leaf's targets (in whole blocks of
        `block`) times the sources of its leaf and the adjacent leaves."""
        if (depth, block) not in self._near:
            tc, sc = self.counts[depth]
            self._near[depth, block] = float((-(-tc // block) * _window_sum(sc, 1)).sum()) * block
        return self._near[depth, block]

    def occupied(self, depth):
        """0/1 masks of the leaves with targets, with sources; small integers
        (uint16 holds the M2L counts of _m2l_pairs exactly) to count fast."""
        if depth not in self._masks:
            self._masks[depth] = tuple((c > 0).astype(np.uint16) for c in self.counts[depth])
        return self._masks[depth]

    def near_leaves(self, depth):
        """Leaf pairs the near field visits: leaves with targets times the
        adjacent leaves (and their own) with sources."""
        if depth not in self._leaves:
            tgt, src = self.occupied(depth)
            self._leaves[depth] = float((tgt * _window_sum(src, 1)).sum())
        return self._leaves[depth]

    def far_fill(self, level):
        """(M2L, box) fill of tree level `level` (2^level boxes per side) against a
        full grid: the M2L pairs the solver runs (target boxes with targets, their
        far partners with sources: the children of the parent's neighbours, not
        adjacent) over those of a grid full of both, and the boxes holding
        targets or sources (M2M, L2L) over all. Uniform points: (1, 1)."""
        if level not in self._fills:
            fill = (1.0, 1.0)
            if level >= 2:
                fill = self.far_fill(level - 1)
                tc, sc = self.counts[level + 1]
                need, whole = _FILL_SAMPLE.get(tc.ndim, 16), tc.ndim in _FILL_WHOLE_DIMS
                if all((whole and step == 1) or c.sum() / step >= need * max(int((c > 0).sum()), 1)
                       for c, step in zip((tc, sc), self.steps)):
                    tgt, src = self.occupied(level + 1)
                    key = (tgt.ndim, level)
                    if key not in _FULL_PAIRS:
                        _FULL_PAIRS[key] = _m2l_pairs(np.ones_like(tgt), np.ones_like(src))
                    full = _FULL_PAIRS[key]
                    fill = (_m2l_pairs(tgt, src, self.near_leaves(level + 1)) / full,
                            float((tgt.sum() + src.sum()) / (2 * tgt.size)))
            self._fills[level] = fill
        return self._fills[level]


def _deepest_depth(dim, p, itemsize, n_points, builtin=False):
    """Deepest Depth worth planning: leaves within the planning grid, at most 64 per
    point, and the levels within memory."""
    budget, depth = _memory_budget(), 1
    while (depth < 31 and 2 ** (depth * dim) <= min(_MAX_PLANNED_LEAVES, 64 * n_points)
           and _fmm_memory(dim, p, depth + 1, itemsize, builtin) <= budget):
        depth += 1
    return depth


def _plan_depth(t, s, dim, p, itemsize, threshold=0.0, tables=1, near_scale=1.0, columns=1, builtin=False,
                grids=None, occupied=False, bound=math.inf):
    """(Depth, modelled seconds) of the cheapest "fmm" tree for these points
    (threshold, tables: the compressed M2L's, see _fmm_cost); grids: a dict
    that keeps the point counts for further calls on the same points.

    Counts the near-field pairs per Depth on the points themselves: clustered
    points need deeper trees than the default trunc(ln(n_t) / DIM) + 1. occupied:
    the far field too, on the occupied boxes (the solver skips empty ones where
    a built-in kernel runs; in _tuning.FAR_FILL_DIMS). Only for the scale-free
    kernels, whose error does not depend on the Depth: a deeper tree moves a
    Gaussian's pairs of the kernel's own scale into the far field (2D KDE
    tails: p 7 to 11 after retries). bound: the search stops where the far
    field alone reaches it (the cost of "adaptive_fmm", which "fmm" then cannot beat)."""
    n_points = len(t) + len(s)
    grid = None

    def cost(depth, near, leaves=0.0):
        fill = grid.far_fill if grid is not None and occupied and dim in _tuning.FAR_FILL_DIMS else None
        return _fmm_cost(dim, p, n_points, depth, near, threshold, tables, near_scale, columns, fill, leaves)
    best = (1, cost(1, float(len(t)) * len(s)))
    deepest = _deepest_depth(dim, p, itemsize, n_points, builtin)
    # stop at the first Depth dearer than the one above it, past Depth 3 (the
    # first with a far field: Depth 2 only adds boxes to the direct sum)
    rising = dim in _tuning.DEPTH_STOPS_RISING
    last = best[1]
    for depth in range(2, deepest + 1):
        if grid is None:
            grids = {} if grids is None else grids
            if deepest not in grids:
                grids[deepest] = _Grid(t, s, deepest)
            grid = grids[deepest]
        if cost(depth, 0.0) >= min(best[1], bound):
            break  # the far field only grows with depth
        leaves = grid.near_leaves(depth) if _tuning.COST[dim].get("near_leaf") else 0.0
        c = cost(depth, grid.near_pairs(depth, _BLOCK[itemsize]), leaves)
        if c < best[1]:
            best = (depth, c)
        elif rising and depth > 3 and c > last:
            break
        last = c
    return best


# What info["reason"] says when "auto" chose "exact" (the keys of the settings it does not use are None).
_EXACT_REASONS = {
    "callable": "a callable kernel: 'auto' sums it directly (the fast solvers' tol assumes a smooth kernel; "
                "force one with method=)",
    "tol": "tol (for every output asked for) is below what the fast solvers reach here",
    "cheaper": "the direct sum is modelled cheaper than the fast solvers for these points and tol",
    "retry": "the check's estimate stayed above tol at higher orders, and the direct sum was affordable",
}


class _Plan(NamedTuple):
    solver: Any
    args: tuple  # the arrays solve() takes before ans
    reason: Any = None  # why "auto" chose a direct sum (info["reason"])


def _plan(targets, sources, weights=None, kernel="inverse_distance", epsilon=None, method="auto", tol=None,
          skip_coincident=False, threads=None, fast_arithmetic=None, m2l_compression=True):
    """Checks the arguments and returns the configured solver with its arrays, as kernel_sum plans it."""
    return _configure(_inputs(targets, sources, weights), kernel, epsilon, method, tol, skip_coincident, threads,
                      adaptive=True, fast_arithmetic=fast_arithmetic, m2l_compression=m2l_compression)


def _is_low_level_callable(k):
    """A scipy.LowLevelCallable (a compiled kernel the classes take, though not callable from Python)."""
    return type(k).__name__ == "LowLevelCallable" and type(k).__module__.startswith("scipy")


def _checked_tol(tol, dtype):
    """tol resolved (None: the dtype's default) and checked: a finite number > 0,
    in float32 not below its floor."""
    if tol is None:
        tol = DEFAULT_TOL if dtype == np.float64 else _tuning.FLOAT32_FLOOR
    if isinstance(tol, bool) or not isinstance(tol, numbers.Real) or not math.isfinite(tol) or tol <= 0:
        raise ValueError(f"tol must be a finite number > 0, got {tol!r}")
    if dtype == np.float32 and tol < _tuning.FLOAT32_FLOOR:
        raise ValueError(f"tol {tol:g} is below the float32 floor {_tuning.FLOAT32_FLOOR:g}: float32 sums carry "
                         "rounding errors near it; pass float64 arrays for a tighter tol")
    return tol


def _solve_dtype(dtype, kernel, method, tol, derivatives):
    """(dtype, tol) of a plan's solves: float64 for a float32 gradient of a
    built-in kernel that "auto", "fmm" or "adaptive_fmm" would take from local
    expansions at a tol below their float32 floor (_tuning.FLOAT32_GRADIENT_FLOOR),
    with tol resolved and checked for float32 (its default and floor); else the
    inputs' dtype and tol as given. Float32 points are exact in float64, so this
    is a fixed arithmetic: the float64 plan of the same values, rounded to float32."""
    if dtype == np.float32 and derivatives == "gradient" and isinstance(kernel, str) \
            and method in ("auto",) + _LOCAL_EXPANSIONS:
        checked = _checked_tol(tol, dtype)
        if checked < _tuning.FLOAT32_GRADIENT_FLOOR:
            return np.dtype(np.float64), checked
    return dtype, tol


def _derivatives(gradient, dipoles):
    """What a plan chooses its order for: "dipoles" when dipoles are given,
    else "gradient" for gradient=True, else None (the potential)."""
    if dipoles:
        return "dipoles"
    return "gradient" if _flag("gradient", gradient) else None


# The solvers whose targets read a local expansion (L2P), differentiated for a gradient.
_LOCAL_EXPANSIONS = ("fmm", "adaptive_fmm")


def _check_gridded(t, s, dtype, method):
    """Refuses points a fast solver cannot grid: a non-finite coordinate, a bounding cube that overflows."""
    for name, pts in (("targets", t), ("sources", s)):
        problem = _first_non_finite(name, pts)
        if problem:
            raise ValueError(f"{problem}; method {method!r} needs finite points (method='exact' sums them "
                             "by IEEE rules)")
    if len(t) and len(s):
        with np.errstate(over="ignore", invalid="ignore"):  # the solver's bounding cube, in its dtype
            lo, hi = (b.astype(dtype) for b in _bounds(t, s))
            side = (hi - lo).max()
            centre = (lo + hi) * dtype.type(0.5)
        if not (np.isfinite(side) and np.isfinite(centre).all()):
            raise ValueError(f"the points' bounding cube overflows {dtype} (coordinates too large); method "
                             f"{method!r} cannot grid them (method='exact' sums them)")


def _configure(inputs, kernel, epsilon, method, tol, skip_coincident, threads, adaptive=False,
               fast_arithmetic=False, m2l_compression=False, columns=1, derivatives=None):
    """The configured solver for these arguments; "auto" considers "adaptive_fmm"
    only with `adaptive` (pynelo.dask splits the targets, which it cannot);
    fast_arithmetic and m2l_compression apply to a built-in kernel; the method,
    Depth and leaf_size are chosen for solves of `columns` weight columns;
    derivatives "gradient" / "dipoles" plans the order for their error."""
    t, s, w, dim, dtype = inputs
    if fast_arithmetic is not None:
        _flag("fast_arithmetic", fast_arithmetic, " (or None: the faster on this CPU)")
    _flags(skip_coincident=skip_coincident)

    if isinstance(kernel, str):
        if kernel not in _KERNELS:
            raise ValueError(f"unknown kernel {kernel!r}; available: "
                             + ", ".join(repr(k) for k in _KERNELS) + ", or a callable K(x, y)")
        builtin = _KERNELS[kernel]
    elif callable(kernel) or _is_low_level_callable(kernel):
        builtin = None
    else:
        raise TypeError(f"kernel must be a name or a callable K(x, y), got {type(kernel).__name__}")
    if not isinstance(method, str) or method not in METHODS:
        raise ValueError(f"unknown method {method!r}; available: " + ", ".join(repr(m) for m in METHODS))
    tol = _checked_tol(tol, dtype)
    epsilon = _epsilon(kernel, builtin, epsilon)
    m2l_compression = _check_m2l_compression(m2l_compression, builtin)
    if builtin is None and epsilon != 1.0:
        raise ValueError(f"epsilon applies to the built-in kernels; a callable kernel carries its own scale "
                         f"(got epsilon={epsilon!r})")

    solver = _CLASSES[dtype, dim]()
    if builtin is None:
        solver.set_fn2(kernel)
    else:
        builtin.configure(solver, float(epsilon))
    if skip_coincident:
        solver.set_skip_coincident(skip_coincident)
    # None: the fast 1/sqrt where it is faster on this CPU (_tuning.FAST_RSQRT_FASTER)
    # and the separable M2M / L2L and recurrence-formed P2M / L2P polynomials
    # (fewer operations on every CPU).
    if fast_arithmetic is None:
        fast_arithmetic = _tuning.FAST_RSQRT_FASTER
        separable = True
    else:
        separable = fast_arithmetic
    if builtin is not None:
        if fast_arithmetic:
            solver.set_fast_arithmetic(True)
        if separable:
            solver.set_separable_translations(True)
            solver.set_chebyshev_recurrence(True)
    if threads is not None:
        solver.set_threads(threads)
    # The cube's side on a fixed grid of values: a Plan whose points move a
    # little (update) keeps it, and with it the compressed M2L tables.
    solver.set_quantised_side(True)

    plan = _Plan(solver, (t, s) if w is None else (t, w, s))
    if method in ("exact", "exact_matvec") or (method == "auto" and builtin is None):
        solver.set_solver_type("exact" if method == "auto" else method)
        return plan._replace(reason=_EXACT_REASONS["callable"] if method == "auto" else None)
    _check_gridded(t, s, dtype, method)

    # A gradient or a dipole potential loses 10-100x the potential's accuracy at
    # the same order: the order of a tighter tol, plus one.
    plan_tol, added = tol, 0
    if derivatives is not None:
        factor, added = _tuning.DERIVATIVE_ORDER[derivatives]
        plan_tol = tol / factor
    even = dim in _tuning.FMM_ERROR_EVEN and _fills_cube(t, s)
    name = kernel if builtin is not None else None
    # A derivative keeps its ratio to the table of every point set, not to the
    # lower errors of points that fill the cube: on 1e5-2e5 uniform points the
    # gradient measured up to 11x FMM_ERROR at p - 1 (as on clustered points) but
    # up to 41x FMM_ERROR_EVEN's, which planned p 8 for tol 3e-8 and reached 4.8e-8.
    p = _poly_ord(dim, plan_tol, even and derivatives is None, name)
    if p is not None:
        p += added
        if p >= len(_tuning.FMM_ERROR[dim]):
            p = None
    if p is None and derivatives is not None and _poly_ord(dim, tol, even, name) is not None:
        # the potential reaches tol, its derivatives' rule runs past the measured orders: the
        # highest measured, which the check then holds to tol (at 1e6 points far cheaper than "exact")
        p = len(_tuning.FMM_ERROR[dim]) - 1
    if p is not None:
        p += _flat_order(t, s)
    if p is not None and builtin is not None:
        p += _extra_order(kernel, float(epsilon), dim, t, s)
    if p is not None and _fmm_memory(dim, p, 3, dtype.itemsize, builtin is not None) > _memory_budget():
        p = None  # its translation matrices alone would not fit
    if p is not None and derivatives == "gradient" and dtype == np.float32 and method in _LOCAL_EXPANSIONS + ("auto",):
        p = min(p, _tuning.FLOAT32_DERIVATIVE_MAX_ORDER)  # higher orders only add float32 rounding
    if p is None:
        if method == "auto":
            solver.set_solver_type("exact")
            return plan._replace(reason=_EXACT_REASONS["tol"])
        best = min(e * _tuning.SAFETY for e in _tuning.FMM_ERROR[dim])
        what = {"dipoles": " for dipoles", "gradient": " for a gradient"}.get(derivatives, "")
        raise ValueError(f"tol {tol:g}{what} is below what method {method!r} reaches in {dim}D here "
                         f"({best:.1e}{' for the potential' if derivatives else ''}); use method='exact'")
    # The compressed M2L where the cost model finds it cheaper (a threshold the
    # caller gave is always used); "fmm"'s Depth is planned for the M2L it gets.
    threshold = _m2l_threshold(m2l_compression, plan_tol, dim, builtin)
    forced = threshold > 0 and m2l_compression is not True
    tables, near_scale = _compressed_plan_terms(kernel, threshold, fast_arithmetic)
    n_points = len(t) + len(s)
    thresholds = (threshold,) if forced or threshold == 0 else (0.0, threshold)
    depth = fmm_cost = None
    adaptive_threshold = threshold

    def adaptive_costs(fill):
        return min((_adaptive_cost(dim, p, n_points, fill, thr, min(tables, 4), near_scale, columns), thr)
                   for thr in thresholds)
    if method == "auto":
        exact_cost = _tuning.COST[dim]["exact"] * near_scale * _column_factors(columns)[0] * len(t) * len(s)
        if dtype == np.float32 and len(s) > _tuning.FLOAT32_EXACT_SOURCES:
            exact_cost = math.inf  # its rounding could miss tol
        # fmm cannot win before it has one level of far field to gain from
        if exact_cost <= min(min(_fmm_cost(dim, p, n_points, 3, 0.0, thr, tables, 1.0, columns) for thr in thresholds),
                             adaptive_costs(1.0)[0] if adaptive else math.inf):
            solver.set_solver_type("exact")
            return plan._replace(reason=_EXACT_REASONS["cheaper"])
    bound = math.inf  # a Depth search may stop where "fmm" can no longer beat "adaptive_fmm"
    if (method == "auto" and adaptive) or (method == "adaptive_fmm" and len(thresholds) > 1):
        adaptive_cost, adaptive_threshold = adaptive_costs(_partner_fill(t, s, dim) if len(t) and len(s) else 1.0)
        bound = adaptive_cost if method == "auto" else bound
    if method in ("auto", "fmm") and len(t) and len(s):
        grids = {}  # one count of the points for every threshold
        fmm_cost, depth, fmm_threshold = min(
            (*_plan_depth(t, s, dim, p, dtype.itemsize, thr, tables, near_scale, columns, builtin is not None,
                          grids, builtin is not None and builtin.scale_free, bound)[::-1], thr)
            for thr in thresholds)
    if method == "auto":
        method = "fmm"
        against = fmm_cost  # "fmm"'s cost against "adaptive_fmm"'s (see _tuning.FAR_FILL_AGAINST_ADAPTIVE)
        if depth is not None and dim in _tuning.FAR_FILL_DIMS and dim not in _tuning.FAR_FILL_AGAINST_ADAPTIVE:
            against = min(_plan_depth(t, s, dim, p, dtype.itemsize, thr, tables, near_scale, columns,
                                      builtin is not None, grids, bound=bound)[1] for thr in thresholds)
        if adaptive and adaptive_cost < against:
            method, fmm_cost = "adaptive_fmm", adaptive_cost
        if exact_cost <= fmm_cost:
            solver.set_solver_type("exact")
            return plan._replace(reason=_EXACT_REASONS["cheaper"])
    solver.set_solver_type(method)
    solver.set_poly_ord(p)
    if method == "fmm" and depth is not None:
        solver.set_Depth(depth)
    if method == "adaptive_fmm" and columns > 1:
        solver.set_leaf_size(_adaptive_leaf_size(solver.get_leaf_size(), columns))
    if method in ("fmm", "adaptive_fmm") and builtin is not None:  # every one is a function of x - y
        solver.set_trans_sym_flag(1)
        used = adaptive_threshold if method == "adaptive_fmm" else fmm_threshold if depth is not None else threshold
        if used > 0:
            solver.set_m2l_compression(used)
    return plan


# Solvers that bin points on a grid of the cube; their Chebyshev nodes are
# formed in absolute coordinates, so an offset of the points costs them digits.
_GRIDDED = ("fmm", "adaptive_fmm", "tree", "nrnmm")
# Points whose cube lies farther than this many sides from the origin are moved.
_OFFSET_SIDES = 8


def _centred(plan, kernel):
    """The plan with its points moved by the centre of their cube, for a
    built-in kernel (each is translation-invariant) on a gridded solver whose
    points lie more than _OFFSET_SIDES cube sides from the origin (K(x, y) =
    f(x - y): the sums are the same, and no digit goes to the offset). Other
    plans are returned as they are."""
    if not isinstance(kernel, str) or plan.solver.get_solver_type() not in _GRIDDED:
        return plan
    t, s = plan.args[0], plan.args[-1]
    if not (len(t) and len(s)):
        return plan
    lo, hi = _bounds(t, s)
    centre, side = (lo + hi) / 2, float((hi - lo).max())
    if not np.abs(centre).max() > _OFFSET_SIDES * side:
        return plan
    c = centre.astype(t.dtype)
    return plan._replace(args=(t - c,) + plan.args[1:-1] + (s - c,))


def _domain(domain, dim):
    """(origin list, length) of domain=(origin, length), checked; None stays None."""
    if domain is None:
        return None
    try:
        origin, length = domain
    except (TypeError, ValueError):
        raise ValueError(f"domain must be None or (origin, length), got {domain!r}") from None
    o = _real_array("domain origin", origin)
    if o.shape != (dim,) and not (dim == 1 and o.shape == ()):
        raise ValueError(f"domain origin must have shape ({dim},), one coordinate per axis of the points, "
                         f"got shape {o.shape}")
    o = o.reshape(dim).astype(np.float64)
    if not np.isfinite(o).all():
        raise ValueError(f"domain origin must be finite, got {o.tolist()}")
    if (isinstance(length, bool) or not isinstance(length, numbers.Real) or not math.isfinite(length)
            or length <= 0):
        raise ValueError(f"domain length must be a finite number > 0, got {length!r}")
    return o.tolist(), float(length)


def kernel_sum(targets, sources, weights=None, *, kernel="inverse_distance", epsilon=None, method="auto", tol=None,
               skip_coincident=False, threads=None, domain=None, out=None, progress=False, verify=True,
               return_info=False, fast_arithmetic=None, m2l_compression=True, gradient=False, dipoles=None,
               kernel_gradient=None):
    """The kernel sums ans[i] = sum_j K(targets[i], sources[j]) * weights[j], in one call.

    Parameters
    ----------
    targets : array_like, shape (n_t,) or (n_t, d) with d = 1, 2, 3
        Target points; shape (n,) means n points on a line.
    sources : array_like, shape (n_s,) or (n_s, d), the same d
        Source points.
    weights : array_like, shape (n_s,) or (n_s, k), optional
        Source weights; None sums the kernel values (all weights 1). With k
        columns (k weight vectors: vector fields, several charge sets) the
        result has k columns, column j bit for bit the sum of weights[:, j]
        alone (each column checked on its own).
    kernel : str or callable, default "inverse_distance"
        A built-in kernel by name (set_kernel: "inverse_distance" = ``1/|x - y|``,
        "yukawa", "log", "gaussian", "exponential", "matern32", "matern52",
        "inverse_multiquadric" = ``1/sqrt(1 + s^2)`` (Plummer softening:
        ``a / sqrt(|x - y|^2 + a^2)`` with a = 1/epsilon, so the potential of
        gravity softened by a is its sums over a), "inverse_quadratic", "multiquadric",
        "thin_plate_spline", "linear", "cubic", "quintic"), run at native speed;
        or anything set_fn2 takes: a callable K(x, y) receiving two lists of d
        floats (called from Python for every kernel value, so slow), or a
        compiled kernel (numba cfunc, scipy.LowLevelCallable, ctypes).
    epsilon : float, optional
        Scale of a built-in kernel (``s = epsilon |x - y|``). Required for the
        kernels with a length scale ("yukawa", "gaussian", "exponential",
        "matern32", "matern52", "inverse_multiquadric", "inverse_quadratic",
        "multiquadric"); the scale-free ones ("inverse_distance", "log",
        "linear", "cubic", "quintic", "thin_plate_spline") use 1 without it.
    method : str, default "auto"
        "auto", or a solver forced: "exact", "exact_matvec", "fmm",
        "adaptive_fmm" (the fast multipole method on an adaptive tree, for
        clustered points or points on surfaces), "tree", "nrnmm". "auto"
        takes the cheapest of "exact", "fmm" and "adaptive_fmm" by cost models
        measured on this machine, evaluated on these points (near-field pairs
        per "fmm" Depth; how full "adaptive_fmm"'s partner lists are); "exact"
        also for a callable kernel and a tol below what the fast solvers
        reach, and not in float32 beyond 20,000 sources. The fast solvers get
        poly_ord for tol, the kernel, its epsilon and flat point sets, and the
        built-in kernel's trans_sym_flag 1 ("fmm" and "adaptive_fmm"); "fmm"
        gets the Depth the cost model finds cheapest for these points;
        "adaptive_fmm", "tree" and "nrnmm" keep their default leaf_size,
        Depth and nrn_N.
    tol : float, optional
        Relative L2 error to stay below: ||ans - exact|| / ||exact|| over all
        targets, exact being the float64 direct sum; with gradient=True the
        gradient's too (over all targets and components), and with dipoles
        the potential includes their sums: every output asked for is held
        to tol, and the order is planned for the one that needs most. It is relative to the
        sum itself, so weights of both signs whose sums cancel make it hard to
        reach. Default 1e-6, or with float32 inputs the float32 floor 1e-5.
        poly_ord is chosen from the errors bench/tolerance.py measured (a
        safety factor of 3); for a callable kernel this assumes it is as
        smooth as 1/r. "exact" and "exact_matvec" do not use it. Must be
        finite and > 0; with float32 inputs at least the float32 floor.
    skip_coincident : bool, default False
        True leaves out every pair whose target and source coordinates are all
        equal (set_skip_coincident). N-body sums over one point set,
        kernel_sum(x, x, m, gradient=True), want True: each particle's own
        term is then left out, where 1/r (and "yukawa", "log") would make
        every potential inf (pynelo.CoincidentWarning says so).
    threads : int, optional
        Threads of the solve (set_threads); None: the process default. The
        result is the same bits at every count.
    domain : (origin, length), optional
        A fixed cube [origin, origin + length]^d (origin: d numbers; length
        finite and > 0; both rounded to the result dtype) for the grids of
        "fmm", "tree" and "nrnmm" instead of the points' bounding cube
        (set_domain). Without a domain, a built-in kernel's points whose cube
        lies more than 8 sides from the origin are first moved by the cube's
        centre for the gridded solvers, so no digits go to the offset. Every solver then refuses a point outside it
        (RuntimeError naming the first). None (default): the bounding cube,
        computed per call. With a fixed domain, a target's result does not
        depend on the other targets of the call once Depth / nrn_N are fixed
        too (pynelo.dask relies on this).
    out : numpy.ndarray, optional
        Writable array of the result's shape ((n_t,) or (n_t, k)) and dtype that receives the
        sums; returned. It is written only when the sum succeeded.
    progress : bool, default False
        True shows one tqdm progress bar for the whole sum (its share done
        over all stages, so the ETA is the sum's; the stage in the postfix; fed
        by the solver every 0.1 s or so) for a sum that takes longer than about
        a second, left on screen when done. Needs tqdm (pip install tqdm).
    verify : bool, default True
        After a fast solver, sum 64-256 targets (a fixed-seed sample) directly
        against all sources and estimate the relative L2 error there (of the
        potential and, with gradient=True, of the gradient; with dipoles the
        potential includes their sums); while the largest is above
        tol, raise poly_ord and solve again (up to 3 times), then ("auto" only)
        take "exact" if its modelled time is under 5 s or 20x the fast
        attempts', else warn (pynelo.ToleranceWarning) with the estimate. A
        result that passes keeps its bits. Cost: the sample's direct sums,
        256 n_s kernel values at most (about 3-6 % of a fast solve at 1e5
        points and tol 1e-6). The estimate is statistical: errors confined to
        a few targets can escape the sample.
    return_info : bool, default False
        True returns (ans, info): info["method"], "poly_ord", "Depth" /
        "leaf_size" / "nrn_N" as finally used (for "exact": poly_ord, Depth
        and leaf_size None, and "reason" says why "auto" chose it),
        "estimated_error" (the largest over the outputs; None unchecked),
        "estimated_errors" (per output: "potential", "gradient"), "errors"
        (per attempt), "tol", "retries", "checked_targets", "solve_dtype"
        (the dtype solved in) and "timings" (seconds: "plan", "solve",
        "check").
    fast_arithmetic : bool or None, default None
        True: a built-in kernel is evaluated with the classes' fast arithmetic
        (set_fast_arithmetic: 1/sqrt of "inverse_distance" and
        "inverse_multiquadric" from multiplications, within 2 ulp, the same
        bits at every thread count and CPU level; their direct part 1.8x as
        fast on an Intel Xeon, but 0.66-0.87x on AMD EPYC, whose square root
        and division are fast), and the fast solvers apply M2M and L2L one
        axis at a time (set_separable_translations: their own fixed order,
        1/33 of the products at poly_ord 9) and P2M / L2P form each point's
        Chebyshev polynomials by their three-term recurrence
        (set_chebyshev_recurrence: no cosines per point, a few ulp per
        degree). False: the correctly rounded arithmetic, the dense M2M / L2L
        and the trigonometric polynomials, the classes' defaults. None: the
        separable M2M / L2L, the recurrence, and the fast 1/sqrt where it is measured faster
        on this CPU (pynelo._tuning.FAST_RSQRT_FASTER; Intel), so results can
        differ between CPU vendors as the plan can (pass True or False to
        fix the arithmetic). A callable kernel is not
        affected. The check's direct sums use the
        correctly rounded arithmetic either way.
    m2l_compression : bool, float or None, default True
        True: in 3D, "fmm" and "adaptive_fmm" with a built-in kernel translate
        in the compressed basis (the classes' set_m2l_compression) with the
        threshold tol / 3 where the cost model finds it cheaper, and "fmm"'s
        Depth is planned for it (a fixed arithmetic of its own, the same bits
        at every thread count; a retry of the check divides the threshold by
        10 per order added). False or None: off, every bit as before the
        setting. A number in (0, 1): that threshold, always (any dimension;
        built-in kernels). info["m2l_compression"] is the threshold used (0:
        off).

    gradient : bool, default False
        Also the gradient in the targets, grad[i] = sum_j grad_x K(targets[i],
        sources[j]) * weights[j] (+ the dipoles' term): the result is then
        (ans, grad), grad of shape (n_t, d), or (n_t, k, d) with k columns. A
        pair at distance 0 adds nothing to it (every kernel), nor to a dipole
        sum; nor, as the arithmetic sees them, does a pair of distinct float64
        points whose squared distance underflows to 0 (every coordinate
        difference below about 1e-162). Verified with the potential (see
        verify).
    dipoles : array_like, shape (n_s, d) or (n_s, k, d), optional
        Dipole vectors at the sources (strength included): ans[i] gains
        sum_j grad_y K(targets[i], sources[j]) . dipoles[j]; weights None then
        means no charges. Built-in kernels. Verified (the potential with the
        dipoles' sums, and their gradient).
    kernel_gradient : callable or compiled gradient, optional
        The gradient grad_x K(x, y) of a callable kernel, which gradient=True
        needs (set_grad_fn2): a callable K(x, y) returning d values, or a
        compiled gradient (numba cfunc, scipy.LowLevelCallable, ctypes) with C
        signature ``void (const T *x, const T *y, T *out)``, T double or float as
        the result dtype.

    Returns
    -------
    ans : numpy.ndarray
        The sums, of shape (n_t,), or (n_t, k) for weights (n_s, k): float32
        when the inputs (targets, sources, weights) promote to float32 by
        NumPy's rules, float64 otherwise. It is `out` when given.
    grad : numpy.ndarray
        Only with gradient=True: the gradients, shape (n_t, d) or (n_t, k, d);
        the result is then the pair (ans, grad).
    info : dict
        Only with return_info=True: what was done (see return_info); the
        result is then the pair (ans, info), or ((ans, grad), info).

    Raises
    ------
    TypeError
        For an argument of the wrong type, naming it: a dtype (complex values,
        None entries), out, kernel_gradient beside a built-in kernel.
    ValueError
        For a bad value, naming it: shapes (with a hint when the points look
        transposed), kernel, method, tol, epsilon (also when a kernel with a
        length scale lacks it), domain; a non-finite coordinate with a fast
        solver or "auto".
    RuntimeError
        From the solver (e.g. a point outside `domain`, a kernel result that
        is not a float). Exceptions of a Python kernel propagate unchanged.

    Warns
    -----
    pynelo.ToleranceWarning
        The check's estimate stayed above tol.
    pynelo.CoincidentWarning
        Potentials are inf because targets lie on sources under a kernel
        infinite at distance 0 and skip_coincident is False.

    See Also
    --------
    Plan : The same sums planned once and applied to many weight vectors.
    pynelo.dask.kernel_sum : The targets split over Dask workers, same bits.

    Notes
    -----
    Gradients and dipoles run on every solver: the fast ones take dipoles
    into their multipoles and differentiate their expansions (error falling
    with poly_ord like the potential's, but 10-100x above it at the same
    order, so the order is planned for them, as pynelo.Plan's gradient= and
    dipoles= do), and the check holds the gradient and the dipoles' sums to
    tol as it does the potential. In float32 the derivative of a local
    expansion levels off near 1e-4 (higher orders no better): a float32
    gradient of a built-in kernel below tol 5e-4 ("auto", "fmm",
    "adaptive_fmm") is therefore solved in float64 on the points' exact
    values and rounded to float32 (info["solve_dtype"]); elsewhere the
    check's retries stop at that floor and it warns.

    Examples
    --------
    >>> import numpy as np
    >>> import pynelo
    >>> rng = np.random.default_rng(0)
    >>> x, y, w = rng.random((500, 3)), rng.random((800, 3)), rng.random(800)
    >>> ans, info = pynelo.kernel_sum(x, y, w, tol=1e-6, return_info=True)
    >>> ans.shape, ans.dtype
    ((500,), dtype('float64'))
    >>> exact = (w / np.linalg.norm(x[:, None] - y[None], axis=-1)).sum(axis=1)
    >>> bool(np.linalg.norm(ans - exact) <= 1e-6 * np.linalg.norm(exact))
    True
    >>> info["method"] in ("exact", "fmm", "adaptive_fmm")
    True

    Built-in kernels with a length scale need ``epsilon``; gradients come as a
    second array:

    >>> u, g = pynelo.kernel_sum(x, y, w, kernel="gaussian", epsilon=2.0, gradient=True)
    >>> g.shape
    (500, 3)
    """
    from .plan import Plan

    started = time.perf_counter()
    inputs = _inputs(targets, sources, weights)
    _flags(gradient=gradient, verify=verify, progress=progress, return_info=return_info)
    if out is not None and dipoles is None:
        _check_out(out, (len(inputs.t),) + np.shape(inputs.w)[1:], inputs.dtype)
    if kernel_gradient is not None and isinstance(kernel, str):
        raise TypeError(f"kernel_gradient is for a callable kernel; the built-in kernel {kernel!r} has its own")
    user_kernel = callable(kernel) or _is_low_level_callable(kernel)
    if gradient and kernel_gradient is None and user_kernel:
        raise ValueError("gradient=True with a callable kernel needs kernel_gradient=, its gradient grad_x K(x, y) "
                         "(a callable returning d values, or a compiled gradient)")
    plan = Plan._from_inputs(inputs, started, kernel=kernel, epsilon=epsilon, method=method, tol=tol,
                             skip_coincident=skip_coincident, threads=threads, domain=domain, verify=verify,
                             fast_arithmetic=fast_arithmetic, m2l_compression=m2l_compression,
                             derivatives=_derivatives(gradient, dipoles is not None))
    if kernel_gradient is not None:
        try:
            plan._solver.set_grad_fn2(kernel_gradient)
        except (TypeError, ValueError) as e:
            raise type(e)(f"kernel_gradient: {e}") from None
        plan._kernel_gradient = kernel_gradient
    if gradient or dipoles is not None:
        return plan.apply(inputs.w, out, gradient=gradient, dipoles=dipoles, return_info=return_info)
    return plan.apply(inputs.w, out, progress=progress, return_info=return_info)


# Rough share of each stage in a solve's time (one thread, p 4-6), so that one bar
# covers the whole sum; stages that repeat per level stay within their share.
_STAGE_SHARES = {
    "exact": [("P2P", 1.0)],
    "exact_matvec": [("matrix", 0.7), ("matvec", 0.3)],
    "fmm": [("P2M", 0.08), ("M2M", 0.01), ("M2L", 0.55), ("L2L", 0.01), ("L2P", 0.07), ("P2P", 0.28)],
    "adaptive_fmm": [("tree", 0.03), ("P2M", 0.06), ("M2M", 0.01), ("M2L", 0.45), ("P2L", 0.03), ("L2L", 0.01),
                     ("L2P", 0.06), ("M2P", 0.05), ("P2P", 0.30)],
    "tree": [("P2M", 0.05), ("M2M", 0.01), ("M2P", 0.6), ("P2P", 0.34)],
    "nrnmm": [("P2M", 0.05), ("P2P+M2P", 0.95)],
}


class _progress_bar:
    """One tqdm bar for the whole sum, fed with (stage, done, total) by the solver:
    the share done over all stages (so the ETA is the sum's), the stage in the
    postfix; shown after about a second and left on screen when done."""

    UNITS = 1000

    def __init__(self, solver_type):
        try:
            from tqdm.auto import tqdm
        except ImportError as e:
            raise ImportError("progress=True needs tqdm (pip install tqdm)") from e
        self.bar = tqdm(total=self.UNITS, delay=1.0, desc="kernel_sum", leave=True,
                        bar_format="{l_bar}{bar}| [{elapsed}<{remaining}{postfix}]")
        self.restart(solver_type, first=True)

    def restart(self, solver_type, first=False):
        """A new solve (a retry of the check) starts the bar again."""
        self.shares, start = {}, 0.0
        for stage, share in _STAGE_SHARES.get(solver_type, [("P2P", 1.0)]):
            self.shares[stage] = (start, share)
            start += share
        self.solver_type, self.stage_name, self.done = solver_type, None, 0.0
        if not first:
            self.bar.reset(total=self.UNITS)
        self.stage(None)

    def stage(self, name):
        self.stage_name = name
        self.bar.set_postfix_str(f"{self.solver_type} {name}" if name else self.solver_type, refresh=False)

    def __call__(self, stage, done, total):
        if stage != self.stage_name:
            self.stage(stage)
        start, share = self.shares.get(stage, (self.done, 0.0))
        self.done = max(self.done, start + share * min(done / max(total, 1), 1.0))  # never backwards
        self.bar.n = round(self.done * self.UNITS)
        self.bar.refresh()

    def close(self):
        self.bar.n = self.UNITS
        self.bar.refresh()
        self.bar.close()


class CoincidentWarning(RuntimeWarning):
    """Targets that lie on sources made potentials infinite.

    Issued once per kernel_sum call or Plan apply when the kernel is infinite
    at distance 0 ("inverse_distance", "yukawa", "log") and skip_coincident is
    False: the sum of a point set with itself, kernel_sum(x, x, m), then gives
    inf at every point. N-body sums want skip_coincident=True, which leaves
    out each particle's own term.

    Examples
    --------
    >>> import warnings
    >>> import numpy as np
    >>> import pynelo
    >>> x = np.random.default_rng(0).random((50, 3))
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     u = pynelo.kernel_sum(x, x, np.ones(50))
    >>> [w.category.__name__ for w in caught], bool(np.isinf(u).all())
    (['CoincidentWarning'], True)
    >>> bool(np.isfinite(pynelo.kernel_sum(x, x, np.ones(50), skip_coincident=True)).all())
    True
    """


# Built-in kernels infinite at distance 0 (the table of src/kernels/builtin.hpp).
_SINGULAR = ("inverse_distance", "yukawa", "log")
_COINCIDENT_PROBES = 1000  # non-finite results tested for a source at their target


def _on_sources(t, s):
    """Whether any row of t equals a row of s (as coordinates: -0.0 == 0.0).

    Rows are hashed to one integer each, then the hash matches compared in
    full, so a large point set costs two sorts of integers."""
    def rows(x):
        return np.ascontiguousarray(x + 0.0).view(np.uint64 if x.dtype.itemsize == 8 else np.uint32)
    def hashed(v):
        key = v[:, 0].astype(np.uint64)
        for j in range(1, v.shape[1]):
            key = key * np.uint64(0x9E3779B97F4A7C15) ^ v[:, j].astype(np.uint64)
        return key
    if not len(t) or not len(s):
        return False
    vt, vs = rows(t), rows(s)
    ht, hs = hashed(vt), hashed(vs)
    hit = np.flatnonzero(np.isin(ht, hs))
    if not len(hit):
        return False
    # Confirm the candidates (hash collisions) against the sources of equal hash.
    cand = np.flatnonzero(np.isin(hs, ht[hit]))
    void = np.dtype((np.void, vt.itemsize * vt.shape[1]))
    return bool(np.isin(np.ascontiguousarray(vt[hit]).view(void).ravel(),
                        np.ascontiguousarray(vs[cand]).view(void).ravel()).any())


def _coincident_message(caller, kernel, detail):
    return (f"{caller}: {detail}targets lie on sources and kernel {kernel!r} is infinite at distance 0 (gradients "
            f"leave such pairs out); N-body sums such as {caller}(x, x, m) want skip_coincident=True, which leaves "
            "out each particle's own term")


def _singular_unskipped(options):
    kernel = options["kernel"]
    return not options["skip_coincident"] and isinstance(kernel, str) and kernel in _SINGULAR


def _warn_coincident(ans, inputs, options, stacklevel):
    """CoincidentWarning when non-finite potentials come from targets on sources under
    a kernel infinite at 0 (tested on up to _COINCIDENT_PROBES of them)."""
    if not _singular_unskipped(options):
        return
    bad = ~np.isfinite(ans)
    if not bad.any():
        return
    rows = np.flatnonzero(bad.any(axis=tuple(range(1, bad.ndim))) if bad.ndim > 1 else bad)
    probe = rows[::max(1, len(rows) // _COINCIDENT_PROBES)]
    if not _on_sources(inputs.t[probe], inputs.s):
        return
    warnings.warn(_coincident_message("kernel_sum", options["kernel"],
                                      f"{len(rows)} of {len(ans)} potentials are not finite: "),
                  CoincidentWarning, stacklevel=stacklevel)


class ToleranceWarning(UserWarning):
    """The error estimate of kernel_sum's check stayed above tol.

    Issued (a UserWarning) when no setting kernel_sum may try reached tol:
    higher orders stopped helping (cancellation, rounding) and "exact" was
    too expensive or the method was forced. The message gives the estimate.

    Examples
    --------
    >>> import warnings
    >>> import pynelo
    >>> with warnings.catch_warnings():
    ...     warnings.simplefilter("error", pynelo.ToleranceWarning)  # make it an error
    ...     issubclass(pynelo.ToleranceWarning, UserWarning)
    True
    """


# Targets the check sums directly: a fixed-seed sample, so results stay
# reproducible; fewer at low orders, whose solves are cheap (64 at poly_ord <= 2,
# 128 at 3-4), so the check stays a few percent of the sum.
_CHECK_TARGETS = 256
_CHECK_SEED = 20240521
_MAX_RETRIES = 3
# "exact" after failed retries when its modelled time is below this many seconds
# or this many times what the fast attempts took.
_EXACT_AFFORDABLE = (5.0, 20.0)


class _Check:
    """The direct sums at a fixed sample of targets, and the relative L2 error of an answer there:
    of the potential and, for a sum with a gradient (gradient) or with dipoles (their
    potential is part of the potential's), of every output asked for."""

    def __init__(self, inputs, kernel, epsilon, method, tol, skip_coincident, threads, m2l_compression=False,
                 dipoles=None, gradient=False, kernel_gradient=None):
        self.inputs, self.method = inputs, method
        self.m2l_tied = m2l_compression is True  # a retry may tighten the threshold as well
        self.tol = _resolved_tol(tol, inputs.dtype)
        self.args = (kernel, epsilon, skip_coincident, threads)
        self.dipoles, self.gradient, self.kernel_gradient = dipoles, gradient, kernel_gradient
        self.idx = self.ref = None

    def targets(self, poly_ord):
        return min(_CHECK_TARGETS, 64 * 2 ** max(0, (poly_ord - 1) // 2))

    def reference(self, poly_ord):
        """float64 "exact" at the sampled targets (in the inputs' dtype for a callable kernel, which
        may be compiled for it): (potential, gradient or None)."""
        t, s, w, dim, dtype = self.inputs
        n_t = len(t)
        m = self.targets(poly_ord)
        self.idx = (np.arange(n_t) if n_t <= m else
                    np.sort(np.random.default_rng(_CHECK_SEED).choice(n_t, m, replace=False)))
        kernel, epsilon, skip, threads = self.args
        ref_type = dtype if not isinstance(kernel, str) else np.dtype(np.float64)
        sub = _Inputs(t[self.idx].astype(ref_type), s.astype(ref_type, copy=False),
                      None if w is None else w.astype(ref_type, copy=False), dim, ref_type)
        plan = _configure(sub, kernel, epsilon, "exact", None, skip, threads)
        pot = np.zeros(len(self.idx), ref_type)
        if self.dipoles is None and not self.gradient:
            plan.solver.solve(*plan.args, pot)
            self.ref = (pot.astype(np.float64), None)
            return
        if self.kernel_gradient is not None:
            plan.solver.set_grad_fn2(self.kernel_gradient)
        grad = np.zeros((len(self.idx), dim), ref_type) if self.gradient else None
        n = None if self.dipoles is None else self.dipoles.astype(ref_type, copy=False)
        plan.solver.solve_full(sub.t, sub.w, n, sub.s, pot, grad)
        self.ref = (pot.astype(np.float64), None if grad is None else grad.astype(np.float64))

    def errors(self, ans, grad, poly_ord):
        """Relative L2 error of each output at the sample (drawn at the first call), over the
        targets whose direct sum is finite: {"potential": e} and, with a gradient, "gradient"
        (all its components)."""
        if self.ref is None:
            self.reference(poly_ord)
        out = dict(potential=_relative_error(ans[self.idx], self.ref[0]))
        if self.ref[1] is not None:
            out["gradient"] = _relative_error(grad[self.idx], self.ref[1])
        return out

    def error(self, ans, poly_ord):
        """The potential's relative L2 error at the sample."""
        return self.errors(ans, None, poly_ord)["potential"]


def _relative_error(got, ref):
    """||got - ref|| / ||ref|| over the rows where ref is finite (inf: got is not finite there)."""
    ok = np.isfinite(ref) if ref.ndim == 1 else np.isfinite(ref).all(axis=1)
    diff = np.linalg.norm(got[ok].astype(np.float64) - ref[ok])
    norm = np.linalg.norm(ref[ok])
    if not np.isfinite(diff):
        return math.inf
    return float(diff / norm) if norm > 0 else (0.0 if diff == 0 else math.inf)


def _resolved_tol(tol, dtype):
    return (DEFAULT_TOL if dtype == np.float64 else _tuning.FLOAT32_FLOOR) if tol is None else float(tol)


def _settings(solver):
    kind = solver.get_solver_type()
    info = dict(method=kind)
    if kind in ("exact", "exact_matvec"):
        # a direct sum has no order and no tree: None says so rather than leaving the keys out
        info.update(poly_ord=None, Depth=None, leaf_size=None)
        return info
    info["poly_ord"] = solver.get_poly_ord()
    if kind in ("fmm", "tree"):
        info["Depth"] = solver.get_Depth()
    elif kind == "nrnmm":
        info["nrn_N"] = solver.get_nrn_N()
    else:
        info["leaf_size"] = solver.get_leaf_size()
    if kind in ("fmm", "adaptive_fmm"):
        info["m2l_compression"] = solver.get_m2l_compression()  # the threshold; 0: off
    return info


def _run(plan, bar, full=None):
    """One solve of plan: the potential (weights (n_s, k): k columns in one solve), or with
    full = (weights or None, dipoles or None, gradient) solve_full's (ans, grad or None)."""
    if full is not None:
        (t, s), (w, n, gradient) = plan.args, full
        columns = w.shape[1:] if w is not None else n.shape[1:-1]
        ans = np.zeros((len(t),) + columns, t.dtype)
        grad = np.zeros((len(t),) + columns + (t.shape[1],), t.dtype) if gradient else None
        def solve():
            plan.solver.solve_full(t, w, n, s, ans, grad)
        result = (ans, grad)
    else:
        columns = np.shape(plan.args[1])[1:] if len(plan.args) == 3 else ()
        ans = np.zeros((len(plan.args[0]),) + columns, plan.args[0].dtype)
        def solve():
            plan.solver.solve(*plan.args, ans)
        result = ans
    if bar is None:
        solve()
        return result
    plan.solver._set_progress(bar)
    try:
        solve()
    finally:
        plan.solver._set_progress(None)
    return result


def _next_setting(plan, check, errors, spent):
    """Changes plan.solver for the next attempt after estimates `errors` (all above
    tol); False when nothing is left to try."""
    solver, (t, s, w, dim, dtype) = plan.solver, check.inputs
    kind, tol, err = solver.get_solver_type(), check.tol, errors[-1]
    stalled = len(errors) > 1 and err > errors[-2] / 3  # a higher order no longer helps: cancellation or rounding
    table = _tuning.FMM_ERROR[dim]
    if not stalled and len(errors) <= _MAX_RETRIES:
        p = solver.get_poly_ord()
        # the orders the measured convergence says close the gap (a factor 5 per order beyond the table)
        def gain(k):
            return table[min(k, len(table) - 1)] / 5.0 ** max(0, k - len(table) + 1)
        q = p + 1
        while q < p + 4 and gain(q) / gain(p) * err > tol / 2:
            q += 1
        if dtype == np.float32 and check.gradient and check.dipoles is None and kind in _LOCAL_EXPANSIONS:
            q = min(q, _tuning.FLOAT32_DERIVATIVE_MAX_ORDER)  # its floor: higher orders are worse
        builtin = isinstance(check.args[0], str)  # a kernel name: a built-in kernel
        if q > p and _fmm_memory(dim, q, 3, dtype.itemsize, builtin) <= _memory_budget():
            solver.set_poly_ord(q)
            threshold = solver.get_m2l_compression()
            if threshold > 0 and check.m2l_tied:
                threshold /= 10.0 ** (q - p)  # the compression's error falls with it
                solver.set_m2l_compression(threshold)
            if kind == "fmm":
                tables, near_scale = _compressed_plan_terms(check.args[0], threshold, solver.get_fast_arithmetic())
                solver.set_Depth(_plan_depth(t, s, dim, q, dtype.itemsize, threshold, tables, near_scale,
                                             builtin=builtin,
                                             occupied=builtin and _KERNELS[check.args[0]].scale_free)[0])
            return True
    if check.method != "auto":
        return False  # a forced method stays
    exact = _tuning.COST[dim]["exact"] * len(t) * len(s)
    if dtype == np.float32 and len(s) > _tuning.FLOAT32_EXACT_SOURCES:
        return False
    if exact <= max(_EXACT_AFFORDABLE[0], _EXACT_AFFORDABLE[1] * spent):
        solver.set_solver_type("exact")
        return True
    return False


def _solve_checked(plan, check, progress, planning, first=None, full=None, stacklevel=3):
    """Solves; with a check, estimates the error at the sample and retries with a
    higher order (or "exact") while it exceeds tol. Returns (ans, info), ans being
    (ans, grad) with full (see _run: a gradient or dipoles, each output checked, the
    largest error counting). first: (ans, seconds) of the first solve when it
    already ran (a column of a many-column solve, the same bits); stacklevel: of
    ToleranceWarning, the caller's frame."""
    bar = _progress_bar(plan.solver.get_solver_type()) if progress else None
    timings = dict(plan=planning, solve=0.0, check=0.0)
    info = dict(_settings(plan.solver), estimated_error=None, estimated_errors=None, tol=None, retries=0,
                checked_targets=0)
    try:
        start = time.perf_counter()
        ans = _run(plan, bar, full) if first is None else first[0]
        timings["solve"] += time.perf_counter() - start if first is None else first[1]
        fast = plan.solver.get_solver_type() not in ("exact", "exact_matvec")
        if check is None or not fast or not (len(check.inputs.t) and len(check.inputs.s)):
            return ans, dict(info, timings=timings)
        errors = []
        while True:
            start = time.perf_counter()
            if bar is not None:
                bar.stage("check")
            by_output = check.errors(*(ans if full is not None else (ans, None)), plan.solver.get_poly_ord())
            errors.append(max(by_output.values()))
            timings["check"] += time.perf_counter() - start
            if errors[-1] <= check.tol or plan.solver.get_solver_type() in ("exact", "exact_matvec"):
                break
            if not _next_setting(plan, check, errors, timings["solve"]):
                worst = max(by_output, key=by_output.get)
                dipoles = " with dipoles" if check.dipoles is not None else ""
                what = "" if len(by_output) == 1 else f" ({worst}{dipoles})"
                floor = (" float32 rounding limits what the derivatives of local expansions reach: float64 "
                         "points reach tol, or method='tree' (its multipoles summed at the targets; measured about "
                         "5e-6 at 1e5 points, at 4-12x the time)"
                         if check.inputs.dtype == np.float32 and worst == "gradient"
                         else " a gradient whose field cancels (inside a shell, at a cluster's centre) makes a "
                         "relative tol hard to reach: method='exact' is the reference" if worst == "gradient"
                         else " weights of both signs whose sums cancel make a relative tol hard to reach: "
                         "method='exact' is the reference")
                warnings.warn(f"kernel_sum: estimated relative L2 error{what} {errors[-1]:.2g} exceeds tol "
                              f"{check.tol:g} ({_describe(plan.solver)}, {len(errors) - 1} retries; checked on "
                              f"{len(check.idx)} targets against a direct sum);{floor}",
                              ToleranceWarning, stacklevel=stacklevel)
                break
            info["retries"] += 1
            if bar is not None:
                bar.restart(plan.solver.get_solver_type())
            start = time.perf_counter()
            ans = _run(plan, bar, full)
            timings["solve"] += time.perf_counter() - start
        info.update(_settings(plan.solver), estimated_error=errors[-1], estimated_errors=by_output, tol=check.tol,
                    checked_targets=len(check.idx), errors=errors)
        return ans, dict(info, timings=timings)
    finally:
        if bar is not None:
            bar.close()


def _describe(solver):
    return ", ".join(f"{k}={v!r}" if k == "method" else f"{k}={v}" for k, v in _settings(solver).items())
