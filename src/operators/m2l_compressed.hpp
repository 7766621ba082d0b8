// Compressed M2L: the translation matrices K_s of a level (the far offset
// slots s of m2l.hpp's table) approximated as U C_s U^T with one orthonormal
// basis U (nN x r) of the range they share, C_s = U^T K_s U (r x r). A
// multipole is compressed once per box (U^T m), the translations run on
// r-vectors with the tiles of the table mode, and a local is expanded once per
// box (U l). With r well below nN the translations cost (r / nN)^2 of the
// table mode's.
//
// U: the left singular vectors of [K_s ...] with sigma_k >= threshold *
// sigma_1, from the triangular factor of the stacked K_s^T (Householder, then
// one-sided Jacobi; math/small_svd.hpp), so directions far below 1e-8 of the
// largest are resolved, not only those a Gram matrix would.
//
// Symmetry (a kernel of the distance, every built-in one): reflecting axis k
// maps the Chebyshev nodes onto themselves (index i -> n-1-i), so the slot of
// offset d with some d_k < 0 is the slot of |d| with its rows and columns
// permuted. In the basis Q of nodes even or odd under each reflection (per
// axis (e_i +- e_{n-1-i}) / sqrt 2, tensor products: 2^DIM sectors) the
// stacked operators split into one independent block per sector, so
//  - only the slots with d >= 0 (56 of the 316 far ones in 3D) are filled,
//    each standing for its 2^(nonzero d_k) reflections (the factor of the
//    stack of a slot's reflections is that of the slot times sqrt(count));
//  - U is the union of the sectors' singular vectors (sorted by sigma,
//    ties by sector then index): every basis vector is even or odd under each
//    reflection, exactly (one coefficient of Q per node and sector);
//  - permuting the axes maps the filled slots onto themselves (weights
//    included) and a sector onto one with as many odd axes, so only the first
//    sector of each count is factored (4 of 8 in 3D, 3 of 4 in 2D): another
//    sector's vectors are its rep's with the axes' coordinates permuted, so
//    its basis vectors are exactly the rep's with the nodes' axes permuted;
//  - C_s of a reflected slot is C of |d| with the signs e_k e_l, e_k = -1
//    when basis vector k is odd under an odd number of the reflected axes:
//    exact, only the 56 are computed (r^2 nN / 2^DIM + r nN^2 / 2^DIM each,
//    in the sector basis) and stored; a reflected slot applies its filled
//    slot's C as D C D (D = diag(e), detail::slot_map), the same bits as
//    its own C stored.
// Other kernels: one sector (Q = I), every far slot its own.
//
// Fixed arithmetic, the same at every thread count and SIMD width (all in
// double, rounded to T once per stored value; sums ascending from +0):
// the slots' matrices in T (m2l_slot_matrices), to double; per factored
// sector, the blocks w K^T Q_p of the slots in ascending order into the
// factor; the sector's SVD (the other sectors: copies, coordinates permuted);
// U(a, k) = Q(a, k's sector) V(., k); per filled slot K Q (over
// columns ascending), Q^T (K Q) (over rows ascending), Y = (Q^T K Q) V and
// C = V^T Y (over the sector's coordinates ascending); compression mhat_k =
// sum_a U(a, k) m_a and expansion l_a = l_a + (sum_k U(a, k) lhat_k), in T;
// the translations those of m2l_tiles.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "math/dense.hpp"
#include "math/small_svd.hpp"
#include "operators/m2l.hpp"
#include "operators/m2l_tiles.hpp"
#include "operators/pair_sum.hpp"

