// The built-in kernels chosen by name, as functors of the squared distance.
//
// Every kernel is K(r) with r = |x - y| and s = epsilon * r. The loops compute
// r2 as the default kernel does (differences in T, squares summed in double),
// call k(r2), which works in double only, and round the result to T once:
// static_cast<T>(k(r2)). Each operator() is one fixed sequence of IEEE
// operations and selects, with exp and log from math/elementary.hpp, so a loop
// over targets vectorises and gives the same bits at every SIMD width and with
// every build flag. Constants that depend on epsilon are formed once, in
// double, when the functor is made (the "once" column).
//
// | name                 | once                       | operator()(r2), in this order                              | fast_arithmetic, in this order           | r2 = 0 |
// |----------------------|----------------------------|------------------------------------------------------------|------------------------------------------|--------|
// | inverse_distance     | ie = 1 / eps               | ie / sqrt(r2)                                              | ie * rsqrt(r2)                           | inf    |
// | yukawa               | m = -eps                   | r = sqrt(r2); exp(m * r) / r                               | (same, measured)                         | inf    |
// | log                  | (eps unused)               | -0.5 * log(r2)                                             | (same)                                   | inf    |
// | gaussian             | m = -(eps * eps)           | exp(m * r2)                                                | (same)                                   | 1      |
// | exponential          | m = -eps                   | exp(m * sqrt(r2))                                          | (same, measured)                         | 1      |
// | matern32             | m = -(sqrt(3) * eps)       | n = m * sqrt(r2); (1 - n) * exp(n)                         | (same, measured)                         | 1      |
// | matern52             | m = -(sqrt(5) * eps),      | n = m * sqrt(r2); ((1 - n) + c2 * r2) * exp(n)             | (same, measured)                         | 1      |
// |                      | c2 = (5 * (eps * eps)) / 3 |                                                            |                                          |        |
// | inverse_multiquadric | e2 = eps * eps             | 1 / sqrt(1 + e2 * r2)                                      | rsqrt(1 + e2 * r2)                       | 1      |
// | inverse_quadratic    | e2 = eps * eps             | 1 / (1 + e2 * r2)                                          | (same)                                   | 1      |
// | multiquadric         | e2 = eps * eps             | 0 - sqrt(1 + e2 * r2)                                      | (same, measured)                         | -1     |
// | thin_plate_spline    | e2 = eps * eps             | s2 = e2 * r2; l = log(s2); s2 * (0.5 * (l > -inf ? l : 0)) | (same)                                   | 0      |
// | linear               |                            | 0 - eps * sqrt(r2)                                         | (same, measured)                         | 0      |
// | cubic                | e2 = eps * eps             | (e2 * r2) * (eps * sqrt(r2))                               | (same, measured)                         | 0      |
// | quintic              | e2 = eps * eps             | s2 = e2 * r2; 0 - (s2 * s2) * (eps * sqrt(r2))             | (same, measured)                         | 0      |
//
// Derivatives (gradients and dipoles). Each functor also gives, in double,
// h(r2) = f'(r) / r and h2(r2) = h'(r) / r, so that grad_x K = h * (x - y),
// grad_y K = -h * (x - y) and grad_x (h * (x - y) . n) = h * n + h2 * (x - y)
// * ((x - y) . n). r = sqrt(r2), q = fixed_rsqrt(r2), the other names those
// of the value's table (inverse_multiquadric's fast value gives its fast p):
//
// | name                 | h(r2), in this order                            | h2(r2), in this order                             |
// |----------------------|-------------------------------------------------|---------------------------------------------------|
// | inverse_distance     | (0 - ie) / (r2 * r)                             | (3 * ie) / ((r2 * r2) * r)                        |
// |   fast_arithmetic    | (0 - ie) * ((q * q) * q)                        | (3 * ie) * (((q * q) * (q * q)) * q)              |
// | yukawa               | (e * (n - 1)) / (r2 * r), n = m * r, e = exp(n) | (e * ((3 - 3 * n) + e2 * r2)) / ((r2 * r2) * r)   |
// | log                  | -1 / r2                                         | 2 / (r2 * r2)                                     |
// | gaussian             | m2 * exp(m * r2), m2 = 2 * m                    | (m2 * m2) * exp(m * r2)                           |
// | exponential          | (m * e) / r, n = m * r, e = exp(n)              | ((m * e) * (n - 1)) / (r2 * r)                    |
// | matern32             | ma2 * exp(m * r), ma2 = -(3 * (eps * eps))      | (a3 * exp(m * r)) / r, a3 = (m * m) * (0 - m)     |
// | matern52             | (0 - c2) * ((1 - n) * exp(n)), n = m * r        | ((c2 * c2) * 3) * exp(m * r)                      |
// | inverse_multiquadric | (0 - e2) * ((p * p) * p), p = the value         | ((3 * e2) * e2) * (((p * p) * (p * p)) * p)       |
// | inverse_quadratic    | (-2 * e2) * (p * p), p = the value              | ((8 * e2) * e2) * ((p * p) * p)                   |
// | multiquadric         | (0 - e2) / sqrt(1 + e2 * r2)                    | (e2 * e2) / (u * sqrt(u)), u = 1 + e2 * r2        |
// | thin_plate_spline    | e2 * (l + 1), l = log(e2 * r2), -inf -> 0       | (2 * e2) / r2                                     |
// | linear               | (0 - eps) / r                                   | eps / (r2 * r)                                    |
// | cubic                | (3 * (e2 * eps)) * r                            | (3 * (e2 * eps)) / r                              |
// | quintic              | ((-5 * (e2 * e2)) * eps) * (r2 * r)             | ((-15 * (e2 * e2)) * eps) * r                     |
//
// The r2 = 0 convention: a pair at distance 0 contributes exactly 0 to every
// gradient and dipole sum, for every kernel (the engine selects 0 in place of
// h and h2 there, so no 0 * inf); grad_factor(2) below make that selection. It
// also covers distinct points whose differences underflow to r2 = 0. fast
// arithmetic changes only the rows marked, as in the value's table.
//
// The fast column (the fast_arithmetic setting; math/rsqrt.hpp): rsqrt is
// fixed_rsqrt, within 2 ulp of 1/sqrt (the correctly rounded square root and
// division of today's column). It replaces a square root and a division, and
// keeps the values at r2 = 0 and inf. Where a formula has only a square root,
// or an exp beside it, fixed arithmetic was measured slower (bench/kernels_cpp:
// 0.67-0.85x for yukawa, exponential and the Materns, whose exp keeps the
// multipliers busy while the divider works beside them; 0.68x multiquadric;
// 0.8-1.1x linear, cubic and quintic), so those keep today's formula ("same,
// measured"). inverse_quadratic keeps its division: a reciprocal from rsqrt
// would cost as much and round twice.
//
// Why this order: even powers of s come from r2 without a square root (the
// Gaussian costs one multiply and one exp; the (multi)quadrics one multiply, an
// add and a square root or divide); odd powers multiply eps by sqrt(r2).
// inverse_distance with eps = 1 has ie = 1 exactly and is then 1.0 / sqrt(r2),
// the default kernel's arithmetic bit for bit. "0 - ..." makes the value at
// r2 = 0 +0 rather than -0. The value at r2 = 0 falls out of each formula
// except for thin_plate_spline (0 * -inf), which replaces log(0) by 0.
//
// No value is negated by a unary minus; signs sit in the constants
// (exp(m * r), not exp(-(eps * r))) or come from a subtraction. For numbers
// that changes nothing (1 - n with n = -a rounds as 1 + a), but it fixes the
// sign of a NaN result (from a NaN or negative r2): GCC treats -(c * x) and
// (-c) * x as the same, and picked one in a vectorised loop and the other in
// the scalar loop, and a negated NaN meeting the unnegated one in a product
// leaves the sign to the operand order the compiler chooses. Without negations
// every NaN in a kernel descends from one NaN and keeps its bits.
//
// eps = 0 is accepted: s = 0 at every distance, so the kernels of s take their
// r2 = 0 value everywhere (inverse_distance is inf); yukawa becomes 1/r.
//
// The formulas are evaluated as written for every r2, so an infinite r2 (only
// from infinite or overflowing coordinates) gives their IEEE value, e.g. nan
// for matern (inf * 0) and, with eps = 0, for the kernels multiplying eps by r.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "math/elementary.hpp"
#include "math/rsqrt.hpp"
#include "base/error.hpp"

