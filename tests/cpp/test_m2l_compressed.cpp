// The compressed M2L against the table mode it approximates, the reflection
// symmetry its build relies on, and the factorisations its basis comes from.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "math/small_svd.hpp"
#include "math/symmetric_eigen.hpp"
#include "nelo/nelo.hpp"
#include "operators/m2l_compressed.hpp"

namespace {

template <class T>
using Level = std::vector<std::vector<T>>;

template <class T>
Level<T> random_level(std::size_t nbox, std::size_t nN, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    Level<T> l(nbox, std::vector<T>(nN));
    for (auto& v : l)
        for (auto& x : v) x = T(u(g));
    return l;
}

template <class T>
double relative_error(const Level<T>& a, const Level<T>& b) {
    double err = 0, scale = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t k = 0; k < a[i].size(); ++k) {
            err = std::max(err, std::abs(double(a[i][k]) - double(b[i][k])));
            scale = std::max(scale, std::abs(double(a[i][k])));
        }
    return err / scale;
}

}  // namespace

TEST(SymmetricEigen, ReconstructsAndIsOrthonormal) {
    const std::size_t n = 30;
    std::mt19937 g(3);
    std::normal_distribution<double> u;
    std::vector<double> B(n * n), A(n * n, 0.0);
    for (auto& x : B) x = u(g);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t k = 0; k < n; ++k) A[i * n + j] += B[i * n + k] * B[j * n + k];
    std::vector<double> work = A, values, V;
    nelo::symmetric_eigen(n, work, values, V);
    for (std::size_t k = 0; k + 1 < n; ++k) EXPECT_GE(values[k], values[k + 1]);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double a = 0, id = 0;
            for (std::size_t k = 0; k < n; ++k) {
                a += V[i * n + k] * values[k] * V[j * n + k];
                id += V[k * n + i] * V[k * n + j];
            }
            EXPECT_NEAR(a, A[i * n + j], 1e-10 * values[0]);
            EXPECT_NEAR(id, i == j ? 1.0 : 0.0, 1e-12);
        }
}

// Singular values spanning 13 decades, the matrix given in blocks: each is
// found to 1e-14 of the largest (the rounding of A's entries; through a Gram
// matrix those below 1e-8 of the largest would be lost), and the right
// singular vectors well separated from the rest to 1e-8.
TEST(SmallSvd, TallMatrixInBlocksKeepsSmallSingularValues) {
    const std::size_t n = 12, m = 90, blocks = 3;
    std::mt19937 g(4);
    std::normal_distribution<double> u;
    // Orthonormal columns X (m x n) and Y (n x n) by Gram-Schmidt twice.
    auto orthonormal = [&](std::size_t rows) {
        std::vector<double> M(rows * n);
        for (auto& x : M) x = u(g);
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t j = 0; j < n; ++j) {
                for (std::size_t k = 0; k < j; ++k) {
                    double d = 0;
                    for (std::size_t i = 0; i < rows; ++i) d += M[i * n + j] * M[i * n + k];
                    for (std::size_t i = 0; i < rows; ++i) M[i * n + j] -= d * M[i * n + k];
                }
                double nn = 0;
                for (std::size_t i = 0; i < rows; ++i) nn += M[i * n + j] * M[i * n + j];
                for (std::size_t i = 0; i < rows; ++i) M[i * n + j] /= std::sqrt(nn);
            }
        return M;
    };
    const auto X = orthonormal(m), Y = orthonormal(n);
    std::vector<double> s(n), A(m * n, 0.0);
    for (std::size_t k = 0; k < n; ++k) s[k] = std::pow(10.0, -13.0 * double(k) / double(n - 1));
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t k = 0; k < n; ++k) A[i * n + j] += X[i * n + k] * s[k] * Y[j * n + k];
    nelo::qr_accumulator qr(n);
    for (std::size_t b = 0; b < blocks; ++b)
        qr.add(std::vector<double>(A.begin() + b * (m / blocks) * n, A.begin() + (b + 1) * (m / blocks) * n),
               m / blocks);
    std::vector<double> sigma, V;
    nelo::jacobi_svd(n, qr.R(), sigma, V);
    for (std::size_t k = 0; k < n; ++k) {
        EXPECT_NEAR(sigma[k], s[k], 1e-14) << k;
        if (s[k] < 1e-6) continue;
        // |v_k . y_k| = 1: the right singular vectors, up to sign.
        double d = 0;
        for (std::size_t j = 0; j < n; ++j) d += V[j * n + k] * Y[j * n + k];
        EXPECT_NEAR(std::abs(d), 1.0, 1e-8) << k;
    }
    std::vector<double> bad = qr.R();
    bad[1] = std::nan("");
    nelo::jacobi_svd(n, bad, sigma, V);
    EXPECT_TRUE(std::isnan(sigma[0]));
}

