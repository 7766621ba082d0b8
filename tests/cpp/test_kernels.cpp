// Built-in kernels, in both arithmetics (today's and fast_arithmetic): each
// against a long double evaluation of its formula, the value at s = 0 (and at
// r2 = inf, the same in both), the default kernel's bits, the same bits at
// every SIMD width, the fast normal-range paths' bits, and the name lookup.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "expect_error.hpp"
#include "lanes.hpp"
#include "kernels/kernel.hpp"
#include "kernels/builtin.hpp"
#include "ulp.hpp"

namespace {

using ld = long double;
constexpr double inf = std::numeric_limits<double>::infinity();

// K(r) for epsilon eps, written from the formulas in long double, and the
// condition number |d ln K / d ln r|: how much a relative error in r (or in s,
// through the rounding of eps, r2 and sqrt) is amplified in K.
struct reference {
    std::string_view name;
    ld (*value)(ld r, ld eps);
    ld (*cond)(ld r, ld eps);
};

const ld sqrt3 = std::sqrt(3.0L), sqrt5 = std::sqrt(5.0L);

const reference references[] = {
    {"inverse_distance", [](ld r, ld e) { return 1 / (e * r); }, [](ld, ld) { return 1.0L; }},
    {"yukawa", [](ld r, ld e) { return std::exp(-e * r) / r; }, [](ld r, ld e) { return e * r + 1; }},
    {"log", [](ld r, ld) { return -std::log(r); }, [](ld r, ld) { return 1 / std::fabs(std::log(r)); }},
    {"gaussian", [](ld r, ld e) { return std::exp(-(e * r) * (e * r)); },
     [](ld r, ld e) { return 2 * (e * r) * (e * r); }},
    {"exponential", [](ld r, ld e) { return std::exp(-e * r); }, [](ld r, ld e) { return e * r; }},
    {"matern32", [](ld r, ld e) { const ld a = sqrt3 * e * r; return (1 + a) * std::exp(-a); },
     [](ld r, ld e) { const ld a = sqrt3 * e * r; return a * a / (1 + a); }},
    {"matern52", [](ld r, ld e) { const ld s = e * r, a = sqrt5 * s; return (1 + a + 5 * s * s / 3) * std::exp(-a); },
     // exp(-a) and the polynomial's s^2 term are rounded apart: their errors do not cancel.
     [](ld r, ld e) { return sqrt5 * e * r + 1; }},
    {"inverse_multiquadric", [](ld r, ld e) { return 1 / std::sqrt(1 + (e * r) * (e * r)); },
     [](ld r, ld e) { const ld s2 = (e * r) * (e * r); return s2 / (1 + s2); }},
    {"inverse_quadratic", [](ld r, ld e) { return 1 / (1 + (e * r) * (e * r)); },
     [](ld r, ld e) { const ld s2 = (e * r) * (e * r); return 2 * s2 / (1 + s2); }},
    {"multiquadric", [](ld r, ld e) { return -std::sqrt(1 + (e * r) * (e * r)); },
     [](ld r, ld e) { const ld s2 = (e * r) * (e * r); return s2 / (1 + s2); }},
    {"thin_plate_spline", [](ld r, ld e) { return (e * r) * (e * r) * std::log(e * r); },
     [](ld r, ld e) { return std::fabs(2 + 1 / std::log(e * r)); }},
    {"linear", [](ld r, ld e) { return -(e * r); }, [](ld, ld) { return 1.0L; }},
    {"cubic", [](ld r, ld e) { return (e * r) * (e * r) * (e * r); }, [](ld, ld) { return 3.0L; }},
    {"quintic", [](ld r, ld e) { const ld s = e * r; return -(s * s) * (s * s) * s; }, [](ld, ld) { return 5.0L; }},
};

// r2 as the kernel loops form it (differences in T, squares summed in double)
// and the exact distance of the same points.
template <class T>
struct pair_distance {
    double r2;
    ld r;
};

template <class T>
std::vector<pair_distance<T>> random_pairs(std::size_t n, std::uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> coord(-1, 1), expo(-3, 1.3);
    std::normal_distribution<double> dir;
    std::vector<pair_distance<T>> out;
    for (std::size_t i = 0; i < n; ++i) {
        T x[3], y[3];
        double d[3], norm = 0;
        for (auto& c : d) c = dir(g), norm += c * c;
        const double r = std::pow(10.0, expo(g)) / std::sqrt(norm);
        for (int k = 0; k < 3; ++k) x[k] = static_cast<T>(coord(g)), y[k] = static_cast<T>(x[k] + r * d[k]);
        double r2 = 0;
        ld exact = 0;
        for (int k = 0; k < 3; ++k) {
            const T diff = x[k] - y[k];
            r2 = r2 + static_cast<double>(diff) * static_cast<double>(diff);
            exact += static_cast<ld>(diff) * diff;
        }
        out.push_back({r2, std::sqrt(exact)});
    }
    return out;
}

// The kernel's value rounded once to T is within 3 + 3 * cond ulps of the
// formula in double, and so within 0.5 + a sliver of an ulp in float. s carries
// up to about 3 ulps of relative error before K is formed (r2 from three
// rounded squares, sqrt, the constants in eps, the product), amplified by cond.
// The fast arithmetic's 1/sqrt is up to 2 ulp off where today's square root
// and division are correctly rounded: 2 ulps more, in s and in K.
template <class T>
void check_accuracy(bool fast) {
    const auto pairs = random_pairs<T>(20000, sizeof(T));
    for (std::size_t i = 0; i < nelo::builtin_kernel_count; ++i) {
        const reference& ref = references[i];
        ASSERT_EQ(ref.name, nelo::builtin_kernel_names[i]);
        double worst = 0, worst_ratio = 0;
        for (double eps : {1.0, 0.3, 2.5}) {
            nelo::kernel_choice choice = nelo::find_kernel(ref.name, eps);
            choice.fast = fast;
            nelo::visit_kernel(choice, [&](const auto& k) {
                for (const auto& p : pairs) {
                    const T v = static_cast<T>(k(p.r2));
                    const ld exact = ref.value(p.r, eps);
                    const double err = ulp_error<T>(v, exact);
                    const double slack = fast ? 5 : 3;
                    const double tol_double = slack + slack * static_cast<double>(ref.cond(p.r, eps));
                    const double tol = sizeof(T) == 8 ? tol_double : 0.5 + tol_double * 0x1p-29;
                    worst = std::max(worst, err);
                    worst_ratio = std::max(worst_ratio, err / tol);
                    if (err > tol)
                        ADD_FAILURE() << ref.name << " eps " << eps << " r " << static_cast<double>(p.r) << ": "
                                      << v << " vs " << static_cast<double>(exact) << ", " << err << " ulp > "
                                      << tol;
                }
            });
        }
        std::printf("%-6s %-4s %-21s max %8.3f ulp, max/tolerance %.3f\n", sizeof(T) == 8 ? "double" : "float",
                    fast ? "fast" : "", std::string(ref.name).c_str(), worst, worst_ratio);
    }
}

}  // namespace

