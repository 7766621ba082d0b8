// Solver "fmm": Chebyshev fast multipole method on a uniform tree.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "operators/checks.hpp"
#include "operators/downward.hpp"
#include "operators/m2l.hpp"
#include "operators/m2l_compressed.hpp"
#include "operators/near_field.hpp"
#include "operators/upward.hpp"
#include "solve/context.hpp"
#include "solve/upward_pass.hpp"

namespace nelo {

namespace solvers {

// ans[i] = the far field of the leaf grid of 2^(depth-1) boxes per side
// (L2P) plus its near field (P2P). depth: Depth as the caller chose it.
// io: dipoles enter P2M (their node weights' derivative), the gradient is
// L2P's derivative plus the near field's (near_field_full); everything
// between is unchanged.
template <class T, int DIM>
void fmm(const solve_context<T, DIM>& c, std::int32_t depth, const typename solve_context<T, DIM>::points& target,
         const std::vector<T>& source_weight, const typename solve_context<T, DIM>::points& source, std::vector<T>& ans,
         std::size_t cols = 1, const full_io<T>& io = {}) {
    using point = std::array<T, DIM>;
    using level = std::vector<std::vector<T>>;
    const settings<T, DIM>& s = c.set;
    const pair_engine<T, DIM>& eng = c.eng;
    const stage_log& log = c.log;
    const std::int32_t Depth = depth, poly_ord = s.poly_ord;
    ans.resize(target.size() * cols);
    if (io.grad) io.grad->assign(target.size() * cols * DIM, T(0));
    if (source.empty() || target.empty()) return;
    detail::check_tree_solve<T, DIM>("src/fmm", target, source_weight, source, poly_ord, Depth, cols, io.charges);
    detail::check_operator_memory<T, DIM>(
        "src/fmm", poly_ord, true, detail::m2l_matrices_held<DIM>(s.trans_sym_flag == 1, eng.vectorised(), c.threads));
    c.check_domain("src/fmm", target, source);

    point origin;
    T length;
    const std::int32_t leafN = std::int32_t(1) << (Depth - 1);
    c.cube(target, source, leafN, origin, length);
    const T h = length / static_cast<T>(leafN);

    // A kernel called per pair from one thread (a Python callable) sees the
    // full sequence of calls: its calls are observable, so nothing is skipped.
    const bool prune = c.pruning && eng.concurrent();

    // The source side: sources binned into leaves, multipoles up to level 2.
    const auto up = upward_pass<T, DIM>(c, source, source_weight, io, Depth, origin, length, prune, cols, true);
    const auto& box_sources = up->box_sources;
    const auto& multipole = up->multipole;
    const auto& nodes = up->nodes;
    const auto& src = up->src;

    // Boxes with targets in their subtree, per level (pruning).
    std::vector<detail::box_mask> tgt;
    if (prune) tgt = detail::level_masks<DIM>(detail::target_mask<T, DIM>(target, origin, h, leafN), Depth);
    auto mask = [&](const std::vector<detail::box_mask>& m, std::int32_t l) { return prune ? &m[l] : nullptr; };

    std::vector<level> local(Depth);
    for (std::int32_t l = 2; l < Depth; ++l) {
        local[l].resize(multipole[l].size());
        for (std::size_t b = 0; b < local[l].size(); ++b)
            if (!prune || tgt[l][b]) local[l][b].assign(nodes.size() * cols, T(0));
    }

    auto start = log.start("M2L");
    if (s.m2l_compression > 0 && s.trans_sym_flag == 1) {
        // Compressed translations: a table per level, or for 1/r one table
        // (level 2's) with the multipoles of level l scaled by 2^(l - 2). The
        // tables depend on the kernel, poly_ord, threshold and cube side
        // alone: a kept structure keeps them too.
        const bool homogeneous = eng.inverse_distance();
        const std::int32_t last = homogeneous ? std::min<std::int32_t>(Depth, 3) : Depth;
        using tables = std::vector<operators::compressed_m2l_table<T>>;
        tables built;
        const auto made = stage_log::clock::now();
        const tables& tab = c.table(
            {double(poly_ord), s.m2l_compression, double(length), double(last)}, built, [&] {
                tables t;
                for (std::int32_t l = 2; l < last; ++l) {
                    t.push_back(operators::compress_m2l<T, DIM>(
                        eng, nodes, length / static_cast<T>(std::int32_t(1) << l), s.m2l_compression));
                    if (!std::isfinite(t.back().sigma[0])) break;
                }
                return t;
            });
        log.add("M2L compress", made);
        for (const auto& t : tab)
            if (!std::isfinite(t.sigma[0]))
                NELO_FAIL("src/fmm", "m2l_compression needs a kernel that is finite between far boxes");
        for (std::int32_t l = 2; l < Depth; ++l) {
            const T scale = homogeneous ? std::ldexp(T(1), l - 2) : T(1);
            operators::M2L_compressed<T, DIM>(tab[homogeneous ? 0 : l - 2], std::uint64_t(1) << l, multipole[l],
                                              local[l], mask(src, l), mask(tgt, l), scale, cols);
        }
    } else {
        for (std::int32_t l = 2; l < Depth; ++l)
            operators::M2L<T, DIM>(eng, s.trans_sym_flag == 1, std::uint64_t(1) << l, origin, length, nodes,
                                   multipole[l], local[l], mask(src, l), mask(tgt, l), cols);
    }
    log.add("M2L", start);

    start = log.start("L2L");
    for (std::int32_t l = 2; l + 1 < Depth; ++l)
        operators::L2L<T, DIM>(poly_ord, std::uint64_t(1) << (l + 1), nodes, local[l], local[l + 1], mask(tgt, l + 1), cols,
                               s.separable_translations);
    log.add("L2L", start);

    start = log.start("L2P");
    if (Depth >= 3)
        operators::L2P<T, DIM>(poly_ord, leafN, target, origin, length, nodes, local[Depth - 1], ans, cols, io.grad,
                               s.chebyshev_recurrence);
    else
        std::fill(ans.begin(), ans.end(), T(0));  // no far field: the near field alone (io.grad is +0)
    log.add("L2P", start);

    start = log.start("P2P");
    if (io.on())
        operators::near_field_full<T, DIM>(eng, target, source_weight, io.dipoles, source, box_sources, origin, length,
                                           leafN, ans, io.grad, cols);
    else
        operators::near_field<T, DIM>(eng, target, source_weight, source, box_sources, origin, length, leafN, ans, cols);
    log.add("P2P", start);
}

}  // namespace solvers
}  // namespace nelo
