// Upward pass: P2M (sources to the node weights of their leaf box) and M2M
// (children to parent). Free functions of their inputs; "fmm", "tree",
// "nrnmm" and "adaptive_fmm" share them.
//
// Fixed summation order: a node weight receives its sources box by box, in the
// order of the box's list (input order within a box; "adaptive_fmm": sorted
// order), each as prod_d S_d(u_d) * w + acc with the node weights S of one acos
// per axis (cheb_weights::node_first), then its dipole terms (columns, then axes
// ascending; p2m_adder::add_full); a parent receives its children in
// ascending box order, each child's nodes in ascending order (the M2M matrices
// of child_tables; separable: the child's whole term at once, summed axis by
// axis as detail::child_translation documents).
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "geometry/boxes.hpp"
#include "operators/checks.hpp"
#include "geometry/occupancy.hpp"
#include "operators/translate.hpp"
#include "math/chebyshev.hpp"
#include "base/parallel.hpp"

namespace nelo::operators {

// The per-source core of P2M with its scratch: add(u, w, acc) adds a source of
// reference coordinates u and weight w to the nN node weights acc.
template <class T, int DIM>
class p2m_adder {
public:
    p2m_adder(const cheb_weights<T>& cw, int n)
        : cw_(cw), n_(n), nN_(detail::box_count<DIM>(static_cast<std::uint64_t>(n))),
          S_(static_cast<std::size_t>(DIM) * n), prod_(nN_) {
        for (int d = 0; d < DIM; ++d) Sp_[d] = S_.data() + static_cast<std::size_t>(d) * n;
    }
    void add(const std::array<T, DIM>& u, T w, T* acc) { add_cols(u, &w, 1, acc); }
    // cols weight columns w[0 .. cols-1]: the node products once, then column c
    // into acc[c * nN ..] as add() would.
    void add_cols(const std::array<T, DIM>& u, const T* w, std::size_t cols, T* acc) {
        add_full(u, w, nullptr, cols, T(0), acc);
    }
    // Charges w (or none: nullptr) and dipoles dip (cols * DIM values, column c's
    // vector at dip[c * DIM ..]; or none) of one source: the charges as
    // add_cols, then for each column and axis d = 0 .. DIM-1 the derivative of
    // the node weights along axis d (axis d's weights from cheb_weights::deriv),
    // acc[k] = P_d[k] * (dip[c * DIM + d] * scale) + acc[k], scale = 2 / box side.
    void add_full(const std::array<T, DIM>& u, const T* w, const T* dip, std::size_t cols, T scale, T* acc) {
        for (int d = 0; d < DIM; ++d) cw_.node_first(u[d], S_.data() + static_cast<std::size_t>(d) * n_);
        detail::node_products<T, DIM>(Sp_, n_, prod_.data());
        if (w)
            for (std::size_t c = 0; c < cols; ++c) {
                T* a = acc + c * nN_;
                const T wc = w[c];
                for (std::size_t k = 0; k < nN_; ++k) a[k] = prod_[k] * wc + a[k];
            }
        if (!dip) return;
        if (dprod_.empty()) dprod_.resize(DIM * nN_), D_.resize(S_.size());
        for (int d = 0; d < DIM; ++d) {
            T* dd = D_.data() + static_cast<std::size_t>(d) * n_;
            cw_.deriv(u[d], dd);
            const T* Sd[DIM];
            for (int e = 0; e < DIM; ++e) Sd[e] = e == d ? dd : Sp_[e];
            detail::node_products<T, DIM>(Sd, n_, dprod_.data() + static_cast<std::size_t>(d) * nN_);
        }
        for (std::size_t c = 0; c < cols; ++c) {
            T* a = acc + c * nN_;
            for (int d = 0; d < DIM; ++d) {
                const T nd = dip[c * DIM + static_cast<std::size_t>(d)] * scale;
                const T* p = dprod_.data() + static_cast<std::size_t>(d) * nN_;
                for (std::size_t k = 0; k < nN_; ++k) a[k] = p[k] * nd + a[k];
            }
        }
    }

private:
    const cheb_weights<T>& cw_;
    int n_;
    std::size_t nN_;
    std::vector<T> S_, prod_, D_, dprod_;
    const T* Sp_[DIM];
};

// P2M on a grid of N boxes per side (side h from origin) with poly_ord + 1
// nodes per axis: box_sources[b] lists the sources of box b (input order),
// leaf[b] gets its node weights, nodes the node grid. sparse: boxes without
// sources get no vector. cols weight columns: source_weight is (sources, cols)
// row-major and leaf[b] holds column c at c * nN .. (c + 1) * nN. dipoles:
// (sources, cols, DIM) row-major, added after each source's charges
// (p2m_adder::add_full); with dipoles an empty source_weight means no charges.
// recurrence: the point weights' T_i from the three-term recurrence
// (cheb_weights, the chebyshev_recurrence setting).
template <class T, int DIM>
void P2M(std::int32_t poly_ord, const std::vector<T>& source_weight, const std::vector<std::array<T, DIM>>& source,
         std::int32_t N, const std::array<T, DIM>& origin, T h, std::vector<std::vector<std::uint64_t>>& box_sources,
         std::vector<std::vector<T>>& leaf, std::vector<std::array<T, DIM>>& nodes, bool sparse = false,
         std::size_t cols = 1, const std::vector<T>* dipoles = nullptr, bool recurrence = false) {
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
    std::vector<std::array<T, DIM>> u(ns);
    std::vector<std::uint64_t> box(ns);
    parallel_for(ns, grain_for(1, 1 << 16), [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) box[i] = detail::bin_point<T, DIM>(source[i], origin, h, N, u[i]);
    });
    for (std::size_t i = 0; i < ns; ++i) box_sources[box[i]].push_back(i);
    for (std::size_t b = 0; b < nbox; ++b)
        if (!sparse || !box_sources[b].empty()) leaf[b].resize(nN * cols);
    if (nN == 0) return;