namespace nelo {

// FAST (the fast_arithmetic setting) replaces 1 / sqrt by fixed_rsqrt
// (math/rsqrt.hpp). A FAST functor with a normal() also gives its value for r2
// in the normal range [2^-1022, inf) without the selects for the other r2, bit
// for bit the value of operator() there.
template <bool FAST = false>
struct inverse_distance_k {
    static constexpr std::string_view name = "inverse_distance";
    double inv_eps;
    explicit inverse_distance_k(double eps) : inv_eps(1.0 / eps) {}
    double operator()(double r2) const {
        if constexpr (FAST)
            return inv_eps * fixed_rsqrt(r2);
        else
            return inv_eps / std::sqrt(r2);
    }
    double normal(double r2) const requires FAST { return inv_eps * fixed_rsqrt_normal(r2); }
    // With inv_eps = 1 the product is the root itself, bit for bit: the loops
    // then run unit_normal and save a multiplication per pair.
    bool unit_scale() const requires FAST { return inv_eps == 1.0; }
    struct unit_normal {
        double normal(double r2) const { return fixed_rsqrt_normal(r2); }
    };
    double h(double r2) const {
        if constexpr (FAST) {
            const double q = fixed_rsqrt(r2);
            return (0.0 - inv_eps) * ((q * q) * q);
        } else {
            return (0.0 - inv_eps) / (r2 * std::sqrt(r2));
        }
    }
    double h2(double r2) const {
        if constexpr (FAST) {
            const double q = fixed_rsqrt(r2);
            return (3.0 * inv_eps) * (((q * q) * (q * q)) * q);
        } else {
            return (3.0 * inv_eps) / ((r2 * r2) * std::sqrt(r2));
        }
    }
};

struct yukawa_k {
    static constexpr std::string_view name = "yukawa";
    double neg_eps;
    double eps2;
    explicit yukawa_k(double eps) : neg_eps(-eps), eps2(eps * eps) {}
    double operator()(double r2) const {
        const double r = std::sqrt(r2);
        return fixed_exp(neg_eps * r) / r;
    }
    double h(double r2) const {
        const double r = std::sqrt(r2), n = neg_eps * r;
        return (fixed_exp(n) * (n - 1.0)) / (r2 * r);
    }
    double h2(double r2) const {
        const double r = std::sqrt(r2), n = neg_eps * r;
        return (fixed_exp(n) * ((3.0 - 3.0 * n) + eps2 * r2)) / ((r2 * r2) * r);
    }
};

struct log_k {
    static constexpr std::string_view name = "log";
    explicit log_k(double) {}
    double operator()(double r2) const { return -0.5 * fixed_log(r2); }
    double h(double r2) const { return -1.0 / r2; }
    double h2(double r2) const { return 2.0 / (r2 * r2); }
};

struct gaussian_k {
    static constexpr std::string_view name = "gaussian";
    double neg_eps2;
    double m2, c4;
    explicit gaussian_k(double eps) : neg_eps2(-(eps * eps)), m2(2.0 * neg_eps2), c4(m2 * m2) {}
    double operator()(double r2) const { return fixed_exp(neg_eps2 * r2); }
    double h(double r2) const { return m2 * fixed_exp(neg_eps2 * r2); }
    double h2(double r2) const { return c4 * fixed_exp(neg_eps2 * r2); }
};

struct exponential_k {
    static constexpr std::string_view name = "exponential";
    double neg_eps;
    explicit exponential_k(double eps) : neg_eps(-eps) {}
    double operator()(double r2) const { return fixed_exp(neg_eps * std::sqrt(r2)); }
    double h(double r2) const {
        const double r = std::sqrt(r2);
        return (neg_eps * fixed_exp(neg_eps * r)) / r;
    }
    double h2(double r2) const {
        const double r = std::sqrt(r2), n = neg_eps * r;
        return ((neg_eps * fixed_exp(n)) * (n - 1.0)) / (r2 * r);
    }
};

struct matern32_k {
    static constexpr std::string_view name = "matern32";
    double neg_c;
    double ma2, a3;
    explicit matern32_k(double eps)
        : neg_c(-(std::sqrt(3.0) * eps)), ma2(-(3.0 * (eps * eps))), a3((neg_c * neg_c) * (0.0 - neg_c)) {}
    double operator()(double r2) const {
        const double na = neg_c * std::sqrt(r2);
        return (1.0 - na) * fixed_exp(na);
    }
    double h(double r2) const { return ma2 * fixed_exp(neg_c * std::sqrt(r2)); }
    double h2(double r2) const {
        const double r = std::sqrt(r2);
        return (a3 * fixed_exp(neg_c * r)) / r;
    }
};

struct matern52_k {
    static constexpr std::string_view name = "matern52";
    double neg_c, c2, mc2, c4;
    explicit matern52_k(double eps)
        : neg_c(-(std::sqrt(5.0) * eps)), c2((5.0 * (eps * eps)) / 3.0), mc2(0.0 - c2), c4((c2 * c2) * 3.0) {}
    double operator()(double r2) const {
        const double na = neg_c * std::sqrt(r2);
        return ((1.0 - na) + c2 * r2) * fixed_exp(na);
    }
    double h(double r2) const {
        const double na = neg_c * std::sqrt(r2);
        return mc2 * ((1.0 - na) * fixed_exp(na));
    }
    double h2(double r2) const { return c4 * fixed_exp(neg_c * std::sqrt(r2)); }
};

template <bool FAST = false>
struct inverse_multiquadric_k {
    static constexpr std::string_view name = "inverse_multiquadric";
    double eps2;
    explicit inverse_multiquadric_k(double eps) : eps2(eps * eps) {}
    double operator()(double r2) const {
        if constexpr (FAST)
            return fixed_rsqrt(1.0 + eps2 * r2);
        else
            return 1.0 / std::sqrt(1.0 + eps2 * r2);
    }
    double h(double r2) const {
        const double p = (*this)(r2);
        return (0.0 - eps2) * ((p * p) * p);
    }
    double h2(double r2) const {
        const double p = (*this)(r2);
        return ((3.0 * eps2) * eps2) * (((p * p) * (p * p)) * p);
    }
};

struct inverse_quadratic_k {
    static constexpr std::string_view name = "inverse_quadratic";
    double eps2;
    explicit inverse_quadratic_k(double eps) : eps2(eps * eps) {}
    double operator()(double r2) const { return 1.0 / (1.0 + eps2 * r2); }
    double h(double r2) const {
        const double p = (*this)(r2);
        return (-2.0 * eps2) * (p * p);
    }
    double h2(double r2) const {
        const double p = (*this)(r2);
        return ((8.0 * eps2) * eps2) * ((p * p) * p);
    }
};

struct multiquadric_k {
    static constexpr std::string_view name = "multiquadric";
    double eps2;
    explicit multiquadric_k(double eps) : eps2(eps * eps) {}
    double operator()(double r2) const { return 0.0 - std::sqrt(1.0 + eps2 * r2); }
    double h(double r2) const { return (0.0 - eps2) / std::sqrt(1.0 + eps2 * r2); }
    double h2(double r2) const {
        const double u = 1.0 + eps2 * r2;
        return (eps2 * eps2) / (u * std::sqrt(u));
    }
};

struct thin_plate_spline_k {
    static constexpr std::string_view name = "thin_plate_spline";
    double eps2;
    explicit thin_plate_spline_k(double eps) : eps2(eps * eps) {}
    double operator()(double r2) const {
        // log(0) = -inf replaced by 0 gives +0 at s2 = 0. A select on s2 after
        // the log would let GCC move the log into a branch (see bit_select).
        const double s2 = eps2 * r2;
        const double l = fixed_log(s2);
        return s2 * (0.5 * bit_select(l > -HUGE_VAL, l, 0.0));
    }
    // With eps = 0 (s2 = 0 everywhere) l is replaced as in operator(), so h
    // and h2 are 0 rather than 0 * -inf.
    double h(double r2) const {
        const double l = fixed_log(eps2 * r2);
        return eps2 * (bit_select(l > -HUGE_VAL, l, 0.0) + 1.0);
    }
    double h2(double r2) const { return (2.0 * eps2) / r2; }
};

struct linear_k {
    static constexpr std::string_view name = "linear";
    double eps;
    explicit linear_k(double e) : eps(e) {}
    double operator()(double r2) const { return 0.0 - eps * std::sqrt(r2); }
    double h(double r2) const { return (0.0 - eps) / std::sqrt(r2); }
    double h2(double r2) const { return eps / (r2 * std::sqrt(r2)); }
};

struct cubic_k {
    static constexpr std::string_view name = "cubic";
    double eps, eps2;
    explicit cubic_k(double e) : eps(e), eps2(e * e) {}
    double operator()(double r2) const { return (eps2 * r2) * (eps * std::sqrt(r2)); }
    double h(double r2) const { return (3.0 * (eps2 * eps)) * std::sqrt(r2); }
    double h2(double r2) const { return (3.0 * (eps2 * eps)) / std::sqrt(r2); }
};

struct quintic_k {
    static constexpr std::string_view name = "quintic";
    double eps, eps2;
    explicit quintic_k(double e) : eps(e), eps2(e * e) {}
    double operator()(double r2) const {
        const double s2 = eps2 * r2;
        return 0.0 - (s2 * s2) * (eps * std::sqrt(r2));
    }
    double h(double r2) const { return ((-5.0 * (eps2 * eps2)) * eps) * (r2 * std::sqrt(r2)); }
    double h2(double r2) const { return ((-15.0 * (eps2 * eps2)) * eps) * std::sqrt(r2); }
};

// h and h2 of kernel k at r2 with the r2 = 0 convention (both 0 there, or
// where zero is set: a pair left out). Selected by bit masks, so the
// discarded value (inf, nan) never reaches a sum.
template <class K>
inline double grad_factor(const K& k, double r2, bool zero) {
    return bit_select(zero | (r2 == 0.0), 0.0, k.h(r2));
}
template <class K>
inline double grad_factor2(const K& k, double r2, bool zero) {
    return bit_select(zero | (r2 == 0.0), 0.0, k.h2(r2));
}

// The functor types in the order of the names (the first is the default), with
// the arithmetic of today's formulas or (FAST) the fast one.
template <bool FAST>
using builtin_kernels_of =
    std::tuple<inverse_distance_k<FAST>, yukawa_k, log_k, gaussian_k, exponential_k, matern32_k, matern52_k,
               inverse_multiquadric_k<FAST>, inverse_quadratic_k, multiquadric_k, thin_plate_spline_k, linear_k,
               cubic_k, quintic_k>;
using builtin_kernels = builtin_kernels_of<false>;

inline constexpr std::size_t builtin_kernel_count = std::tuple_size_v<builtin_kernels>;

inline constexpr auto builtin_kernel_names = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::tuple_element_t<I, builtin_kernels>::name...};
}(std::make_index_sequence<builtin_kernel_count>{});

