"""Measured numbers behind kernel_sum's choices; `python bench/tolerance.py` regenerates them.

The accuracies (FMM_ERROR and the orders) do not depend on the CPU (every level
gives the same bits). The costs in seconds do: the tables of COST (per stage of
"fmm" and "exact"), ADAPTIVE_COST and the compressed M2L's time constants are
keyed by (CPU vendor, level) and the planner takes the running CPU's
(_for_cpu; the vendor from pynelo._core.vendor, the level the one loaded), so
the plans of each dimension use one consistent set measured on one machine:

  Intel at x86-64-v4        a 2-core Intel Xeon (AVX-512)
  AMD at x86-64-v4          an AMD EPYC Zen 5 (AVX-512)
  any vendor at v3, v2      an AMD EPYC Zen 3 at that level forced
  another vendor at v4      the Xeon's; a level not measured (armv8-a): Zen 3's v3

One thread, float64; `PYNELO_CPU_LEVEL=<level> python bench/tolerance.py --parts
calibrate` fits COST and the compressed M2L's m2l and m2l1, `python bench/auto.py
--parts calibrate` ADAPTIVE_COST and adaptive_m2l (copy the printed dicts, the
medians of a few runs on a shared machine); the Zen 5's 3D "fmm" row, fitted on
the occupied boxes, comes from `python bench/fmm_stages.py`. The switches of
the cost model that change what a constant means are keyed alike
(FAR_FILL_DIMS and those beside it). `python bench/planner_constants.py`
compares the plans of two CPUs' sets side by side on the running CPU; a new set
is kept where its plans are as fast or faster (bench/README.md, The planner's
constants per CPU). show_config() names the set in use.
"""
from ._core import level as _level
from ._core import vendor as _vendor

# Tables measured on one CPU are keyed by (vendor, level), "*" standing for any:
# _for_cpu takes the running CPU's entry, else its vendor's at any level, else
# the level's on any vendor, else the table's ("*", "*"). The vendor is
# pynelo._core.vendor ("GenuineIntel", "AuthenticAMD"; "" off x86).
ANY = "*"


def _cpu_key(table, vendor, level):
    for key in ((vendor, level), (vendor, ANY), (ANY, level), (ANY, ANY)):
        if key in table:
            return key
    raise KeyError(f"no entry for {vendor!r} at {level!r} and no fallback")


def _for_cpu(table, vendor=_vendor, level=_level):
    return table[_cpu_key(table, vendor, level)]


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
# 1.61 s against 1.86 s. Keyed as COST: in 3D only the Zen 5's set, fitted on
# the occupied boxes (bench/fmm_stages.py), counts them; the other CPUs' 3D
# tables were fitted on full levels, and with the Xeon's the fill alone
# measured mixed (1e5 Plummer at tol 1e-3 2.2x faster, 1e5 sphere points at
# 1e-6 1.4x slower). The switches below go with it (FAR_FILL_AGAINST_ADAPTIVE,
# PARTNER_FILL_CROWDED, DEPTH_STOPS_RISING, the compressed M2L's m2l_box;
# bench/README.md, The planner's constants per CPU).
_FAR_FILL_DIMS_BY_CPU = {("AuthenticAMD", "x86-64-v4"): (2, 3), (ANY, ANY): (2,)}
FAR_FILL_DIMS = _for_cpu(_FAR_FILL_DIMS_BY_CPU)

# Dimensions whose Depth search stops at the first Depth modelled dearer than
# the one above it (the near field falls and the far field grows with the
# Depth); the others count every Depth until the far field alone passes the
# best. 3D on the Zen 5, whose far field on the occupied boxes grows slowly
# with the Depth: it spares counting the deepest grids (64^3 boxes, 1-3 ms on
# 1e5-3e5 points) where the Depth above was dearer already.
_DEPTH_STOPS_RISING_BY_CPU = {("AuthenticAMD", "x86-64-v4"): (3,), (ANY, ANY): ()}
DEPTH_STOPS_RISING = _for_cpu(_DEPTH_STOPS_RISING_BY_CPU)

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
#   box:    per box of the levels 2 .. Depth-1 (M2M, L2L, bookkeeping; with
#           the occupied far field, per box holding points)
#   leaf:   per leaf box
#   point:  per point (targets + sources) and node count, plus point0 per point
#           (measured with P2M / L2P's cosines but the Zen 5's 3D row, fitted
#           with kernel_sum's recurrence, set_chebyshev_recurrence, which saves
#           about a third of it in 2D: bench/README.md)
# and, where a table has them (0 elsewhere):
#   near_leaf: per pair of leaves of the near field (a leaf with targets, an
#           adjacent one with sources: _api._Grid.near_leaves)
#   m2l_box:   per box holding points and squared node count (the full M2L)
# (the keying: ANY and _for_cpu above).