// The blocked products of the table's build against the plain sums they
// stand for, bit for bit: whole blocks, row and column tails, a strided a_i,
// signed zeros (a sum from +0 of -0 products stays +0).
TEST(CompressedM2L, RowProductsGivePlainSums) {
    std::mt19937 g(5);
    std::uniform_real_distribution<double> u(-1, 1);
    for (const auto [rows, cols, len, astride] : {std::array<std::size_t, 4>{9, 37, 13, 3},
                                                   std::array<std::size_t, 4>{5, 27, 7, 1},
                                                   std::array<std::size_t, 4>{8, 32, 1, 1},
                                                   std::array<std::size_t, 4>{3, 5, 20, 2}}) {
        std::vector<double> A(rows * len * astride), B(len * cols);
        for (auto& x : A) x = u(g);
        for (auto& x : B) x = u(g);
        A[0] = -0.0;  // row 0's first product -0 (len 1: the whole sum)
        B[0] = 1.0;
        std::vector<double> got(rows * cols, 7.0), want(rows * cols);
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < cols; ++j) {
                double acc = 0.0;
                for (std::size_t c = 0; c < len; ++c) acc = acc + A[i * len * astride + c * astride] * B[c * cols + j];
                want[i * cols + j] = acc;
            }
        nelo::operators::row_products(
            rows, [&](std::size_t i) { return A.data() + i * len * astride; }, astride, len, B.data(), cols, cols,
            [&](std::size_t i, std::size_t j, double v) { got[i * cols + j] = v; });
        EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(double))) << rows << " x " << cols;
        if (len == 1) {
            EXPECT_FALSE(std::signbit(got[0]));
        }
    }
}

