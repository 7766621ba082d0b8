// M2P: multipole coefficients evaluated directly at targets.
//
// Every target of a level adds, for each box of its interaction list in
// ascending order and each node of that box in node order, K(x, y_a) * M[a].
#pragma once

#include "fmm_core/target_blocks.hpp"

namespace nelo {

template <class T, int DIM>
void NELO<T, DIM>::M2P(const points& target, std::uint64_t N, const point& origin, T length, const points& nodes,
                       const level& multipole, std::vector<T>& ans, const detail::box_mask* src) {
    const std::size_t nt = target.size();
    if (nt == 0) return;
    const T h = length / static_cast<T>(N);
    const std::int32_t n32 = static_cast<std::int32_t>(N);
    const std::size_t nN = nodes.size();
    auto box_of = [&](const point& x) { return detail::target_box<T, DIM>(x, origin, h, n32); };

    // Node points of every box of the level, computed once for all targets.
    soa_points<T, DIM> np;
    std::vector<std::size_t> node_first;

    with_kernel(
        [&](const auto& kern) {
            if (nN == 0) return;
            // Boxes without sources add only +-0 when the kernel is finite on
            // every far pair of the level: their node points are left out.
            const bool skip_empty = src && detail::far_values_finite<T, DIM>(kern, h, length, origin);
            detail::grid_node_points<T, DIM>(N, origin, h, nodes, multipole, np, node_first, skip_empty ? src : nullptr);
            // Targets of one box share the interaction list, so they are
            // evaluated together in blocks, each target still summing its boxes
            // in ascending order and the nodes of a box in node order.
            const std::uint64_t nbox = detail::box_count<DIM>(N);
            detail::box_groups groups;
            groups.build(nt, nbox, [&](std::size_t i) { return get_ind_of_box_ind(box_of(target[i]), n32); });
            // Boxes of targets are independent: chunks of boxes run in parallel.
            const double per_box = static_cast<double>(nt) / static_cast<double>(nbox) * static_cast<double>(nN) *
                                       (static_cast<double>(detail::box_count<DIM>(6)) - detail::near_box_count<DIM>()) +
                                   1;
            parallel_for(nbox, grain_for(per_box, 1 << 20), [&](std::size_t c0, std::size_t c1) {
                std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
                std::vector<std::pair<std::size_t, std::size_t>> ranges;
                for (std::uint64_t b = c0; b < c1; ++b) {
                    const std::size_t first = groups.start[b], count = groups.start[b + 1] - first;
                    if (count == 0) continue;
                    const std::size_t* idx = groups.order.data() + first;
                    detail::consecutive_runs(multipole_calc_box_indices(box_of(target[idx[0]]), n32), runs);
                    if (runs.empty()) continue;
                    ranges.clear();
                    for (const auto& [r0, r1] : runs)
                        if (node_first[r0] < node_first[r1]) ranges.emplace_back(node_first[r0], node_first[r1]);
                    if (ranges.empty()) continue;
                    detail::blocked_sum<T, DIM>(
                        count, [&](std::size_t m) -> const point& { return target[idx[m]]; },
                        [&](std::size_t m) -> T& { return ans[idx[m]]; }, np, ranges, kern);
                }
            });
        },
        [&] {
            detail::grid_node_points<T, DIM>(N, origin, h, nodes, multipole, np, node_first);
            // Target by target: a per-pair kernel is called in this order.
            for_kernel_calls(nt, grain_for(1, 64), [&](std::size_t i0, std::size_t i1) {
                pair_buffer<NELO> pairs(*this);
                for (std::size_t i = i0; i < i1; ++i) {
                    poll_now();
                    const point& x = target[i];
                    const box_list list = multipole_calc_box_indices(box_of(x), n32);
                    for (const std::uint64_t r : list)
                        for (std::size_t a = 0; a < nN; ++a) {
                            const std::size_t k = node_first[r] + a;
                            point y;
                            for (int d = 0; d < DIM; ++d) y[d] = np.x[d][k];
                            pairs.add(x, y, np.w[k], &ans[i]);
                        }
                }
                pairs.flush();
            });
        });
}

}  // namespace nelo
