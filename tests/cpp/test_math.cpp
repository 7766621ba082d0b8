// Chebyshev primitives and dense kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "expect_error.hpp"
#include "math/chebyshev.hpp"
#include "math/dense.hpp"
#include "nelo/nelo.hpp"

using namespace nelo;

namespace {

// Compares the object bytes, so unlike == it tells 0.0 from -0.0 and accepts a NaN against a NaN
// with the same bits. The bit-identity checks below rely on both properties.
template <class T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Takes the generator by reference, so successive calls continue one sequence and give different
// data. Numbers are drawn as double and then narrowed, so the same seed and call order give the
// float and double runs the same draws up to rounding.
template <class T>
std::vector<T> random_vector(std::size_t n, std::mt19937& g) {
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<T> v(n);
    for (auto& x : v) x = static_cast<T>(u(g));
    return v;
}

}  // namespace

// ---- Chebyshev primitives -------------------------------------------------

TEST(Chebyshev, Values) {
    // T_0 is cos(0 * acos(x)), and cos(0) is exactly 1, so exact equality is fair here, including
    // at both ends of the domain.
    for (double x : {-1.0, -0.3, 0.0, 0.7, 1.0}) {
        EXPECT_EQ(Chebyshev(0, x), 1.0);
        EXPECT_EQ(Chebyshev(0, static_cast<float>(x)), 1.0f);
    }
    EXPECT_EQ(Chebyshev(3, 1.0), 1.0);
    EXPECT_EQ(Chebyshev(3, -1.0), -1.0);
    EXPECT_EQ(Chebyshev(3, 1.0f), 1.0f);
    // The trigonometric form: not the recurrence's exact 2 * 0.25 - 1.
    EXPECT_NE(Chebyshev(2, 0.5), -0.5);
    // Doubles just below 1 in magnitude are about 1.1e-16 apart, so this tolerance allows only a
    // few rounding steps around -0.5.
    EXPECT_NEAR(Chebyshev(2, 0.5), -0.5, 4e-16);
}

// For float the angle is rounded to float, multiplied by n in float, and the
// cosine taken in double and rounded: not the double value rounded once.
TEST(Chebyshev, FloatPrecisionSteps) {
    // Counts points where the float result differs from the double result rounded once. Without a
    // positive count the bit comparison could pass without telling the two recipes apart.
    int differ = 0;
    for (int n : {1, 5, 17, 40})
        for (float x = -1; x <= 1; x += 0.01f) {
            const float a = static_cast<float>(std::acos(static_cast<double>(x)));
            // The inner product is cast-free float arithmetic on purpose: widening n or a before
            // multiplying would drop one rounding and change the expected bits.
            const float expect = static_cast<float>(std::cos(static_cast<double>(static_cast<float>(n) * a)));
            ASSERT_TRUE(same_bits(Chebyshev(n, x), expect)) << n << " " << x;
            differ += Chebyshev(n, x) != static_cast<float>(Chebyshev(n, static_cast<double>(x)));
        }
    EXPECT_GT(differ, 0);  // the sweep does reach points where the two recipes part
}

TEST(Chebyshev, SChebyshevWeights) {
    // With n = 1 only the constant term 1/n is left, so the weight is exactly 1 whatever x and y
    // are.
    for (double x : {-1.0, 0.2, 1.0}) EXPECT_EQ(SChebyshev(1, x, 0.9), 1.0);
    // For n = 2 the weight is 1/2 + (2/2) * T_1(x) * T_1(y), which is 0.5 + x * y.
    for (double x : {-1.0, -0.4, 0.0, 0.6, 1.0})
        for (double y : {-1.0, 0.3, 1.0}) EXPECT_NEAR(SChebyshev(2, x, y), 0.5 + x * y, 1e-15);
    const auto p1 = cheb_nodes_1d<double>(2);
    // The two nodes are about 0.7071 and -0.7071, so the weight is 0.5 + 0.5 = 1 at the node
    // itself and 0.5 - 0.5 = 0 at the other one.
    EXPECT_NEAR(SChebyshev(2, p1[0], p1[0]), 1.0, 1e-15);
    EXPECT_NEAR(SChebyshev(2, p1[0], p1[1]), 0.0, 1e-15);
}