# Where each cost table was measured (show_config reports the running CPU's).
_MEASURED_ON = {
    ("GenuineIntel", "x86-64-v4"): "Intel Xeon (AVX-512) at x86-64-v4",
    ("AuthenticAMD", "x86-64-v4"): "AMD EPYC (Zen 5) at x86-64-v4",
    (ANY, "x86-64-v4"): "Intel Xeon (AVX-512) at x86-64-v4",
    (ANY, "x86-64-v3"): "AMD EPYC (Zen 3) at x86-64-v3",
    (ANY, "x86-64-v2"): "AMD EPYC (Zen 3) at x86-64-v2",
    (ANY, ANY): "AMD EPYC (Zen 3) at x86-64-v3",
}

_XEON_V4 = {
    1: dict(exact=1.51e-09, near=1.48e-09, m2l=0, m2l1=5.18e-09, table=4.71e-06, box=2.51e-07, leaf=0,
            point=9.42e-09, point0=8.39e-08),
    2: dict(exact=1.51e-09, near=1.53e-09, m2l=2.97e-11, m2l1=2.7e-09, table=0, box=3.63e-07, leaf=0,
            point=3.79e-09, point0=7.33e-08),
    3: dict(exact=1.5e-09, near=1.52e-09, m2l=2.63e-11, m2l1=1.57e-09, table=4.97e-09, box=4.12e-07, leaf=0,
            point=0, point0=3.44e-08),
}
_ZEN3_V3 = {
    1: dict(exact=1.08e-09, near=1.06e-09, m2l=3.04e-11, m2l1=0, table=4.16e-06, box=1.69e-07, leaf=0, point=0,
            point0=1.37e-07),
    2: dict(exact=1.12e-09, near=1.01e-09, m2l=4.54e-11, m2l1=0, table=1.95e-09, box=3.09e-07, leaf=0,
            point=5.03e-09, point0=2.38e-07),
    3: dict(exact=1.11e-09, near=9.76e-10, m2l=3.77e-11, m2l1=2.94e-10, table=1.54e-09, box=1.75e-07, leaf=0,
            point=2.53e-09, point0=4.33e-07),
}
# The Zen 5's: medians of six runs of `PYNELO_CPU_LEVEL=x86-64-v4 python
# bench/tolerance.py --parts calibrate`, one thread, the machine shared
# (bench/results/calibrate_zen5_v4.md). Its direct parts are 3.6-5x faster than
# the Xeon's for 2.1-2.4x in the translations; every 1D and 2D plan it changed
# was as fast or faster. Its 3D row: `python bench/fmm_stages.py run` (uniform,
# sphere, Gaussian-mixture and Plummer points, 3e4-3e5, p 2-8, Depth 3-7,
# kernel_sum's arithmetic) fitted by `bench/fmm_stages.py fit --planner` on the
# occupied boxes as the planner counts them: point terms from the P2M / L2P
# stages, the rest with a per-box term (3.3 us per box holding points, the M2L's
# walk over its partner slots and the box's bookkeeping), the leaves and the
# near field's leaf pairs, which the uniform-point fit of full levels (box 0,
# leaf 0) left out and so put p 2's deeper trees 5-60% cheap; the model within
# 0.64-1.33x of 245 solves (median 0.99). With it, kernel_sum's 3D plans on this
# CPU ran as fast as the Xeon's set's or faster on every row of
# bench/planner_constants.py (bench/README.md, The planner's constants per CPU).
_ZEN5_V4 = {
    1: dict(exact=4.13e-10, near=4.1e-10, m2l=0, m2l1=0, table=2.78e-06, box=1.2e-07, leaf=0, point=1.91e-09,
            point0=5.46e-08),
    2: dict(exact=4.38e-10, near=4.12e-10, m2l=1.4e-11, m2l1=4.24e-10, table=0, box=1.51e-07, leaf=0,
            point=2.98e-09, point0=1.25e-07),
    3: dict(exact=3.62e-10, near=3.43e-10, near_leaf=3.92e-08, m2l=1.29e-11, m2l1=0, m2l_box=3.06e-10,
            table=9.32e-10, box=3.32e-06, leaf=6.89e-08, point=4.74e-10, point0=4.92e-08),
}
# The Zen 5's 3D row as first measured (uniform points, full levels, P2M / L2P by the
# cosines), not kept: bench/planner_constants.py's zen5-measured and zen5-3d.
_ZEN5_V4_3D_UNIFORM = dict(exact=3.62e-10, near=3.04e-10, m2l=1.09e-11, m2l1=3.38e-10, table=1.08e-09, box=0, leaf=0,
                           point=6.18e-10, point0=2.18e-07)
