// The far-field pieces of gradients and dipoles: L2P with its gradient and P2M
// of dipole sources, against analytic derivatives and finite differences.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "operators/downward.hpp"
#include "operators/upward.hpp"

namespace {

template <class T, int DIM>
using Points = std::vector<std::array<T, DIM>>;

// A polynomial of degree <= deg in each coordinate, and its gradient.
template <int DIM>
struct test_poly {
    int deg;
    double value(const std::array<double, DIM>& x) const {
        double v = 1;
        for (int d = 0; d < DIM; ++d) v *= axis(d, x[d]);
        return v;
    }
    std::array<double, DIM> grad(const std::array<double, DIM>& x) const {
        std::array<double, DIM> g;
        for (int d = 0; d < DIM; ++d) {
            g[d] = axis_deriv(d, x[d]);
            for (int e = 0; e < DIM; ++e)
                if (e != d) g[d] *= axis(e, x[e]);
        }
        return g;
    }
    // sum_p (0.7 - 0.2 d + 0.1 p) x^p: every power up to deg.
    double axis(int d, double x) const {
        double v = 0, xp = 1;
        for (int p = 0; p <= deg; ++p, xp *= x) v += (0.7 - 0.2 * d + 0.1 * p) * xp;
        return v;
    }
    double axis_deriv(int d, double x) const {
        double v = 0, xp = 1;
        for (int p = 1; p <= deg; ++p, xp *= x) v += (0.7 - 0.2 * d + 0.1 * p) * p * xp;
        return v;
    }
};

// Leaf locals holding f at the node points of each box of an N-per-side grid
// of [0, 1]^DIM, column c scaled by (c + 1).
template <class T, int DIM, class F>
std::vector<std::vector<T>> node_values(int n, int N, std::size_t cols, F&& f) {
    const auto nodes = nelo::cheb_nodes<T, DIM>(n);
    const double h = 1.0 / N;
    std::size_t nbox = 1;
    for (int d = 0; d < DIM; ++d) nbox *= static_cast<std::size_t>(N);
    std::vector<std::vector<T>> leaf(nbox, std::vector<T>(nodes.size() * cols));
    for (std::size_t b = 0; b < nbox; ++b) {
        std::array<int, DIM> bc;
        std::size_t q = b;
        for (int d = DIM - 1; d >= 0; --d) bc[d] = static_cast<int>(q % N), q /= N;
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            std::array<double, DIM> x;
            for (int d = 0; d < DIM; ++d) x[d] = (bc[d] + (nodes[k][d] + 1.0) * 0.5) * h;
            for (std::size_t c = 0; c < cols; ++c) leaf[b][c * nodes.size() + k] = static_cast<T>((c + 1.0) * f(x));
        }
    }
    return leaf;
}

template <class T, int DIM>
Points<T, DIM> random_points(std::size_t m, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(0, 1);
    Points<T, DIM> p(m);
    for (auto& x : p)
        for (auto& c : x) c = static_cast<T>(u(g));
    p[0].fill(T(1));    // the upper face: reference coordinate +1
    p[1].fill(T(0));    // the lower face: -1
    p[2].fill(T(0.5));  // a box boundary for even N
    return p;
}