TEST(Kernels, AgainstLongDoubleDouble) { check_accuracy<double>(false); }
TEST(Kernels, AgainstLongDoubleFloat) { check_accuracy<float>(false); }
TEST(Kernels, FastAgainstLongDoubleDouble) { check_accuracy<double>(true); }
TEST(Kernels, FastAgainstLongDoubleFloat) { check_accuracy<float>(true); }

// The value at s = 0, reached with r2 = 0 or with eps = 0, exactly as in the
// table (+0, not -0, for the kernels that vanish), in both arithmetics; and
// the fast arithmetic's value at r2 = inf is today's.
TEST(Kernels, ValueAtZero) {
    const double at_zero[] = {inf, inf, inf, 1, 1, 1, 1, 1, 1, -1, 0, 0, 0, 0};
    static_assert(std::size(at_zero) == nelo::builtin_kernel_count);
    for (std::size_t i = 0; i < nelo::builtin_kernel_count; ++i) {
        const std::string_view name = nelo::builtin_kernel_names[i];
        for (double eps : {1.0, 0.25, 0.0})
            for (bool fast : {false, true}) {
                nelo::kernel_choice choice = nelo::find_kernel(name, eps);
                choice.fast = fast;
                nelo::visit_kernel(choice, [&](const auto& k) {
                    EXPECT_TRUE(same_bits(k(0.0), at_zero[i]))
                        << name << " eps " << eps << " fast " << fast << ": " << k(0.0);
                    // eps = 0: s = 0 at every distance, except for the kernels of r alone.
                    const bool of_r = name == "inverse_distance" || name == "yukawa" || name == "log";
                    if (eps == 0.0 && !of_r) {
                        EXPECT_TRUE(same_bits(k(2.0), at_zero[i])) << name << " fast " << fast << ": " << k(2.0);
                    }
                });
            }
        for (double eps : {1.0, 0.25, 0.0}) {
            double today = 0, fast = 0;
            nelo::kernel_choice choice = nelo::find_kernel(name, eps);
            nelo::visit_kernel(choice, [&](const auto& k) { today = k(inf); });
            choice.fast = true;
            nelo::visit_kernel(choice, [&](const auto& k) { fast = k(inf); });
            EXPECT_TRUE(same_bits(today, fast) || (std::isnan(today) && std::isnan(fast)))
                << name << " eps " << eps << " at r2 = inf: " << today << " vs " << fast;
        }
    }
    EXPECT_EQ(nelo::yukawa_k(0.0)(4.0), 0.5);  // eps = 0: 1/r
}

