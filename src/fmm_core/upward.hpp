// Upward pass: P2M and M2M.
#pragma once

#include <stdexcept>

#include "fmm_core/common.hpp"
#include "fmm_core/translate.hpp"
#include "math/chebyshev.hpp"

namespace nelo {

template <class T, int DIM>
void NELO<T, DIM>::P2M(const std::vector<T>& source_weight, const points& source, std::int32_t N,
                       const point& origin, T h, std::vector<std::vector<std::uint64_t>>& box_sources, level& leaf,
                       points& nodes, bool sparse) {
    const int n = poly_ord + 1;
    if (n < 0) throw std::length_error("P2M: negative number of Chebyshev nodes");
    const std::size_t nN = detail::box_count<DIM>(static_cast<std::uint64_t>(n));
    const std::size_t nbox = detail::box_count<DIM>(static_cast<std::uint64_t>(N));
    leaf.resize(nbox);
    box_sources.resize(nbox);
    nodes = cheb_nodes<T, DIM>(n);

    // Box and reference coordinates of every source, computed once (in
    // parallel); the box lists are then filled in source order.
    const std::size_t ns = source.size();
    points u(ns);
    std::vector<std::uint64_t> box(ns);
    parallel_for(ns, grain_for(1, 1 << 16), [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) box[i] = detail::bin_point<T, DIM>(source[i], origin, h, N, u[i]);
    });
    for (std::size_t i = 0; i < ns; ++i) box_sources[box[i]].push_back(i);
    for (std::size_t b = 0; b < nbox; ++b)
        if (!sparse || !box_sources[b].empty()) leaf[b].resize(nN);
    if (nN == 0) return;

    // Each coefficient receives its sources box by box, in ascending order; the
    // node weights of a source come from one acos per axis (cheb_weights).
    // Boxes are independent: chunks of boxes run in parallel, each with its
    // own scratch.
    const cheb_weights<T> cw(n);
    const double per_box = static_cast<double>(ns) / static_cast<double>(nbox) * static_cast<double>(nN) + 1;
    parallel_for(nbox, grain_for(per_box, 1 << 18), [&](std::size_t b0, std::size_t b1) {
        std::vector<T> S(static_cast<std::size_t>(DIM) * n), prod(nN);
        const T* Sp[DIM];
        for (int d = 0; d < DIM; ++d) Sp[d] = S.data() + static_cast<std::size_t>(d) * n;
        for (std::size_t b = b0; b < b1; ++b) {
            T* acc = leaf[b].data();
            for (const std::uint64_t i : box_sources[b]) {
                for (int d = 0; d < DIM; ++d) cw.node_first(u[i][d], S.data() + static_cast<std::size_t>(d) * n);
                detail::node_products<T, DIM>(Sp, n, prod.data());
                const T w = source_weight[i];
                for (std::size_t k = 0; k < nN; ++k) acc[k] = prod[k] * w + acc[k];
            }
        }
    });
}

template <class T, int DIM>
void NELO<T, DIM>::M2M(std::uint64_t N, const points& nodes, const level& child, level& parent,
                       const detail::box_mask* src) {
    const std::uint64_t nc = detail::box_count<DIM>(N);
    if (child.size() != nc) NELO_FAIL("src/fmm_core", "size error %zu != %zu", child.size(), std::size_t(nc));
    parent.resize(std::size_t(nc >> DIM));
    if ((parent.size() << DIM) != child.size())
        NELO_FAIL("src/fmm_core", "size error %zu != %zu", child.size(), parent.size() << DIM);
    const std::size_t nN = nodes.size();
    // With a mask, only parents of children with sources get coefficients.
    for (auto& v : parent) v.assign(src ? 0 : nN, T(0));
    if (src)
        detail::for_each_child(*this, N, child.size(), [&](std::size_t C, std::uint64_t P, std::size_t) {
            if ((*src)[C] && parent[P].empty()) parent[P].assign(nN, T(0));
        });
    const int n = poly_ord + 1;
    detail::check_node_count<DIM>(n, nN);
    if (nN == 0) return;

    // Position by position: a parent receives its children in ascending box
    // order, each child's nodes in ascending order. A child without sources
    // would add only +-0 (the tables are finite), so it is left out.
    const auto tabs = detail::child_tables<T, DIM>(n, nodes, true);
    std::vector<detail::pair_apply<T>> pos(tabs.size());
    for (auto& p : pos) p.reserve(parent.size());
    detail::for_each_child(*this, N, child.size(), [&](std::size_t C, std::uint64_t P, std::size_t j) {
        if (!src || (*src)[C]) pos[j].add(parent[P].data(), child[C].data());
    });
    for (std::size_t j = 0; j < tabs.size(); ++j) pos[j].run(tabs[j]);
}

}  // namespace nelo
