// Near field (P2P) of the uniform-grid solvers "fmm" and "tree". A free
// function of its inputs.
//
// Fixed summation order: each target adds, on top of what ans[i] holds, the
// direct sum over the sources of its leaf box and the adjacent leaf boxes
// (boxes ascending, sources in input order within a box), K(x, y_j) * w_j + acc.
// With skip_coincident a source at the target's own place is left out.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "geometry/boxes.hpp"
#include "operators/target_blocks.hpp"
#include "operators/pair_sum.hpp"

namespace nelo::operators {

// The near field on the leaf grid of N boxes per side (cube [origin, origin +
// length]^DIM); box_sources from P2M. cols columns: w is (sources, cols) and
// ans (targets, cols), row-major; the kernel is evaluated once per pair.
template <class T, int DIM>
void near_field(const pair_engine<T, DIM>& eng, const std::vector<std::array<T, DIM>>& target,
                const std::vector<T>& w, const std::vector<std::array<T, DIM>>& source,
                const std::vector<std::vector<std::uint64_t>>& box_sources, const std::array<T, DIM>& origin,
                T length, std::int32_t N, std::vector<T>& ans, std::size_t cols = 1) {
    const T h = length / static_cast<T>(N);
    const std::size_t nt = target.size();
    auto leaf_of = [&](std::size_t i) { return detail::target_box<T, DIM>(target[i], origin, h, N); };
    const std::size_t nbox = box_sources.size();
    // The sources box after box: the boxes of a near list that follow each
    // other in number are one contiguous run.
    soa_points<T, DIM> src;
    std::vector<std::size_t> first;
    detail::sources_by_box<T, DIM>(box_sources, source, w, src, first, cols);
    const double per_box = static_cast<double>(nt) / static_cast<double>(nbox) *
                               (static_cast<double>(first[nbox]) / static_cast<double>(nbox)) *
                               detail::near_box_count<DIM>() +
                           1;
    eng.sum_by_box(
        nt, nbox, [&](std::size_t i) { return geometry::box_index<DIM>(leaf_of(i), N); },
        [&](std::size_t i, index_ranges& ranges) {
            std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
            detail::consecutive_runs(geometry::near_list<DIM>(leaf_of(i), N), runs);
            for (const auto& [b0, b1] : runs) ranges.emplace_back(first[b0], first[b1]);
        },
        [&](std::size_t i) -> const std::array<T, DIM>& { return target[i]; },
        [&](std::size_t i, std::size_t c) -> T& { return ans[i * cols + c]; }, src, eng.skip_coincident, per_box,
        grain_for(1, 256));
}

}  // namespace nelo::operators
