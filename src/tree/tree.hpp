// Solver "tree": P2M on the leaves, M2M up to level 2, then every target
// evaluates the multipole coefficients of its interaction list on each level
// from 2 to the leaves (M2P) and sums its leaf neighbourhood directly.
#pragma once

#include "operators/checks.hpp"
#include "operators/m2p.hpp"
#include "operators/near_field.hpp"
#include "operators/upward.hpp"

namespace nelo {

template <class T, int DIM>
void NELO<T, DIM>::tree(const points& target, const points& source, std::vector<T>& ans) {
    const std::vector<T> ones(source.size(), T(1));
    tree(target, ones, source, ans);
}

template <class T, int DIM>
void NELO<T, DIM>::tree(const points& target, const std::vector<T>& source_weight, const points& source,
                        std::vector<T>& ans) {
    ans.resize(target.size());
    Depth = depth_for(target.size());
    if (source.empty() || target.empty()) return;
    detail::check_tree_solve<T, DIM>("src/tree", target, source_weight, source, poly_ord, Depth);
    detail::check_operator_memory<T, DIM>("src/tree", poly_ord, false, 0);
    const pair_engine<T, DIM> eng = engine();
    check_domain("src/tree", target, source);

    point origin{};
    T length;
    const std::int32_t N_leaf = std::int32_t(1) << (Depth - 1);
    get_cube(target, source, origin, length, N_leaf);
    std::vector<level> multipole(Depth);
    std::vector<std::vector<std::uint64_t>> box_sources;
    points nodes;
    const T h_leaf = length / static_cast<T>(N_leaf);

    auto start = stage_start("P2M");
    operators::P2M<T, DIM>(poly_ord, source_weight, source, N_leaf, origin, h_leaf, box_sources, multipole[Depth - 1], nodes, pruning);
    add_timing("P2M", start);

    // Boxes with sources in their subtree, per level (pruning); M2P visits
    // only the boxes of targets anyway.
    std::vector<detail::box_mask> src;
    if (pruning) src = detail::level_masks<DIM>(detail::source_mask(box_sources), Depth);
    auto mask = [&](std::int32_t l) { return pruning ? &src[l] : nullptr; };

    for (std::int32_t l = Depth - 1; l >= 3; --l) {
        start = stage_start("M2M");
        operators::M2M<T, DIM>(poly_ord, std::uint64_t(1) << l, nodes, multipole[l], multipole[l - 1], mask(l));
        add_timing("M2M", start);
    }

    start = stage_start("M2P");
    for (auto& a : ans) a = T(0);
    for (std::int32_t l = 2; l <= Depth - 1; ++l)
        operators::M2P<T, DIM>(eng, target, std::uint64_t(1) << l, origin, length, nodes, multipole[l], ans, mask(l));
    add_timing("M2P", start);

    start = stage_start("P2P");
    operators::near_field<T, DIM>(eng, target, source_weight, source, box_sources, origin, length, N_leaf, ans);
    add_timing("P2P", start);
}

}  // namespace nelo