// S_n(x_j, .) is the j-th Lagrange polynomial of the nodes: it is 1 at x_j, 0 at
// the other nodes, and the n weights sum to 1 at every point.
template <class T>
void check_lagrange(T tol) {
    for (int n = 1; n <= 12; ++n) {
        const auto x = cheb_nodes_1d<T>(n);
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k) EXPECT_NEAR(SChebyshev<T>(n, x[j], x[k]), j == k ? 1 : 0, tol) << n;
        // The sum is the interpolant of the constant function 1, which n nodes reproduce exactly.
        // The points include both ends of the interval, which are not nodes.
        for (T y : {T(-1), T(-0.77), T(-0.1), T(0), T(0.33), T(0.9), T(1)}) {
            T sum = 0;
            for (int j = 0; j < n; ++j) sum += SChebyshev<T>(n, x[j], y);
            EXPECT_NEAR(sum, 1, tol) << n << " " << y;
        }
    }
}

TEST(Chebyshev, LagrangePropertyAndPartitionOfUnity) {
    check_lagrange<double>(1e-13);
    check_lagrange<float>(2e-5f);
}

// Holds both argument orders of the factored weights to SChebyshev bit for bit. S_n(x_j, u) and
// S_n(u, x_j) are equal in exact arithmetic but may round differently, so each order is compared
// with its own reference call.
template <class T>
void check_cheb_weights() {
    std::vector<T> pts{T(-1), T(1), T(0), T(-0.5), T(0.5)};
    std::mt19937 g(7);
    for (T v : random_vector<T>(40, g)) pts.push_back(v);
    for (int n : {1, 2, 3, 5, 8, 13, 64, 70}) {
        const cheb_weights<T> w(n, false);  // the recurrence off: the trigonometric bits
        std::vector<T> in = pts, a(n), b(n);
        // The nodes join the inputs so that the weights are also compared where they should come
        // out near 0 or 1 and the terms cancel most.
        in.insert(in.end(), w.x.begin(), w.x.end());
        for (T u : in) {
            w.node_first(u, a.data());
            w.point_first(u, b.data());
            for (int j = 0; j < n; ++j) {
                ASSERT_TRUE(same_bits(a[j], SChebyshev<T>(n, w.x[j], u))) << n << " " << j << " " << u;
                ASSERT_TRUE(same_bits(b[j], SChebyshev<T>(n, u, w.x[j]))) << n << " " << j << " " << u;
            }
        }
    }
}

TEST(Chebyshev, FactoredWeightsBitIdentical) {
    check_cheb_weights<double>();
    check_cheb_weights<float>();
}