// A validated choice: index into builtin_kernels, epsilon, and the arithmetic
// (fast: the FAST functors).
struct kernel_choice {
    std::size_t index = 0;
    double epsilon = 1.0;
    bool fast = false;
    std::string_view name() const { return builtin_kernel_names[index]; }
};

namespace builtin_detail {

template <class Kernels, std::size_t I = 0, class F>
decltype(auto) visit_in(const kernel_choice& k, F&& f) {
    if constexpr (I + 1 < builtin_kernel_count) {
        if (k.index != I) return visit_in<Kernels, I + 1>(k, std::forward<F>(f));
    }
    return f(std::tuple_element_t<I, Kernels>(k.epsilon));
}

}  // namespace builtin_detail

// The kernel called name with this epsilon. Throws nelo::error for an unknown
// name (listing the names), for an epsilon that is negative or not finite, and
// for one so large that a power of it the functor forms overflows (eps * eps
// for the values of most kernels, higher powers in the derivatives): such a
// constant meets r2 = 0, or an exp that underflows, as inf * 0 = NaN. The
// functor is probed where that shows, r2 = 0 and 1; normal epsilons give no
// NaN there, so they pass as before.
inline kernel_choice find_kernel(std::string_view name, double epsilon) {
    std::size_t i = 0;
    while (i < builtin_kernel_count && builtin_kernel_names[i] != name) ++i;
    if (i == builtin_kernel_count) {
        std::string names;
        for (std::string_view n : builtin_kernel_names) names += (names.empty() ? "" : ", ") + std::string(n);
        NELO_FAIL("src/nelo", "unknown kernel '%s'; expected one of: %s", std::string(name).c_str(), names.c_str());
    }
    if (!(epsilon >= 0.0 && epsilon < HUGE_VAL))
        NELO_FAIL("src/nelo", "kernel '%s' needs epsilon finite and >= 0 but %g", std::string(name).c_str(), epsilon);
    const kernel_choice k{i, epsilon};
    const bool overflows = builtin_detail::visit_in<builtin_kernels>(k, [](const auto& f) {
        return std::isnan(f(0.0)) || std::isnan(f(1.0)) || std::isnan(f.h(1.0)) || std::isnan(f.h2(1.0));
    });
    if (overflows)
        NELO_FAIL("src/nelo",
                  "kernel '%s' cannot take epsilon %g: a power of epsilon its values or derivatives form overflows "
                  "double (epsilon squared above 1.3e154 for most kernels, less where the derivatives take higher "
                  "powers)",
                  std::string(name).c_str(), epsilon);
    return k;
}


// f(functor) with the functor of the chosen kernel and arithmetic: one
// instantiation of f per kernel and arithmetic, so the caller's loop is
// compiled (and vectorised) for each. The kernels that have no fast formula
// give the same functor type either way.
template <class F>
decltype(auto) visit_kernel(const kernel_choice& k, F&& f) {
    if (k.fast) return builtin_detail::visit_in<builtin_kernels_of<true>>(k, std::forward<F>(f));
    return builtin_detail::visit_in<builtin_kernels_of<false>>(k, std::forward<F>(f));
}

}  // namespace nelo
