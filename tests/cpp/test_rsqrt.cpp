// fixed_rsqrt: accuracy against a 64-bit-mantissa reference over
// the whole range, special values, the normal-range path's bits, and the same
// bits at every SIMD width.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "lanes.hpp"
#include "math/rsqrt.hpp"
#include "ulp.hpp"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double min_normal = 0x1p-1022;

double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

// Positive finite arguments: uniform in the bits (so every exponent, subnormals
// included, equally often), runs of consecutive doubles at the binade edges and
// around 1 and 4 (where the initial guess changes slope), and the extremes.
std::vector<double> arguments(std::size_t n, std::uint32_t seed) {
    std::mt19937_64 g(seed);
    std::uniform_int_distribution<std::uint64_t> bits(1, 0x7fefffffffffffffull);
    std::vector<double> xs;
    for (std::size_t i = 0; i < n; ++i) xs.push_back(from_bits(bits(g)));
    for (int e = -1074; e <= 1023; e += 1)
        for (int k = -2; k <= 2; ++k) {
            const double p = std::ldexp(1.0, e);
            xs.push_back(k < 0 ? std::nextafter(p, 0.0) : k > 0 ? std::nextafter(p, inf) : p);
        }
    for (double c : {1.0, 2.0, 4.0, 0.5})
        for (std::uint64_t b = std::bit_cast<std::uint64_t>(c) - 20000, e = b + 40000; b < e; ++b)
            xs.push_back(from_bits(b));
    for (double x : {0x1p-1074, std::nextafter(min_normal, 0.0), min_normal, std::numeric_limits<double>::max()})
        xs.push_back(x);
    return xs;
}

// Per range: the largest error in ulps of the exact value, and the largest
// distance in doubles from the correctly rounded value (the count of doubles
// between them, for positive results).
struct ulp_row {
    double max_ulp = 0, at = 0;
    std::uint64_t max_steps = 0;
    std::size_t not_rounded = 0, n = 0;
    void add(double got, long double ref, double x) {
        const double err = ulp_error(got, ref);
        if (err > max_ulp) max_ulp = err, at = x;
        const std::uint64_t a = std::bit_cast<std::uint64_t>(got), b = std::bit_cast<std::uint64_t>(round_to<double>(ref));
        max_steps = std::max(max_steps, a > b ? a - b : b - a);
        not_rounded += a != b;
        ++n;
    }
    void print(const char* name) const {
        std::printf("%-14s %9zu args: max %.3f ulp of the exact value (at %.17g), %llu from the correctly rounded; "
                    "not correctly rounded %.2e\n",
                    name, n, max_ulp, at, static_cast<unsigned long long>(max_steps), double(not_rounded) / double(n));
    }
};

}  // namespace

// The ulp table: the error against 1/sqrt and sqrt in long double (64-bit
// mantissa, so the reference's own error is 2^-11 ulp), subnormal arguments
// apart from normal ones. The promise: at most 2 doubles from the correctly
// rounded value. The errors left are those of the last step's residual
// 0.5 - (h * y) * y, two roundings of about half an ulp each, scaled by y.
TEST(Rsqrt, WithinTwoUlpsOverTheWholeRange) {
    ulp_row rs_normal, rs_sub;
    for (double x : arguments(2000000, 7)) {
        const long double lx = x;
        (x < min_normal ? rs_sub : rs_normal).add(nelo::fixed_rsqrt(x), 1.0L / std::sqrt(lx), x);
    }
    rs_normal.print("rsqrt normal");
    rs_sub.print("rsqrt subnorm");
    for (const ulp_row* r : {&rs_normal, &rs_sub}) {
        EXPECT_LE(r->max_steps, 2u);
        EXPECT_LT(r->max_ulp, 2.0);
    }
}

TEST(Rsqrt, SpecialValues) {
    const double qnan = std::numeric_limits<double>::quiet_NaN();
    const double neg_nan = from_bits(0xfff8000000000123ull);
    struct row {
        double x, rsqrt;
    };
    const row rows[] = {
        {0.0, inf},  {-0.0, -inf}, {inf, 0.0}, {-inf, qnan}, {-1.0, qnan}, {-0x1p-1074, qnan},
        {0x1p-1074, 0x1p537}, {0x1p-1022, 0x1p511}, {4.0, 0.5},
    };
    for (const row& r : rows) {
        const double y = nelo::fixed_rsqrt(r.x);
        if (std::isnan(r.rsqrt))
            EXPECT_TRUE(std::isnan(y)) << r.x;
        else
            EXPECT_TRUE(same_bits(y, r.rsqrt)) << r.x << ": " << y;
    }
    // A nan comes out as x + x: its own sign and payload, quietened.
    for (double x : {qnan, neg_nan, from_bits(0x7ff0000000000001ull)}) {
        volatile double v = x;
        const double twice = v + v;
        EXPECT_TRUE(same_bits(nelo::fixed_rsqrt(x), twice));
    }
}

// The sequence as the header documents it, written out plainly.
double documented_rsqrt(double x) {
    const double h = 0.5 * x;
    double y = from_bits(0x5fe6eb50c7b537a9ull - (std::bit_cast<std::uint64_t>(x) >> 1));
    for (int i = 0; i < 3; ++i) y = y * (1.5 - (h * y) * y);
    return y + y * (0.5 - (h * y) * y);
}

// The normal-range function, which the kernel loops run first, gives the full
// one's bits wherever it applies, and those of the documented sequence.
TEST(Rsqrt, NormalPathHasTheSameBits) {
    for (double x : arguments(200000, 8)) {
        if (x < min_normal) continue;
        ASSERT_TRUE(same_bits(nelo::fixed_rsqrt_normal(x), nelo::fixed_rsqrt(x))) << x;
        ASSERT_TRUE(same_bits(nelo::fixed_rsqrt_normal(x), documented_rsqrt(x))) << x;
    }
}

TEST(Rsqrt, SameBitsAtEverySimdWidth) {
    std::vector<double> xs = arguments(20000, 9);
    for (double x : {0.0, -0.0, inf, -inf, -1.0, -0x1p-1074, std::numeric_limits<double>::quiet_NaN(),
                     from_bits(0xfff8000000000123ull)})
        xs.push_back(x);
    const auto out = map_all_widths([](double x) { return nelo::fixed_rsqrt(x); }, xs);
    for (int w = 1; w < 3; ++w)
        for (std::size_t i = 0; i < xs.size(); ++i)
            ASSERT_TRUE(same_bits(out[0][i], out[w][i])) << "loop " << w << " at " << xs[i];
}