// A fast functor's normal(r2), which the loops run while every r2 of a block
// is in [2^-1022, inf), is operator()'s value there, bit for bit.
TEST(Kernels, FastNormalPathHasTheSameBits) {
    std::mt19937 g(7);
    std::uniform_real_distribution<double> expo(-1022, 1023), mant(1, 2);
    std::vector<double> r2{0x1p-1022, std::numeric_limits<double>::max(), 1.0, 4.0};
    for (int i = 0; i < 20000; ++i) r2.push_back(std::ldexp(mant(g), static_cast<int>(expo(g))));
    for (int i = 0; i < 20000; ++i) r2.push_back(std::ldexp(mant(g), static_cast<int>(expo(g) / 50)));
    int with_normal = 0;
    for (std::string_view name : nelo::builtin_kernel_names)
        for (double eps : {1.0, 0.3, 0.0}) {
            nelo::kernel_choice choice = nelo::find_kernel(name, eps);
            choice.fast = true;
            nelo::visit_kernel(choice, [&](const auto& k) {
                if constexpr (nelo::has_normal_path<std::decay_t<decltype(k)>>) {
                    ++with_normal;
                    for (double x : r2)
                        ASSERT_TRUE(same_bits(k.normal(x), k(x)) || (std::isnan(k(x)) && std::isnan(k.normal(x))))
                            << name << " eps " << eps << " r2 " << x << ": " << k.normal(x) << " vs " << k(x);
                }
                using K = std::decay_t<decltype(k)>;
                if constexpr (nelo::has_unit_normal<K>) {
                    EXPECT_EQ(k.unit_scale(), eps == 1.0);
                    if (k.unit_scale()) {
                        for (double x : r2)
                            ASSERT_TRUE(same_bits(typename K::unit_normal{}.normal(x), k(x))) << name << " r2 " << x;
                    }
                }
            });
        }
    EXPECT_EQ(with_normal, 3);  // inverse_distance
}

// inverse_distance with eps = 1 is the default kernel, bit for bit.
TEST(Kernels, InverseDistanceIsTheDefaultKernel) {
    std::mt19937 g(5);
    std::uniform_real_distribution<double> u(-1, 1);
    const nelo::inverse_distance_k k(1.0);
    for (int i = 0; i < 20000; ++i) {
        nelo::point_t<double, 3> xd, yd;
        nelo::point_t<float, 3> xf, yf;
        for (int d = 0; d < 3; ++d) xd[d] = u(g), yd[d] = i % 100 ? u(g) : xd[d];
        for (int d = 0; d < 3; ++d) xf[d] = static_cast<float>(xd[d]), yf[d] = static_cast<float>(yd[d]);
        auto r2 = [](const auto& x, const auto& y) {
            double s = 0;
            for (int d = 0; d < 3; ++d) s = s + double(x[d] - y[d]) * double(x[d] - y[d]);
            return s;
        };
        ASSERT_TRUE(same_bits(k(r2(xd, yd)), nelo::default_kernel<double, 3>()(xd, yd))) << i;
        ASSERT_TRUE(same_bits(static_cast<float>(k(r2(xf, yf))), nelo::default_kernel<float, 3>()(xf, yf))) << i;
    }
}

