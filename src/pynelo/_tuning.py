"""Measured numbers behind kernel_sum's choices; `python bench/tolerance.py` regenerates them.

Measured on a 2-core Intel Xeon (AVX-512), one thread, float64, unless marked per
CPU level. Copy the dicts the benchmark prints (and writes to
bench/results/tolerance.json) here. The costs depend on the CPU level that runs
(pynelo._core: its vector width, its register blocking): the tables keyed by
level hold one measurement each, at that level forced (PYNELO_CPU_LEVEL),
and the planner takes the running level's. The accuracies do not depend on the
level (same bits).
"""
from ._core import level as _level
from ._core import vendor as _vendor

# Largest relative L2 error of "fmm" (trans_sym_flag 1, the built-in kernel) against
# "exact" at each poly_ord (list index), over uniform, clustered (Plummer) and
# sphere-surface points in 3D, uniform and clustered (two Gaussian mixtures) points
# in 2D and uniform points in 1D, at the planned Depth. 2D: measured on an AMD
# EPYC (Zen 5) at 1e3, 1e4 and 1e5 points (`python bench/tolerance.py --full
# --parts accuracy --dims 2`); the mixtures' rows set the bound, 2-4x the uniform
# rows' (beyond p 14 the error stays near 1e-14, rounding). 3D p 11-14: measured
# on an AMD EPYC (Zen 5) at 1e4 and 1e5 uniform, Plummer and sphere points,
# Depth 3 as planned (as the accuracy part of `python bench/tolerance.py`
# measures, 1000 sampled targets; its MAX_ORDER now reaches 14).
FMM_ERROR = {
    1: [8.8e-3, 4.6e-3, 1.1e-4, 2.3e-5, 1.2e-6, 4.4e-7, 2.6e-8, 1.0e-8, 6.1e-10, 2.6e-10, 1.5e-11, 6.0e-12, 3.4e-13],
    2: [8.0e-2, 9.4e-3, 7.6e-4, 9.0e-5, 1.1e-5, 1.5e-6, 1.9e-7, 2.8e-8, 3.7e-9, 8.3e-10, 1.0e-10, 2.3e-11, 2.8e-12,
        7.5e-13, 1.0e-13],
    3: [7.1e-2, 3.8e-3, 3.1e-4, 4.3e-5, 4.7e-6, 3.2e-7, 6.4e-8, 7.1e-9, 8.5e-10, 1.9e-10, 3.2e-11, 3.8e-12, 1.2e-12,
        1.2e-13, 3.3e-14],
}

# The same for points that fill their cube evenly (uniform points, lattices):
# the largest error of the uniform rows at n >= 1e4, 2-6x below FMM_ERROR's,
# whose clustered and surface rows set the bound. kernel_sum uses it where the
# points pass _api._fills_cube (1D was measured on uniform points only,
# FMM_ERROR is its own already).
FMM_ERROR_EVEN = {
    2: [4.5e-2, 7.8e-3, 3.3e-4, 4.5e-5, 3.7e-6, 5.1e-7, 5.4e-8, 8.5e-9, 9.9e-10, 1.9e-10, 2.6e-11, 5.0e-12, 8.5e-13,
        1.8e-13, 2.6e-14],
    3: [4.9e-2, 1.1e-3, 1.3e-4, 2.1e-5, 9.6e-7, 8.3e-8, 1.0e-8, 1.6e-9, 3.0e-10, 4.7e-11, 8.8e-12, 1.7e-12, 3.2e-13,
        7.9e-14, 1.6e-14],
}

# A built-in kernel's own tables (FMM_ERROR, FMM_ERROR_EVEN) in one dimension,
# measured alike with --kernel: "log" in 2D is smoother than 1/r, at p >= 4 its
# largest error 0.30-0.54x 1/r's on the mixtures and 0.11-0.19x on uniform
# points (p 0-3: up to 1.8x). Weights of both signs leave 1/r and "log" both
# 20-50x above their tables (cancellation), log's error then about 1/r's:
# kernel_sum's check meets those either way.
KERNEL_FMM_ERROR = {
    ("log", 2): ([1.4e-1, 6.3e-3, 5.2e-4, 6.9e-5, 5.6e-6, 5.2e-7, 6.9e-8, 1.5e-8, 1.6e-9, 2.7e-10, 3.7e-11, 7.0e-12,
                  9.7e-13, 2.5e-13, 3.3e-14],
                 [8.0e-2, 1.2e-3, 8.5e-5, 1.4e-5, 6.1e-7, 5.9e-8, 5.7e-9, 9.2e-10, 1.6e-10, 2.3e-11, 4.6e-12, 9.5e-13,
                  1.6e-13, 3.3e-14, 9.8e-15]),
}

