// Compressed M2L: the translation matrices K_s of a level (the far offset
// slots s of m2l.hpp's table) approximated as U C_s U^T with one orthonormal
// basis U (nN x r) of the range they share, C_s = U^T K_s U (r x r). A
// multipole is compressed once per box (U^T m), the translations run on
// r-vectors with the tiles of the table mode, and a local is expanded once per
// box (U l). With r well below nN the translations cost (r / nN)^2 of the
// table mode's.
//
// U: the eigenvectors of G = sum_s K_s K_s^T (the left singular vectors of
// [K_s ...]) whose eigenvalues are at least threshold^2 times the largest,
// i.e. the singular values sigma_k >= threshold * sigma_1. G is formed in
// double (slots ascending, within a slot columns ascending), and squaring
// limits what G resolves: directions with sigma_k / sigma_1 below about 1e-8
// are not told from rounding, so thresholds below that keep noise directions
// too (harmless, only dearer) but do not reach below that level.
//
// Fixed arithmetic, the same at every thread count and SIMD width:
// G (each entry over slots ascending, within a slot columns ascending);
// symmetric_eigen; C_s column by column (U^T (K_s u_l), both products in the
// order of the tiles' product, columns ascending);
// compression mhat_k = sum_a U(a, k) m_a and expansion l_a = l_a + (sum_k
// U(a, k) lhat_k), both sums ascending from +0, in T; the translations those of m2l_tiles.
// The tables are formed in double and rounded to T once per stored value.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "math/symmetric_eigen.hpp"
#include "operators/m2l.hpp"
#include "operators/m2l_tiles.hpp"
#include "operators/pair_sum.hpp"