// Every kernel in a vectorised loop (at two widths) and in a scalar loop: the
// same bits, over zero, subnormal, tiny, ordinary, huge, infinite and nan r2
// (nan results included: their sign must not depend on operand order).
TEST(Kernels, SameBitsAtEverySimdWidth) {
    std::mt19937 g(6);
    std::uniform_real_distribution<double> expo(-12, 6);
    std::vector<double> r2{0.0, 0x1p-1074, 1e-300, 1e300, inf, 1.0, std::numeric_limits<double>::quiet_NaN(), -1.0};
    for (int i = 0; i < 20000; ++i) r2.push_back(std::pow(10.0, expo(g)));
    for (std::string_view name : nelo::builtin_kernel_names)
        for (double eps : {1.0, 0.3, 7.0})
            for (bool fast : {false, true}) {
                nelo::kernel_choice choice = nelo::find_kernel(name, eps);
                choice.fast = fast;
                nelo::visit_kernel(choice, [&](const auto& k) {
                    const auto out = map_all_widths(k, r2);
                    for (int w = 1; w < 3; ++w)
                        EXPECT_EQ(std::memcmp(out[0].data(), out[w].data(), r2.size() * sizeof(double)), 0)
                            << name << " eps " << eps << " fast " << fast << ", loop " << w;
                });
            }
}

TEST(Kernels, NamesAndLookup) {
    const std::vector<std::string_view> expect{"inverse_distance", "yukawa", "log", "gaussian", "exponential",
                                               "matern32", "matern52", "inverse_multiquadric", "inverse_quadratic",
                                               "multiquadric", "thin_plate_spline", "linear", "cubic", "quintic"};
    ASSERT_EQ(std::vector<std::string_view>(nelo::builtin_kernel_names.begin(), nelo::builtin_kernel_names.end()),
              expect);
    for (std::size_t i = 0; i < expect.size(); ++i) {
        const nelo::kernel_choice c = nelo::find_kernel(expect[i], 0.5);
        EXPECT_EQ(c.index, i);
        EXPECT_EQ(c.name(), expect[i]);
        EXPECT_EQ(c.epsilon, 0.5);
        nelo::visit_kernel(c, [&](const auto& k) { EXPECT_EQ(k.name, expect[i]); });
    }
    EXPECT_EQ(nelo::kernel_choice{}.name(), "inverse_distance");
    const std::string names =
        "inverse_distance, yukawa, log, gaussian, exponential, matern32, matern52, inverse_multiquadric, "
        "inverse_quadratic, multiquadric, thin_plate_spline, linear, cubic, quintic";
    expect_error([] { nelo::find_kernel("Gaussian", 1.0); }, "src/nelo",
                 "unknown kernel 'Gaussian'; expected one of: " + names);
    expect_error([] { nelo::find_kernel("", 1.0); }, "src/nelo", "unknown kernel ''; expected one of: " + names);
    for (auto [eps, text] : {std::pair{-1.0, "-1"}, {-0x1p-1074, "-4.94066e-324"}, {inf, "inf"},
                             {std::numeric_limits<double>::quiet_NaN(), "nan"}})
        expect_error([eps = eps] { nelo::find_kernel("gaussian", eps); }, "src/nelo",
                     std::string("kernel 'gaussian' needs epsilon finite and >= 0 but ") + text);
}

