// GCR solver and Chebyshev function approximation.
//
// The solver starts from rand(), which nothing seeds: results are compared within
// the tolerance its stopping rule guarantees (|r|^2 < 1e-6, so |r| < 1e-3), except
// where a test seeds the generator itself to make two calls start alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "chebyshev_approx/chebyshev_approx.hpp"
#include "expect_error.hpp"
#include "math/gcr.hpp"

using nelo::CHEBYSHEV_APPROX;
using nelo::solve;
using nelo::solve_gcr;

namespace {

const double pi = 3.141592653589793;

// |b - A x| in double.
template <class T>
double residual(const std::vector<T>& A, const std::vector<T>& x, const std::vector<T>& b) {
    const std::size_t n = b.size();
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double r = b[i];
        for (std::size_t j = 0; j < n; ++j) r -= static_cast<double>(A[i * n + j]) * x[j];
        s += r * r;
    }
    return std::sqrt(s);
}

// Gaussian elimination with partial pivoting in long double.
std::vector<double> direct_solve(std::vector<double> A, std::vector<double> b) {
    const std::size_t n = b.size();
    std::vector<long double> M(A.begin(), A.end()), v(b.begin(), b.end());
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t p = c;
        for (std::size_t r = c + 1; r < n; ++r)
            if (std::fabs(M[r * n + c]) > std::fabs(M[p * n + c])) p = r;
        for (std::size_t k = 0; k < n; ++k) std::swap(M[c * n + k], M[p * n + k]);
        std::swap(v[c], v[p]);
        for (std::size_t r = c + 1; r < n; ++r) {
            const long double f = M[r * n + c] / M[c * n + c];
            for (std::size_t k = c; k < n; ++k) M[r * n + k] -= f * M[c * n + k];
            v[r] -= f * v[c];
        }
    }
    std::vector<double> x(n);
    for (std::size_t c = n; c-- > 0;) {
        long double s = v[c];
        for (std::size_t k = c + 1; k < n; ++k) s -= M[c * n + k] * x[k];
        x[c] = static_cast<double>(s / M[c * n + c]);
    }
    return x;
}

double dist(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(s);
}

template <class T>
std::vector<double> widen(const std::vector<T>& v) {
    return std::vector<double>(v.begin(), v.end());
}

template <class T>
std::vector<T> shift_matrix(std::size_t n) {
    std::vector<T> A(n * n, T(0));
    for (std::size_t i = 0; i < n; ++i) A[((i + 1) % n) * n + i] = T(1);
    return A;
}

}  // namespace

// ---- GCR ------------------------------------------------------------------

template <class T>
void check_simple_systems(double tol) {
    std::vector<T> x{T(5)};
    solve(std::vector<T>{1, 0, 0, 0, 1, 0, 0, 0, 1}, x, std::vector<T>{1, 2, 3});
    EXPECT_LT(dist(widen(x), {1, 2, 3}), tol);  // one step solves it up to rounding

    const std::size_t n = 10;
    std::vector<T> D(n * n, T(0)), b(n, T(1));
    std::vector<double> expect(n);
    for (std::size_t i = 0; i < n; ++i) {
        D[i * n + i] = static_cast<T>(i + 1);
        expect[i] = 1.0 / (i + 1);
    }
    solve(D, x, b);
    EXPECT_LT(dist(widen(x), expect), 1e-3);  // |r| < 1e-3, smallest eigenvalue 1
}

TEST(Gcr, IdentityAndDiagonal) {
    check_simple_systems<double>(1e-12);
    check_simple_systems<float>(1e-6);
}

template <class T>
void check_random_system(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<T> A(n * n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) A[i * n + j] = static_cast<T>(0.1 * u(g) + (i == j ? 4 : 0));
        b[i] = static_cast<T>(5 * u(g));
    }
    std::vector<T> x;
    solve(A, x, b);
    ASSERT_EQ(x.size(), n);
    // The smallest singular value is above 3, so |x - x*| <= |r| / 3 < 3.4e-4.
    EXPECT_LT(dist(widen(x), direct_solve(widen(A), widen(b))), 3.4e-4) << n;
    EXPECT_LT(residual(A, x, b), 1.1e-3) << n;
}

TEST(Gcr, RandomSystemMatchesDirectSolution) {
    for (std::size_t n : {1, 7, 40}) {
        check_random_system<double>(n, 11 + n);
        check_random_system<float>(n, 11 + n);
    }
}

// Zero system: the residual of the start vector is 0, so x is the start vector,
// u = rand() / RAND_MAX in T, x[i] = (u - 0.5) / n in double, rounded to T.
template <class T>
void check_start_vector() {
    const std::size_t n = 50;
    std::srand(123);
    std::vector<T> expect(n);
    for (auto& e : expect) {
        const T u = static_cast<T>(std::rand()) / static_cast<T>(RAND_MAX);
        e = static_cast<T>((static_cast<double>(u) - 0.5) / n);
    }
    std::srand(123);
    std::vector<T> x;
    solve(std::vector<T>(n * n, T(0)), x, std::vector<T>(n, T(0)));
    EXPECT_EQ(x, expect);
    for (T v : x) EXPECT_LE(std::fabs(v), 0.5 / n);
}

