// M2L: multipole coefficients of the interaction list translated into locals.
// Free functions of their inputs; the translation table's slot matrices and
// their application are shared by "fmm" and "adaptive_fmm".
//
// Fixed summation order: every local value receives its terms partner by
// partner (ascending box number, which is ascending offset slot) and, within a
// partner, node by node (ascending):
//  - translation table: local = local + M_slot * multipole per partner, the
//    product of translate.hpp (nodes ascending, one accumulator per row);
//  - general mode, built-in kernel: local = K(x_a, y) * m + local, the sums of
//    the pair-sum engine;
//  - general mode, other kernels: per partner the pair matrix, then
//    matvec(1, matrix, multipole, 1, local).
// A slot matrix: the receiving box's node points centred on the coordinate
// origin, (xi * 0.5) * h, against the partner's displaced by the offset d in
// box sides, (xi * 0.5 + d) * h, all in T; entry (a, a') = K(x_a, y_a').
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "geometry/boxes.hpp"
#include "operators/m2l_tiles.hpp"
#include "geometry/occupancy.hpp"
#include "operators/target_blocks.hpp"
#include "operators/translate.hpp"
#include "math/dense.hpp"
#include "operators/pair_sum.hpp"

namespace nelo::operators {

// The matrices of the offset slots slots[i], into matrix_of(i) (storage reused:
// every entry but the zero padding rows is written), for nodes on a level of
// box side h. Vectorised: slots in parallel, each column by column within its
// row blocks; per pair: slot by slot, rows in turn, flushed per slot.
template <class T, int DIM, class MatrixOf>
void m2l_slot_matrices(const pair_engine<T, DIM>& eng, const std::vector<std::array<T, DIM>>& nodes, T h,
                       const std::vector<int>& slots, MatrixOf&& matrix_of) {
    const std::size_t nN = nodes.size();
    constexpr int L = detail::vec_lanes<T>;
    soa_points<T, DIM> X;
    for (std::size_t a = 0; a < nN; ++a) {
        std::array<T, DIM> x;
        for (int k = 0; k < DIM; ++k) x[k] = nodes[a][k] * T(0.5) * h;
        X.push(x);
    }
    const double per_slot = static_cast<double>(nN) * static_cast<double>(nN) * 20;
    eng.fill(slots.size(), grain_for(per_slot, 1 << 20), grain_for(per_slot, 1 << 16),
             [&](std::size_t i, auto&& fill, auto&& flush) {
                 const auto d = detail::m2l_offset<DIM>(slots[i]);
                 soa_points<T, DIM> Y;
                 for (std::size_t a = 0; a < nN; ++a) {
                     std::array<T, DIM> y;
                     for (int k = 0; k < DIM; ++k) y[k] = (nodes[a][k] * T(0.5) + static_cast<T>(d[k])) * h;
                     Y.push(y);
                 }
                 detail::packed_matrix<T>& M = matrix_of(i);
                 if (M.n != nN || M.data.empty()) M.reset(nN);
                 // Row block by row block (rows ascending overall), straight
                 // into the packed layout.
                 for (std::size_t v0 = 0; v0 < M.ldv; v0 += detail::row_block) {
                     const std::size_t a0 = v0 * L, a1 = std::min(nN, (v0 + detail::row_block) * L);
                     fill(X, a0, a1 - a0, Y, 0, nN, M.segment(v0, 0), 1, M.block_stride(v0) * L);
                 }
                 flush();
             });
}

// M2L of a level of N boxes per side (cube [origin, origin + length]^DIM):
// local[b] += the translations of the multipoles of b's interaction list.
// table: the translation-table mode (trans_sym_flag 1), else the general
// mode. With masks, boxes
// without targets (tgt) receive nothing, and partners without sources (src)
// are left out where they would add only +-0. cols columns per box (column c
// at c * nN): each gets the bits of a one-column M2L, the matrices (or kernel
// values) shared by all.
template <class T, int DIM>
void M2L(const pair_engine<T, DIM>& eng, bool table, std::uint64_t N,
         const std::array<T, DIM>& origin, T length, const std::vector<std::array<T, DIM>>& nodes,
         const std::vector<std::vector<T>>& multipole, std::vector<std::vector<T>>& local,
         const detail::box_mask* src = nullptr, const detail::box_mask* tgt = nullptr, std::size_t cols = 1) {
    const T h = length / static_cast<T>(N);
    const std::size_t nN = nodes.size(), nbox = multipole.size();
    local.resize(nbox);
    for (std::size_t b = 0; b < nbox; ++b)
        if (!tgt || (*tgt)[b]) local[b].resize(nN * cols);
    const std::vector<T> zeros(nN * cols, T(0));
    const std::int32_t n32 = static_cast<std::int32_t>(N);

    if (table) {
        // With a built-in kernel the slots are taken in blocks of equal first
        // offset d_0 (ascending): a block's matrices are filled, then applied
        // to the whole level, so only a seventh of the table (up to 300 MB at
        // p = 6 in 3D) is held at a time. Any other kernel, which may throw,
        // fills the whole table before any local changes.
        const int nslot = detail::m2l_slots<DIM>();
        const int per_block = eng.vectorised() ? nslot / detail::m2l_width : nslot;
        std::vector<detail::packed_matrix<T>> tab(per_block);
        detail::scratch_pool<detail::vec<T>> pool;
        std::vector<int> far;
        for (int s0 = 0; s0 < nslot; s0 += per_block) {
            far.clear();
            for (int s = s0; s < s0 + per_block; ++s)
                if (detail::m2l_far<DIM>(detail::m2l_offset<DIM>(s))) far.push_back(s);
            m2l_slot_matrices<T, DIM>(eng, nodes, h, far, [&](std::size_t i) -> auto& { return tab[far[i] - s0]; });
            // A slot whose matrix is finite gets nothing from partners without
            // sources (every such term is +-0), whatever the kernel.
            std::vector<unsigned char> finite(per_block, 0);
            if (src)
                for (int j = 0; j < per_block; ++j) {
                    const auto& M = tab[j];
                    bool ok = true;
                    const T* v = reinterpret_cast<const T*>(M.data.data());
                    const std::size_t count = M.data.size() * detail::vec_lanes<T>;
                    for (std::size_t k = 0; k < count && ok; ++k) ok = std::isfinite(v[k]);
                    finite[j] = ok;
                }
            if (nN > 0 && nbox > 0)
                detail::m2l_tiles<T, DIM>(static_cast<std::int64_t>(N), s0, s0 + per_block, tab, multipole, local,
                                          pool, src, tgt, &finite, cols);
        }
        return;
    }

    // General mode: the node points of every box, with the multipoles as
    // weights (node a of box c at c * nN + a).
    soa_points<T, DIM> np;
    detail::m2l_node_points<T, DIM>(nbox, nodes, h, origin, multipole,
                                    [&](std::size_t c) { return geometry::box_coords<DIM>(c, n32); }, np, zeros,
                                    cols);
    auto receives = [&](std::size_t i) { return !tgt || (*tgt)[i]; };
    double per_box = static_cast<double>(nN) * static_cast<double>(nN);
    for (int d = 0; d < DIM; ++d) per_box *= 6;
    if (eng.vectorised()) {
        // Partners that follow each other in number are one run of node
        // points; partners without sources add only +-0 when the kernel is
        // finite on every far pair of the level. Boxes are independent.
        const bool skip_empty = src && eng.far_values_finite(h, length, origin);
        eng.sum(nbox, per_box, [&](std::size_t i, auto&& sum) {
            if (!receives(i)) return;
            auto list = geometry::interaction_list<DIM>(geometry::box_coords<DIM>(i, n32), n32);
            if (skip_empty) std::erase_if(list, [&](std::uint64_t c) { return !(*src)[c]; });
            std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
            detail::consecutive_runs(list, runs);
            index_ranges ranges;
            for (const auto& [c0, c1] : runs) ranges.emplace_back(c0 * nN, c1 * nN);
            T* li = local[i].data();
            sum(nN, [&](std::size_t a) { return pair_engine<T, DIM>::src_point(np, i * nN + a); },
                [&](std::size_t a, std::size_t c) -> T& { return li[c * nN + a]; }, np, ranges, false);
        });
        return;
    }
    // Box by box, partner by partner: the pair matrix, then its product; a
    // kernel of unknown finiteness: partners without sources stay in.
    eng.fill(nbox, 1, grain_for(per_box, 1 << 18), [&](std::size_t i, auto&& fill, auto&& flush) {
        if (!receives(i)) return;
        std::vector<T> mat(nN * nN, T(0));
        if (cols == 1) {
            for (const std::uint64_t c : geometry::interaction_list<DIM>(geometry::box_coords<DIM>(i, n32), n32)) {
                fill(np, i * nN, nN, np, c * nN, nN, mat.data(), nN, 1);
                flush();
                matvec(T(1), mat, multipole[c].empty() ? zeros : multipole[c], T(1), local[i]);
            }
            return;
        }
        // One pair matrix for all the columns, each column's product as above.
        std::vector<T> x(nN), y(nN);
        for (const std::uint64_t c : geometry::interaction_list<DIM>(geometry::box_coords<DIM>(i, n32), n32)) {
            fill(np, i * nN, nN, np, c * nN, nN, mat.data(), nN, 1);
            flush();
            const T* m = multipole[c].empty() ? zeros.data() : multipole[c].data();
            for (std::size_t k = 0; k < cols; ++k) {
                std::copy(m + k * nN, m + (k + 1) * nN, x.begin());
                std::copy(local[i].begin() + k * nN, local[i].begin() + (k + 1) * nN, y.begin());
                matvec(T(1), mat, x, T(1), y);
                std::copy(y.begin(), y.end(), local[i].begin() + k * nN);
            }
        }
    });
}

}  // namespace nelo::operators
