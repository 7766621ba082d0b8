// The grids a solve of given settings uses: the Depth and nrn_N it chooses
// when they are not set, and the finest grid it cuts its cube into (the cube
// itself depends on it where the points are nearly coincident).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "operators/target_blocks.hpp"
#include "solve/settings.hpp"

namespace nelo {

namespace detail {

// Finest level of the adaptive tree: 2^max_level boxes per side must fit the
// int32 of geometry::box_coordinate and DIM * max_level bits a 64-bit key.
// Points closer than the cube side / 2^max_level (duplicates among them) share
// a leaf, however many they are.
template <int DIM>
inline constexpr int adaptive_max_level = DIM == 3 ? 20 : 30;

// Boxes per side of "nrnmm" from the source count: trunc(n^(1/(2 DIM)) *
// sqrt(3)) + 1, in double; for float the count passes through float first.
template <class T, int DIM>
inline std::int32_t nrn_grid_size(std::size_t n) {
    double nd;
    if constexpr (sizeof(T) == 4)
        nd = static_cast<double>(static_cast<float>(n));
    else
        nd = static_cast<double>(n);
    constexpr double e = DIM == 1 ? 0.5 : DIM == 2 ? 0.25 : 0.16666666666666666;
    const int k = static_cast<int>(std::pow(nd, e) * 1.7320508075688772);
    return static_cast<int>(k + 1.0);
}

}  // namespace detail

// Depth of "fmm" / "tree" for nt targets: the setting, or below 1 the choice.
template <class T, int DIM>
std::int32_t depth_for(const settings<T, DIM>& s, std::size_t nt) {
    return s.Depth >= 1 ? s.Depth : detail::tree_depth<DIM>(nt);
}

// nrn_N of "nrnmm" for ns sources: the setting, or below 1 the choice.
template <class T, int DIM>
std::int32_t nrn_N_for(const settings<T, DIM>& s, std::size_t ns) {
    return s.nrn_N >= 1 ? s.nrn_N : detail::nrn_grid_size<T, DIM>(ns);
}

// Boxes per side of the finest grid a solve of nt targets and ns sources uses
// (1 for the direct solvers).
template <class T, int DIM>
std::int32_t finest_boxes(const settings<T, DIM>& s, std::size_t nt, std::size_t ns) {
    if (s.solver_type == "fmm" || s.solver_type == "tree") {
        const std::int32_t depth = depth_for(s, nt);
        return std::int32_t(1) << (depth > 31 ? 30 : depth - 1);
    }
    if (s.solver_type == "nrnmm") return nrn_N_for(s, ns);
    if (s.solver_type == "adaptive_fmm") return std::int32_t(1) << detail::adaptive_max_level<DIM>;
    return 1;
}

}  // namespace nelo