// The recurrence's T_i(y) against cos(i acos(y)) in long double on a fine
// grid of [-1, 1] (with the ends, the points next to them and random points):
// within 3 i ulp-of-1 for n up to 30 (measured: about 2 i; the trigonometric
// form in T is off by up to 2 i as well, from rounding i acos(y)), exact at
// y = -1, 0, 1 and NaN for NaN. The weights built on them stay within the
// same order of SChebyshev.
template <class T>
void check_recurrence() {
    const T eps = std::numeric_limits<T>::epsilon();
    // Epsilon is the gap just above 1, while the gap just below is half of it. So 1 - eps / 2 is
    // the closest neighbour of 1 inside the domain and 1 - eps the next one, with the same pair at
    // -1.
    std::vector<T> ys{T(-1), T(0), T(1), T(1) - eps, T(-1) + eps, T(1) - eps / 2, T(-1) + eps / 2};
    // The step is 0.0005: k = 0 gives -1, k = 2000 gives 0 and k = 4000 gives 1.
    for (int k = 0; k <= 4000; ++k) ys.push_back(static_cast<T>(-1 + k / 2000.0));
    std::mt19937 g(11);
    for (T v : random_vector<T>(4000, g)) ys.push_back(v);
    for (int n : {1, 2, 3, 13, 30}) {
        const cheb_weights<T> rec(n, true);
        std::vector<T> t(n), a(n), b(n);
        for (T y : ys) {
            rec.poly_at(y, t.data());
            for (int i = 1; i < n; ++i) {
                const long double ref = std::cos(static_cast<long double>(i) * std::acos(static_cast<long double>(y)));
                // The allowance grows with the degree: for double and i = 10 it is 30 * 2.2e-16,
                // about 6.7e-15.
                ASSERT_LE(std::fabs(static_cast<long double>(t[i]) - ref), 3.0L * i * eps) << n << " " << i << " " << y;
                if (y == T(1) || y == T(-1) || y == T(0)) {
                    // The true values here are -1, 0 or 1. Rounding the reference removes the tiny
                    // residue that cos leaves near multiples of pi/2, and a resulting -0.0 still
                    // compares equal to 0.
                    ASSERT_EQ(t[i], std::round(static_cast<double>(ref))) << i << " " << y;
                }
            }
            rec.node_first(y, a.data());
            rec.point_first(y, b.data());
            for (int j = 0; j < n; ++j) {
                // each weight sums n - 1 terms of T_i(y) * T_i(x_j) * 2 / n
                const T tol = 6 * n * eps;
                ASSERT_NEAR(a[j], SChebyshev<T>(n, rec.x[j], y), tol) << n << " " << j << " " << y;
                ASSERT_NEAR(b[j], SChebyshev<T>(n, y, rec.x[j]), tol) << n << " " << j << " " << y;
            }
        }
        // A NaN coordinate must come through rather than turn into a plausible number. T_0 does
        // not depend on y, so the check starts at degree 1.
        rec.poly_at(std::numeric_limits<T>::quiet_NaN(), t.data());
        for (int i = 1; i < n; ++i) ASSERT_TRUE(std::isnan(t[i])) << i;
    }
}

TEST(Chebyshev, RecurrenceWithinBound) {
    check_recurrence<double>();
    check_recurrence<float>();
}

TEST(Chebyshev, Nodes) {
    const auto n0 = cheb_nodes_1d<double>(1);
    ASSERT_EQ(n0.size(), 1u);
    EXPECT_GT(n0[0], 0.0);  // cos(pi/2) in double: tiny, not zero
    EXPECT_LT(n0[0], 1e-16);
    const auto n1 = cheb_nodes_1d<double>(2);
    // The nodes are cos((2j + 1) * pi / (2n)), here at pi/4 and 3 pi/4. Exact equality also fixes
    // how the angle is rounded.
    EXPECT_EQ(n1, (std::vector<double>{std::cos(3.141592653589793 / 4), std::cos(3 * 3.141592653589793 / 4)}));
    const auto n2 = cheb_nodes_1d<double>(3);
    EXPECT_NE(n2[1], 0.0);
    const auto f5 = cheb_nodes_1d<float>(5);
    const auto d5 = cheb_nodes_1d<double>(5);
    for (int j = 0; j < 5; ++j) {
        // Float nodes are the double nodes rounded once, not cosines of angles computed in float.
        EXPECT_EQ(f5[j], static_cast<float>(d5[j]));
        if (j > 0) {
            EXPECT_LT(d5[j], d5[j - 1]);  // descending
        }
    }
    const auto pts = cheb_nodes<double, 2>(2);
    const double a = n1[0], b = n1[1];
    // Multi-dimensional nodes form a tensor grid in which the last coordinate varies fastest.
    EXPECT_EQ(pts, (std::vector<std::array<double, 2>>{{a, a}, {a, b}, {b, a}, {b, b}}));
    const auto p3 = cheb_nodes<float, 3>(3);
    ASSERT_EQ(p3.size(), 27u);
    const auto f3 = cheb_nodes_1d<float>(3);
    EXPECT_EQ(p3[5], (std::array<float, 3>{f3[0], f3[1], f3[2]}));  // 5 = (0 * 3 + 1) * 3 + 2
    // 19 = (2 * 3 + 0) * 3 + 1, hence the node indices 2, 0, 1.
    EXPECT_EQ(p3[19], (std::array<float, 3>{f3[2], f3[0], f3[1]}));
}

