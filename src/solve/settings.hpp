// nelo::settings<T, DIM>: every setting of a solve in one struct, with its
// default. The solvers read it (solve_context); NELO<T, DIM> holds it as its
// base and its setters are the one place the values are checked; the Python
// binding describes each field once (settings_table in src/pynelo/pynelo.cpp)
// for its methods, repr and pickling. The kernel stays with the solver object
// (a callable, with the state of its own that the binding keeps for pickling).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace nelo {

template <class T, int DIM>
struct settings {
    using point = std::array<T, DIM>;

    std::string solver_type = "exact";
    std::int32_t poly_ord = 1;
    // Below 1: chosen at the next solve of "fmm" / "tree" ("nrnmm"), and kept.
    std::int32_t Depth = -1;
    std::int32_t nrn_N = -1;
    // Above 0: "fmm" and "adaptive_fmm" with trans_sym_flag 1 translate in a
    // compressed basis (operators/m2l_compressed.hpp) keeping singular values
    // >= this times the largest; 0: the full translation matrices, every bit
    // as before.
    double m2l_compression = 0;
    std::int32_t trans_sym_flag = 0;
    // Most sources, and most targets, a leaf of "adaptive_fmm" holds (unless it
    // lies on the finest level).
    std::int32_t leaf_size = 192;
    std::int32_t threads = 0;  // <= 0: default_threads() at each solve
    // Leave out every pair whose target and source coordinates are all equal.
    bool skip_coincident = false;
    // The built-in kernels' fast arithmetic (math/rsqrt.hpp): 1 / sqrt from
    // multiplications, within 2 ulp; off keeps every bit.
    bool fast_arithmetic = false;
    // M2M and L2L one axis at a time (detail::child_translation): the same
    // interpolation in DIM (p+1)^(DIM+1) instead of (p+1)^(2 DIM) products per
    // box, summed in another fixed order; off keeps every bit.
    bool separable_translations = false;
    // The bounding cube's side rounded up on a fixed grid of 129 values per
    // octave (geometry::quantised_side): points moved a little keep the side, and
    // with it what depends on the side alone (the compressed M2L tables of a
    // kept structure). Off: the side of the points' extent, every bit as
    // before. A fixed domain is used as it is.
    bool quantised_side = false;
    // P2M / L2P's per-point T_i(y) from the three-term recurrence instead of
    // cos(i acos(y)) (cheb_weights): a few ulp per degree, in a fixed order;
    // off keeps every bit.
    bool chebyshev_recurrence = false;
    // A fixed cube [origin, origin + length]^DIM for the fast solvers instead of
    // the bounding cube of the points of each solve.
    std::optional<std::pair<point, T>> domain;
    // Only with a domain pinned from points (set_domain_of_points): their
    // bounding box, whose points are accepted even where the rounded cube
    // misses them by a rounding, as the solve without the domain bins them.
    std::optional<std::pair<point, point>> domain_bounds;
};

}  // namespace nelo
