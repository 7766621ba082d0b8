// The source side of the uniform-tree solvers ("fmm", "tree"): the sources
// binned into the leaves, their multipoles on every level down to level 2 and,
// when pruning, the boxes with sources in their subtree per level. It depends
// on the sources, weights, dipoles and grid alone, so solves of other targets
// may share it (solve_context::source_side).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "operators/checks.hpp"
#include "operators/upward.hpp"
#include "solve/context.hpp"

namespace nelo {

template <class T, int DIM>
struct tree_sources {
    std::vector<std::vector<std::uint64_t>> box_sources;
    std::vector<std::vector<std::vector<T>>> multipole;  // per level, per box
    std::vector<std::array<T, DIM>> nodes;
    std::vector<detail::box_mask> src;  // per level (pruning only)
};

// P2M on the 2^(depth-1) leaves per side of the cube (origin, length), then M2M
// up to level 2. The stage "M2M" is logged even without levels to translate
// when m2m_always ("fmm"'s timing keys), else only when there are some ("tree").
template <class T, int DIM>
std::shared_ptr<const tree_sources<T, DIM>> upward_pass(const solve_context<T, DIM>& c,
                                                        const std::vector<std::array<T, DIM>>& source,
                                                        const std::vector<T>& weight, const full_io<T>& io,
                                                        std::int32_t depth, const std::array<T, DIM>& origin, T length,
                                                        bool prune, std::size_t cols, bool m2m_always) {
    const std::int32_t poly_ord = c.set.poly_ord, leafN = std::int32_t(1) << (depth - 1);
    std::vector<double> key(origin.begin(), origin.end());
    key.insert(key.end(), {static_cast<double>(length), double(depth), double(poly_ord), double(cols), double(prune),
                            double(c.set.separable_translations), double(c.set.chebyshev_recurrence)});
    return c.template source_side<tree_sources<T, DIM>>(source, weight, io, key, [&] {
        tree_sources<T, DIM> u;
        u.multipole.resize(depth);
        auto start = c.log.start("P2M");
        operators::P2M<T, DIM>(poly_ord, weight, source, leafN, origin, length / static_cast<T>(leafN), u.box_sources,
                               u.multipole[depth - 1], u.nodes, prune, cols, io.dipoles,
                               c.set.chebyshev_recurrence);
        c.log.add("P2M", start);
        if (prune) u.src = detail::level_masks<DIM>(detail::source_mask(u.box_sources), depth);
        if (m2m_always || depth >= 4) {
            start = c.log.start("M2M");
            for (std::int32_t l = depth - 1; l >= 3; --l)
                operators::M2M<T, DIM>(poly_ord, std::uint64_t(1) << l, u.nodes, u.multipole[l], u.multipole[l - 1],
                                       prune ? &u.src[l] : nullptr, cols, c.set.separable_translations);
            c.log.add("M2M", start);
        }
        return u;
    });
}

}  // namespace nelo