// h = f'(r) / r and h2 = h'(r) / r of every kernel (both arithmetics) against
// central differences of the long double formula above: independent of the
// derivative formulas in builtin.hpp. r from 0.05 to 5, eps in {1, 0.3, 2.5}.
TEST(Kernels, DerivativesAgainstDifferences) {
    auto h_ref = [](const reference& ref, ld r, ld e) {
        const ld dr = r * 1e-6L;
        return (ref.value(r + dr, e) - ref.value(r - dr, e)) / (2 * dr) / r;
    };
    for (std::size_t i = 0; i < nelo::builtin_kernel_count; ++i) {
        const reference& ref = references[i];
        for (double eps : {1.0, 0.3, 2.5})
            for (bool fast : {false, true}) {
                nelo::kernel_choice choice = nelo::find_kernel(ref.name, eps);
                choice.fast = fast;
                nelo::visit_kernel(choice, [&](const auto& k) {
                    for (double r = 0.05; r < 5; r *= 1.37) {
                        const double r2 = r * r;
                        const ld h = h_ref(ref, r, eps);
                        const ld dr = r * 1e-5L;  // small: the Gaussian falls fast at large eps * r
                        const ld h2 = (h_ref(ref, r + dr, eps) - h_ref(ref, r - dr, eps)) / (2 * dr) / r;
                        // scale: the terms the derivative is made of, so a cancelling sum is not asked for
                        const ld fs = std::fabs(ref.value(r, eps)) / (r * r) + std::fabs(h) + 1e-300L;
                        const ld hs = fs / (r * r) + std::fabs(h2) + 1e-300L;
                        EXPECT_LE(std::fabs(k.h(r2) - h) / fs, 1e-6L) << ref.name << " eps " << eps << " r " << r;
                        EXPECT_LE(std::fabs(k.h2(r2) - h2) / hs, 1e-5L) << ref.name << " eps " << eps << " r " << r;
                    }
                    // r2 = 0: both factors are selected to exactly 0
                    EXPECT_TRUE(same_bits(nelo::grad_factor(k, 0.0, false), 0.0)) << ref.name;
                    EXPECT_TRUE(same_bits(nelo::grad_factor2(k, 0.0, false), 0.0)) << ref.name;
                });
            }
    }
    // eps = 0 keeps thin_plate_spline's derivatives at 0 (not 0 * -inf)
    EXPECT_TRUE(same_bits(nelo::thin_plate_spline_k(0.0).h(2.0), 0.0));
}