namespace nelo::operators {

template <class T>
struct compressed_m2l_table {
    std::size_t nN = 0, rank = 0;
    std::vector<T> U;                              // nN x rank, row-major
    std::vector<T> Ut;                             // its transpose, rank x nN
    std::vector<detail::packed_matrix<T>> C;       // per slot (near slots empty), rank x rank
    std::vector<double> sigma;                     // singular values of [K_s ...], descending
    std::size_t bytes() const {
        std::size_t b = U.size() * sizeof(T);
        for (const auto& c : C) b += c.data.size() * sizeof(c.data[0]);
        return b;
    }
};

// The compressed table of a level of box side h for nodes (reference
// coordinates), keeping sigma_k >= threshold * sigma_1 (at least one).
template <class T, int DIM>
compressed_m2l_table<T> compress_m2l(const pair_engine<T, DIM>& eng, const std::vector<std::array<T, DIM>>& nodes,
                                     T h, double threshold) {
    const std::size_t nN = nodes.size();
    const int nslot = detail::m2l_slots<DIM>();
    std::vector<int> far;
    for (int s = 0; s < nslot; ++s)
        if (detail::m2l_far<DIM>(detail::m2l_offset<DIM>(s))) far.push_back(s);
    // The slot matrices in double, a block of slots at a time (a seventh of
    // the table, as the table mode holds): work(i, K, Kd) for far[i] with K
    // packed and Kd dense row-major, slots ascending within a block.
    auto for_slot_blocks = [&](auto&& work) {
        const std::size_t per_block = std::max<std::size_t>(1, far.size() / detail::m2l_width + 1);
        std::vector<detail::packed_matrix<T>> tab(per_block);
        std::vector<detail::packed_matrix<double>> Kp(per_block);
        std::vector<std::vector<double>> Kd(per_block, std::vector<double>(nN * nN));
        for (std::size_t f0 = 0; f0 < far.size(); f0 += per_block) {
            const std::size_t f1 = std::min(far.size(), f0 + per_block);
            const std::vector<int> slots(far.begin() + f0, far.begin() + f1);
            m2l_slot_matrices<T, DIM>(eng, nodes, h, slots, [&](std::size_t i) -> auto& { return tab[i]; });
            parallel_for(f1 - f0, 1, [&](std::size_t i0, std::size_t i1) {
                std::vector<double> col(nN);
                for (std::size_t i = i0; i < i1; ++i) {
                    Kp[i].reset(nN);
                    for (std::size_t b = 0; b < nN; ++b) {
                        for (std::size_t a = 0; a < nN; ++a) col[a] = Kd[i][a * nN + b] = double(tab[i].at(a, b));
                        Kp[i].set_column(b, col.data());
                    }
                }
            });
            work(f0, f1, Kp, Kd);
        }
    };
    // Products y_p += K x_p of one slot matrix (the fixed order of the tiles).
    auto apply = [&](const detail::packed_matrix<double>& M, std::vector<double*>& ys, std::vector<const double*>& xs) {
        if (!ys.empty()) m2l_apply_slot<double>(M, nullptr, M.n, ys, xs);
    };

    // G = sum_s K_s K_s^T, row j += K_s (row j of K_s): each entry over the
    // slots ascending, within a slot over the columns ascending. Rows are
    // padded to whole vectors for the products.
    const std::size_t ld = (nN + detail::vec_lanes<double> - 1) / detail::vec_lanes<double> *
                           detail::vec_lanes<double>;
    std::vector<double> G(nN * ld, 0.0);
    for_slot_blocks([&](std::size_t f0, std::size_t f1, auto& Kp, auto& Kd) {
        parallel_for(nN, grain_for(double(nN) * double(nN) * double(f1 - f0), 1 << 20),
                     [&](std::size_t j0, std::size_t j1) {
                         std::vector<double*> ys;
                         std::vector<const double*> xs;
                         for (std::size_t i = 0; i < f1 - f0; ++i) {
                             ys.clear();
                             xs.clear();
                             for (std::size_t j = j0; j < j1; ++j) {
                                 ys.push_back(G.data() + j * ld);
                                 xs.push_back(Kd[i].data() + j * nN);
                             }
                             apply(Kp[i], ys, xs);
                         }
                     });
    });
    std::vector<double> Gs(nN * nN);
    for (std::size_t a = 0; a < nN; ++a)
        for (std::size_t b = 0; b < nN; ++b) Gs[a * nN + b] = G[a * ld + b];
    G = std::move(Gs);
    std::vector<double> lambda, V;
    symmetric_eigen(nN, G, lambda, V);
    compressed_m2l_table<T> tab;
    tab.nN = nN;
    tab.sigma.resize(nN);
    for (std::size_t k = 0; k < nN; ++k) tab.sigma[k] = std::sqrt(std::max(lambda[k], 0.0));
    std::size_t r = 1;
    while (r < nN && tab.sigma[r] >= threshold * tab.sigma[0]) ++r;
    tab.rank = r;
    // U in double for the products below, in T for the solve.
    std::vector<double> Ud(nN * r);
    for (std::size_t a = 0; a < nN; ++a)
        for (std::size_t k = 0; k < r; ++k) Ud[a * r + k] = V[a * nN + k];
    tab.U.resize(nN * r);
    tab.Ut.resize(nN * r);
    for (std::size_t a = 0; a < nN; ++a)
        for (std::size_t k = 0; k < r; ++k) tab.U[a * r + k] = tab.Ut[k * nN + a] = static_cast<T>(Ud[a * r + k]);

    // C_s = U^T (K_s U), column by column: w_l = K_s u_l (u_l the l-th basis
    // vector), then C_s(:, l) = U^T w_l, both products in the order of the
    // tiles (U^T as a square matrix whose rows past r are zero).
    detail::packed_matrix<double> Upt;
    Upt.reset(nN);
    {
        std::vector<double> col(nN, 0.0);
        for (std::size_t a = 0; a < nN; ++a) {
            for (std::size_t k = 0; k < r; ++k) col[k] = Ud[a * r + k];
            Upt.set_column(a, col.data());
        }
    }
    std::vector<std::vector<double>> u(r, std::vector<double>(ld, 0.0));
    for (std::size_t k = 0; k < r; ++k)
        for (std::size_t a = 0; a < nN; ++a) u[k][a] = Ud[a * r + k];
    tab.C.resize(nslot);
    for_slot_blocks([&](std::size_t f0, std::size_t f1, auto& Kp, auto&) {
        parallel_for(f1 - f0, 1, [&](std::size_t i0, std::size_t i1) {
            std::vector<std::vector<double>> w(r, std::vector<double>(ld)), c(r, std::vector<double>(ld));
            std::vector<double*> ys(r);
            std::vector<const double*> xs(r);
            std::vector<T> column(r);
            for (std::size_t i = i0; i < i1; ++i) {
                for (std::size_t l = 0; l < r; ++l) {
                    std::fill(w[l].begin(), w[l].end(), 0.0);
                    std::fill(c[l].begin(), c[l].end(), 0.0);
                    ys[l] = w[l].data();
                    xs[l] = u[l].data();
                }
                apply(Kp[i], ys, xs);
                for (std::size_t l = 0; l < r; ++l) {
                    ys[l] = c[l].data();
                    xs[l] = w[l].data();
                }
                apply(Upt, ys, xs);
                detail::packed_matrix<T>& M = tab.C[far[f0 + i]];
                M.reset(r);
                for (std::size_t l = 0; l < r; ++l) {
                    for (std::size_t k = 0; k < r; ++k) column[k] = static_cast<T>(c[l][k]);
                    M.set_column(l, column.data());
                }
            }
        });
    });
    return tab;
}

// M2L of a level of N boxes per side with a compressed table: local[b] +=
// U * (sum over b's partners, ascending slot, of C_s * U^T * multipole). Masks
// as in M2L (boxes without targets receive nothing; partners without sources
// are left out where they add only +-0).
// scale: a power of two multiplying every compressed multipole (exactly),
// for a table built on another level of a homogeneous kernel.
template <class T, int DIM>
void M2L_compressed(const compressed_m2l_table<T>& tab, std::uint64_t N, const std::vector<std::vector<T>>& multipole,
                    std::vector<std::vector<T>>& local, const detail::box_mask* src = nullptr,
                    const detail::box_mask* tgt = nullptr, T scale = T(1)) {
    const std::size_t nN = tab.nN, r = tab.rank, nbox = multipole.size();
    local.resize(nbox);
    std::vector<std::vector<T>> mhat(nbox), lhat(nbox);
    const double per_box = static_cast<double>(nN) * static_cast<double>(r) * 2;
    parallel_for(nbox, grain_for(per_box, 1 << 16), [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) {
            if (!multipole[b].empty() && (!src || (*src)[b])) {
                mhat[b].assign(r, T(0));
                const T* m = multipole[b].data();
                T* out = mhat[b].data();
                for (std::size_t a = 0; a < nN; ++a) {
                    const T* u = tab.U.data() + a * r;
                    for (std::size_t k = 0; k < r; ++k) out[k] = out[k] + u[k] * m[a];
                }
                if (scale != T(1))
                    for (std::size_t k = 0; k < r; ++k) out[k] = out[k] * scale;
            }
            if (!tgt || (*tgt)[b]) lhat[b].assign(r, T(0));
        }
    });
    // Every slot matrix is finite (a far kernel value that is not would have
    // made the basis NaN, which the caller refuses): partners without sources
    // add nothing.
    std::vector<unsigned char> finite(tab.C.size(), 1);
    detail::scratch_pool<detail::vec64<T>> pool;
    detail::m2l_tiles<T, DIM>(static_cast<std::int64_t>(N), 0, static_cast<int>(tab.C.size()), tab.C, mhat, lhat,
                              pool, src, tgt, &finite);
    parallel_for(nbox, grain_for(per_box, 1 << 16), [&](std::size_t b0, std::size_t b1) {
        std::vector<T> acc(nN);
        for (std::size_t b = b0; b < b1; ++b) {
            if (lhat[b].empty()) continue;
            local[b].resize(nN);
            T* l = local[b].data();
            const T* lh = lhat[b].data();
            // acc_a = sum over k ascending of U(a, k) * lhat_k, for all a at once.
            std::fill(acc.begin(), acc.end(), T(0));
            for (std::size_t k = 0; k < r; ++k) {
                const T* u = tab.Ut.data() + k * nN;
                for (std::size_t a = 0; a < nN; ++a) acc[a] = acc[a] + u[a] * lh[k];
            }
            for (std::size_t a = 0; a < nN; ++a) l[a] = l[a] + acc[a];
        }
    });
}

}  // namespace nelo::operators
