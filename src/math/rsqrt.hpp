// 1 / sqrt(x) in double from additions, multiplications and integer bit
// operations only: the fast arithmetic of the built-in kernels (opt-in, the
// fast_arithmetic setting).
//
// A square root and a division are the slowest instructions of a direct sum;
// multiplications pipeline far better. These functions are one fixed sequence
// of IEEE operations and selects, with no platform rsqrt instruction (whose
// result differs between ISAs) and no FMA (-ffp-contract=off keeps every
// rounding as written), so the same bits come out at every SIMD width and
// with every build flag.
//
// fixed_rsqrt_normal(x), for x in the normal range [2^-1022, inf) only:
//   y0 = bits^-1(R - (bits(x) >> 1)),  R = 0x5fe6eb50c7b537a9   (relative error < 3.5e-2)
//   y1 = y0 * (1.5 - (h * y0) * y0),  h = 0.5 * x              (exact halving)
//   y2, y3 likewise                                            (< 1e-9, then rounding level)
//   y  = y3 + y3 * (0.5 - (h * y3) * y3)                       (the last step as a correction)
// The last Newton step adds a small correction to y3 instead of scaling it,
// so y3's own rounding is not repeated: the result is within 2 ulp of the
// exact value and at most 2 doubles from the correctly rounded one, which it
// is for 84 % of the arguments. The error left
// is the residual's (two roundings in (h * y3) * y3); tests/cpp/test_rsqrt.cpp
// measures it over the whole range.
//
// fixed_rsqrt(x), every x: a subnormal x is scaled by 2^54 first and the
// result by 2^27 (both exact), so for a normal x it gives fixed_rsqrt_normal's
// bits; the specials are those of 1 / sqrt(x): +-0 gives +-inf, +inf gives +0,
// x < 0 gives nan, and a nan x comes out as x + x (every operation on it
// propagates that one nan, so no select is needed). The kernel loops evaluate
// fixed_rsqrt_normal and fall back to fixed_rsqrt for a block of pairs with
// any r2 outside the normal range (see direct_block): same bits, without the
// selects in the common case.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

#include "math/elementary.hpp"

namespace nelo {

inline double fixed_rsqrt_normal(double x) {
    constexpr std::uint64_t magic = 0x5fe6eb50c7b537a9ull;
    const double h = 0.5 * x;
    double y = std::bit_cast<double>(magic - (std::bit_cast<std::uint64_t>(x) >> 1));
    y = y * (1.5 - (h * y) * y);
    y = y * (1.5 - (h * y) * y);
    y = y * (1.5 - (h * y) * y);
    return y + y * (0.5 - (h * y) * y);
}

inline double fixed_rsqrt(double x) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const bool sub = x < 0x1p-1022;  // also 0 and negatives, replaced below
    double y = fixed_rsqrt_normal(x * bit_select(sub, 0x1p54, 1.0)) * bit_select(sub, 0x1p27, 1.0);
    y = bit_select(x < 0.0, std::numeric_limits<double>::quiet_NaN(), y);
    // +-0 -> +-inf and +inf -> +0: the exponent field flipped.
    const double flipped = std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^ 0x7ff0000000000000ull);
    return bit_select((x == 0.0) | (x == inf), flipped, y);
}

}  // namespace nelo
