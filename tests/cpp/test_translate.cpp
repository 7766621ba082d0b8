// M2M and L2L one axis at a time (separable_translations): bit for bit the
// documented nested sums, the dense matrices' interpolation to rounding, and
// the same bits at every thread count and group fill.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "base/parallel.hpp"
#include "math/chebyshev.hpp"
#include "operators/downward.hpp"
#include "operators/translate.hpp"
#include "operators/upward.hpp"

namespace {

// The 1-D factors F[(half * n + k) * n + m] (every axis alike), from their
// definition.
template <class T>
std::vector<T> factors(int n, bool up) {
    const auto nodes = nelo::cheb_nodes<T, 1>(n);
    std::vector<T> F(2 * n * n);
    for (int half = 0; half < 2; ++half)
        for (int k = 0; k < n; ++k)
            for (int m = 0; m < n; ++m) {
                const T sigma = half ? T(1) : T(-1);
                const T xk = nodes[k][0], xm = nodes[m][0];
                F[(half * n + k) * n + m] = up ? nelo::SChebyshev<T>(n, xk, (sigma + xm) * T(0.5))
                                               : nelo::SChebyshev<T>(n, (sigma + xk) * T(0.5), xm);
            }
    return F;
}

// sum over m_d from +0 of F_d(k_d, m_d) * (the same sum over axis d + 1), the
// last axis innermost: node index digits k[0 .. DIM-1], m[0 .. d-1] fixed.
template <class T, int DIM>
T nested(int n, const std::vector<T>& F, std::size_t j, const int* k, int* m, int d, const T* x) {
    T acc = T(0);
    const int half = static_cast<int>((j >> (DIM - 1 - d)) & 1);
    for (m[d] = 0; m[d] < n; ++m[d]) {
        T inner;
        if (d + 1 == DIM) {
            std::size_t idx = 0;
            for (int e = 0; e < DIM; ++e) idx = idx * n + m[e];
            inner = x[idx];
        } else {
            inner = nested<T, DIM>(n, F, j, k, m, d + 1, x);
        }
        acc = acc + F[(half * n + k[d]) * n + m[d]] * inner;
    }
    return acc;
}

template <class T, int DIM>
void check_against_definition(int n, bool up, int pairs) {
    const auto nodes = nelo::cheb_nodes<T, DIM>(n);
    const std::size_t nN = nodes.size();
    std::mt19937 g(3);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<std::vector<T>> x(pairs, std::vector<T>(nN)), y(pairs, std::vector<T>(nN));
    for (auto& v : x)
        for (auto& e : v) e = T(u(g));
    for (auto& v : y)
        for (auto& e : v) e = T(u(g));
    x[0][0] = T(-0.0);
    const auto y0 = y;
    const std::vector<T> F = factors<T>(n, up);
    const nelo::detail::child_translation<T, DIM> sep(n, nodes, up, true), dense(n, nodes, up, false);
    for (std::size_t j = 0; j < sep.positions(); ++j) {
        auto ys = y0, yd = y0;
        nelo::detail::pair_apply<T> ps, pd;
        for (int q = 0; q < pairs; ++q) ps.add(ys[q].data(), x[q].data()), pd.add(yd[q].data(), x[q].data());
        sep.run(j, ps);
        dense.run(j, pd);
        for (int q = 0; q < pairs; ++q)
            for (std::size_t a = 0; a < nN; ++a) {
                int k[DIM], m[DIM];
                std::size_t r = a;
                for (int e = DIM - 1; e >= 0; --e) k[e] = static_cast<int>(r % n), r /= n;
                const T want = y0[q][a] + nested<T, DIM>(n, F, j, k, m, 0, x[q].data());
                ASSERT_EQ(std::memcmp(&ys[q][a], &want, sizeof(T)), 0) << "j " << j << " pair " << q << " node " << a;
                const double tol = (std::is_same_v<T, float> ? 1e-5 : 1e-13) * std::pow(2.0, DIM);
                ASSERT_NEAR(ys[q][a], yd[q][a], tol) << "j " << j << " pair " << q << " node " << a;
            }
    }
}

}  // namespace

TEST(SeparableTranslation, NestedSumsBitForBitAndDenseToRounding) {
    for (const bool up : {true, false}) {
        check_against_definition<double, 3>(4, up, 11);  // a full group (8 lanes) and a partial one
        check_against_definition<double, 3>(6, up, 2);
        check_against_definition<float, 3>(5, up, 19);  // 16 lanes: a full group and a partial one
        check_against_definition<double, 2>(6, up, 8);
        check_against_definition<float, 2>(3, up, 2);
        check_against_definition<double, 1>(9, up, 17);
        check_against_definition<double, 1>(1, up, 1);
    }
}

// M2M and L2L through the level operators: the same bits with one thread and
// with two threads cutting the groups into tiny chunks.
TEST(SeparableTranslation, SameBitsAcrossThreadCounts) {
    const int poly_ord = 5;
    const auto nodes = nelo::cheb_nodes<double, 3>(poly_ord + 1);
    const std::uint64_t N = 8;
    std::mt19937 g(9);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<std::vector<double>> child(N * N * N, std::vector<double>(nodes.size() * 2));
    for (auto& v : child)
        for (auto& e : v) e = u(g);
    std::vector<std::vector<std::vector<double>>> up, down;
    for (const int threads : {1, 2}) {
        nelo::run_context ctx(threads, {});
        nelo::run_scope scope(ctx);
        nelo::set_chunk_scale(threads == 2 ? 1e-6 : 1.0);
        std::vector<std::vector<double>> parent, back;
        nelo::operators::M2M<double, 3>(poly_ord, N, nodes, child, parent, nullptr, 2, true);
        nelo::operators::L2L<double, 3>(poly_ord, N, nodes, parent, back, nullptr, 2, true);
        nelo::set_chunk_scale(1.0);
        up.push_back(parent);
        down.push_back(back);
    }
    EXPECT_EQ(up[0], up[1]);
    EXPECT_EQ(down[0], down[1]);
}