    // Boxes are independent: chunks of boxes run in parallel.
    const cheb_weights<T> cw(n, recurrence);
    const double per_box = static_cast<double>(ns) / static_cast<double>(nbox) * static_cast<double>(nN) + 1;
    parallel_for(nbox, grain_for(per_box, 1 << 18), [&](std::size_t b0, std::size_t b1) {
        p2m_adder<T, DIM> add(cw, n);
        if (dipoles) {
            const bool charges = !source_weight.empty();
            const T scale = T(2) / h;
            for (std::size_t b = b0; b < b1; ++b)
                for (const std::uint64_t i : box_sources[b])
                    add.add_full(u[i], charges ? &source_weight[i * cols] : nullptr, dipoles->data() + i * cols * DIM,
                                 cols, scale, leaf[b].data());
        } else {
            for (std::size_t b = b0; b < b1; ++b)
                for (const std::uint64_t i : box_sources[b])
                    add.add_cols(u[i], &source_weight[i * cols], cols, leaf[b].data());
        }
    });
}

// M2M from the child level (N boxes per side) to the parent level. With a source
// mask, only parents of children with sources get coefficients. cols columns
// per box (column c at c * nN), each translated as a box of its own.
// separable: one axis at a time (detail::child_translation).
template <class T, int DIM>
void M2M(std::int32_t poly_ord, std::uint64_t N, const std::vector<std::array<T, DIM>>& nodes,
         const std::vector<std::vector<T>>& child, std::vector<std::vector<T>>& parent,
         const detail::box_mask* src = nullptr, std::size_t cols = 1, bool separable = false) {
    const std::uint64_t nc = detail::box_count<DIM>(N);
    if (child.size() != nc) NELO_FAIL("src/operators", "size error %zu != %zu", child.size(), std::size_t(nc));
    parent.resize(std::size_t(nc >> DIM));
    if ((parent.size() << DIM) != child.size())
        NELO_FAIL("src/operators", "size error %zu != %zu", child.size(), parent.size() << DIM);
    const std::size_t nN = nodes.size();
    for (auto& v : parent) v.assign(src ? 0 : nN * cols, T(0));
    if (src)
        detail::for_each_child<DIM>(N, child.size(), [&](std::size_t C, std::uint64_t P, std::size_t) {
            if ((*src)[C] && parent[P].empty()) parent[P].assign(nN * cols, T(0));
        });
    const int n = poly_ord + 1;
    detail::check_node_count<DIM>(n, nN);
    if (nN == 0) return;

    // Position by position. A child without sources would add only +-0 (the
    // tables are finite), so it is left out.
    const detail::child_translation<T, DIM> up(n, nodes, true, separable);
    std::vector<detail::pair_apply<T>> pos(up.positions());
    for (auto& p : pos) p.reserve(parent.size() * cols);
    detail::for_each_child<DIM>(N, child.size(), [&](std::size_t C, std::uint64_t P, std::size_t j) {
        if (!src || (*src)[C])
            for (std::size_t c = 0; c < cols; ++c) pos[j].add(parent[P].data() + c * nN, child[C].data() + c * nN);
    });
    for (std::size_t j = 0; j < pos.size(); ++j) up.run(j, pos[j]);
}

}  // namespace nelo::operators