# Dimensions whose "fmm" Depth is planned, for the scale-free kernels, with the
# far field counted on the occupied boxes (_api._Grid.far_fill; the solver skips
# empty ones) rather than full levels. 2D, AMD EPYC Zen 5, "log", p 12, 1e6 clustered points: M2L 0.30 s
# at Depth 9 against 1.49 s on uniform points, and the planned Depth 9 (was 8)
# 1.61 s against 1.86 s. 3D keeps full levels until its costs are calibrated
# with it: there the fill alone measured mixed (1e5 Plummer at tol 1e-3 2.2x
# faster, 1e5 sphere points at 1e-6 1.4x slower).
FAR_FILL_DIMS = (2,)

# poly_ord is the smallest order whose measured error times SAFETY is at most tol.
SAFETY = 3.0

# Below this tol float32 cannot deliver: "fmm" in float32 against the float64 sum
# of the same points levels off near 2e-6 (times SAFETY); "exact" in float32 is
# off by about 1.5e-8 sqrt(n_s) (4.7e-6 at 1e5 sources), which "auto" avoids at
# large n by choosing "fmm".
FLOAT32_FLOOR = 1e-5
# "exact" in float32 over more sources than this can miss the floor where terms
# vary widely (1e5 uniform points on a line: 3.7e-4, against 4.9e-6 at 1e4): "auto"
# then uses "fmm", whose near fields sum few terms (5.2e-7 there).
FLOAT32_EXACT_SOURCES = 20000

# Cost model of "exact" and "fmm" in seconds; see pynelo._api._fmm_cost.
#   exact:  per target-source pair
#   near:   per pair of the near field (targets counted in blocks of 16)
#   m2l:    per far partner of a box and squared node count ((p+1)^DIM)^2, plus
#   m2l1:   per far partner and node
#   table:  per translation slot and squared node count, once per level
#   box:    per box of the levels 2 .. Depth-1 (M2M, L2L, bookkeeping)
#   leaf:   per leaf box
#   point:  per point (targets + sources) and node count, plus point0 per point
_COST_BY_LEVEL = {
    # Xeon, AVX-512
    "x86-64-v4": {
        1: dict(exact=1.51e-09, near=1.48e-09, m2l=0, m2l1=5.18e-09, table=4.71e-06, box=2.51e-07, leaf=0,
                point=9.42e-09, point0=8.39e-08),
        2: dict(exact=1.51e-09, near=1.53e-09, m2l=2.97e-11, m2l1=2.7e-09, table=0, box=3.63e-07, leaf=0,
                point=3.79e-09, point0=7.33e-08),
        3: dict(exact=1.5e-09, near=1.52e-09, m2l=2.63e-11, m2l1=1.57e-09, table=4.97e-09, box=4.12e-07, leaf=0,
                point=0, point0=3.44e-08),
    },
    # AMD EPYC (Zen 3), AVX2
    "x86-64-v3": {
        1: dict(exact=1.08e-09, near=1.06e-09, m2l=3.04e-11, m2l1=0, table=4.16e-06, box=1.69e-07, leaf=0, point=0,
                point0=1.37e-07),
        2: dict(exact=1.12e-09, near=1.01e-09, m2l=4.54e-11, m2l1=0, table=1.95e-09, box=3.09e-07, leaf=0,
                point=5.03e-09, point0=2.38e-07),
        3: dict(exact=1.11e-09, near=9.76e-10, m2l=3.77e-11, m2l1=2.94e-10, table=1.54e-09, box=1.75e-07, leaf=0,
                point=2.53e-09, point0=4.33e-07),
    },
    # AMD EPYC (Zen 3), SSE4.2
    "x86-64-v2": {
        1: dict(exact=2.2e-09, near=2.06e-09, m2l=3.41e-11, m2l1=0, table=4.5e-06, box=1.62e-07, leaf=0, point=0,
                point0=1.29e-07),
        2: dict(exact=2.34e-09, near=2.05e-09, m2l=8.6e-11, m2l1=0, table=4.4e-08, box=2.66e-07, leaf=0,
                point=2.74e-09, point0=2.58e-07),
        3: dict(exact=2.3e-09, near=1.87e-09, m2l=9.11e-11, m2l1=0, table=1.59e-09, box=0, leaf=0, point=4.01e-09,
                point0=6.11e-07),
    },
}
# A level not measured (armv8-a) takes the AVX2 machine's.
_FALLBACK_LEVEL = "x86-64-v3"


