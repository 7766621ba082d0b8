// Distances in units in the last place, against a long double reference.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

template <class T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// ref rounded to T, overflowing to infinity (a plain conversion of a value
// beyond T's range is undefined).
template <class T>
T round_to(long double ref) {
    using lim = std::numeric_limits<T>;
    // Halfway between the largest finite T and the next power of two: from here on
    // the rounding is to infinity.
    const long double overflow = std::ldexp(2.0L - std::ldexp(1.0L, -lim::digits), lim::max_exponent - 1);
    if (std::fabs(ref) >= overflow) return std::signbit(ref) ? -lim::infinity() : lim::infinity();
    return static_cast<T>(ref);
}

// |got - ref| in units of the last place of T in ref's binade (the smallest
// subnormal below the normal range); 0 when both are the same infinity or both
// nan, inf when only one is.
template <class T>
double ulp_error(T got, long double ref) {
    using lim = std::numeric_limits<T>;
    const T cr = round_to<T>(ref);
    if (std::isnan(cr) || std::isnan(got)) return std::isnan(cr) && std::isnan(got) ? 0.0 : lim::infinity();
    if (std::isinf(cr) || std::isinf(got)) return got == cr ? 0.0 : lim::infinity();
    int e = 0;
    std::frexp(std::fabs(ref), &e);
    const long double ulp = std::ldexp(1.0L, std::max(e - lim::digits, lim::min_exponent - lim::digits));
    return static_cast<double>(std::fabs(static_cast<long double>(got) - ref) / ulp);
}
