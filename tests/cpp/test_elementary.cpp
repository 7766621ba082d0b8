// fixed_exp and fixed_log: accuracy against a 64-bit-mantissa reference, special
// values, and the same bits at every SIMD width.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "lanes.hpp"
#include "math/elementary.hpp"
#include "ulp.hpp"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();

// Running totals for one sweep of measure. The maxima start at 0 and the counters are divided by n
// in print, so a table is printable only after at least one argument.
struct ulp_table {
    double max_ulp = 0, max_ulp_at = 0;
    std::size_t not_rounded = 0;  // not the double nearest the reference
    double std_max_ulp = 0;
    std::size_t std_not_rounded = 0, differ_from_std = 0, n = 0;
};

// Takes plain function pointers so that one loop serves exp and log. Each x widens exactly to long
// double, so the reference sees the same argument as the two double functions.
ulp_table measure(const std::vector<double>& xs, double (*fixed)(double), double (*libm)(double),
                  long double (*ref)(long double)) {
    ulp_table t;
    for (double x : xs) {
        const long double r = ref(x);
        const double cr = round_to<double>(r);
        const double got = fixed(x), lib = libm(x);
        const double err = ulp_error(got, r);
        // The strict comparison keeps the first argument that reaches the maximum, so the reported
        // location does not move on ties.
        if (err > t.max_ulp) t.max_ulp = err, t.max_ulp_at = x;
        t.std_max_ulp = std::max(t.std_max_ulp, ulp_error(lib, r));
        // Each test adds 0 or 1. Comparing bits tells -0 from +0, while two NaNs count as agreeing
        // whatever their sign or payload.
        t.not_rounded += !same_bits(got, cr) && !(std::isnan(got) && std::isnan(cr));
        t.std_not_rounded += !same_bits(lib, cr) && !(std::isnan(lib) && std::isnan(cr));
        t.differ_from_std += !same_bits(got, lib) && !(std::isnan(got) && std::isnan(lib));
        ++t.n;
    }
    return t;
}

void print(const char* name, const ulp_table& t) {
    std::printf("%-10s %9zu args | fixed: max %.3f ulp (at %.17g), not correctly rounded %.2e | "
                "std: max %.3f ulp, not correctly rounded %.2e | fixed != std %.2e\n",
                name, t.n, t.max_ulp, t.max_ulp_at, double(t.not_rounded) / t.n, t.std_max_ulp,
                double(t.std_not_rounded) / t.n, double(t.differ_from_std) / t.n);
}

// Arguments of exp: the whole range where the result is neither 0 nor inf, the
// kernels' range, small magnitudes, and the half-way points of the reduction
// x = k ln2 + r, where k changes.
std::vector<double> exp_arguments(std::size_t n, std::uint32_t seed) {
    std::mt19937_64 g(seed);
    // The bounds of whole lie just outside the finite, nonzero results (overflow starts near
    // 709.7827, zero near -745.1332), so a few draws also exercise both cut-offs.
    std::uniform_real_distribution<double> whole(-745.2, 709.8), kernel(-40, 40), expo(-20, 0.5), unit(-1, 1);
    std::uniform_int_distribution<int> half(-1076, 1023);
    std::vector<double> xs;
    xs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Fixed shares by index: 40% whole range, 30% kernel range, 20% small magnitudes, 10%
        // reduction boundaries.
        switch (i % 10) {
            case 0: case 1: case 2: case 3: xs.push_back(whole(g)); break;
            case 4: case 5: case 6: xs.push_back(kernel(g)); break;
            // A uniform exponent spreads the magnitudes evenly over the decades from 1e-20 to
            // about 3.2; unit supplies only the sign. For example, expo = -3 and unit = -0.4 give
            // -0.001.
            case 7: case 8: xs.push_back(std::copysign(std::pow(10.0, expo(g)), unit(g))); break;
            // k = 0 gives about 0.34657. The relative jitter of 1e-13 puts arguments on both sides
            // of the boundary, where rounding to k or k + 1 is decided.
            default: xs.push_back((half(g) + 0.5) * 0.69314718055994531 * (1 + 1e-13 * unit(g)));
        }
    }
    // Neighbouring values around the last finite result, the smallest normal result and the last
    // nonzero result, which random draws would hardly ever hit.
    for (double x : {709.782712893384, 709.7827128933841, -708.3964185322641, -708.39641853226418,
                     -745.1332191019411, -745.1332191019412, -744.44007192138121, 0.0, -0.0, 1e-300, -1e-300,
                     0x1p-1074, 1.0, -1.0, 0.5 * 0.69314718055994531})
        xs.push_back(x);
    return xs;
}

