// Solver "tree": P2M on the leaves, M2M up to level 2, then every target
// evaluates the multipole coefficients of its interaction list on each level
// from 2 to the leaves (M2P) and sums its leaf neighbourhood directly.
#pragma once

#include "operators/checks.hpp"
#include "operators/m2p.hpp"
#include "operators/near_field.hpp"
#include "operators/upward.hpp"
#include "solve/context.hpp"

namespace nelo {

namespace solvers {

// depth: Depth as the caller chose it.
template <class T, int DIM>
void tree(const solve_context<T, DIM>& c, std::int32_t depth, const typename solve_context<T, DIM>::points& target,
          const std::vector<T>& source_weight, const typename solve_context<T, DIM>::points& source, std::vector<T>& ans,
         std::size_t cols = 1) {
    using point = std::array<T, DIM>;
    using level = std::vector<std::vector<T>>;
    const pair_engine<T, DIM>& eng = c.eng;
    const stage_log& log = c.log;
    const std::int32_t Depth = depth, poly_ord = c.set.poly_ord;
    const bool pruning = c.pruning;
    ans.resize(target.size() * cols);
    if (source.empty() || target.empty()) return;
    detail::check_tree_solve<T, DIM>("src/tree", target, source_weight, source, poly_ord, Depth, cols);
    detail::check_operator_memory<T, DIM>("src/tree", poly_ord, false, 0);
    c.check_domain("src/tree", target, source);

    point origin{};
    T length;
    const std::int32_t N_leaf = std::int32_t(1) << (Depth - 1);
    c.cube(target, source, N_leaf, origin, length);
    const T h_leaf = length / static_cast<T>(N_leaf);

    // The source side: sources binned into leaves, multipoles up to level 2.
    struct upward {
        std::vector<std::vector<std::uint64_t>> box_sources;
        std::vector<level> multipole;
        std::vector<point> nodes;
        // Boxes with sources in their subtree, per level (pruning); M2P visits
        // only the boxes of targets anyway.
        std::vector<detail::box_mask> src;
    };
    std::vector<double> key(origin.begin(), origin.end());
    key.insert(key.end(), {static_cast<double>(length), double(Depth), double(poly_ord), double(cols), double(pruning)});
    const auto up = c.template source_side<upward>(source, source_weight, key, [&] {
        upward u;
        u.multipole.resize(Depth);
        auto start = log.start("P2M");
        operators::P2M<T, DIM>(poly_ord, source_weight, source, N_leaf, origin, h_leaf, u.box_sources,
                               u.multipole[Depth - 1], u.nodes, pruning, cols);
        log.add("P2M", start);
        if (pruning) u.src = detail::level_masks<DIM>(detail::source_mask(u.box_sources), Depth);
        for (std::int32_t l = Depth - 1; l >= 3; --l) {
            start = log.start("M2M");
            operators::M2M<T, DIM>(poly_ord, std::uint64_t(1) << l, u.nodes, u.multipole[l], u.multipole[l - 1],
                                   pruning ? &u.src[l] : nullptr, cols);
            log.add("M2M", start);
        }
        return u;
    });
    const auto& box_sources = up->box_sources;
    const auto& multipole = up->multipole;
    const auto& nodes = up->nodes;
    auto mask = [&](std::int32_t l) { return pruning ? &up->src[l] : nullptr; };

    auto     start = log.start("M2P");
    for (auto& a : ans) a = T(0);
    for (std::int32_t l = 2; l <= Depth - 1; ++l)
        operators::M2P<T, DIM>(eng, target, std::uint64_t(1) << l, origin, length, nodes, multipole[l], ans, mask(l), cols);
    log.add("M2P", start);

    start = log.start("P2P");
    operators::near_field<T, DIM>(eng, target, source_weight, source, box_sources, origin, length, N_leaf, ans, cols);
    log.add("P2P", start);
}

}  // namespace solvers
}  // namespace nelo
