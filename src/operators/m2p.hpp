// M2P: multipole coefficients of a level evaluated directly at targets (the
// far field of "tree"). A free function of its inputs.
//
// Fixed summation order: every target adds, for each box of its interaction
// list in ascending order and each node of that box in node order,
// K(x, y_a) * M[a] to what it holds. Node a of box c sits at ((xi_a + 1) * 0.5)
// * h + corner in double, rounded to T once, with corner = c * h + origin in T
// (grid_node_points).
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "geometry/boxes.hpp"
#include "geometry/occupancy.hpp"
#include "operators/near_field.hpp"
#include "operators/target_blocks.hpp"
#include "operators/pair_sum.hpp"

namespace nelo::operators {

// M2P of the level of N boxes per side (cube [origin, origin + length]^DIM)
// into ans. With a source
// mask, boxes without sources are left out where they would add only +-0.
// cols columns: multipoles hold column c at c * nN, ans is (targets, cols)
// row-major; the kernel is evaluated once per pair. With grad ((targets, cols,
// DIM), added to) the same pairs go through pair_engine::sum_full, which adds
// the kernel's gradient at the node points too (the values keep their bits).
template <class T, int DIM>
void M2P(const pair_engine<T, DIM>& eng, const std::vector<std::array<T, DIM>>& target,
         std::uint64_t N, const std::array<T, DIM>& origin, T length, const std::vector<std::array<T, DIM>>& nodes,
         const std::vector<std::vector<T>>& multipole, std::vector<T>& ans, const detail::box_mask* src = nullptr,
         std::size_t cols = 1, std::vector<T>* grad = nullptr) {
    const std::size_t nt = target.size();
    if (nt == 0) return;
    const T h = length / static_cast<T>(N);
    const std::int32_t n32 = static_cast<std::int32_t>(N);
    const std::size_t nN = nodes.size();
    if (nN == 0 && eng.vectorised()) return;
    auto box_of = [&](std::size_t i) { return detail::target_box<T, DIM>(target[i], origin, h, n32); };

    // Node points of every box of the level, computed once for all targets.
    soa_points<T, DIM> np;
    std::vector<std::size_t> node_first;
    const bool skip_empty = src && eng.far_values_finite(h, length, origin);
    detail::grid_node_points<T, DIM>(N, origin, h, nodes, multipole, np, node_first, skip_empty ? src : nullptr,
                                     cols);
    // Targets of one box share the interaction list.
    const std::uint64_t nbox = detail::box_count<DIM>(N);
    const double per_box = static_cast<double>(nt) / static_cast<double>(nbox) * static_cast<double>(nN) *
                               (static_cast<double>(detail::box_count<DIM>(6)) - detail::near_box_count<DIM>()) +
                           1;
    auto box_index = [&](std::size_t i) { return geometry::box_index<DIM>(box_of(i), n32); };
    auto ranges_of = [&](std::size_t i, index_ranges& ranges) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> r;
        detail::consecutive_runs(geometry::interaction_list<DIM>(box_of(i), n32), r);
        for (const auto& [r0, r1] : r)
            if (node_first[r0] < node_first[r1]) ranges.emplace_back(node_first[r0], node_first[r1]);
    };
    if (grad) {
        sum_full_by_box<T, DIM>(
            eng, target, nbox, box_index, [&](std::size_t, std::size_t i, index_ranges& ranges) { ranges_of(i, ranges); },
            np, false, ans.data(), grad->data(), per_box * 2);
        return;
    }
    eng.sum_by_box(
        nt, nbox, box_index, ranges_of,
        [&](std::size_t i) -> const std::array<T, DIM>& { return target[i]; },
        [&](std::size_t i, std::size_t c) -> T& { return ans[i * cols + c]; }, np, false, per_box,
        grain_for(1, 64));
}

}  // namespace nelo::operators