namespace {

// The r x r operator slot s applies: its distinct matrix with the signs of
// its pattern, e_k e_l C(k, l), packed as a stored slot matrix would be.
template <class T>
nelo::detail::packed_matrix<T> slot_operator(const nelo::operators::compressed_m2l_table<T>& tab, int s) {
    auto C = tab.C[tab.map.matrix[s]];
    const auto& e = tab.map.sign[tab.map.pattern[s]];
    nelo::detail::packed_matrix<T> M;
    M.reset(tab.rank);
    std::vector<T> column(tab.rank);
    for (std::size_t l = 0; l < tab.rank; ++l) {
        for (std::size_t k = 0; k < tab.rank; ++k) column[k] = e[k] * e[l] * C.at(k, l);
        M.set_column(l, column.data());
    }
    return M;
}

// With every direction kept (threshold 0) U is square and U C_s U^T must give
// back every far slot's matrix as the table mode builds it: the slots filled
// only through their reflections included.
template <int DIM>
void reconstructs_every_slot(int n) {
    nelo::NELO<double, DIM> s;
    const auto nodes = nelo::cheb_nodes<double, DIM>(n);
    const std::size_t nN = nodes.size();
    const double h = 0.3;
    const auto tab = nelo::operators::compress_m2l<double, DIM>(s.engine(), nodes, h, 0.0);
    ASSERT_EQ(tab.rank, nN);
    const int nslot = nelo::detail::m2l_slots<DIM>();
    std::vector<int> far;
    for (int q = 0; q < nslot; ++q)
        if (nelo::detail::m2l_far<DIM>(nelo::detail::m2l_offset<DIM>(q))) far.push_back(q);
    std::vector<nelo::detail::packed_matrix<double>> K(far.size());
    nelo::operators::m2l_slot_matrices<double, DIM>(s.engine(), nodes, h, far,
                                                   [&](std::size_t i) -> auto& { return K[i]; });
    std::size_t distinct = 0;  // the far offsets with every component >= 0
    for (const int q : far) {
        const auto d = nelo::detail::m2l_offset<DIM>(q);
        distinct += std::all_of(d.begin(), d.end(), [](int v) { return v >= 0; });
    }
    ASSERT_EQ(tab.C.size(), distinct);
    for (std::size_t i = 0; i < far.size(); ++i) {
        auto C = slot_operator(tab, far[i]);
        std::vector<double> UC(nN * nN, 0.0);
        for (std::size_t a = 0; a < nN; ++a)
            for (std::size_t k = 0; k < nN; ++k)
                for (std::size_t l = 0; l < nN; ++l) UC[a * nN + l] += tab.U[a * nN + k] * C.at(k, l);
        double err = 0, scale = 0;
        for (std::size_t a = 0; a < nN; ++a)
            for (std::size_t b = 0; b < nN; ++b) {
                double v = 0;
                for (std::size_t l = 0; l < nN; ++l) v += UC[a * nN + l] * tab.U[b * nN + l];
                err = std::max(err, std::abs(v - K[i].at(a, b)));
                scale = std::max(scale, std::abs(K[i].at(a, b)));
            }
        EXPECT_LT(err, 1e-13 * scale) << "DIM " << DIM << " slot " << far[i];
    }
}

// Every basis vector u_k is a left singular vector of the far slots' matrices
// side by side: the sum over the far slots of (K_s^T u_j) . (K_s^T u_k) is
// sigma_k^2 for j = k and 0 otherwise, to rounding; the vectors of the
// sectors taken from another by a permutation of the axes included.
template <int DIM>
void basis_vectors_are_singular(int n) {
    nelo::NELO<double, DIM> s;
    const auto nodes = nelo::cheb_nodes<double, DIM>(n);
    const std::size_t nN = nodes.size();
    const auto tab = nelo::operators::compress_m2l<double, DIM>(s.engine(), nodes, 0.3, 0.0);
    ASSERT_EQ(tab.rank, nN);
    std::vector<int> far;
    for (int q = 0; q < nelo::detail::m2l_slots<DIM>(); ++q)
        if (nelo::detail::m2l_far<DIM>(nelo::detail::m2l_offset<DIM>(q))) far.push_back(q);
    std::vector<nelo::detail::packed_matrix<double>> K(far.size());
    nelo::operators::m2l_slot_matrices<double, DIM>(s.engine(), nodes, 0.3, far,
                                                   [&](std::size_t i) -> auto& { return K[i]; });
    std::vector<double> G(nN * nN, 0.0), KU(nN * nN);
    for (auto& Ks : K) {
        std::fill(KU.begin(), KU.end(), 0.0);  // KU(b, k) = sum_a K(a, b) U(a, k)
        for (std::size_t a = 0; a < nN; ++a)
            for (std::size_t b = 0; b < nN; ++b)
                for (std::size_t k = 0; k < nN; ++k) KU[b * nN + k] += Ks.at(a, b) * tab.U[a * nN + k];
        for (std::size_t b = 0; b < nN; ++b)
            for (std::size_t j = 0; j < nN; ++j)
                for (std::size_t k = 0; k < nN; ++k) G[j * nN + k] += KU[b * nN + j] * KU[b * nN + k];
    }
    const double s0 = tab.sigma[0];
    for (std::size_t j = 0; j < nN; ++j)
        for (std::size_t k = 0; k < nN; ++k) {
            const double want = j == k ? tab.sigma[k] * tab.sigma[k] : 0.0;
            EXPECT_LT(std::abs(G[j * nN + k] - want), 1e-13 * s0 * std::max(tab.sigma[j], tab.sigma[k]))
                << "DIM " << DIM << " vectors " << j << ", " << k;
        }
}

}  // namespace

TEST(CompressedM2L, BasisVectorsAreSingularVectors) {
    basis_vectors_are_singular<2>(5);
    basis_vectors_are_singular<3>(4);
    basis_vectors_are_singular<3>(5);
}

TEST(CompressedM2L, ReflectionsReconstructEverySlot) {
    reconstructs_every_slot<1>(6);
    reconstructs_every_slot<2>(5);
    reconstructs_every_slot<3>(4);
    reconstructs_every_slot<3>(3);
}

// The error against the uncompressed table falls with the threshold (and
// the rank grows) far below 1e-8; at a loose threshold the rank is far below
// nN.
TEST(CompressedM2L, ErrorFallsWithThreshold) {
    nelo::NELO<double, 3> s;
    const auto nodes = nelo::cheb_nodes<double, 3>(5);
    const std::size_t nN = nodes.size();
    const std::uint64_t N = 8;
    const double length = 2.5;
    const auto mp = random_level<double>(N * N * N, nN, 5);
    Level<double> exact;
    nelo::operators::M2L<double, 3>(s.engine(), true, N, {0.1, 0.2, -0.4}, length, nodes, mp, exact);
    double last_err = 1, last_rank = 0;
    for (const double thr : {1e-2, 1e-4, 1e-6, 1e-8, 1e-10, 1e-12}) {
        const auto tab = nelo::operators::compress_m2l<double, 3>(s.engine(), nodes, length / N, thr);
        Level<double> got;
        nelo::operators::M2L_compressed<double, 3>(tab, N, mp, got);
        const double err = relative_error(exact, got);
        EXPECT_LT(err, last_err) << thr;
        EXPECT_LT(err, 50 * thr) << thr;
        EXPECT_GT(double(tab.rank), last_rank);
        last_err = err;
        last_rank = double(tab.rank);
        if (thr == 1e-2) {
            EXPECT_LT(tab.rank, nN / 3);
        }
    }
}