TEST(Gcr, ZeroSystemReturnsTheStartVector) {
    check_start_vector<double>();
    check_start_vector<float>();
}

TEST(Gcr, SizeErrorsAndEmptySystem) {
    std::vector<double> x{1, 2};
    expect_error([&] { solve(std::vector<double>(8), x, std::vector<double>(3)); }, "src/math",
                 "A size error A(2,3), b(3)");
    // No rows to divide by: the whole size of A is printed.
    expect_error([&] { solve_gcr(std::vector<double>(4), x, std::vector<double>{}, 5); }, "src/math",
                 "A size error A(4,0), b(0)");
    std::vector<float> xf{1};
    expect_error([&] { solve(std::vector<float>(3), xf, std::vector<float>(2)); }, "src/math",
                 "A size error A(1,2), b(2)");
    EXPECT_EQ(x, (std::vector<double>{1, 2}));  // untouched
    solve(std::vector<double>{}, x, std::vector<double>{});
    EXPECT_TRUE(x.empty());
}

// The cyclic shift stalls GCR: the residual stays near |b| until step n.
TEST(Gcr, SolveStopsAfterOneHundredIterations) {
    const std::size_t n = 200;
    const auto A = shift_matrix<double>(n);
    std::vector<double> b(n, 0.0);
    b[0] = 1;
    std::vector<double> x;
    solve(A, x, b);
    EXPECT_GT(residual(A, x, b), 0.5);
    solve_gcr(A, x, b, n);
    EXPECT_LT(residual(A, x, b), 1.1e-3);

    // Same start vector: solve is exactly 100 iterations.
    std::vector<double> x99, x100;
    std::srand(9);
    solve(A, x, b);
    std::srand(9);
    solve_gcr(A, x100, b, 100);
    std::srand(9);
    solve_gcr(A, x99, b, 99);
    EXPECT_EQ(x, x100);
    EXPECT_NE(x, x99);
}

// A limit above n still stops after n iterations, even when the tolerance is
// not met (here rounding on a right-hand side of 1e14 keeps |r|^2 far above it).
TEST(Gcr, IterationCountIsAtMostN) {
    const std::size_t n = 10;
    std::mt19937 g(1);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    std::vector<double> A(n * n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) A[i * n + j] = 0.5 * u(g) + (i == j ? 4 : 0);
        b[i] = 1e14 * u(g);
    }
    std::vector<double> xn, xbig, xless;
    std::srand(5);
    solve_gcr(A, xn, b, n);
    std::srand(5);
    solve_gcr(A, xbig, b, 1000);
    std::srand(5);
    solve_gcr(A, xless, b, n - 1);
    EXPECT_GT(residual(A, xn, b), 1e-3);
    EXPECT_EQ(xn, xbig);
    EXPECT_NE(xn, xless);
}

// ---- Chebyshev approximation ----------------------------------------------

TEST(ChebyshevApprox, ConstantAtOrderZero) {
    CHEBYSHEV_APPROX<double, 3> a;
    EXPECT_EQ(a.order, 0);
    EXPECT_EQ(a.basis_count, 0u);
    EXPECT_EQ(a.predict({0.5, 0.5, 0.5}), 0.0);  // nothing fitted yet
    std::vector<std::array<double, 3>> calls;
    a.fn = [&](const std::array<double, 3>& x) {
        calls.push_back(x);
        return 2.0;
    };
    a.initialize();
    EXPECT_EQ(a.basis_count, 1u);
    ASSERT_EQ(calls.size(), 1u);
    const double z = std::cos(pi / 2);
    EXPECT_GT(z, 0.0);
    EXPECT_EQ(calls[0], (std::array<double, 3>{z, z, z}));
    for (double v : {-1.0, 0.0, 0.3, 1.0}) EXPECT_NEAR(a.predict({v, -v, 1.0}), 2.0, 1e-12);
}

// The default function x^2 in 1D: order 1 sees two samples of value 0.5 and
// fits the constant; order 2 reproduces x^2 = 0.5 T_0 + 0.5 T_2.
TEST(ChebyshevApprox, SquareInOneDimension) {
    CHEBYSHEV_APPROX<float, 1> a;
    a.order = 1;
    a.initialize();
    ASSERT_EQ(a.coefficients.size(), 2u);
    EXPECT_NEAR(a.coefficients[0], 0.5, 1e-3);
    EXPECT_NEAR(a.coefficients[1], 0.0, 1e-3);
    for (float v : {-1.f, 0.f, 0.8f}) EXPECT_NEAR(a.predict({v}), 0.5, 2e-3);

    CHEBYSHEV_APPROX<double, 1> b;
    b.order = 2;
    b.initialize();
    ASSERT_EQ(b.basis_count, 3u);
    EXPECT_NEAR(b.coefficients[0], 0.5, 1e-3);
    EXPECT_NEAR(b.coefficients[1], 0.0, 1e-3);
    EXPECT_NEAR(b.coefficients[2], 0.5, 1e-3);
    EXPECT_NEAR(b.predict({0.3}), 0.09, 2e-3);
}