// Arguments of log: every binade including subnormals (uniform bit patterns),
// [1/2, 2], 1 + tiny, the subnormal range alone, and the reduction's switch
// point sqrt(2)/2 * 2^k.
std::vector<double> log_arguments(std::size_t n, std::uint32_t seed) {
    std::mt19937_64 g(seed);
    // Patterns 1 to 0x7fef... are the positive finite doubles, without zero, infinity or NaN. Each
    // exponent field is equally likely, so only about 1 draw in 2047 is subnormal; subn makes up
    // for that.
    std::uniform_int_distribution<std::uint64_t> all(1, 0x7fefffffffffffffull), subn(1, (1ull << 52) - 1);
    std::uniform_real_distribution<double> near1(0.5, 2), expo(-16, -1), unit(-1, 1);
    std::uniform_int_distribution<int> binade(-1073, 1023);
    std::vector<double> xs;
    xs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        switch (i % 20) {
            case 0: xs.push_back(std::bit_cast<double>(subn(g))); break;
            // The jitter spans several ulps on either side of the switch point. At binade -1073
            // the product is about 1.41 * 2^-1074, which ldexp rounds to the smallest subnormal,
            // so the argument stays positive.
            case 1: xs.push_back(std::ldexp(0.70710678118654752 * (1 + 1e-15 * unit(g)), binade(g))); break;
            // Offsets near 1e-16 can vanish in the addition and leave exactly 1.0; larger ones
            // test the cancellation where log is close to 0.
            case 2: case 3: case 4: xs.push_back(1.0 + std::copysign(std::pow(10.0, expo(g)), unit(g))); break;
            case 5: case 6: case 7: case 8: case 9: xs.push_back(near1(g)); break;
            default: xs.push_back(std::bit_cast<double>(all(g)));
        }
    }
    for (double x : {DBL_MAX, DBL_MIN, 0x1p-1074, 0x1.fffffffffffffp-1023, 1.0, std::nextafter(1.0, 2.0),
                     std::nextafter(1.0, 0.0), 0.70710678118654752, 0.70710678118654757, 2.0, 0.5})
        xs.push_back(x);
    return xs;
}

// The parameter type selects the long double overload of std::exp. The named wrappers also give
// measure an unambiguous address, since std::exp is overloaded.
long double ref_exp(long double x) { return std::exp(x); }
long double ref_log(long double x) { return std::log(x); }
double libm_exp(double x) { return std::exp(x); }
double libm_log(double x) { return std::log(x); }

}  // namespace

// Within 1 ulp of the exact value (so the correctly rounded double or its
// neighbour). The table is printed for the record, with glibc's exp and log.
TEST(Elementary, AccuracyAgainstLongDouble) {
    const std::vector<double> ex = exp_arguments(1000000, 1);
    // The cut lies just above log(DBL_MIN), about -708.3964. Subnormal results have fewer
    // significant bits, so this subset shows the accuracy without them; it is printed but not
    // asserted.
    std::vector<double> ex_normal;  // results in the normal range: rounded once
    std::copy_if(ex.begin(), ex.end(), std::back_inserter(ex_normal), [](double x) { return x > -708.39; });
    const ulp_table te = measure(ex, nelo::fixed_exp, libm_exp, ref_exp);
    const ulp_table tn = measure(ex_normal, nelo::fixed_exp, libm_exp, ref_exp);
    const ulp_table tl = measure(log_arguments(1000000, 2), nelo::fixed_log, libm_log, ref_log);
    print("exp", te);
    print("exp normal", tn);
    print("log", tl);
    EXPECT_LT(te.max_ulp, 1.0) << "at " << te.max_ulp_at;
    EXPECT_LT(tl.max_ulp, 1.0) << "at " << tl.max_ulp_at;
    // Mostly the correctly rounded result (measured: 1.6% and 2.1% are not).
    EXPECT_LT(double(te.not_rounded) / te.n, 3e-2);
    EXPECT_LT(double(tl.not_rounded) / tl.n, 3e-2);
}