_COST_BY_CPU = {
    ("GenuineIntel", "x86-64-v4"): _XEON_V4,
    ("AuthenticAMD", "x86-64-v4"): _ZEN5_V4,
    (ANY, "x86-64-v4"): _XEON_V4,
    (ANY, "x86-64-v3"): _ZEN3_V3,
    (ANY, "x86-64-v2"): {
        1: dict(exact=2.2e-09, near=2.06e-09, m2l=3.41e-11, m2l1=0, table=4.5e-06, box=1.62e-07, leaf=0, point=0,
                point0=1.29e-07),
        2: dict(exact=2.34e-09, near=2.05e-09, m2l=8.6e-11, m2l1=0, table=4.4e-08, box=2.66e-07, leaf=0,
                point=2.74e-09, point0=2.58e-07),
        3: dict(exact=2.3e-09, near=1.87e-09, m2l=9.11e-11, m2l1=0, table=1.59e-09, box=0, leaf=0, point=4.01e-09,
                point0=6.11e-07),
    },
    (ANY, ANY): _ZEN3_V3,  # a level not measured (armv8-a) takes the AVX2 machine's
}

# Dimensions where that count also prices "fmm" against "adaptive_fmm" (else,
# where FAR_FILL_DIMS holds the dimension, "adaptive_fmm" is weighed against
# "fmm"'s best tree on full levels, the Depth still planned on the occupied
# ones). The Zen 5 in 3D: against "fmm" on full levels "adaptive_fmm" was
# chosen on 1e5 Gaussian clusters and 3e4 sphere points at tol 1e-6, 1.13-1.17x
# slower; priced on the occupied boxes, with the partner fill over the tree's
# M2L lists (_api._partner_fill: the plane z = 0 0.14 where the boxes 2 steps
# away gave 0.16, which had put "fmm" first on 1e5 plane points at tol 1e-9,
# 1.4x slower), 22 cases of sphere, plane, mixture and uniform points (3e4-3e5,
# tol 1e-3 to 1e-9) chose the faster solver but three, where "adaptive_fmm"
# ran 0.96-0.97x the "fmm" chosen (3e4 mixture points at 1e-6, 3e5 plane points
# at 1e-6 and 1e-9; bench/README.md, The planner's constants per CPU).
_FAR_FILL_AGAINST_ADAPTIVE_BY_CPU = {("AuthenticAMD", "x86-64-v4"): (2, 3), (ANY, ANY): (2,)}
FAR_FILL_AGAINST_ADAPTIVE = _for_cpu(_FAR_FILL_AGAINST_ADAPTIVE_BY_CPU)

# The running CPU's.
COST = _for_cpu(_COST_BY_CPU)
COST_MEASURED_ON = _MEASURED_ON[_cpu_key(_COST_BY_CPU, _vendor, _level)]

# Cost of "adaptive_fmm" (trans_sym_flag 1, leaf_size 192) per point (targets +
# sources) in seconds: point0 + point * nodes + m2l * nodes^2, nodes = (p+1)^DIM;
# bench/auto.py --parts calibrate (uniform points; Plummer points cost up to 1.5x,
# sphere-surface points 0.7-1x). Keyed as COST, from the same CPUs; the Zen 5's
# 3D row fitted over 3e4, 1e5 and 3e5 points (medians of three runs of `python
# bench/auto.py --parts calibrate --dims 3`, kernel_sum's recurrence), whose cost
# per point differs by 1.5x (where the leaves of 192 split).
_ADAPTIVE_XEON_V4 = {
    1: dict(point0=3.83e-07, point=1.36e-08, m2l=3.36e-10),
    2: dict(point0=7.31e-07, point=5.95e-09, m2l=0.0),
    3: dict(point0=1.55e-06, point=2.98e-09, m2l=7.89e-11),
}
_ADAPTIVE_ZEN3_V3 = {
    1: dict(point0=3.86e-07, point=3.03e-09, m2l=1.16e-09),
    2: dict(point0=6.97e-07, point=5.78e-09, m2l=0),
    3: dict(point0=1.37e-06, point=0, m2l=8.14e-11),
}
_ZEN5_V4_ADAPTIVE = {
    1: dict(point0=1.82e-07, point=1.29e-08, m2l=0),
    2: dict(point0=3.46e-07, point=3.34e-09, m2l=0),
    3: dict(point0=5.68e-07, point=3.95e-10, m2l=2.62e-11),
}
_ZEN5_V4_ADAPTIVE_3D_COSINES = dict(point0=6.78e-07, point=1.29e-09, m2l=2.66e-11)  # by the cosines: zen5-3d's
_ADAPTIVE_COST_BY_CPU = {
    ("GenuineIntel", "x86-64-v4"): _ADAPTIVE_XEON_V4,
    ("AuthenticAMD", "x86-64-v4"): _ZEN5_V4_ADAPTIVE,
    (ANY, "x86-64-v4"): _ADAPTIVE_XEON_V4,
    (ANY, "x86-64-v3"): _ADAPTIVE_ZEN3_V3,
    (ANY, "x86-64-v2"): {
        1: dict(point0=7.62e-07, point=0, m2l=3.86e-10),
        2: dict(point0=1.06e-06, point=1.81e-08, m2l=2.51e-12),
        3: dict(point0=1.97e-06, point=2.82e-09, m2l=2.04e-10),
    },
    (ANY, ANY): _ADAPTIVE_ZEN3_V3,
}
ADAPTIVE_COST = _for_cpu(_ADAPTIVE_COST_BY_CPU)