// The distinct matrices applied with signs give the bits of every slot's
// own matrix stored (D C D per slot, as the table kept before), with masks,
// several columns, in float and double.
template <class T>
void shared_matches_stored(double threshold) {
    nelo::NELO<T, 3> s;
    const auto nodes = nelo::cheb_nodes<T, 3>(5);
    const std::uint64_t N = 8;
    const std::size_t cols = 2, nbox = N * N * N;
    auto mp = random_level<T>(nbox, nodes.size() * cols, 9);
    nelo::detail::box_mask src(nbox), tgt(nbox);
    for (std::size_t b = 0; b < nbox; ++b) {
        src[b] = b % 5 != 0;
        tgt[b] = b % 7 != 0;
        if (!src[b]) mp[b].clear();
    }
    const auto tab = nelo::operators::compress_m2l<T, 3>(s.engine(), nodes, T(0.25), threshold);
    ASSERT_EQ(tab.C.size(), 56u);
    auto stored = tab;
    const int nslot = nelo::detail::m2l_slots<3>();
    stored.C.assign(nslot, {});
    for (int q = 0; q < nslot; ++q) {
        stored.map.matrix[q] = q;
        stored.map.pattern[q] = 0;
        if (tab.map.matrix[q] >= 0) stored.C[q] = slot_operator(tab, q);
    }
    EXPECT_GT(stored.bytes(), 5 * tab.bytes());
    for (const bool masked : {false, true}) {
        Level<T> a, b;
        nelo::operators::M2L_compressed<T, 3>(tab, N, mp, a, masked ? &src : nullptr, masked ? &tgt : nullptr, T(2),
                                              cols);
        nelo::operators::M2L_compressed<T, 3>(stored, N, mp, b, masked ? &src : nullptr, masked ? &tgt : nullptr,
                                              T(2), cols);
        EXPECT_EQ(a, b) << masked;
    }
}

TEST(CompressedM2L, SharedMatricesGiveStoredBits) {
    shared_matches_stored<double>(1e-9);
    shared_matches_stored<float>(1e-5);
}

// The tables and the result are the same bits at every thread count.
TEST(CompressedM2L, SameBitsAcrossThreadCounts) {
    nelo::NELO<float, 3> s;
    const auto nodes = nelo::cheb_nodes<float, 3>(4);
    const std::uint64_t N = 8;
    const auto mp = random_level<float>(N * N * N, nodes.size(), 8);
    std::vector<Level<float>> out;
    for (const int threads : {1, 2}) {
        nelo::run_context ctx(threads, {});
        nelo::run_scope scope(ctx);
        const auto tab = nelo::operators::compress_m2l<float, 3>(s.engine(), nodes, 0.25f, 1e-5);
        Level<float> got;
        nelo::operators::M2L_compressed<float, 3>(tab, N, mp, got);
        out.push_back(got);
    }
    EXPECT_EQ(out[0], out[1]);
}

