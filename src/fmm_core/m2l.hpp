// M2L translation.
//
// Every local value receives its terms partner by partner (ascending box
// number) and, within a partner, node by node (ascending), as the matvec of the
// pair matrix would add them. How the work is arranged around that order
// depends on the mode and on the kernel:
//  - translation-invariant mode: one matrix per offset. A box's partners in
//    ascending box number are its offsets in ascending slot number, so the
//    level runs slot by slot, each slot a product over all boxes that have a
//    partner at that offset, with the slot's matrix in cache.
//  - general mode, built-in kernel: kernel values are formed and used at once,
//    rows (receiving nodes) side by side, and never stored.
//  - general mode, user kernel: the pair matrix is filled in its specified call
//    order, then applied with matvec.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "fmm_core/near_field.hpp"
#include "fmm_core/translate.hpp"
#include "math/dense.hpp"
#include "nelo/kernel.hpp"
#include "nelo/pairs.hpp"

namespace nelo {

namespace detail {

inline constexpr int m2l_width = 7;  // offsets -3 .. 3 per axis

template <int DIM>
inline int m2l_slots() {
    int s = 1;
    for (int d = 0; d < DIM; ++d) s *= m2l_width;
    return s;
}

// Offset of slot s: d_k = (s / 7^(DIM-1-k)) mod 7 - 3.
template <int DIM>
inline std::array<int, DIM> m2l_offset(int s) {
    std::array<int, DIM> d;
    for (int k = DIM - 1; k >= 0; --k) {
        d[k] = s % m2l_width - 3;
        s /= m2l_width;
    }
    return d;
}

template <int DIM>
inline bool m2l_far(const std::array<int, DIM>& d) {
    for (int k = 0; k < DIM; ++k)
        if (d[k] < -1 || d[k] > 1) return true;
    return false;
}

// Box coordinates b along one axis that have a partner at offset dk: the
// partner lies in the grid, and dk is within -2 .. 3 for even b and -3 .. 2 for
// odd b (the children of the parent's neighbours). Returns first, last, step.
struct axis_range {
    std::int64_t lo, hi, step;
};
inline axis_range m2l_axis_range(int dk, std::int64_t N) {
    axis_range r{dk < 0 ? -dk : 0, dk > 0 ? N - 1 - dk : N - 1, 1};
    if (dk == 3 || dk == -3) {
        // only even b for +3, only odd b for -3
        const std::int64_t parity = dk == 3 ? 0 : 1;
        if ((r.lo & 1) != parity) ++r.lo;
        r.step = 2;
    }
    return r;
}

// Node points of every box of a level with the multipole values as weights:
// node a of box c at index c * nN + a, coordinate k = ((xi_a,k + 1) * 0.5 + c_k)
// * h + origin_k evaluated in double and rounded to T once (c converted to T
// first).
template <class T, int DIM, class BoxOf>
void m2l_node_points(std::size_t nbox, const std::vector<std::array<T, DIM>>& nodes, T h,
                     const std::array<T, DIM>& origin, const std::vector<std::vector<T>>& multipole, BoxOf&& box_of,
                     soa_points<T, DIM>& out) {
    const std::size_t nN = nodes.size();
    out.clear();
    out.reserve(nbox * nN, true);
    for (std::size_t c = 0; c < nbox; ++c) {
        const auto cc = box_of(c);
        double ck[DIM];
        for (int k = 0; k < DIM; ++k) ck[k] = static_cast<double>(static_cast<T>(cc[k]));
        for (std::size_t a = 0; a < nN; ++a) {
            std::array<T, DIM> p;
            for (int k = 0; k < DIM; ++k)
                p[k] = static_cast<T>(((static_cast<double>(nodes[a][k]) + 1.0) * 0.5 + ck[k]) *
                                          static_cast<double>(h) +
                                      static_cast<double>(origin[k]));
            out.push(p, multipole[c][a]);
        }
    }
}

}  // namespace detail

template <class T, int DIM>
void NELO<T, DIM>::M2L(std::uint64_t N, const point& origin, T length, const points& nodes, const level& multipole,
                       level& local) {
    const T h = length / static_cast<T>(N);
    const std::size_t nN = nodes.size(), nbox = multipole.size();
    local.resize(nbox);
    for (auto& v : local) v.resize(nN);
    const std::int32_t n32 = static_cast<std::int32_t>(N);

    if (trans_sym_flag == 1) {
        // Translation table: the receiving box centred on the coordinate origin,
        // the source box displaced by d box sides, all in T.
        const int nslot = detail::m2l_slots<DIM>();
        std::vector<detail::transposed_matrix<T>> table(nslot);
        points X(nN), Y(nN);
        for (std::size_t a = 0; a < nN; ++a)
            for (int k = 0; k < DIM; ++k) X[a][k] = nodes[a][k] * T(0.5) * h;
        for (int s = 0; s < nslot; ++s) {
            const auto d = detail::m2l_offset<DIM>(s);
            if (!detail::m2l_far<DIM>(d)) continue;
            for (std::size_t a = 0; a < nN; ++a)
                for (int k = 0; k < DIM; ++k) Y[a][k] = (nodes[a][k] * T(0.5) + static_cast<T>(d[k])) * h;
            auto& M = table[s];
            M.reset(nN);
            with_kernel(
                [&](const auto& k) {
                    // column by column, rows side by side
                    for (std::size_t ap = 0; ap < nN; ++ap) {
                        T* col = M.col(ap);
                        for (std::size_t a = 0; a < nN; ++a) col[a] = static_cast<T>(k(squared_distance(X[a], Y[ap])));
                    }
                },
                [&] {
                    pair_buffer<NELO> pairs(*this);
                    for (std::size_t a = 0; a < nN; ++a)
                        for (std::size_t ap = 0; ap < nN; ++ap) pairs.store(X[a], Y[ap], &M.at(a, ap));
                    pairs.flush();
                });
        }
        if (nN == 0 || nbox == 0) return;
        // Slot by slot in ascending order: every box receives its partners in
        // ascending box number.
        const std::int64_t Ns = static_cast<std::int64_t>(N);
        detail::pair_apply<T> pairs;
        pairs.reserve(nbox);
        for (int s = 0; s < nslot; ++s) {
            const auto d = detail::m2l_offset<DIM>(s);
            if (!detail::m2l_far<DIM>(d)) continue;
            detail::axis_range r[DIM];
            std::int64_t shift = 0;
            bool empty = false;
            for (int k = 0; k < DIM; ++k) {
                r[k] = detail::m2l_axis_range(d[k], Ns);
                if (r[k].lo > r[k].hi) empty = true;
                shift = shift * Ns + d[k];
            }
            if (empty) continue;
            pairs.clear();
            std::int64_t b[DIM];
            for (int k = 0; k < DIM; ++k) b[k] = r[k].lo;
            for (;;) {
                std::int64_t i = b[0];
                for (int k = 1; k < DIM; ++k) i = i * Ns + b[k];
                pairs.add(local[i].data(), multipole[i + shift].data());
                int k = DIM - 1;
                while (k >= 0 && b[k] + r[k].step > r[k].hi) {
                    b[k] = r[k].lo;
                    --k;
                }
                if (k < 0) break;
                b[k] += r[k].step;
            }
            pairs.run(table[s]);
        }
        return;
    }

    // General mode.
    soa_points<T, DIM> np;
    detail::m2l_node_points<T, DIM>(nbox, nodes, h, origin, multipole,
                                    [&](std::size_t c) { return get_box_ind_of_ind(c, n32); }, np);
    auto node_point = [&](std::size_t k) {
        point p;
        for (int d = 0; d < DIM; ++d) p[d] = np.x[d][k];
        return p;
    };
    with_kernel(
        [&](const auto& k) {
            // Partners that follow each other in number are one run of node points.
            std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
            std::vector<std::pair<std::size_t, std::size_t>> ranges;
            for (std::size_t i = 0; i < nbox; ++i) {
                detail::consecutive_runs(multipole_calc_box_indices(get_box_ind_of_ind(i, n32), n32), runs);
                ranges.clear();
                for (const auto& [c0, c1] : runs) ranges.emplace_back(c0 * nN, c1 * nN);
                T* li = local[i].data();
                detail::blocked_sum<T, DIM>(
                    nN, [&](std::size_t a) { return node_point(i * nN + a); },
                    [&](std::size_t a) -> T& { return li[a]; }, np, ranges, k);
            }
        },
        [&] {
            points X(nN), Y(nN);
            std::vector<T> mat(nN * nN, T(0));
            pair_buffer<NELO> pairs(*this);
            for (std::size_t i = 0; i < nbox; ++i) {
                const box_list list = multipole_calc_box_indices(get_box_ind_of_ind(i, n32), n32);
                for (std::size_t a = 0; a < nN; ++a) X[a] = node_point(i * nN + a);
                for (const std::uint64_t c : list) {
                    for (std::size_t a = 0; a < nN; ++a) Y[a] = node_point(c * nN + a);
                    for (std::size_t a = 0; a < nN; ++a)
                        for (std::size_t ap = 0; ap < nN; ++ap) pairs.store(X[a], Y[ap], &mat[a * nN + ap]);
                    pairs.flush();
                    matvec(T(1), mat, multipole[c], T(1), local[i]);
                }
            }
        });
}

}  // namespace nelo