// ---- Failure messages -----------------------------------------------------

template <class T>
void check_failures() {
    // Each name carries its length, so the sizes in the expected messages can be read off the
    // calls.
    const std::vector<T> v2(2), v3(3), v4(4), v5(5), v6(6), none;
    std::vector<T> y{T(7), T(8)};
    const std::vector<T> y_before = y;
    struct Case {
        std::function<void()> run;
        std::string text;
    };
    // Calls with two bad arguments fix the order of the checks: Chebyshev tests the range before
    // the degree, SChebyshev tests x, then y, then the degree, and matmul tests A before B. The
    // out-of-range inputs are exact in binary, so float and double print the same digits.
    const Case cases[] = {
        {[] { Chebyshev<T>(0, T(1.5)); }, "Chebyshev input should be in [-1.0, 1.0] but 1.500000"},
        {[] { Chebyshev<T>(2, T(-1.25)); }, "Chebyshev input should be in [-1.0, 1.0] but -1.250000"},
        {[] { Chebyshev<T>(-1, T(0.5)); }, "Chebyshev dim should be >= 0 but -1"},
        {[] { Chebyshev<T>(-1, T(2)); }, "Chebyshev input should be in [-1.0, 1.0] but 2.000000"},
        {[] { SChebyshev<T>(2, T(1.5), T(3)); }, "SChebyshev input x should be in [-1.0, 1.0] but 1.500000"},
        {[] { SChebyshev<T>(0, T(0.5), T(-3)); }, "SChebyshev input y should be in [-1.0, 1.0] but -3.000000"},
        {[] { SChebyshev<T>(0, T(0.5), T(0.5)); }, "SChebyshev dim should be > 0 but 0"},
        {[] { SChebyshev<T>(-4, T(1), T(-1)); }, "SChebyshev dim should be > 0 but -4"},
        {[&] { dot(v2, v3); }, "dot size error x(2)!=y(3)"},
        {[&] { axpy(T(1), v3, y); }, "dot size error x(3)!=y(2)"},
        {[&] { matvec(v6, v4, y); }, "matvec size error (A:6, x:4)"},
        {[&] { matvec(T(2), v6, v4, T(1), y); }, "matvec size error (A:6, x:4)"},
        {[&] { matvec(v3, none, y); }, "matvec size error (A:3, x:0)"},
        {[&] { matmul(2, 2, 3, v5, v6, y); }, "matrix size error (A:5 != M(2)*K(3))"},
        {[&] { matmul(2, 2, 3, v5, v5, y); }, "matrix size error (A:5 != M(2)*K(3))"},
        {[&] { matmul(2, 2, 3, T(1), v6, v5, T(0), y); }, "matrix size error (B:5 != K(3)*N(2))"},
    };
    for (const auto& c : cases) {
        expect_error(c.run, "src/math", c.text);
        // The lambdas capture y by reference, so an early write or resize shows up here. For
        // example, the matmul cases want a 2 by 2 result, and resizing first would leave four
        // elements instead of two.
        ASSERT_EQ(y, y_before) << "output written before the check: " << c.text;
    }
}

TEST(Failures, MessagesWithTheirValues) {
    check_failures<double>();
    check_failures<float>();
}

// ---- Dense kernels --------------------------------------------------------

