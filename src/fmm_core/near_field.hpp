// Near field of the tree solvers: each target adds the direct sum over the
// sources of its leaf box and the adjacent leaf boxes (boxes ascending, sources
// ascending within a box), on top of what ans[i] already holds.
#pragma once

#include <cstdint>
#include <vector>

namespace nelo::detail {

template <class T, int DIM>
void near_field(const NELO<T, DIM>& s, const typename NELO<T, DIM>::points& target, const std::vector<T>& w,
                const typename NELO<T, DIM>::points& source,
                const std::vector<std::vector<std::uint64_t>>& box_sources, const std::array<T, DIM>& origin,
                T length, std::int32_t N, std::vector<T>& ans) {
    const T h = length / static_cast<T>(N);
    for (std::size_t i = 0; i < target.size(); ++i) {
        typename NELO<T, DIM>::ibox c;
        for (int d = 0; d < DIM; ++d) {
            std::int32_t b = static_cast<std::int32_t>((target[i][d] - origin[d]) / h);
            c[d] = b > N - 1 ? N - 1 : b;
        }
        const auto list = s.exact_calc_box_indices(c, N);
        for (const std::uint64_t b : list)
            for (const std::uint64_t j : box_sources[b]) ans[i] = s.fn(target[i], source[j]) * w[j] + ans[i];
    }
}

}  // namespace nelo::detail