template <class T, int DIM>
void check_l2p_polynomial(int poly_ord, int N, std::size_t cols) {
    const int n = poly_ord + 1;
    const test_poly<DIM> p{poly_ord};
    const auto leaf = node_values<T, DIM>(n, N, cols, [&](const std::array<double, DIM>& x) { return p.value(x); });
    const auto target = random_points<T, DIM>(37, 11);  // not a whole number of groups
    const auto nodes = nelo::cheb_nodes<T, DIM>(n);
    const std::array<T, DIM> origin{};
    std::vector<T> ans(target.size() * cols), ans_alone(ans.size()), grad;
    nelo::operators::L2P<T, DIM>(poly_ord, N, target, origin, T(1), nodes, leaf, ans, cols, &grad);
    nelo::operators::L2P<T, DIM>(poly_ord, N, target, origin, T(1), nodes, leaf, ans_alone, cols);
    // The values keep the bits of the potential-only L2P.
    ASSERT_EQ(ans.size(), ans_alone.size());
    EXPECT_EQ(0, std::memcmp(ans.data(), ans_alone.data(), ans.size() * sizeof(T)));
    ASSERT_EQ(grad.size(), target.size() * cols * DIM);
    const double eps = std::is_same_v<T, float> ? 2e-4 : 1e-11;
    for (std::size_t i = 0; i < target.size(); ++i) {
        std::array<double, DIM> x;
        for (int d = 0; d < DIM; ++d) x[d] = target[i][d];
        const auto g = p.grad(x);
        double scale = 0;
        for (int d = 0; d < DIM; ++d) scale = std::max(scale, std::abs(g[d]));
        for (std::size_t c = 0; c < cols; ++c) {
            EXPECT_NEAR(ans[i * cols + c], (c + 1.0) * p.value(x), eps * (c + 1.0) * (1 + std::abs(p.value(x))));
            for (int d = 0; d < DIM; ++d)
                EXPECT_NEAR(grad[(i * cols + c) * DIM + d], (c + 1.0) * g[d], eps * (c + 1.0) * (1 + scale) * N)
                    << "target " << i << " column " << c << " axis " << d;
        }
    }
}

TEST(L2PGradient, PolynomialOfDegreeBelowOrderIsExact) {
    check_l2p_polynomial<double, 1>(6, 4, 1);
    check_l2p_polynomial<double, 2>(5, 2, 2);
    check_l2p_polynomial<double, 3>(4, 4, 3);
    check_l2p_polynomial<double, 3>(0, 2, 1);  // a constant: gradient +0
    check_l2p_polynomial<float, 2>(4, 4, 1);
    check_l2p_polynomial<float, 3>(3, 2, 2);
}

// A local that is no polynomial of the order (random node values): the
// gradient is the derivative of the interpolant, checked by central
// differences of the values inside the boxes.
template <int DIM>
void check_l2p_finite_differences(int poly_ord, int N) {
    using T = double;
    const int n = poly_ord + 1;
    std::mt19937 g(3);
    std::uniform_real_distribution<double> u(-1, 1);
    const auto leaf = node_values<T, DIM>(n, N, 1, [&](const std::array<double, DIM>&) { return u(g); });
    const auto nodes = nelo::cheb_nodes<T, DIM>(n);
    auto target = random_points<T, DIM>(20, 5);
    // Keep every target and its shifted copies inside one box.
    for (auto& x : target)
        for (auto& c : x) {
            const double b = std::floor(c * N * 0.999);
            c = (b + 0.1 + 0.8 * (c * N - b)) / N;
        }
    const std::array<T, DIM> origin{};
    std::vector<T> ans(target.size()), grad, vp(ans.size()), vm(ans.size());
    nelo::operators::L2P<T, DIM>(poly_ord, N, target, origin, T(1), nodes, leaf, ans, 1, &grad);
    const double step = 1e-6;
    for (int d = 0; d < DIM; ++d) {
        auto tp = target, tm = target;
        for (std::size_t i = 0; i < target.size(); ++i) tp[i][d] += step, tm[i][d] -= step;
        nelo::operators::L2P<T, DIM>(poly_ord, N, tp, origin, T(1), nodes, leaf, vp);
        nelo::operators::L2P<T, DIM>(poly_ord, N, tm, origin, T(1), nodes, leaf, vm);
        for (std::size_t i = 0; i < target.size(); ++i) {
            const double fd = (vp[i] - vm[i]) / (2 * step);
            EXPECT_NEAR(grad[i * DIM + d], fd, 1e-6 * (1 + std::abs(fd)) * N * n * n) << "target " << i << " axis " << d;
        }
    }
}

TEST(L2PGradient, MatchesCentralDifferences) {
    check_l2p_finite_differences<1>(9, 2);
    check_l2p_finite_differences<2>(6, 4);
    check_l2p_finite_differences<3>(5, 2);
}

