// Solver "tree": P2M on the leaves, M2M up to level 2, then every target
// evaluates the multipole coefficients of its interaction list on each level
// from 2 to the leaves (M2P) and sums its leaf neighbourhood directly.
#pragma once

#include "operators/checks.hpp"
#include "operators/m2p.hpp"
#include "operators/near_field.hpp"
#include "operators/upward.hpp"
#include "solve/context.hpp"
#include "solve/upward_pass.hpp"

namespace nelo {

namespace solvers {

// depth: Depth as the caller chose it. io: dipoles enter P2M, the gradient
// comes from M2P's node points and the near field (near_field_full).
template <class T, int DIM>
void tree(const solve_context<T, DIM>& c, std::int32_t depth, const typename solve_context<T, DIM>::points& target,
          const std::vector<T>& source_weight, const typename solve_context<T, DIM>::points& source, std::vector<T>& ans,
          std::size_t cols = 1, const full_io<T>& io = {}) {
    using point = std::array<T, DIM>;
    const pair_engine<T, DIM>& eng = c.eng;
    const stage_log& log = c.log;
    const std::int32_t Depth = depth, poly_ord = c.set.poly_ord;
    const bool pruning = c.pruning;
    ans.resize(target.size() * cols);
    if (io.grad) io.grad->assign(target.size() * cols * DIM, T(0));
    if (source.empty() || target.empty()) return;
    detail::check_tree_solve<T, DIM>("src/tree", target, source_weight, source, poly_ord, Depth, cols, io.charges);
    detail::check_operator_memory<T, DIM>("src/tree", poly_ord, false, 0);
    c.check_domain("src/tree", target, source);

    point origin{};
    T length;
    const std::int32_t N_leaf = std::int32_t(1) << (Depth - 1);
    c.cube(target, source, N_leaf, origin, length);

    // The source side: sources binned into leaves, multipoles up to level 2;
    // M2P visits only the boxes of targets anyway.
    const auto up = upward_pass<T, DIM>(c, source, source_weight, io, Depth, origin, length, pruning, cols, false);
    const auto& box_sources = up->box_sources;
    const auto& multipole = up->multipole;
    const auto& nodes = up->nodes;
    auto mask = [&](std::int32_t l) { return pruning ? &up->src[l] : nullptr; };

    auto start = log.start("M2P");
    for (auto& a : ans) a = T(0);
    for (std::int32_t l = 2; l <= Depth - 1; ++l)
        operators::M2P<T, DIM>(eng, target, std::uint64_t(1) << l, origin, length, nodes, multipole[l], ans, mask(l), cols,
                               io.grad);
    log.add("M2P", start);

    start = log.start("P2P");
    if (io.on())
        operators::near_field_full<T, DIM>(eng, target, source_weight, io.dipoles, source, box_sources, origin, length,
                                           N_leaf, ans, io.grad, cols);
    else
        operators::near_field<T, DIM>(eng, target, source_weight, source, box_sources, origin, length, N_leaf, ans, cols);
    log.add("P2P", start);
}

}  // namespace solvers
}  // namespace nelo