// Reference products, every operation in the order the kernels promise.
template <class T>
std::vector<T> naive_matvec(T alpha, const std::vector<T>& A, const std::vector<T>& x, T beta, std::vector<T> y,
                            std::size_t M) {
    // The column count comes from x, but the row count has to be passed in, since A.size() / K has
    // no meaning when K is 0.
    const std::size_t K = x.size();
    // y is a by-value copy, so the caller's start values survive. Missing rows start at 0 and
    // surplus ones are dropped.
    y.resize(M);
    for (std::size_t i = 0; i < M; ++i) {
        // The product with beta is formed even when beta is 0, which keeps a NaN and the sign of a
        // zero.
        y[i] = y[i] * beta;
        // Floating-point products and sums are not associative, so alpha is applied to A first and
        // the terms are added in ascending j. Another grouping could change the last bits.
        for (std::size_t j = 0; j < K; ++j) y[i] = y[i] + (A[i * K + j] * alpha) * x[j];
    }
    return y;
}

template <class T>
std::vector<T> naive_matmul(std::size_t M, std::size_t N, std::size_t K, T alpha, const std::vector<T>& A,
                            const std::vector<T>& B, T beta, std::vector<T> C) {
    C.resize(M * N);
    for (std::size_t i = 0; i < M; ++i)
        for (std::size_t l = 0; l < N; ++l) {
            T c = C[i * N + l] * beta;
            // All matrices are row-major: A is M by K, B is K by N and C is M by N.
            for (std::size_t k = 0; k < K; ++k) c = c + (A[i * K + k] * alpha) * B[k * N + l];
            C[i * N + l] = c;
        }
    return C;
}

template <class T>
void expect_same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    // Stops this helper on a length mismatch, so the loop cannot index past the end of b.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(same_bits(a[i], b[i])) << i << ": " << a[i] << " " << b[i];
}

template <class T>
void check_products() {
    std::mt19937 g(3);
    struct Shape {
        std::size_t M, K, y0;
    };
    // Row counts around the four-row blocking, outputs shorter and longer than M.
    for (Shape s : {Shape{1, 1, 0}, Shape{3, 7, 5}, Shape{4, 2, 4}, Shape{9, 33, 2}, Shape{13, 1, 20}, Shape{0, 5, 3}}) {
        const auto A = random_vector<T>(s.M * s.K, g);
        const auto x = random_vector<T>(s.K, g);
        const auto y0 = random_vector<T>(s.y0, g);
        // The pairs cover overwriting, adding on top and general scaling. The fractions are exact
        // in binary, so float and double use the same factors.
        for (auto [alpha, beta] : {std::pair<T, T>{1, 0}, {1, 1}, {T(-0.75), T(1.5)}}) {
            std::vector<T> y = y0;
            matvec(alpha, A, x, beta, y);
            expect_same_bits(y, naive_matvec(alpha, A, x, beta, y0, s.M));
        }
        std::vector<T> y = y0;
        // The short overload has to match alpha = 1 and beta = 0 bit for bit, old values included.
        matvec(A, x, y);
        expect_same_bits(y, naive_matvec(T(1), A, x, T(0), y0, s.M));
    }
    // With K = 0 both factors are empty and the result is just beta times the old C. For beta = 0
    // a negative entry then becomes -0.0, which the bit comparison would notice.
    for (auto [M, N, K] : {std::array<std::size_t, 3>{1, 1, 1}, {3, 5, 2}, {4, 1, 9}, {2, 7, 0}}) {
        const auto A = random_vector<T>(M * K, g);
        const auto B = random_vector<T>(K * N, g);
        const auto C0 = random_vector<T>(M * N + 1, g);  // one surplus element to drop
        std::vector<T> C = C0;
        matmul(M, N, K, T(0.5), A, B, T(-2), C);
        expect_same_bits(C, naive_matmul(M, N, K, T(0.5), A, B, T(-2), C0));
        // The previous call cut C and overwrote it, so the start values and the surplus element
        // are restored.
        C = C0;
        matmul(M, N, K, A, B, C);
        expect_same_bits(C, naive_matmul(M, N, K, T(1), A, B, T(0), C0));
    }
}

