// Deterministic exp and log in double for the built-in kernels.
//
// The C library's exp and log may differ between libm versions and between
// their scalar and vector variants, so a kernel built on them would not give the
// same bits with every build. These are written out instead: each is one fixed
// sequence of IEEE additions, multiplications, one division (log only), integer
// bit operations and selects. There are no branches and no tables, so GCC
// vectorises a loop over lanes that calls them, and the build flags
// (-ffp-contract=off, no fast-math) keep every operation as written: the bits
// are the same at every SIMD width and with every -march.
//
// Accuracy (tests/cpp/test_elementary.cpp, 1e6 arguments over the whole range,
// against a 64-bit-mantissa reference): below 1 ulp of the exact value, so the
// result is the correctly rounded one or its neighbour. Subnormal results of
// exp are rounded twice (the normal-range value, then to the subnormal grid) and
// stay within 1 ulp of that grid.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace nelo {

// c ? a : b through bit masks, with a and b both computed whatever c is. A
// plain ?: lets GCC move the work of an arm into a branch (or specialise the
// code after a clamp for the clamped constant); AVX-512 if-converts that with
// masked operations, but SSE and AVX2 cannot (the arm's floating-point
// operations might trap), and the loop is then not vectorised at all.
inline double bit_select(bool c, double a, double b) {
    const std::uint64_t m = std::uint64_t{0} - static_cast<std::uint64_t>(c);
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & m) | (std::bit_cast<std::uint64_t>(b) & ~m));
}

namespace elementary_detail {

// Adding 1.5 * 2^52 rounds a double of magnitude below 2^51 to an integer k held
// in the low bits of the sum: bits(sum) = bits(1.5 * 2^52) + k (two's complement).
inline constexpr double round_shift = 0x1.8p52;
inline constexpr std::uint64_t round_shift_bits = 0x4338000000000000ull;

// 2^e for an integer e in [-1022, 1023] given as bits(round_shift + e).
inline double pow2_from_shifted(std::uint64_t shifted_bits) {
    return std::bit_cast<double>((shifted_bits - round_shift_bits + 1023u) << 52);
}

}  // namespace elementary_detail

// e^x. exp(-inf) = 0, exp(+inf) = inf, exp(nan) = nan; overflow gives inf,
// underflow 0 (through subnormals).
//
// x = k ln2 + r with |r| <= ln2/2 (ln2 split into a 32-bit high part, so that
// hi = x - k ln2_hi is exact, and a low part), then
//     e^r = 1 + hi + (r^2 q(r) - lo),  q(r) ~ (e^r - 1 - r) / r^2,
// with q a degree-10 polynomial (near-minimax, error 2^-58 on q, 2^-61 on r^2 q)
// in Horner form, and 1 + hi summed with its rounding error kept. No division: it would compete with the square root and
// divide of the kernels that call exp. The result is scaled by 2^k in two
// exact-or-once-rounded steps 2^k1 * 2^k2 so that k beyond the normal exponent
// range overflows or underflows correctly.
inline double fixed_exp(double x) {
    using namespace elementary_detail;
    constexpr double inv_ln2 = 0x1.71547652b82fep0;
    constexpr double ln2_hi = 0x1.62e42feep-1;   // 32 significant bits: k * ln2_hi is exact
    constexpr double ln2_lo = 0x1.a39ef35793c76p-33;
    constexpr double q0 = 0.5, q1 = 0x1.5555555555557p-3, q2 = 0x1.5555555555556p-5,
                     q3 = 0x1.11111111100dfp-7, q4 = 0x1.6c16c16c162d6p-10, q5 = 0x1.a01a01abe6323p-13,
                     q6 = 0x1.a01a01a6d7831p-16, q7 = 0x1.71de0237484cdp-19, q8 = 0x1.27e4db67ac2b0p-22,
                     q9 = 0x1.af4ddda1c08cdp-26, q10 = 0x1.1f72fc83bcbc7p-29;

    // Beyond +-1100 the result is inf or 0 anyway; clamping keeps k small enough
    // for the two-step scaling. NaN fails both comparisons and is restored below.
    double xc = bit_select(x > -1100.0, x, -1100.0);
    xc = bit_select(xc < 1100.0, xc, 1100.0);

    const double t = xc * inv_ln2 + round_shift;
    const double k = t - round_shift;
    const double hi = xc - k * ln2_hi;
    const double lo = k * ln2_lo;
    const double r = hi - lo;
    const double r2 = r * r;
    double q = q10;
    q = q * r + q9;
    q = q * r + q8;
    q = q * r + q7;
    q = q * r + q6;
    q = q * r + q5;
    q = q * r + q4;
    q = q * r + q3;
    q = q * r + q2;
    q = q * r + q1;
    q = q * r + q0;
    // 1 + hi carries most of the result: its rounding error is recovered exactly
    // (|hi| < 1) and added back with the small terms before the last rounding.
    const double one_hi = 1.0 + hi;
    const double one_hi_err = (1.0 - one_hi) + hi;
    const double y = one_hi + (one_hi_err + (r2 * q - lo));

    // k = k1 + k2 with k1 = round(k / 2): both halves are normal exponents.
    const double t1 = k * 0.5 + round_shift;
    const std::uint64_t tb = std::bit_cast<std::uint64_t>(t);
    const std::uint64_t t1b = std::bit_cast<std::uint64_t>(t1);
    const double s1 = pow2_from_shifted(t1b);
    const double s2 = pow2_from_shifted(tb - t1b + round_shift_bits);
    const double e = (y * s1) * s2;
    return bit_select(x == x, e, x + x);
}

