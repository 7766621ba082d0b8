// Downward pass: L2L (parent local to children) and L2P (a leaf's local
// evaluated at its targets). Free functions of their inputs; "fmm" and
// "adaptive_fmm" share them.
//
// Fixed summation order: a child receives one product of its parent's local
// (the L2L matrices of child_tables, nodes ascending; separable: the product
// summed axis by axis, detail::child_translation) on top of its own values; a
// target adds, to what it holds, the dot product from +0 of its leaf's local
// with the node products of its point weights (one acos per axis,
// cheb_weights::point_first), nodes ascending; a gradient component d adds
// the same dot product with axis d's weights replaced by their derivative
// (cheb_weights::deriv), times 2 / box side.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "geometry/boxes.hpp"
#include "operators/checks.hpp"
#include "geometry/occupancy.hpp"
#include "operators/translate.hpp"
#include "math/chebyshev.hpp"
#include "math/dense.hpp"
#include "base/parallel.hpp"

namespace nelo::operators {

// The per-target core of L2P with its scratch: run(count, u, local, ans) adds,
// for targets t < count (reference coordinates u(t), local values local(t),
// result ans(t), a reference), the local's value at the target. Targets go in
// groups of G: the weights of each, then G independent dot products side by
// side (each in node order, as dot()).
template <class T, int DIM>
class l2p_evaluator {
public:
    static constexpr std::size_t G = 8;

    l2p_evaluator(const cheb_weights<T>& cw, int n)
        : cw_(cw), n_(n), nn_(n > 0 ? static_cast<std::size_t>(n) : 0),
          nN_(detail::box_count<DIM>(static_cast<std::uint64_t>(nn_))), S_(G * DIM * nn_), W_(G * nN_) {}

    template <class U, class Local, class Ans>
    void run(std::size_t count, U&& u, Local&& local, Ans&& ans) {
        run_cols(count, 1, u, local, [&](std::size_t t, std::size_t) -> T& { return ans(t); });
    }

    // The same for cols columns: local(t) holds column c at c * nN .., and
    // ans(t, c) receives it; the point weights are formed once per target.
    template <class U, class Local, class Ans>
    void run_cols(std::size_t count, std::size_t cols, U&& u, Local&& local, Ans&& ans) {
        T unused = T(0);
        run_impl<false>(count, cols, u, local, ans, [&](std::size_t, std::size_t, int) -> T& { return unused; }, T(0));
    }

    // The value as run_cols and its gradient: grad(t, c, d) receives, on top of
    // what it holds, (the dot product from +0 of the local with the node
    // products in which axis d's weights are the derivative weights
    // cheb_weights::deriv, nodes ascending) * scale, scale = 2 / box side (the
    // reference coordinate's derivative). The values get the bits of run_cols.
    template <class U, class Local, class Ans, class Grad>
    void run_cols_grad(std::size_t count, std::size_t cols, U&& u, Local&& local, Ans&& ans, Grad&& grad, T scale) {
        if (Wd_.empty()) Wd_.resize(G * DIM * nN_), D_.resize(G * DIM * nn_);
        run_impl<true>(count, cols, u, local, ans, grad, scale);
    }

private:
    // out(t) = (the dot products of lv[t] + off with the weights W + t * stride,
    // nodes ascending) for the g targets of a group, G of them side by side.
    template <class Out>
    void group_dot(std::size_t g, const T* const* lv, std::size_t off, const T* W, std::size_t stride, Out&& out) const {
        if (g == G) {
            T acc[G] = {};
            for (std::size_t k = 0; k < nN_; ++k)
                for (std::size_t t = 0; t < G; ++t) acc[t] = acc[t] + lv[t][off + k] * W[t * stride + k];
            for (std::size_t t = 0; t < G; ++t) out(t, acc[t]);
        } else {
            for (std::size_t t = 0; t < g; ++t) out(t, dot(nN_, lv[t] + off, W + t * stride));
        }
    }

    template <bool WithGrad, class U, class Local, class Ans, class Grad>
    void run_impl(std::size_t count, std::size_t cols, U& u, Local& local, Ans& ans, Grad&& grad, T scale) {
        for (std::size_t i0 = 0; i0 < count; i0 += G) {
            const std::size_t g = std::min(G, count - i0);
            const T* lv[G];
            for (std::size_t t = 0; t < g; ++t) {
                const std::array<T, DIM> ut = u(i0 + t);
                const T* Sp[DIM];
                for (int d = 0; d < DIM; ++d) {
                    T* s = S_.data() + (t * DIM + d) * nn_;
                    cw_.point_first(ut[d], s);
                    Sp[d] = s;
                }
                detail::node_products<T, DIM>(Sp, n_, W_.data() + t * nN_);
                if constexpr (WithGrad) {
                    for (int d = 0; d < DIM; ++d) {
                        T* dd = D_.data() + (t * DIM + d) * nn_;
                        cw_.deriv(ut[d], dd);
                        const T* Sd[DIM];
                        for (int e = 0; e < DIM; ++e) Sd[e] = e == d ? dd : Sp[e];
                        detail::node_products<T, DIM>(Sd, n_, Wd_.data() + (t * DIM + d) * nN_);
                    }
                }
                lv[t] = local(i0 + t);
            }
            for (std::size_t c = 0; c < cols; ++c) {
                const std::size_t off = c * nN_;
                group_dot(g, lv, off, W_.data(), nN_, [&](std::size_t t, T v) { ans(i0 + t, c) = v + ans(i0 + t, c); });
                if constexpr (WithGrad)
                    for (int d = 0; d < DIM; ++d)
                        group_dot(g, lv, off, Wd_.data() + d * nN_, DIM * nN_, [&](std::size_t t, T v) {
                            T& o = grad(i0 + t, c, d);
                            o = v * scale + o;
                        });
            }
        }
    }

