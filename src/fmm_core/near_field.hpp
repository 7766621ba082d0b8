// Near field of the tree solvers: each target adds the direct sum over the
// sources of its leaf box and the adjacent leaf boxes (boxes ascending, sources
// ascending within a box), on top of what ans[i] already holds. With
// skip_coincident, a source at the target's own place is left out.
//
// With the built-in kernel, targets of one leaf box share the near list and so
// the source sequence: they are evaluated in blocks, side by side, over a copy
// of the sources sorted by box (the boxes of a near list that follow each other
// in number are one contiguous run). A user kernel is called in the plain order.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "fmm_core/target_blocks.hpp"
#include "nelo/kernel.hpp"
#include "nelo/pairs.hpp"
#include "nelo/parallel.hpp"

namespace nelo::detail {

// The near field with a built-in kernel k: targets of one leaf box share the
// near list and so the source sequence, and run side by side in blocks.
template <class T, int DIM, class K>
void near_field_fast(const NELO<T, DIM>& s, const typename NELO<T, DIM>::points& target, const std::vector<T>& w,
                     const typename NELO<T, DIM>::points& source,
                     const std::vector<std::vector<std::uint64_t>>& box_sources,
                     const typename NELO<T, DIM>::point& origin, T length, std::int32_t N, std::vector<T>& ans,
                     const K& k) {
    const T h = length / static_cast<T>(N);
    const std::size_t nt = target.size();
    auto leaf_of = [&](std::size_t i) { return target_box<T, DIM>(target[i], origin, h, N); };
    const std::size_t nbox = box_sources.size();
    soa_points<T, DIM> src;
    std::vector<std::size_t> first;
    sources_by_box<T, DIM>(box_sources, source, w, src, first);

    box_groups groups;
    groups.build(nt, nbox, [&](std::size_t i) { return s.get_ind_of_box_ind(leaf_of(i), N); });
    // Leaf boxes are independent (each target lies in one): chunks of boxes run
    // in parallel, sized from the average work of a box.
    const double per_box = static_cast<double>(nt) / static_cast<double>(nbox) *
                               (static_cast<double>(first[nbox]) / static_cast<double>(nbox)) * near_box_count<DIM>() +
                           1;
    parallel_for(nbox, grain_for(per_box, 1 << 20), [&](std::size_t c0, std::size_t c1) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        for (std::size_t b = c0; b < c1; ++b) {
            const std::size_t t0 = groups.start[b], count = groups.start[b + 1] - t0;
            if (count == 0) continue;
            const std::size_t* idx = groups.order.data() + t0;
            consecutive_runs(s.exact_calc_box_indices(leaf_of(idx[0]), N), runs);
            ranges.clear();
            for (const auto& [b0, b1] : runs) ranges.emplace_back(first[b0], first[b1]);
            blocked_sum<T, DIM>(
                count, [&](std::size_t m) -> const std::array<T, DIM>& { return target[idx[m]]; },
                [&](std::size_t m) -> T& { return ans[idx[m]]; }, src, ranges, k, s.skip_coincident);
        }
    });
}

template <class T, int DIM>
void near_field(const NELO<T, DIM>& s, const typename NELO<T, DIM>::points& target, const std::vector<T>& w,
                const typename NELO<T, DIM>::points& source,
                const std::vector<std::vector<std::uint64_t>>& box_sources,
                const typename NELO<T, DIM>::point& origin, T length, std::int32_t N, std::vector<T>& ans) {
    const T h = length / static_cast<T>(N);
    const std::size_t nt = target.size();
    auto leaf_of = [&](std::size_t i) { return target_box<T, DIM>(target[i], origin, h, N); };
    s.with_kernel([&](const auto& k) { near_field_fast(s, target, w, source, box_sources, origin, length, N, ans, k); },
                  [&] {
                      // Target by target, boxes ascending: a per-pair kernel is called in this order.
                      s.for_kernel_calls(nt, grain_for(1, 256), [&](std::size_t i0, std::size_t i1) {
                          pair_buffer<NELO<T, DIM>> pairs(s);
                          for (std::size_t i = i0; i < i1; ++i) {
                              poll_now();
                              const auto list = s.exact_calc_box_indices(leaf_of(i), N);
                              for (const std::uint64_t b : list)
                                  for (const std::uint64_t j : box_sources[b]) pairs.add(target[i], source[j], w[j], &ans[i]);
                          }
                          pairs.flush();
                      });
                  });
}

}  // namespace nelo::detail