# _api._partner_fill with a number for the dimension: the fill per point over
# the tree's M2L lists, a box of more points than this many times both a
# default leaf (192) and the mean occupied box counted as uniform points (the
# tree splits it further, its structure below the grid's); the Zen 5's 3D plans
# use 8 (1e5 uncut Plummer points: 0.99 where their M2L measured 0.69-0.71x
# uniform points' at p 6, the mean over boxes 0.28; looking into such boxes on
# grids of their own measured closer, 0.52-0.84 on uncut Plummer and mixture
# points, but cost 2-5x the planning time). None: the mean over occupied boxes
# of the boxes 2 steps away, as the other CPUs' tables were fitted.
_PARTNER_FILL_CROWDED_BY_CPU = {("AuthenticAMD", "x86-64-v4"): {3: 8}, (ANY, ANY): {}}
PARTNER_FILL_CROWDED = _for_cpu(_PARTNER_FILL_CROWDED_BY_CPU)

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
#   per table and cubed node count (one table for 1/r, one per level otherwise);
# adaptive_m2l: "adaptive_fmm"'s per point and squared rank (for its m2l above).
# These are keyed as COST (3D only): the fallback's m2l, m2l1 and adaptive_m2l
# the Xeon's, build 2e-9 (the Xeon before the build's
# cache-miss fix: 11-12 s at p = 10, after it 5.3-5.8 s (2.3e-9); the larger side
# of the Xeon and Zen 5). The Zen 5's, measured with its 3D COST:
# `python bench/tolerance.py --parts calibrate` fits m2l (1.22e-11) and m2l1,
# `python bench/auto.py --parts calibrate` adaptive_m2l, from the compressed
# M2L's stage time without its factorisation (medians of three runs); build
# 1.5e-9 (1.5-1.7e-9 at p = 8 in those runs, `python bench/m2l_build.py`: 3.2 s at
# p = 10, 11 s at 12, 36 s at 14: 1.4e-9, 1.0e-9, 0.9e-9).
# m2l_box: "fmm"'s per occupied box and squared rank (the projections of a box's
# expansions onto the rank, once per box whatever its partners: on sparse levels
# they weigh more per pair). The Zen 5's splits its uniform-point m2l by the
# share measured apart on sphere points (p 5 and 9, Depth 4-6: 3e5 sphere points
# at Depth 6 run 22 M2L pairs per occupied box against uniform points' 69, and
# 1.5-1.65x uniform's time per pair): 68% per pair (0.83e-11 of the 1.22e-11
# fitted), 32% per box (7.4e-10, per box of a level as _api._fmm_cost counts them),
# the Zen 5's 3D plans' (adaptive_m2l refitted with the recurrence, 3.36e-11;
# the build 1.83e-8 nodes^2.63, through those runs' 1.6e-9 nodes^3 at p = 8 and
# m2l_build.py's 3.2 s, 11 s, 36 s at p = 10, 12, 14 within 7%: per cubed node
# count the factorisation gets cheaper with p, and 1.5e-9 nodes^3, 16 s at p = 12,
# had 1e6 sphere points at tol 9.3e-12 on the full M2L, 1.67x slower);
# the other CPUs keep their whole m2l per pair (m2l_box 0, fitted so), as does
# the Zen 5's measurement kept beside it.
_ZEN5_V4_M2L_COMPRESSED = dict(m2l=1.22e-11, m2l1=3.74e-08, m2l_box=0.0, adaptive_m2l=3.63e-11, build=1.5e-09,
                               build_power=3)