TEST(Dense, ProductsEqualNaiveLoops) {
    check_products<double>();
    check_products<float>();
}

TEST(Dense, MatvecOldValuesAndEmptyShapes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> A{1, 2, 3, 4}, x{1, 1};
    std::vector<double> y{nan, 5, 6, 7};
    matvec(A, x, y);  // cut to two rows; NaN * 0 stays NaN, finite old values vanish
    ASSERT_EQ(y.size(), 2u);
    EXPECT_TRUE(std::isnan(y[0]));
    EXPECT_EQ(y[1], 7.0);
    y = {10, 20};
    // A x is {1 + 2, 3 + 4} = {3, 7}, added to {10, 20}.
    matvec(1.0, A, x, 1.0, y);  // adds A x on top
    EXPECT_EQ(y, (std::vector<double>{13, 27}));

    y = {1, 2};
    // An empty A with two columns means 0 / 2 = 0 rows, so the old output must be cut to nothing.
    matvec(std::vector<double>{}, x, y);  // no rows
    EXPECT_TRUE(y.empty());
    y = {1, 2};
    // No columns is accepted only together with an empty A; three elements of A with an empty x is
    // an error in the failure cases above.
    matvec(std::vector<double>{}, std::vector<double>{}, y);  // no rows, no columns
    EXPECT_TRUE(y.empty());
}

TEST(Dense, DotAxpyCopy) {
    // A length of 0 must return before either pointer is read.
    EXPECT_EQ(dot<double>(0, nullptr, nullptr), 0.0);
    EXPECT_EQ(dot(std::vector<float>{}, std::vector<float>{}), 0.0f);
    // A float sum saturates: past 2^24, adding 1 no longer changes it.
    const std::vector<float> ones(std::size_t(1) << 25, 1.0f);
    // The true sum is 2^25 = 33554432. Getting 2^24 shows one running float total: partial sums or
    // a double accumulator would end higher.
    EXPECT_EQ(dot(ones, ones), 16777216.0f);
    EXPECT_EQ(dot(ones.size(), ones.data(), ones.data()), 16777216.0f);

    std::vector<double> y{1, 2, 3};
    // Gives 1 + 2 * 1 = 3, 2 - 2 * 1 = 0 and 3 + 2 * 0.5 = 4.
    axpy(2.0, std::vector<double>{1, -1, 0.5}, y);
    EXPECT_EQ(y, (std::vector<double>{3, 0, 4}));

    std::vector<double> dst{9, 9, 9};
    // Only two elements are copied, so the trailing 9 must survive.
    copy(2, y.data(), dst.data());
    EXPECT_EQ(dst, (std::vector<double>{3, 0, 9}));
    copy<double>(0, nullptr, nullptr);
}

// ---- Dense-matrix summation -----------------------------------------------

TEST(ExactMatvec, EmptyListsAndStaleAns) {
    nelo::NELO<double, 2> s;
    const std::vector<std::array<double, 2>> none, two{{0, 0}, {3, 4}};
    std::vector<double> ans{5, 5, 5};
    // The output is resized to the number of targets, from three entries to two, and its old
    // values must not leak into the sums.
    s.exact_matvec(two, none, ans);  // no sources: every entry is the empty sum
    EXPECT_EQ(ans, (std::vector<double>{0, 0}));
    ans = {5, 5, 5};
    s.exact_matvec(none, two, ans);
    EXPECT_TRUE(ans.empty());
    ans = {5, 5, 5};
    // The source lies at distance 4 from the first target and 3 from the second, so weight 2 gives
    // 2/4 and 2/3. Doubling is exact in binary, which lets 2 * (1/3) equal 2.0 / 3 without a
    // tolerance.
    s.exact_matvec(two, std::vector<double>{2}, std::vector<std::array<double, 2>>{{0, 4}}, ans);
    EXPECT_EQ(ans, (std::vector<double>{0.5, 2.0 / 3}));  // stale finite values vanish
}