namespace {

struct problem {
    std::vector<std::array<double, 3>> x, y;
    std::vector<double> w, want;
};

// 1000 targets, 1500 sources in the unit cube, and the exact sums.
const problem& fixture(const char* kernel, double epsilon) {
    static std::map<std::pair<std::string, double>, problem> made;
    problem& p = made[{kernel, epsilon}];
    if (!p.x.empty()) return p;
    std::mt19937 g(11);
    std::uniform_real_distribution<double> u(0, 1);
    p.x.resize(1000);
    p.y.resize(1500);
    for (auto& q : p.x) q = {u(g), u(g), u(g)};
    for (auto& q : p.y) q = {u(g), u(g), u(g)};
    p.w.resize(p.y.size());
    for (auto& v : p.w) v = u(g) - 0.5;
    nelo::NELO<double, 3> s;
    s.set_kernel(kernel, epsilon);
    s.exact(p.x, p.w, p.y, p.want);
    return p;
}

void setup(nelo::NELO<double, 3>& s, const char* kernel, double epsilon, int p, double threshold) {
    s.set_kernel(kernel, epsilon);
    s.set_poly_ord(p);
    s.set_Depth(4);
    s.set_leaf_size(40);
    s.set_trans_sym_flag(1);
    s.set_m2l_compression(threshold);
}

std::vector<double> solve(nelo::NELO<double, 3>& s, bool adaptive, const problem& f) {
    std::vector<double> out;
    if (adaptive)
        s.adaptive_fmm(f.x, f.w, f.y, out);
    else
        s.fmm(f.x, f.w, f.y, out);
    return out;
}

// Relative L2 error of "fmm" (Depth 4) or "adaptive_fmm" (leaf_size 40),
// trans_sym_flag 1, against "exact" with the given compression threshold,
// kernel and poly_ord.
double fmm_error(double threshold, const char* kernel, double epsilon, bool adaptive = false, int p = 4) {
    const problem& f = fixture(kernel, epsilon);
    nelo::NELO<double, 3> s;
    setup(s, kernel, epsilon, p, threshold);
    const std::vector<double> got = solve(s, adaptive, f);
    double num = 0, den = 0;
    for (std::size_t i = 0; i < f.x.size(); ++i) {
        num += (got[i] - f.want[i]) * (got[i] - f.want[i]);
        den += f.want[i] * f.want[i];
    }
    return std::sqrt(num / den);
}

}  // namespace

// Through the solvers: the error falls with the threshold to that of the full
// translations, for 1/r (one table, scaled per level) and a kernel with a
// table per level, in "fmm" and "adaptive_fmm".
TEST(CompressedM2L, FmmErrorFallsWithThreshold) {
    for (const bool adaptive : {false, true})
        for (const auto& [kernel, eps] : {std::pair{"inverse_distance", 1.0}, std::pair{"yukawa", 3.0}}) {
            const double full = fmm_error(0, kernel, eps, adaptive);
            const double e3 = fmm_error(1e-3, kernel, eps, adaptive), e5 = fmm_error(1e-5, kernel, eps, adaptive),
                         e8 = fmm_error(1e-8, kernel, eps, adaptive);
            EXPECT_GT(e3, e5) << kernel << adaptive;
            EXPECT_GT(e5, full) << kernel << adaptive;
            EXPECT_LT(e8, 1.5 * full) << kernel << adaptive;
            EXPECT_LT(full, 1e-4) << kernel << adaptive;
        }
    nelo::NELO<double, 3> s;
    for (const double bad : {-0.1, 1.0, std::nan("")}) EXPECT_THROW(s.set_m2l_compression(bad), nelo::error);
}

// At a threshold far below the interpolation error, the error falls with
// poly_ord as that of the full translations does.
TEST(CompressedM2L, ErrorFallsWithPolyOrd) {
    double last = 1;
    for (const int p : {2, 4, 6}) {
        const double full = fmm_error(0, "inverse_distance", 1.0, false, p);
        const double got = fmm_error(1e-12, "inverse_distance", 1.0, false, p);
        EXPECT_LT(got, 0.5 * last) << p;
        EXPECT_LT(got, 1.1 * full + 1e-13) << p;
        last = got;
    }
    EXPECT_LT(last, 3e-6);
}

// A kept structure keeps the tables: a second solve, and one after settings
// that change the tables and back, give the bits of a solver without it.
TEST(CompressedM2L, KeptTablesKeepBits) {
    const problem& f = fixture("inverse_distance", 1.0);
    for (const bool adaptive : {false, true}) {
        const char* solver = adaptive ? "adaptive_fmm" : "fmm";
        auto fresh = [&](double threshold, double eps) {
            nelo::NELO<double, 3> s;
            setup(s, "inverse_distance", eps, 4, threshold);
            return solve(s, adaptive, f);
        };
        nelo::NELO<double, 3> s;
        setup(s, "inverse_distance", 1.0, 4, 1e-4);
        s.set_keep_structure(true);
        auto run = [&] { return solve(s, adaptive, f); };
        const auto a = run();
        EXPECT_EQ(run(), a) << solver;
        EXPECT_EQ(a, fresh(1e-4, 1.0)) << solver;
        s.set_m2l_compression(1e-6);
        EXPECT_EQ(run(), fresh(1e-6, 1.0)) << solver;
        s.set_kernel("inverse_distance", 0.5);
        EXPECT_EQ(run(), fresh(1e-6, 0.5)) << solver;
        s.set_kernel("inverse_distance", 1.0);
        s.set_m2l_compression(1e-4);
        EXPECT_EQ(run(), a) << solver;
    }
}