namespace {

// Inputs of the gradient and dipole block loop: W targets, sources with two
// columns of charges and dipoles. Sources 4 and 9 lie on targets (4 written
// with -0 coordinates, equal to +0), and in double source 12 differs from its
// target by so little that r2 underflows to 0. Accumulators from start, or -0
// (then a pair that adds -0 keeps it, one that adds +0 does not).
template <class T, int DIM, int W = nelo::block_width<T>>
struct full_inputs {
    static constexpr std::size_t ns = 23, cols = 2;
    alignas(64) T tx[DIM][W];
    std::array<std::vector<T>, DIM> sx;
    std::vector<T> sw, sn, pa, ga;
    full_inputs(unsigned seed, bool minus_zero) {
        std::mt19937 g(seed);
        std::uniform_real_distribution<double> u(-1, 1);
        for (int d = 0; d < DIM; ++d)
            for (int l = 0; l < W; ++l) tx[d][l] = T(u(g));
        for (int d = 0; d < DIM; ++d) {
            for (std::size_t j = 0; j < ns; ++j) sx[d].push_back(T(u(g)));
            tx[d][1] = T(0);
            sx[d][4] = T(-0.0);
            sx[d][9] = tx[d][5];
            if constexpr (sizeof(T) == 8) {
                tx[d][7] = 1e-200;
                sx[d][12] = 0.0;
            }
        }
        for (std::size_t q = 0; q < ns * cols; ++q) sw.push_back(T(u(g)));
        for (std::size_t q = 0; q < ns * cols * DIM; ++q) sn.push_back(T(u(g)));
        // accumulators that are not +0, one of them -0
        for (std::size_t q = 0; q < cols * W; ++q) pa.push_back(T(u(g)));
        for (std::size_t q = 0; q < cols * DIM * W; ++q) ga.push_back(T(u(g)));
        if (minus_zero) {
            for (auto& v : pa) v = T(-0.0);
            for (auto& v : ga) v = T(-0.0);
        }
    }
};

template <class T>
bool same_vector_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// run(tx, pa, ga, sx, sw, sn, begin, end, skip) on every combination of
// outputs and inputs, against full_block_generic: the same bits, over sources
// 2 .. ns-1 (a block that starts inside the source list) and over each of the
// sources at distance 0 alone, from -0.
template <class T, int DIM, class K, class Run>
void expect_generic_bits(const K& k, Run&& run, const char* what) {
    constexpr int W = nelo::block_width<T>;
    using range = std::pair<std::size_t, std::size_t>;
    for (int combo = 0; combo < 16; ++combo)
        for (bool skip : {false, true})
        for (const auto& [begin, end] : {range{2, full_inputs<T, DIM>::ns}, range{4, 5}, range{9, 10}, range{12, 13}}) {
            const bool p = combo & 1, gr = combo & 2, w = combo & 4, n = combo & 8;
            full_inputs<T, DIM> a(combo + 1, end == begin + 1), b(combo + 1, end == begin + 1);
            const T* sx[DIM];
            for (int d = 0; d < DIM; ++d) sx[d] = a.sx[d].data();
            auto args = [&](full_inputs<T, DIM>& in) {
                return std::tuple{p ? in.pa.data() : nullptr, gr ? in.ga.data() : nullptr, w ? in.sw.data() : nullptr,
                                  n ? in.sn.data() : nullptr};
            };
            const auto [pa, ga, sw, sn] = args(a);
            run(a.tx, pa, ga, sx, sw, sn, begin, end, skip);
            const auto [pb, gb, swb, snb] = args(b);
            nelo::full_block_generic<T, DIM, W>(b.tx, pb, gb, b.cols, sx, swb, snb, begin, end, k, skip);
            SCOPED_TRACE(std::string(what) + " potential " + std::to_string(p) + " gradient " + std::to_string(gr) +
                         " charges " + std::to_string(w) + " dipoles " + std::to_string(n) + " skip " +
                         std::to_string(skip) + " sources " + std::to_string(begin) + ".." + std::to_string(end));
            EXPECT_TRUE(same_vector_bits(a.pa, b.pa));
            EXPECT_TRUE(same_vector_bits(a.ga, b.ga));
        }
}

// The compiled combinations of one kernel, called directly (whatever
// fast_full_block says for this build); the others run the generic loop.
template <class T, int DIM, class K>
void expect_fast_bits(const K& k, const char* what) {
    constexpr int W = nelo::block_width<T>;
    expect_generic_bits<T, DIM>(
        k,
        [&](const T(&tx)[DIM][W], T* pa, T* ga, const T* const* sx, const T* sw, const T* sn, std::size_t b,
            std::size_t e, bool skip) {
            using namespace nelo::kernel_detail;
            const std::size_t cols = 2;
            if (pa && ga && sw && !sn)
                full_block_fast<T, DIM, W, true, true, false>(tx, pa, ga, cols, sx, sw, sn, b, e, k, skip);
            else if (pa && !ga && !sw && sn)
                full_block_fast<T, DIM, W, false, false, true>(tx, pa, ga, cols, sx, sw, sn, b, e, k, skip);
            else if (pa && ga && !sw && sn)
                full_block_fast<T, DIM, W, true, false, true>(tx, pa, ga, cols, sx, sw, sn, b, e, k, skip);
            else if (pa && ga && sw && sn)
                full_block_fast<T, DIM, W, true, true, true>(tx, pa, ga, cols, sx, sw, sn, b, e, k, skip);
            else
                nelo::full_block_generic<T, DIM, W>(tx, pa, ga, cols, sx, sw, sn, b, e, k, skip);
        },
        what);
}

}  // namespace

// The gradient and dipole loop compiled per combination gives the generic
// loop's bits: coincident pairs (kept and left out), an r2 that underflows to
// 0, -0 coordinates and accumulators, two columns. full_block as the solvers
// call it, and the compiled loops of a few kernels directly.
TEST(Kernels, GradientLoopHasTheGenericLoopsBits) {
    auto through_full_block = [](auto k, auto tag) {
        using T = decltype(tag);
        constexpr int DIM = sizeof(T) == 8 ? 3 : 2, W = nelo::block_width<T>;
        expect_generic_bits<T, DIM>(
            k,
            [&](const T(&tx)[DIM][W], T* pa, T* ga, const T* const* sx, const T* sw, const T* sn, std::size_t b,
                std::size_t e, bool skip) { nelo::full_block<T, DIM, W>(tx, pa, ga, 2, sx, sw, sn, b, e, k, skip);
            },
            "full_block");
    };
    through_full_block(nelo::inverse_distance_k<false>(1.0), double());
    through_full_block(nelo::inverse_distance_k<false>(0.7), float());
    expect_fast_bits<double, 3>(nelo::inverse_distance_k<true>(1.0), "fast 1/r");
    expect_fast_bits<double, 3>(nelo::gaussian_k(1.3), "gaussian");
    expect_fast_bits<double, 3>(nelo::thin_plate_spline_k(0.8), "thin_plate_spline");
}