def _for_level(by_level):
    return by_level.get(_level, by_level[_FALLBACK_LEVEL])


# The running level's.
COST = _for_level(_COST_BY_LEVEL)

# Cost of "adaptive_fmm" (trans_sym_flag 1, leaf_size 192) per point (targets +
# sources) in seconds: point0 + point * nodes + m2l * nodes^2, nodes = (p+1)^DIM;
# bench/auto.py --parts calibrate (uniform points; Plummer points cost up to 1.5x,
# sphere-surface points 0.7-1x).
ADAPTIVE_COST = _for_level({
    "x86-64-v4": {
        1: dict(point0=3.83e-07, point=1.36e-08, m2l=3.36e-10),
        2: dict(point0=7.31e-07, point=5.95e-09, m2l=0.0),
        3: dict(point0=1.55e-06, point=2.98e-09, m2l=7.89e-11),
    },
    "x86-64-v3": {  # AMD EPYC (Zen 3)
        1: dict(point0=3.86e-07, point=3.03e-09, m2l=1.16e-09),
        2: dict(point0=6.97e-07, point=5.78e-09, m2l=0),
        3: dict(point0=1.37e-06, point=0, m2l=8.14e-11),
    },
    "x86-64-v2": {  # AMD EPYC (Zen 3)
        1: dict(point0=7.62e-07, point=0, m2l=3.86e-10),
        2: dict(point0=1.06e-06, point=1.81e-08, m2l=2.51e-12),
        3: dict(point0=1.97e-06, point=2.82e-09, m2l=2.04e-10),
    },
})

# poly_ord added to the 1/r rule, per built-in kernel and epsilon times the
# extent of the points (columns KERNEL_SCALES; the nearest on a log scale is
# used): the most any case of `python bench/tolerance.py --parts kernels` needed
# (3D Plummer, 3D points on a plane, a 2D Gaussian mixture, 3D uniform; 4000
# points; tol 1e-3 and 1e-6; "fmm"; error times SAFETY at most tol). 1/r and
# "log" keep the 1/r table (FMM_ERROR; "log" in 2D its own, KERNEL_FMM_ERROR).
# Kernels not listed get one order more.
KERNEL_SCALES = [0.3, 1.0, 3.0, 10.0, 30.0]
KERNEL_EXTRA_ORDER = {
    "inverse_distance": [0, 0, 0, 0, 0],
    "yukawa": [1, 1, 1, 2, 2],
    "log": [0, 0, 0, 0, 0],
    "gaussian": [0, 0, 1, 3, 1],
    "exponential": [0, 0, 0, 1, 2],
    "matern32": [0, 0, 1, 2, 1],
    "matern52": [0, 0, 1, 2, 1],
    "inverse_multiquadric": [0, 0, 0, 1, 1],
    "inverse_quadratic": [0, 0, 1, 1, 1],
    "multiquadric": [0, 0, 0, 0, 0],
    "thin_plate_spline": [1, 1, 1, 1, 1],
    "linear": [0, 0, 0, 0, 0],
    "cubic": [1, 1, 1, 1, 1],
    "quintic": [2, 2, 2, 2, 2],
}
KERNEL_EXTRA_DIM = {}  # (kernel, DIM): orders added in that dimension

