// Downward pass: L2L and L2P.
#pragma once

#include "fmm_core/common.hpp"
#include "fmm_core/translate.hpp"
#include "math/chebyshev.hpp"
#include "math/dense.hpp"

namespace nelo {

template <class T, int DIM>
void NELO<T, DIM>::L2L(std::uint64_t N, const points& nodes, const level& parent, level& child,
                       const detail::box_mask* tgt) {
    const std::uint64_t Np = N >> 1;
    const std::uint64_t npc = detail::box_count<DIM>(Np);
    if (parent.size() != npc) NELO_FAIL("src/fmm_core", "size error %zu != %zu", parent.size(), std::size_t(npc));
    const std::size_t nN = nodes.size();
    child.resize(parent.size() << DIM);
    for (std::size_t C = 0; C < child.size(); ++C)
        if (!tgt || (*tgt)[C]) child[C].resize(nN);
    const int n = poly_ord + 1;
    detail::check_node_count<DIM>(n, nN);
    if (nN == 0) return;

    // Every child (with targets, given a mask: nothing reads the others)
    // receives one product, on top of its own (M2L) values.
    const auto tabs = detail::child_tables<T, DIM>(n, nodes, false);
    std::vector<detail::pair_apply<T>> pos(tabs.size());
    for (auto& p : pos) p.reserve(parent.size());
    detail::for_each_child(*this, N, child.size(), [&](std::size_t C, std::uint64_t P, std::size_t j) {
        // Only a child count per side that is not a power of two gets here.
        if (P >= parent.size()) NELO_FAIL("src/fmm_core", "size error %zu != %zu", std::size_t(P), parent.size());
        if (!tgt || (*tgt)[C]) pos[j].add(child[C].data(), parent[P].data());
    });
    for (std::size_t j = 0; j < tabs.size(); ++j) pos[j].run(tabs[j]);
}

template <class T, int DIM>
void NELO<T, DIM>::L2P(const points& target, const point& origin, T length, const points& nodes, const level& leaf,
                       std::vector<T>& ans) {
    const std::size_t nt = target.size();
    if (nt == 0) return;
    const std::int32_t N = std::int32_t(1) << (Depth - 1);
    const T h = length / static_cast<T>(N);
    std::vector<std::uint64_t> box(nt);
    points u(nt);
    const std::size_t nN = nodes.size();
    const int n = poly_ord + 1;
    detail::check_node_count<DIM>(n, nN);

    // Targets in groups of G: the weights of each come from one acos per axis,
    // then G independent dot products (node order) run side by side. Chunks of
    // whole groups run in parallel, each with its own scratch.
    constexpr std::size_t G = 8;
    const cheb_weights<T> cw(n);
    const std::size_t nn = n > 0 ? static_cast<std::size_t>(n) : 0;
    parallel_for(nt, grain_for(static_cast<double>(nN + DIM * nn), 1 << 18, G), [&](std::size_t c0, std::size_t c1) {
        for (std::size_t i = c0; i < c1; ++i) {
            ans[i] = T(0);
            box[i] = detail::bin_point<T, DIM>(target[i], origin, h, N, u[i]);
        }
        std::vector<T> S(G * DIM * nn), W(G * nN);
        for (std::size_t i0 = c0; i0 < c1; i0 += G) {
            const std::size_t g = std::min(G, c1 - i0);
            const T* lv[G];
            for (std::size_t t = 0; t < g; ++t) {
                const T* Sp[DIM];
                for (int d = 0; d < DIM; ++d) {
                    T* s = S.data() + (t * DIM + d) * nn;
                    cw.point_first(u[i0 + t][d], s);
                    Sp[d] = s;
                }
                detail::node_products<T, DIM>(Sp, n, W.data() + t * nN);
                lv[t] = leaf[box[i0 + t]].data();
            }
            if (g == G) {
                T acc[G] = {};
                for (std::size_t k = 0; k < nN; ++k)
                    for (std::size_t t = 0; t < G; ++t) acc[t] = acc[t] + lv[t][k] * W[t * nN + k];
                for (std::size_t t = 0; t < G; ++t) ans[i0 + t] = acc[t] + ans[i0 + t];
            } else {
                for (std::size_t t = 0; t < g; ++t) ans[i0 + t] = dot(nN, lv[t], W.data() + t * nN) + ans[i0 + t];
            }
        }
    });
}

}  // namespace nelo