TEST(Elementary, SpecialValues) {
    struct case_t {
        double (*f)(double);
        double x, expect;
    };
    // Expected values are compared by bits, so zero signs matter: exp(-inf) and log(1) must be +0.
    // Arguments such as 710 and -746 sit just past the cut-offs, and 1e300 far past them.
    const case_t cases[] = {
        {nelo::fixed_exp, -inf, 0.0},      {nelo::fixed_exp, inf, inf},
        {nelo::fixed_exp, 0.0, 1.0},       {nelo::fixed_exp, -0.0, 1.0},
        {nelo::fixed_exp, 710.0, inf},     {nelo::fixed_exp, 1e300, inf},
        {nelo::fixed_exp, -746.0, 0.0},    {nelo::fixed_exp, -1e300, 0.0},
        {nelo::fixed_exp, 709.782712893384, 0x1.fffffffffff2ap+1023},
        {nelo::fixed_exp, -745.1332191019411, 0x1p-1074},
        {nelo::fixed_log, 0.0, -inf},      {nelo::fixed_log, -0.0, -inf},
        {nelo::fixed_log, inf, inf},       {nelo::fixed_log, 1.0, 0.0},
        {nelo::fixed_log, 0x1p-1074, -744.44007192138127},
        {nelo::fixed_log, DBL_MAX, 709.78271289338397},
    };
    for (const auto& c : cases) EXPECT_TRUE(same_bits(c.f(c.x), c.expect)) << c.x << " -> " << c.f(c.x);
    // Either NaN sign must give a NaN; its sign and payload are left open here.
    for (double x : {nan_v, -nan_v}) {
        EXPECT_TRUE(std::isnan(nelo::fixed_exp(x)));
        EXPECT_TRUE(std::isnan(nelo::fixed_log(x)));
    }
    // Even the negative number nearest zero must give NaN, whereas -0.0 above gives -inf.
    for (double x : {-1e-300, -0x1p-1074, -1.0, -inf}) EXPECT_TRUE(std::isnan(nelo::fixed_log(x))) << x;
}

// The same arguments (specials included) through the vectorised loops and the
// scalar loop give the same bits.
TEST(Elementary, SameBitsAtEverySimdWidth) {
    // Takes the vector by value, so the specials are appended to its own copy, after the generated
    // arguments.
    auto with_specials = [](std::vector<double> xs) {
        for (double x : {0.0, -0.0, inf, -inf, nan_v, -1.0, 1e300, -1e300, 0x1p-1074, -0x1p-1074}) xs.push_back(x);
        return xs;
    };
    const std::vector<double> ex = with_specials(exp_arguments(100000, 3));
    const std::vector<double> lx = with_specials(log_arguments(100000, 4));
    // A lambda has its own type, so the compiler can inline the call into each loop, which a
    // function pointer like the one in measure makes harder.
    const auto e = map_all_widths([](double x) { return nelo::fixed_exp(x); }, ex);
    const auto l = map_all_widths([](double x) { return nelo::fixed_log(x); }, lx);
    for (int w = 1; w < 3; ++w) {
        // memcmp is stricter than ==: it separates -0 from +0 and requires NaN results to match in
        // sign and payload too. Loop 0 is the baseline for the other two.
        EXPECT_EQ(std::memcmp(e[0].data(), e[w].data(), e[0].size() * sizeof(double)), 0) << "exp, loop " << w;
        EXPECT_EQ(std::memcmp(l[0].data(), l[w].data(), l[0].size() * sizeof(double)), 0) << "log, loop " << w;
    }
}