# The compressed M2L (kernel_sum's m2l_compression=True, 3D): threshold = tol times
# this, kept where the cost model (pynelo._api._fmm_cost, _adaptive_cost) finds
# it cheaper than the full translations.
M2L_THRESHOLD_PER_TOL = 1 / 3
# rank5, rank_slope, rank_floor: the rank kept (3D 1/r, `nelo_bench_m2l_compressed`):
#   min(nodes, max(rank_floor, rank5 + rank_slope * (p + 5) * (-log10(threshold) - 5)))
# m2l: per far partner of a box and squared rank; m2l1: per far partner; build:
#   per table and cubed node count (one table for 1/r, one per level otherwise;
#   measured on the Xeon before the build's cache-miss fix: 11-12 s at p = 10, after
#   it 5.3-5.8 s (2.3e-9); AMD EPYC (Zen 5), one thread, either level: 3.2 s at p = 10,
#   11 s at 12, 36 s at 14 (1.4e-9, 1.0e-9, 0.9e-9; `python bench/m2l_build.py`);
#   the constant is the larger side of those);
# adaptive_m2l: "adaptive_fmm"'s per point and squared rank (for its m2l above).
M2L_COMPRESSED = dict(rank5=61.0, rank_slope=3.5, rank_floor=16.0, m2l=4.3e-11, m2l1=4.6e-8, build=2.0e-09,
                      adaptive_m2l=1.3e-10, min_order=4)
# The direct part with the fast 1/sqrt (set_fast_arithmetic) against the
# calibration's correctly rounded one, per CPU vendor and level (3D "exact",
# `python bench/cpu_levels.py`; inverse_multiquadric, the same sequence, taken
# alike). Intel Xeon (AVX-512): 1/r 0.83 ns per pair against 1.56. On AMD the
# hardware's square root and division are fast enough that the sequence is
# slower at every level: Zen 3 0.66x the pair rate at x86-64-v3 and v2, Zen 5
# 0.87x at v4, 0.76x at v3, 0.72x at v2 (a float-seeded Halley step and a
# float-seeded Newton pair measured no better there, bench/README.md). A
# vendor or level not measured takes the nearest measured level of its
# vendor; another vendor counts the sequence as slower. Used by the plans with
# compression only, so plans without it stay as they were.
_FAST_DIRECT_BY_VENDOR = {
    "GenuineIntel": {"x86-64-v4": 0.55},
    "AuthenticAMD": {"x86-64-v4": 1.15, "x86-64-v3": 1.52, "x86-64-v2": 1.52},
}


def _fast_direct(vendor, level):
    measured = _FAST_DIRECT_BY_VENDOR.get(vendor)
    if not measured:
        ratio = 1.2
    else:
        order = ("x86-64-v2", "x86-64-v3", "x86-64-v4")
        rank = order.index(level) if level in order else len(order) - 1
        ratio = measured[min(measured, key=lambda lv: abs(order.index(lv) - rank))]
    return {"inverse_distance": ratio, "inverse_multiquadric": ratio}


FAST_DIRECT = _fast_direct(_vendor, _level)
# kernel_sum's fast_arithmetic=None (its default) takes the fast 1/sqrt where
# it is measured faster on this CPU, the correctly rounded one elsewhere.
FAST_RSQRT_FASTER = FAST_DIRECT["inverse_distance"] < 1.0
# A solve of k weight columns against one column's (`python bench/plan.py --n 1e5
# --kinds uniform`, p 5, k 16, stage times): the direct parts (P2P, M2P) cost
# 1 + near * (k - 1) times one column's, as they share each kernel value among the
# columns (P2P 3.9-4.0x); the per-point interpolation (P2M, L2P) 1 + point * (k - 1)
# (2.6-3.4x); the translations k. Plan(columns=k) chooses its Depth / leaf_size
# with these.
COLUMNS = dict(near=0.2, point=0.14)

# A gradient, or the potential of dipoles, has 10-100x the potential's error at
# the same order (the derivative of a degree-p interpolant; `python
# bench/gradient_fast.py error`: at p 4-9 the charges' gradient is 3-7x the
# potential's FMM_ERROR at p - 1, the dipoles' potential up to 30x). A plan for
# them takes the order of tol / factor, plus `added` (the compressed M2L's
# threshold tied to tol / factor as well).
DERIVATIVE_ORDER = {"gradient": (4.0, 1), "dipoles": (30.0, 1)}

# float32 gradients (of charges) of the solvers with local expansions ("fmm",
# "adaptive_fmm") level off where the float32 rounding of the local coefficients,
# amplified by the derivative of the interpolant, dominates: 1e5 uniform points,
# 3D 1/r (`python bench/gradient_fast.py float32`, and by p): gradient 1.5e-4 at
# p 4-5, 3.8e-4 at 6, 7.2e-4 at 8 (the potential 1.5e-6; float32 "tree", which
# evaluates its multipoles at the targets, 3.8e-6). Their plans and retries stop
# at this order; beyond tol there the check warns.
FLOAT32_DERIVATIVE_MAX_ORDER = 5