// The multipole of a dipole n at y is the derivative of a unit charge's
// along n: central differences of the charge P2M, columns and charges beside
// the dipoles included.
template <int DIM>
void check_dipole_p2m(int poly_ord, int N, std::size_t cols) {
    using T = double;
    auto src = random_points<T, DIM>(40, 9);
    for (auto& x : src)  // away from box faces, so y +- step stays in its box
        for (auto& c : x) {
            const double b = std::floor(c * N * 0.999);
            c = (b + 0.1 + 0.8 * (c * N - b)) / N;
        }
    std::mt19937 g(7);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<T> dip(src.size() * cols * DIM), w(src.size() * cols);
    for (auto& v : dip) v = u(g);
    for (auto& v : w) v = u(g);
    const std::array<T, DIM> origin{};
    const T h = T(1) / T(N);
    std::vector<std::vector<std::uint64_t>> bs;
    std::vector<std::vector<T>> mdip, mboth, mw, mp, mm;
    Points<T, DIM> nodes;
    const std::vector<T> none;
    nelo::operators::P2M<T, DIM>(poly_ord, none, src, N, origin, h, bs, mdip, nodes, false, cols, &dip);
    bs.clear();
    nelo::operators::P2M<T, DIM>(poly_ord, w, src, N, origin, h, bs, mboth, nodes, false, cols, &dip);
    bs.clear();
    nelo::operators::P2M<T, DIM>(poly_ord, w, src, N, origin, h, bs, mw, nodes, false, cols);

    // Charges +-1/(2 step) at y +- step * n, column by column.
    const double step = 1e-6;
    Points<T, DIM> sp;
    std::vector<T> wp;
    for (std::size_t j = 0; j < src.size(); ++j)
        for (int sgn = -1; sgn <= 1; sgn += 2)
            for (std::size_t c = 0; c < cols; ++c) {
                auto y = src[j];
                for (int d = 0; d < DIM; ++d) y[d] += sgn * step * dip[(j * cols + c) * DIM + d];
                sp.push_back(y);
                for (std::size_t q = 0; q < cols; ++q) wp.push_back(q == c ? sgn / (2 * step) : 0.0);
            }
    bs.clear();
    nelo::operators::P2M<T, DIM>(poly_ord, wp, sp, N, origin, h, bs, mp, nodes, false, cols);
    double big = 0;
    for (const auto& b : mp)
        for (const T v : b) big = std::max(big, std::abs(v));
    for (std::size_t b = 0; b < mdip.size(); ++b)
        for (std::size_t k = 0; k < mdip[b].size(); ++k) {
            EXPECT_NEAR(mdip[b][k], mp[b][k], 1e-7 * big) << "box " << b << " entry " << k;
            EXPECT_NEAR(mboth[b][k], mw[b][k] + mdip[b][k], 1e-12 * big);
        }
}

TEST(DipoleP2M, IsTheDerivativeOfTheChargeP2M) {
    check_dipole_p2m<1>(8, 2, 1);
    check_dipole_p2m<2>(5, 4, 2);
    check_dipole_p2m<3>(4, 2, 1);
}

// Derivative weights at the ends of [-1, 1], where the trigonometric form of
// T_i' is 0/0: T_i'(1) = i^2 and T_i'(-1) = (-1)^(i+1) i^2.
TEST(ChebyshevDerivative, FiniteAtTheEnds) {
    const int n = 7;
    const nelo::cheb_weights<double> cw(n);
    for (const double u : {-1.0, 1.0}) {
        double out[n];
        cw.deriv(u, out);
        for (int j = 0; j < n; ++j) {
            double want = 0;
            for (int i = 1; i < n; ++i)
                want += (u > 0 || i % 2 == 1 ? 1.0 : -1.0) * i * i * std::cos(i * std::acos(cw.x[j])) * 2.0 / n;
            EXPECT_NEAR(out[j], want, 1e-12 * n * n * n);
        }
    }
}

}  // namespace