_ZEN5_V4_M2L_COMPRESSED_FIRST = dict(_ZEN5_V4_M2L_COMPRESSED, m2l=0.83e-11, m2l_box=7.4e-10)
_ZEN5_V4_M2L_COMPRESSED_BOX = dict(_ZEN5_V4_M2L_COMPRESSED_FIRST, adaptive_m2l=3.36e-11, build=1.83e-08,
                                   build_power=2.63)
_M2L_COMPRESSED_COST_BY_CPU = {
    ("AuthenticAMD", "x86-64-v4"): _ZEN5_V4_M2L_COMPRESSED_BOX,
    (ANY, ANY): dict(m2l=4.3e-11, m2l1=4.6e-8, m2l_box=0.0, adaptive_m2l=1.3e-10, build=2.0e-09, build_power=3),
}
M2L_COMPRESSED = dict(rank5=61.0, rank_slope=3.5, rank_floor=16.0, min_order=4,
                      **_for_cpu(_M2L_COMPRESSED_COST_BY_CPU))
# The direct part with the fast 1/sqrt (set_fast_arithmetic) against the
# calibration's correctly rounded one, per CPU vendor and level (3D "exact",
# `python bench/cpu_levels.py`; inverse_multiquadric, the same sequence, taken
# alike). Intel Xeon (AVX-512): 1/r 0.83 ns per pair against 1.56. On AMD the
# hardware's square root and division are fast enough that the sequence is
# slower at every level: Zen 3 0.66x the pair rate at x86-64-v3 and v2, Zen 5
# 0.87x at v4, 0.76x at v3, 0.72x at v2 (a float-seeded Halley step and a
# float-seeded Newton pair measured no better there, bench/README.md). Keyed
# as COST: Intel's one measurement stands for its every level, AMD's levels
# below v4 take Zen 3's, another vendor counts the sequence as slower. Used by
# the plans with compression only, so plans without it stay as they were.
_FAST_DIRECT_BY_CPU = {
    ("GenuineIntel", ANY): 0.55,
    ("AuthenticAMD", "x86-64-v4"): 1.15,
    ("AuthenticAMD", ANY): 1.52,
    (ANY, ANY): 1.2,
}
FAST_DIRECT = dict.fromkeys(("inverse_distance", "inverse_multiquadric"), _for_cpu(_FAST_DIRECT_BY_CPU))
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
# the same order (`python bench/gradient_fast.py error`: at p 4-9 the charges'
# gradient is 3-7x the potential's FMM_ERROR at p - 1, the dipoles' potential up
# to 30x). Of a gradient's loss, 2.6-8x is the derivative of the degree-p local
# and 6-50x the gradient field's own (`python bench/gradient_fast.py
# diagnose`); local expansions of the gradient's own would remove only the first
# and cost more than the order raised here, in float64. A plan for them takes
# the order of tol / factor, plus `added` (the compressed M2L's threshold tied to
# tol / factor as well).
DERIVATIVE_ORDER = {"gradient": (4.0, 1), "dipoles": (30.0, 1)}

# float32 gradients (of charges) of the solvers with local expansions ("fmm",
# "adaptive_fmm") level off where the float32 rounding of the local coefficients,
# amplified by the derivative of the interpolant, dominates: 1e5 uniform points,
# 3D 1/r (`python bench/gradient_fast.py float32`, and by p): gradient 1.5e-4 at
# p 4-5, 3.8e-4 at 6, 7.2e-4 at 8 (the potential 1.5e-6; float32 "tree", which
# evaluates its multipoles at the targets, 3.8e-6). Their plans and retries stop
# at this order; beyond tol there the check warns. (The gradient from local
# expansions of its own reaches 2.3-2.9e-6 at p 5-8, `gradient_fast.py diagnose
# --dtype float32`; not built: below FLOAT32_GRADIENT_FLOOR the plan solves in
# float64 instead.)
FLOAT32_DERIVATIVE_MAX_ORDER = 5
# Below this tol a float32 gradient of a built-in kernel is not asked of the
# float32 locals: kernel_sum and Plan solve in float64 on the float32 points'
# exact values and round the results to float32 (the floor above, 1.5e-4 at p 4-5,
# times SAFETY, rounded up; _api._solve_dtype). 1e5 uniform points, tol 1e-5:
# gradient 1.2e-4 and a warning in float32 -> within tol (bench/README.md,
# float32).
FLOAT32_GRADIENT_FLOOR = 5e-4