// Natural logarithm. log(0) = -inf, log(inf) = inf, log(x < 0) = nan,
// log(nan) = nan; subnormal arguments are exact-scaled by 2^54 first.
//
// x = 2^k z with z in [sqrt(2)/2, sqrt(2)), f = z - 1 (exact), s = f / (2 + f),
// log(1 + f) = f - (f^2/2 - s (f^2/2 + R(s^2))) with R the degree-7 polynomial
// of the classic fdlibm log (error below 2^-58.45), and
//     log(x) = k ln2_hi - ((f^2/2 - (s (f^2/2 + R) + k ln2_lo)) - f),
// in that order (k ln2_hi exact). The exponent is split off with integer
// operations on the bits and turned into a double through the 2^52 shift, so no
// integer conversion instruction is needed.
inline double fixed_log(double x) {
    constexpr double ln2_hi = 0x1.62e42feep-1;
    constexpr double ln2_lo = 0x1.a39ef35793c76p-33;
    constexpr double lg1 = 0x1.5555555555593p-1, lg2 = 0x1.999999997fa04p-2, lg3 = 0x1.2492494229359p-2,
                     lg4 = 0x1.c71c51d8e78afp-3, lg5 = 0x1.7466496cb03dep-3, lg6 = 0x1.39a09d078c69fp-3,
                     lg7 = 0x1.2f112df3e5244p-3;
    // bits(1.0) - bits(sqrt(2)/2): added to the bits of x it carries into the
    // exponent field exactly when the significand is at least sqrt(2)/2 * 2.
    constexpr std::uint64_t to_sqrt_half = 0x3ff0000000000000ull - 0x3fe6a09e667f3bcdull;
    constexpr std::uint64_t int_bits = 0x4330000000000000ull;  // bits(2^52)

    const bool sub = x < 0x1p-1022;  // also 0 and negatives, replaced below
    const double xs = x * bit_select(sub, 0x1p54, 1.0);
    const std::uint64_t u = std::bit_cast<std::uint64_t>(xs);
    const std::uint64_t e = (u + to_sqrt_half) >> 52;  // k + 1023 for positive finite xs
    const double z = std::bit_cast<double>(u - (e << 52) + 0x3ff0000000000000ull);
    double k = std::bit_cast<double>(e | int_bits) - (0x1p52 + 1023.0);
    k = k - bit_select(sub, 54.0, 0.0);

    const double f = z - 1.0;
    const double hfsq = 0.5 * f * f;
    const double s = f / (2.0 + f);
    const double s2 = s * s;
    const double s4 = s2 * s2;
    const double t1 = s4 * (lg2 + s4 * (lg4 + s4 * lg6));
    const double t2 = s2 * (lg1 + s4 * (lg3 + s4 * (lg5 + s4 * lg7)));
    const double rr = t2 + t1;
    double l = k * ln2_hi - ((hfsq - (s * (hfsq + rr) + k * ln2_lo)) - f);

    l = bit_select(x == 0.0, -std::numeric_limits<double>::infinity(), l);
    l = bit_select(x < 0.0, std::numeric_limits<double>::quiet_NaN(), l);
    return bit_select(x < std::numeric_limits<double>::infinity(), l, x + x);  // +inf and nan
}

}  // namespace nelo
