// Which boxes hold points, level by level, so that the fast solvers work only
// where points are.
//
// Why skipping gives the same bits: the coefficients of a box without sources
// in its subtree are exactly +0 (nothing is ever added to them, and a parent
// whose children are all +0 receives only products c * (+0) = +-0 with finite
// c). A skipped term is then K * (+-0) = +-0 as long as K is finite, and every
// accumulator it would have joined starts at +0, so it is never -0 under
// round-to-nearest (+0 + -0 = +0, x + -x = +0): adding +-0 leaves its bits as
// they are. The kernel values of the far field must therefore be known to be
// finite before any source box is skipped (far_values_finite, or a check of the
// translation table itself). Boxes without targets in their subtree are never
// read again, so their far field is left out whatever the kernel.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "geometry/boxes.hpp"

namespace nelo::detail {

// mask[b] != 0: box b of a level holds points in its subtree.
using box_mask = std::vector<unsigned char>;

// The mask of the level above a grid of N boxes per side (N even).
template <int DIM>
box_mask parent_mask(const box_mask& child, std::uint64_t N) {
    const std::uint64_t Np = N >> 1;
    box_mask parent(geometry::box_count<DIM>(Np), 0);
    for (std::uint64_t C = 0; C < child.size(); ++C)
        if (child[C]) parent[geometry::parent_box<DIM>(C, N)] = 1;
    return parent;
}

// Masks of the levels 0 .. depth-1 of a tree whose leaf level (2^(depth-1)
// boxes per side) has the mask leaf.
template <int DIM>
std::vector<box_mask> level_masks(box_mask leaf, std::int32_t depth) {
    std::vector<box_mask> m(depth);
    m[depth - 1] = std::move(leaf);
    for (std::int32_t l = depth - 1; l > 0; --l) m[l - 1] = parent_mask<DIM>(m[l], std::uint64_t(1) << l);
    return m;
}

// Leaf mask of the sources from the box lists of P2M.
inline box_mask source_mask(const std::vector<std::vector<std::uint64_t>>& box_sources) {
    box_mask m(box_sources.size(), 0);
    for (std::size_t b = 0; b < m.size(); ++b) m[b] = !box_sources[b].empty();
    return m;
}

// Leaf mask of the targets, each binned as L2P bins it (geometry::point_box).
template <class T, int DIM>
box_mask target_mask(const std::vector<std::array<T, DIM>>& target, const std::array<T, DIM>& origin, T h,
                     std::int32_t N) {
    box_mask m(geometry::box_count<DIM>(static_cast<std::uint64_t>(N)), 0);
    for (const auto& x : target) m[geometry::box_index<DIM>(geometry::point_box<T, DIM>(x, origin, h, N), N)] = 1;
    return m;
}

// True when the built-in kernel k (a functor of r2 in double, rounded to T) is
// finite, with room to spare, at every squared distance a far pair of a grid
// of box side h in the cube [origin, origin + length]^DIM can have; only then
// may boxes without sources be skipped. A far pair (a target or node in one
// box, a node of a box at least two boxes away along some axis) is at least h
// apart on that axis; the coordinates involved carry rounding errors of a few
// units in the last place of the largest coordinate M, so with h >= 2^10 u M
// they differ by more than h / 2, and by at most about 2 length on every axis.
// Every built-in kernel is monotone in r2, or bounded, between two finite
// values, so finite values at the ends (and at samples between) with a margin
// of 16 below the largest T mean finite values throughout.
template <class T, int DIM, class K>
bool far_values_finite(const K& k, T h, T length, const std::array<T, DIM>& origin) {
    double M = 0;
    for (int d = 0; d < DIM; ++d) M = std::fmax(M, std::fabs(static_cast<double>(origin[d])));
    M += static_cast<double>(length);
    const double u = std::numeric_limits<T>::epsilon() * 0.5;
    const double hd = static_cast<double>(h), ld = static_cast<double>(length);
    if (!(hd >= 1024.0 * u * M)) return false;
    const double lo = 0.25 * hd * hd * 0.999, hi = 4.0 * DIM * ld * ld * 1.001;
    if (!(lo > std::numeric_limits<double>::min() && hi < std::numeric_limits<double>::max())) return false;
    const double limit = static_cast<double>(std::numeric_limits<T>::max()) / 16;
    constexpr int samples = 64;
    for (int i = 0; i <= samples; ++i) {
        const double r2 = i == 0 ? lo : i == samples ? hi : lo * std::pow(hi / lo, static_cast<double>(i) / samples);
        const double v = static_cast<double>(static_cast<T>(k(r2)));
        if (!(std::fabs(v) <= limit)) return false;
    }
    return true;
}

// Coefficients of box b, or n zeros when the box was never given any
// (pruned storage).
template <class T>
inline const T* coeffs_or_zeros(const std::vector<std::vector<T>>& level, std::size_t b, const std::vector<T>& zeros) {
    return level[b].empty() ? zeros.data() : level[b].data();
}

}  // namespace nelo::detail