TEST(ChebyshevApprox, SumOfSquaresInTwoDimensions) {
    CHEBYSHEV_APPROX<double, 2> a;
    a.order = 3;
    a.initialize();
    ASSERT_EQ(a.basis_count, 16u);
    for (std::size_t i = 0; i < 16; ++i) {
        // 1 for T_0 T_0 (i = 0), 0.5 for T_2(x_0) T_0 (i = 2) and T_0 T_2(x_1) (i = 8)
        const double ideal = i == 0 ? 1 : (i == 2 || i == 8) ? 0.5 : 0;
        EXPECT_NEAR(a.coefficients[i], ideal, 1e-3) << i;
    }
    for (double u : {-1.0, -0.4, 0.9})
        for (double v : {-0.7, 0.0, 1.0}) EXPECT_NEAR(a.predict({u, v}), u * u + v * v, 5e-3);
}

// Default function for float: float squares summed in double, rounded once.
TEST(ChebyshevApprox, DefaultFunctionSumsInDouble) {
    CHEBYSHEV_APPROX<float, 3> a;
    const float e = std::ldexp(1.0f, -12);
    EXPECT_EQ(a.fn({1.0f, e, e}), 1.0f + std::ldexp(1.0f, -23));  // a float sum would stay at 1
}

// First axis fastest, in the samples and in the basis: 1 + 2 x0 + 3 x1 + 4 x0 x1
// has the coefficients 1, 2, 3, 4 in basis order.
TEST(ChebyshevApprox, BasisAndSampleOrderInTwoDimensions) {
    CHEBYSHEV_APPROX<double, 2> a;
    a.order = 1;
    std::vector<std::array<double, 2>> calls;
    a.fn = [&](const std::array<double, 2>& x) {
        calls.push_back(x);
        return 1 + 2 * x[0] + 3 * x[1] + 4 * x[0] * x[1];
    };
    a.initialize();
    const double z0 = std::cos(pi / 4), z1 = std::cos(3 * pi / 4);
    EXPECT_EQ(calls, (std::vector<std::array<double, 2>>{{z0, z0}, {z1, z0}, {z0, z1}, {z1, z1}}));
    ASSERT_EQ(a.coefficients.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(a.coefficients[i], i + 1, 1e-3) << i;
    EXPECT_NEAR(a.predict({0.5, -1}), 1 + 1 - 3 - 2, 4e-3);
}

// exp(x0 + x1/2) at order 8: the interpolation error is about 1e-8 relative. The
// solver stops at an absolute |r| < 1e-3, which can move the 81 coefficients by
// 1e-3 / 4.5 in norm and a value by up to 2e-3. The double case scales f by 1e5
// so that this share is negligible and checks 1e-6 relative; the float case fits
// the unscaled function and checks the absolute bound.
template <class T>
void check_smooth_fit(double scale, bool relative, double tol) {
    CHEBYSHEV_APPROX<T, 2> a;
    a.order = 8;
    auto f = [scale](double u, double v) { return scale * std::exp(u + 0.5 * v); };
    a.fn = [&](const std::array<T, 2>& x) { return static_cast<T>(f(x[0], x[1])); };
    a.initialize();
    ASSERT_EQ(a.basis_count, 81u);
    double worst = 0;
    for (double u = -1; u <= 1.0001; u += 0.125)
        for (double v = -1; v <= 1.0001; v += 0.125) {
            const T tu = static_cast<T>(std::min(u, 1.0)), tv = static_cast<T>(std::min(v, 1.0));
            const double ref = f(tu, tv);
            worst = std::max(worst, std::fabs(a.predict({tu, tv}) - ref) / (relative ? ref : 1.0));
        }
    EXPECT_LT(worst, tol);
}

TEST(ChebyshevApprox, SmoothFunctionAtOrderEight) {
    check_smooth_fit<double>(1e5, true, 1e-6);
    check_smooth_fit<float>(1, false, 3e-3);
}

TEST(ChebyshevApprox, Errors) {
    CHEBYSHEV_APPROX<double, 2> a;
    a.order = 2;
    a.initialize();
    expect_error([&] { a.predict({1.5, 0}); }, "src/math", "Chebyshev input should be in [-1.0, 1.0] but 1.500000");
    expect_error([&] { a.predict({0.5, -2}); }, "src/math", "Chebyshev input should be in [-1.0, 1.0] but -2.000000");

    const auto before = a.coefficients;
    a.order = -1;
    expect_error([&] { a.initialize(); }, "src/chebyshev_approx", "CHEBYSHEV_APPROX order should be >= 0 but -1");
    EXPECT_EQ(a.coefficients, before);
    EXPECT_EQ(a.basis_count, 9u);

    CHEBYSHEV_APPROX<float, 1> b;
    b.order = -3;
    expect_error([&] { b.initialize(); }, "src/chebyshev_approx", "CHEBYSHEV_APPROX order should be >= 0 but -3");
    EXPECT_EQ(b.basis_count, 0u);
}