namespace nelo::operators {

template <class T>
struct compressed_m2l_table {
    std::size_t nN = 0, rank = 0;
    std::vector<T> U;                              // nN x rank, row-major
    std::vector<T> Ut;                             // its transpose, rank x nN
    std::vector<detail::packed_matrix<T>> C;       // the distinct ones (filled slots), rank x rank
    detail::slot_map<T> map;                       // per slot its C and reflection signs
    std::vector<double> sigma;                     // singular values of [K_s ...], descending
    std::size_t bytes() const {
        std::size_t b = (U.size() + Ut.size()) * sizeof(T) + map.bytes();
        for (const auto& c : C) b += c.data.size() * sizeof(c.data[0]);
        return b;
    }
};

// The reflection basis Q of the tensor nodes (n per axis, nN = n^DIM): per
// sector p (bit k set: odd under reflecting axis k) its dimension and, per
// node a, the one coordinate c = index[p][a] of the sector where Q(a, .) is
// not zero and its value coef[p][a] (0: the node is the middle one of an odd
// axis). symmetric = false: one sector, Q = I.
// Sectors with the same count of odd axes are one another's images under
// permutations of the axes: rep[p] is the first of p's count (the odd axes
// lowest) and rep_coord[p][c] the coordinate of rep[p] that coordinate c of p
// is mapped to (p's odd axes in ascending order onto rep's odd axes, then the
// even ones likewise).
struct reflection_basis {
    std::size_t sectors = 1;
    std::vector<std::size_t> dim, offset, rep;
    std::vector<std::vector<std::size_t>> index, rep_coord;
    std::vector<std::vector<double>> coef;

    // out = Q^T X for X of nN rows of `len` values (row-major): out's row g
    // (all sectors' coordinates one after the other) = sum over the rows a
    // ascending of Q(a, g) X(a, .), from +0, the row's values side by side.
    // The rows g go orbit by orbit (the nodes a reflection maps onto one
    // another feed the same few rows), so the rows of X and out in use stay
    // in cache.
    void transpose_times(const double* X, std::size_t len, double* out) const {
        for (std::size_t g : row_order) {
            double* row = out + g * len;
            std::fill(row, row + len, 0.0);
            for (std::size_t e = row_start[g]; e < row_start[g + 1]; ++e) {
                const double q = row_coef[e];
                const double* x = X + row_node[e] * len;
                for (std::size_t k = 0; k < len; ++k) row[k] = row[k] + q * x[k];
            }
        }
    }
    // Per row g of Q^T its nodes ascending and their coefficients
    // (row_node / row_coef from row_start[g]); the rows by their first node.
    std::vector<std::size_t> row_start, row_node, row_order;
    std::vector<double> row_coef;

    void index_rows(std::size_t nN) {
        std::size_t rows = 0;
        for (std::size_t p = 0; p < sectors; ++p) rows += dim[p];
        std::vector<std::vector<std::pair<std::size_t, double>>> of(rows);
        for (std::size_t a = 0; a < nN; ++a)
            for (std::size_t p = 0; p < sectors; ++p)
                if (coef[p][a] != 0.0) of[offset[p] + index[p][a]].push_back({a, coef[p][a]});
        row_start.assign(1, 0);
        row_node.clear();
        row_coef.clear();
        for (const auto& r : of) {
            for (const auto& [a, q] : r) {
                row_node.push_back(a);
                row_coef.push_back(q);
            }
            row_start.push_back(row_node.size());
        }
        row_order.resize(rows);
        for (std::size_t g = 0; g < rows; ++g) row_order[g] = g;
        std::stable_sort(row_order.begin(), row_order.end(), [&](std::size_t x, std::size_t y) {
            const std::size_t fx = of[x].empty() ? nN : of[x][0].first, fy = of[y].empty() ? nN : of[y][0].first;
            return fx < fy;
        });
    }