    const cheb_weights<T>& cw_;
    int n_;
    std::size_t nn_, nN_;
    std::vector<T> S_, W_, Wd_, D_;
};

// L2L from the parent level to the child level (N boxes per side). With a target mask only children with targets receive
// (and get storage).
// cols columns per box (column c at c * nN), each translated as a box of its
// own. separable: one axis at a time (detail::child_translation).
template <class T, int DIM>
void L2L(std::int32_t poly_ord, std::uint64_t N, const std::vector<std::array<T, DIM>>& nodes,
         const std::vector<std::vector<T>>& parent, std::vector<std::vector<T>>& child,
         const detail::box_mask* tgt = nullptr, std::size_t cols = 1, bool separable = false) {
    const std::uint64_t Np = N >> 1;
    const std::uint64_t npc = detail::box_count<DIM>(Np);
    if (parent.size() != npc) NELO_FAIL("src/operators", "size error %zu != %zu", parent.size(), std::size_t(npc));
    const std::size_t nN = nodes.size();
    child.resize(parent.size() << DIM);
    for (std::size_t C = 0; C < child.size(); ++C)
        if (!tgt || (*tgt)[C]) child[C].resize(nN * cols);
    const int n = poly_ord + 1;
    detail::check_node_count<DIM>(n, nN);
    if (nN == 0) return;

    const detail::child_translation<T, DIM> down(n, nodes, false, separable);
    std::vector<detail::pair_apply<T>> pos(down.positions());
    for (auto& p : pos) p.reserve(parent.size() * cols);
    detail::for_each_child<DIM>(N, child.size(), [&](std::size_t C, std::uint64_t P, std::size_t j) {
        // Only a child count per side that is not a power of two gets here.
        if (P >= parent.size()) NELO_FAIL("src/operators", "size error %zu != %zu", std::size_t(P), parent.size());
        if (!tgt || (*tgt)[C])
            for (std::size_t c = 0; c < cols; ++c) pos[j].add(child[C].data() + c * nN, parent[P].data() + c * nN);
    });
    for (std::size_t j = 0; j < pos.size(); ++j) down.run(j, pos[j]);
}

// L2P on the leaf grid of N boxes per side of the cube [origin, origin +
// length]^DIM: ans[i] becomes +0 plus the value at target i of its box's local.
// cols columns: ans is (targets, cols) row-major. With grad, (*grad)[(i * cols
// + c) * DIM + d] becomes +0 plus the local's derivative along axis d at target
// i (l2p_evaluator::run_cols_grad, scale 2 / (length / N)). recurrence: the
// point weights' T_i from the three-term recurrence (cheb_weights).
template <class T, int DIM>
void L2P(std::int32_t poly_ord, std::int32_t N, const std::vector<std::array<T, DIM>>& target,
         const std::array<T, DIM>& origin, T length, const std::vector<std::array<T, DIM>>& nodes,
         const std::vector<std::vector<T>>& leaf, std::vector<T>& ans, std::size_t cols = 1,
         std::vector<T>* grad = nullptr, bool recurrence = false) {
    const std::size_t nt = target.size();
    if (nt == 0) return;
    const T h = length / static_cast<T>(N);
    std::vector<std::uint64_t> box(nt);
    std::vector<std::array<T, DIM>> u(nt);
    const std::size_t nN = nodes.size();
    const int n = poly_ord + 1;
    detail::check_node_count<DIM>(n, nN);
    if (grad) grad->resize(nt * cols * DIM);
    const T scale = T(2) / h;

    // Chunks of whole groups run in parallel, each with its own scratch.
    const cheb_weights<T> cw(n, recurrence);
    const std::size_t nn = n > 0 ? static_cast<std::size_t>(n) : 0;
    constexpr std::size_t G = l2p_evaluator<T, DIM>::G;
    parallel_for(nt, grain_for(static_cast<double>(nN + DIM * nn), 1 << 18, G), [&](std::size_t c0, std::size_t c1) {
        for (std::size_t i = c0; i < c1; ++i) {
            for (std::size_t c = 0; c < cols; ++c) ans[i * cols + c] = T(0);
            if (grad) std::fill_n(grad->data() + i * cols * DIM, cols * DIM, T(0));
            box[i] = detail::bin_point<T, DIM>(target[i], origin, h, N, u[i]);
        }
        l2p_evaluator<T, DIM> eval(cw, n);
        auto ut = [&](std::size_t t) { return u[c0 + t]; };
        auto lt = [&](std::size_t t) { return leaf[box[c0 + t]].data(); };
        auto at = [&](std::size_t t, std::size_t c) -> T& { return ans[(c0 + t) * cols + c]; };
        if (grad)
            eval.run_cols_grad(c1 - c0, cols, ut, lt, at, [&](std::size_t t, std::size_t c, int d) -> T& {
                return (*grad)[((c0 + t) * cols + c) * DIM + static_cast<std::size_t>(d)];
            }, scale);
        else
            eval.run_cols(c1 - c0, cols, ut, lt, at);
    });
}

}  // namespace nelo::operators