    template <int DIM>
    static reflection_basis make(std::size_t nN, bool symmetric) {
        reflection_basis q;
        std::size_t n = 1;
        while (true) {
            std::size_t m = 1;
            for (int k = 0; k < DIM; ++k) m *= n;
            if (m >= nN) break;
            ++n;
        }
        q.sectors = symmetric ? std::size_t(1) << DIM : 1;
        q.dim.assign(q.sectors, 1);
        q.offset.assign(q.sectors, 0);
        q.index.assign(q.sectors, std::vector<std::size_t>(nN, 0));
        q.coef.assign(q.sectors, std::vector<double>(nN, 0.0));
        q.rep.assign(q.sectors, 0);
        q.rep_coord.assign(q.sectors, {});
        if (!symmetric) {
            q.dim[0] = nN;
            for (std::size_t a = 0; a < nN; ++a) {
                q.index[0][a] = a;
                q.coef[0][a] = 1.0;
            }
            q.index_rows(nN);
            return q;
        }
        const std::size_t odd = n / 2, even = n - odd;
        const double r2 = std::sqrt(0.5);
        for (std::size_t p = 0; p < q.sectors; ++p) {
            for (int k = 0; k < DIM; ++k) q.dim[p] *= (p >> k & 1) ? odd : even;
            if (p > 0) q.offset[p] = q.offset[p - 1] + q.dim[p - 1];
            for (std::size_t a = 0; a < nN; ++a) {
                std::size_t c = 0, rest = a, place = nN;
                double v = 1.0;
                for (int k = 0; k < DIM; ++k) {
                    place /= n;
                    const std::size_t i = rest / place;
                    rest %= place;
                    const std::size_t j = n - 1 - i, pair = std::min(i, j);
                    const bool is_odd = p >> k & 1;
                    c = c * (is_odd ? odd : even) + pair;
                    if (i == j)
                        v = is_odd ? 0.0 : v;
                    else
                        v = v * (is_odd && i > j ? -r2 : r2);
                }
                q.index[p][a] = v == 0.0 ? 0 : c;  // no coordinate of the sector
                q.coef[p][a] = v;
            }
        }
        for (std::size_t p = 0; p < q.sectors; ++p) {
            const int odd_axes = std::popcount(static_cast<unsigned>(p));
            q.rep[p] = (std::size_t(1) << odd_axes) - 1;
            // to[k]: the axis of rep[p] that axis k of p goes to.
            int to[DIM], next_odd = 0, next_even = odd_axes;
            for (int k = 0; k < DIM; ++k) to[k] = (p >> k & 1) ? next_odd++ : next_even++;
            q.rep_coord[p].resize(q.dim[p]);
            for (std::size_t c = 0; c < q.dim[p]; ++c) {
                // c's digit per axis (axis 0 the most significant), then the
                // same digits at the rep's axes.
                std::size_t digit[DIM], rest = c;
                for (int k = DIM - 1; k >= 0; --k) {
                    const std::size_t radix = (p >> k & 1) ? odd : even;
                    digit[k] = rest % radix;
                    rest /= radix;
                }
                std::size_t moved[DIM];
                for (int k = 0; k < DIM; ++k) moved[to[k]] = digit[k];
                std::size_t cr = 0;
                for (int k = 0; k < DIM; ++k) cr = cr * ((q.rep[p] >> k & 1) ? odd : even) + moved[k];
                q.rep_coord[p][c] = cr;
            }
        }
        q.index_rows(nN);
        return q;
    }
};

// out(i, j) = sum over c < len ascending, from +0, of a_i[c * astride] * B[c *
// ldb + j], for i < rows (a_i = row(i)) and j < cols, handed to put(i, j,
// value). Four rows and two vectors (then one) of columns at a time in
// registers, the rest one by one: every sum keeps its own order, so the
// blocking changes no bit.
template <class Row, class Put>
void row_products(std::size_t rows, Row&& row, std::size_t astride, std::size_t len, const double* B, std::size_t ldb,
                  std::size_t cols, Put&& put) {
    using V = detail::vec<double>;
    constexpr std::size_t L = detail::vec_lanes<double>, G = 4, J = 2 * L;
    auto load = [](const double* x) {
        V v;
        std::memcpy(&v, x, sizeof v);
        return v;
    };
    std::size_t i0 = 0;
    for (; i0 + G <= rows; i0 += G) {
        const double* a[G];
        for (std::size_t i = 0; i < G; ++i) a[i] = row(i0 + i);
        std::size_t j0 = 0;
        for (; j0 + J <= cols; j0 += J) {
            V acc[G][2] = {};
            for (std::size_t c = 0; c < len; ++c) {
                const V b0 = load(B + c * ldb + j0), b1 = load(B + c * ldb + j0 + L);
                for (std::size_t i = 0; i < G; ++i) {
                    const double x = a[i][c * astride];
                    acc[i][0] = acc[i][0] + x * b0;
                    acc[i][1] = acc[i][1] + x * b1;
                }
            }
            for (std::size_t i = 0; i < G; ++i) {
                double out[J];
                std::memcpy(out, acc[i], sizeof out);
                for (std::size_t j = 0; j < J; ++j) put(i0 + i, j0 + j, out[j]);
            }
        }
        if (j0 + L <= cols) {
            V acc[G] = {};
            for (std::size_t c = 0; c < len; ++c) {
                const V b0 = load(B + c * ldb + j0);
                for (std::size_t i = 0; i < G; ++i) acc[i] = acc[i] + a[i][c * astride] * b0;
            }
            for (std::size_t i = 0; i < G; ++i) {
                double out[L];
                std::memcpy(out, &acc[i], sizeof out);
                for (std::size_t j = 0; j < L; ++j) put(i0 + i, j0 + j, out[j]);
            }
            j0 += L;
        }
        for (; j0 < cols; ++j0)
            for (std::size_t i = 0; i < G; ++i) {
                double acc = 0.0;
                for (std::size_t c = 0; c < len; ++c) acc = acc + a[i][c * astride] * B[c * ldb + j0];
                put(i0 + i, j0, acc);
            }
    }
    for (; i0 < rows; ++i0) {
        const double* a = row(i0);
        for (std::size_t j = 0; j < cols; ++j) {
            double acc = 0.0;
            for (std::size_t c = 0; c < len; ++c) acc = acc + a[c * astride] * B[c * ldb + j];
            put(i0, j, acc);
        }
    }
}

// The compressed table of a level of box side h for nodes (reference
// coordinates), keeping sigma_k >= threshold * sigma_1 (at least one). A
// kernel not finite on every far pair gives sigma = {NaN} and nothing else.
template <class T, int DIM>
compressed_m2l_table<T> compress_m2l(const pair_engine<T, DIM>& eng, const std::vector<std::array<T, DIM>>& nodes,
                                     T h, double threshold) {
    const std::size_t nN = nodes.size();
    const int nslot = detail::m2l_slots<DIM>();
    const bool symmetric = eng.vectorised() || eng.fn.template target<builtin_kernel_fn<T, DIM>>() != nullptr;
    const auto Q = reflection_basis::make<DIM>(nN, symmetric);
    // The filled slots (ascending), each one's weight in the stack, and per
    // far slot its filled slot and reflected axes (bit k: axis k).
    std::vector<int> filled, rep_of(nslot, -1);
    std::vector<double> weight;
    std::vector<unsigned> flips(nslot, 0);
    for (int s = 0; s < nslot; ++s) {
        const auto d = detail::m2l_offset<DIM>(s);
        if (!detail::m2l_far<DIM>(d)) continue;
        bool nonneg = true;
        int nonzero = 0;
        for (int k = 0; k < DIM; ++k) {
            nonneg = nonneg && d[k] >= 0;
            nonzero += d[k] != 0;
        }
        if (symmetric && !nonneg) continue;
        rep_of[s] = static_cast<int>(filled.size());
        filled.push_back(s);
        weight.push_back(symmetric ? std::sqrt(double(1 << nonzero)) : 1.0);
    }
    if (symmetric)
        for (int s = 0; s < nslot; ++s) {
            auto d = detail::m2l_offset<DIM>(s);
            if (!detail::m2l_far<DIM>(d)) continue;
            for (int k = 0; k < DIM; ++k)
                if (d[k] < 0) {
                    flips[s] |= 1u << k;
                    d[k] = -d[k];
                }
            std::array<int, DIM> zero;
            zero.fill(0);
            rep_of[s] = rep_of[geometry::offset_slot<DIM>(d, zero)];
        }
    compressed_m2l_table<T> tab;
    tab.nN = nN;
    auto not_finite = [&] {
        tab.sigma.assign(1, std::nan(""));
        return tab;
    };

    // The filled slots' matrices in double, a block at a time (at most a
    // seventh of the table): work(f0, f1, K) with K[i] row-major for
    // filled[f0 + i], or its transpose (by_columns); false when a value is
    // not finite.
    auto for_slot_blocks = [&](bool by_columns, auto&& work) {
        const std::size_t per_block =
            std::max<std::size_t>(1, detail::m2l_slots<DIM>() / detail::m2l_width / (symmetric ? 1 << DIM : 1));
        std::vector<detail::packed_matrix<T>> packed(per_block);
        std::vector<std::vector<double>> K(per_block, std::vector<double>(nN * nN));
        for (std::size_t f0 = 0; f0 < filled.size(); f0 += per_block) {
            const std::size_t f1 = std::min(filled.size(), f0 + per_block);
            const std::vector<int> slots(filled.begin() + f0, filled.begin() + f1);
            m2l_slot_matrices<T, DIM>(eng, nodes, h, slots, [&](std::size_t i) -> auto& { return packed[i]; });
            std::vector<unsigned char> finite(f1 - f0, 1);
            parallel_for(f1 - f0, 1, [&](std::size_t i0, std::size_t i1) {
                for (std::size_t i = i0; i < i1; ++i) {
                    // Row blocks of the packed layout hold their columns one
                    // after the other: a column's segment is contiguous.
                    auto& P = packed[i];
                    double* out = K[i].data();
                    bool ok = true;
                    for (std::size_t v0 = 0; v0 < P.ldv; v0 += detail::row_block) {
                        const std::size_t a0 = v0 * detail::vec_lanes<T>;
                        const std::size_t a1 = std::min(nN, a0 + P.block_stride(v0) * detail::vec_lanes<T>);
                        for (std::size_t b = 0; b < nN; ++b) {
                            const T* seg = P.segment(v0, b);
                            for (std::size_t a = a0; a < a1; ++a) {
                                const double v = double(seg[a - a0]);
                                ok = ok && std::isfinite(v);
                                (by_columns ? out[b * nN + a] : out[a * nN + b]) = v;
                            }
                        }
                    }
                    finite[i] = ok;
                }
            });
            if (std::find(finite.begin(), finite.end(), 0) != finite.end()) return false;
            work(f0, f1, K);
        }
        return true;
    };

    // Per sector the factor of the stacked w K^T Q_p (ascending filled slots);
    // only the first sector of each count of odd axes (Q.rep): the filled
    // slots and their weights are the same under permutations of the axes,
    // so another sector's stack is its rep's with rows and columns permuted.
    std::vector<qr_accumulator> factor;
    for (std::size_t p = 0; p < Q.sectors; ++p) factor.emplace_back(Q.rep[p] == p ? Q.dim[p] : 0);
    const bool ok = for_slot_blocks(false, [&](std::size_t f0, std::size_t f1, const auto& K) {
        parallel_for(Q.sectors, 1, [&](std::size_t p0, std::size_t p1) {
            std::vector<double> B, Bt;
            for (std::size_t p = p0; p < p1; ++p) {
                const std::size_t dp = Q.dim[p];
                if (dp == 0 || Q.rep[p] != p) continue;
                for (std::size_t i = 0; i < f1 - f0; ++i) {
                    // B(b, c) = w sum over a ascending of Q(a, c) K(a, b),
                    // summed along K's rows (Bt = B^T), then weighted.
                    Bt.assign(dp * nN, 0.0);
                    for (std::size_t a = 0; a < nN; ++a) {
                        const double q = Q.coef[p][a];
                        if (q == 0.0) continue;
                        double* row = Bt.data() + Q.index[p][a] * nN;
                        const double* k = K[i].data() + a * nN;
                        for (std::size_t b = 0; b < nN; ++b) row[b] = row[b] + q * k[b];
                    }
                    const double w = weight[f0 + i];
                    B.resize(nN * dp);
                    transpose(dp, nN, Bt.data(), B.data());
                    if (w != 1.0)
                        for (double& x : B) x = x * w;
                    factor[p].add(B, nN);
                }
            }
        });
    });
    if (!ok) return not_finite();

    // The sectors' singular vectors, merged by descending sigma (ties by
    // sector, then index); the other sectors' those of their rep, the
    // coordinates permuted.
    std::vector<std::vector<double>> sig(Q.sectors), V(Q.sectors);
    parallel_for(Q.sectors, 1, [&](std::size_t p0, std::size_t p1) {
        for (std::size_t p = p0; p < p1; ++p)
            if (Q.rep[p] == p) jacobi_svd(Q.dim[p], factor[p].R(), sig[p], V[p]);
    });
    for (std::size_t p = 0; p < Q.sectors; ++p) {
        const std::size_t rp = Q.rep[p], dp = Q.dim[p];
        if (rp == p) continue;
        sig[p] = sig[rp];
        V[p].resize(dp * dp);
        for (std::size_t c = 0; c < dp; ++c)
            std::copy_n(V[rp].data() + Q.rep_coord[p][c] * dp, dp, V[p].data() + c * dp);
    }
    struct basis_vector {
        double sigma;
        std::size_t sector, index;
    };
    std::vector<basis_vector> all;
    for (std::size_t p = 0; p < Q.sectors; ++p)
        for (std::size_t j = 0; j < Q.dim[p]; ++j) {
            if (!std::isfinite(sig[p][j])) return not_finite();
            all.push_back({sig[p][j], p, j});
        }
    std::stable_sort(all.begin(), all.end(),
                     [](const basis_vector& x, const basis_vector& y) { return x.sigma > y.sigma; });
    tab.sigma.resize(nN);
    for (std::size_t k = 0; k < nN; ++k) tab.sigma[k] = all[k].sigma;
    std::size_t r = 1;
    while (r < nN && tab.sigma[r] >= threshold * tab.sigma[0]) ++r;
    tab.rank = r;
    // v(c, k): basis vector k in its sector's coordinates.
    auto v = [&](std::size_t c, std::size_t k) {
        const std::size_t p = all[k].sector;
        return V[p][c * Q.dim[p] + all[k].index];
    };
    tab.U.resize(nN * r);
    tab.Ut.resize(nN * r);
    for (std::size_t a = 0; a < nN; ++a)
        for (std::size_t k = 0; k < r; ++k) {
            const std::size_t p = all[k].sector;
            const double q = Q.coef[p][a];
            const double u = q == 0.0 ? 0.0 : q * v(Q.index[p][a], k);
            tab.U[a * r + k] = tab.Ut[k * nN + a] = static_cast<T>(u);
        }

    // C of the filled slots in the sector basis, then of every far slot.
    // Per sector its kept basis vectors (ascending k) and their columns of V
    // side by side: Vk[p](c, j) = v(c, kept[p][j]).
    std::vector<std::vector<std::size_t>> kept(Q.sectors);
    std::vector<std::vector<double>> Vk(Q.sectors);
    for (std::size_t k = 0; k < r; ++k) kept[all[k].sector].push_back(k);
    for (std::size_t p = 0; p < Q.sectors; ++p) {
        const std::size_t dp = Q.dim[p], rp = kept[p].size();
        Vk[p].resize(dp * rp);
        for (std::size_t c = 0; c < dp; ++c)
            for (std::size_t j = 0; j < rp; ++j) Vk[p][c * rp + j] = v(c, kept[p][j]);
    }
    // Only the filled slots' C are kept; a reflected slot applies its
    // filled slot's C with the signs of its reflections (detail::slot_map).
    tab.C.resize(filled.size());
    tab.map.matrix = rep_of;
    tab.map.pattern.assign(flips.begin(), flips.end());
    const std::size_t padded = (r + detail::vec_lanes<T> - 1) / detail::vec_lanes<T> * detail::vec_lanes<T>;
    tab.map.sign.assign(symmetric ? std::size_t(1) << DIM : 1, std::vector<T>(padded, T(1)));
    for (std::size_t f = 0; f < tab.map.sign.size(); ++f)
        for (std::size_t k = 0; k < r; ++k)
            if (std::popcount(static_cast<unsigned>(f) & static_cast<unsigned>(all[k].sector)) & 1)
                tab.map.sign[f][k] = T(-1);
    // Scratch of a few nN^2 blocks per thread, reused from slot to slot.
    detail::scratch_pool<double> pool;
    for_slot_blocks(true, [&](std::size_t f0, std::size_t f1, const auto& KT) {
        parallel_for(f1 - f0, 1, [&](std::size_t i0, std::size_t i1) {
            auto KQt_ = pool.take(), KQ_ = pool.take(), Kt_ = pool.take(), Y_ = pool.take(), C_ = pool.take();
            std::vector<double> &KQt = *KQt_, &KQ = *KQ_, &Kt = *Kt_, &Y = *Y_, &C = *C_;
            KQt.resize(nN * nN);
            KQ.resize(nN * nN);
            Kt.resize(nN * nN);
            Y.resize(nN * r);
            C.resize(r * r);
            std::vector<T> column(r);
            for (std::size_t i = i0; i < i1; ++i) {
                // KQ(a, g) = sum over b ascending of K(a, b) Q(b, g), g the
                // sector coordinates one after the other; summed along
                // columns of K (KT = K^T, KQt = KQ^T).
                Q.transpose_times(KT[i].data(), nN, KQt.data());
                transpose(nN, nN, KQt.data(), KQ.data());
                // Kt(g, g') = sum over a ascending of Q(a, g) KQ(a, g').
                Q.transpose_times(KQ.data(), nN, Kt.data());
                // Y(g, l) = sum over l's sector coordinates c ascending of
                // Kt(g, c) v(c, l); C(k, l) = sum over k's of v(c, k) Y(c, l)
                // (each from +0, in row_products' blocks).
                for (std::size_t p = 0; p < Q.sectors; ++p) {
                    const std::size_t rp = kept[p].size();
                    if (rp == 0) continue;
                    const std::size_t* kp = kept[p].data();
                    row_products(
                        nN, [&](std::size_t g) { return Kt.data() + g * nN + Q.offset[p]; }, 1, Q.dim[p],
                        Vk[p].data(), rp, rp, [&](std::size_t g, std::size_t j, double y) { Y[g * r + kp[j]] = y; });
                }
                for (std::size_t p = 0; p < Q.sectors; ++p) {
                    const std::size_t dp = Q.dim[p];
                    const std::size_t* kp = kept[p].data();
                    row_products(
                        kept[p].size(), [&](std::size_t i) { return V[p].data() + all[kp[i]].index; }, dp, dp,
                        Y.data() + Q.offset[p] * r, r, r,
                        [&](std::size_t i, std::size_t l, double c) { C[kp[i] * r + l] = c; });
                }
                detail::packed_matrix<T>& M = tab.C[f0 + i];
                M.reset(r);
                for (std::size_t l = 0; l < r; ++l) {
                    for (std::size_t k = 0; k < r; ++k) column[k] = static_cast<T>(C[k * r + l]);
                    M.set_column(l, column.data());
                }
            }
            for (auto* b : {&KQt_, &KQ_, &Kt_, &Y_, &C_}) pool.give(std::move(*b));
        });
    });
    return tab;
}

// mhat = scale * U^T m per column (cols columns of nN, then of rank values):
// mhat_k = sum over a ascending of U(a, k) m_a, from +0, in T.
template <class T>
void compress_coefficients(const compressed_m2l_table<T>& tab, const T* m, std::vector<T>& mhat, T scale,
                           std::size_t cols) {
    const std::size_t nN = tab.nN, r = tab.rank;
    mhat.assign(r * cols, T(0));
    for (std::size_t col = 0; col < cols; ++col) {
        T* out = mhat.data() + col * r;
        for (std::size_t a = 0; a < nN; ++a) {
            const T* u = tab.U.data() + a * r;
            for (std::size_t k = 0; k < r; ++k) out[k] = out[k] + u[k] * m[col * nN + a];
        }
        if (scale != T(1))
            for (std::size_t k = 0; k < r; ++k) out[k] = out[k] * scale;
    }
}

// l = l + U lhat per column: acc_a = sum over k ascending of U(a, k) lhat_k
// from +0, then added (acc: nN values of scratch).
template <class T>
void expand_coefficients(const compressed_m2l_table<T>& tab, const T* lhat, T* l, std::vector<T>& acc,
                         std::size_t cols) {
    const std::size_t nN = tab.nN, r = tab.rank;
    acc.resize(nN);
    for (std::size_t col = 0; col < cols; ++col) {
        const T* lh = lhat + col * r;
        std::fill(acc.begin(), acc.end(), T(0));
        for (std::size_t k = 0; k < r; ++k) {
            const T* u = tab.Ut.data() + k * nN;
            for (std::size_t a = 0; a < nN; ++a) acc[a] = acc[a] + u[a] * lh[k];
        }
        for (std::size_t a = 0; a < nN; ++a) l[col * nN + a] = l[col * nN + a] + acc[a];
    }
}

// M2L of a level of N boxes per side with a compressed table: local[b] +=
// U * (sum over b's partners, ascending slot, of C_s * U^T * multipole). Masks
// as in M2L (boxes without targets receive nothing; partners without sources
// are left out where they add only +-0).
// scale: a power of two multiplying every compressed multipole (exactly),
// for a table built on another level of a homogeneous kernel. With cols
// columns per box (column c at c * nN), each column as a box alone.
template <class T, int DIM>
void M2L_compressed(const compressed_m2l_table<T>& tab, std::uint64_t N, const std::vector<std::vector<T>>& multipole,
                    std::vector<std::vector<T>>& local, const detail::box_mask* src = nullptr,
                    const detail::box_mask* tgt = nullptr, T scale = T(1), std::size_t cols = 1) {
    const std::size_t nN = tab.nN, r = tab.rank, nbox = multipole.size();
    local.resize(nbox);
    std::vector<std::vector<T>> mhat(nbox), lhat(nbox);
    const double per_box = static_cast<double>(nN) * static_cast<double>(r) * 2;
    parallel_for(nbox, grain_for(per_box, 1 << 16), [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) {
            if (!multipole[b].empty() && (!src || (*src)[b]))
                compress_coefficients(tab, multipole[b].data(), mhat[b], scale, cols);
            if (!tgt || (*tgt)[b]) lhat[b].assign(r * cols, T(0));
        }
    });
    // Every slot matrix is finite (a far kernel value that is not would have
    // made the basis NaN, which the caller refuses): partners without sources
    // add nothing.
    std::vector<unsigned char> finite(tab.map.matrix.size(), 1);
    detail::scratch_pool<detail::vec<T>> pool;
    detail::m2l_tiles<T, DIM>(static_cast<std::int64_t>(N), 0, static_cast<int>(tab.map.matrix.size()), tab.C, mhat,
                              lhat, pool, src, tgt, &finite, cols, &tab.map);
    parallel_for(nbox, grain_for(per_box, 1 << 16), [&](std::size_t b0, std::size_t b1) {
        std::vector<T> acc;
        for (std::size_t b = b0; b < b1; ++b) {
            if (lhat[b].empty()) continue;
            local[b].resize(nN * cols);
            expand_coefficients(tab, lhat[b].data(), local[b].data(), acc, cols);
        }
    });
}

}  // namespace nelo::operators
