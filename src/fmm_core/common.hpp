// Checks and helpers shared by the fast solvers ("fmm", "tree", "nrnmm").
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include "nelo/error.hpp"

namespace nelo::detail {

// N^DIM: boxes of a grid with N per side (or nodes of a box with N per axis).
template <int DIM>
inline std::uint64_t box_count(std::uint64_t N) {
    std::uint64_t n = 1;
    for (int d = 0; d < DIM; ++d) n *= N;
    return n;
}

// Binning a NaN or infinite coordinate has no meaning (and is undefined
// behaviour in the integer conversion), so such input is refused up front.
template <class Points>
void check_finite(const char* path, const char* what, const Points& ps) {
    for (std::size_t i = 0; i < ps.size(); ++i)
        for (const auto& c : ps[i])
            if (!std::isfinite(static_cast<double>(c)))
                NELO_FAIL(path, "%s %zu has a non-finite coordinate (%lf)", what, i, static_cast<double>(c));
}

// Common input checks of the fast solvers, run before any allocation.
template <class Points>
void check_fast_inputs(const char* path, const Points& target, const Points& source, std::int32_t poly_ord) {
    if (poly_ord < -1) NELO_FAIL(path, "poly_ord should be >= -1 but %d", poly_ord);
    check_finite(path, "target", target);
    check_finite(path, "source", source);
}

// Physical memory of the machine in bytes (2^47 where it cannot be read).
inline double physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : 0x1p47;
}

// Storage that grows with a setting is refused before it is allocated when it
// exceeds the machine's memory: filling it would end in the process being
// killed for lack of memory. `what` names the setting and the storage.
inline void check_memory(const char* path, double bytes, const std::string& what) {
    const double memory = physical_memory();
    if (!(bytes <= memory))
        NELO_FAIL(path, "%s needing about %.3g bytes, more than the %.3g bytes of memory", what.c_str(), bytes,
                  memory);
}

// The translation operators of the tree solvers hold (p+1)^(2 DIM) values
// each: 2^DIM for M2M, as many for L2L (downward), and `m2l_held` M2L matrices
// at a time.
template <class T, int DIM>
void check_operator_memory(const char* path, std::int32_t poly_ord, bool downward, double m2l_held) {
    double nN = 1;
    for (int d = 0; d < DIM; ++d) nN *= static_cast<double>(poly_ord) + 1;  // no int overflow
    const double count = static_cast<double>(1 << DIM) * (downward ? 2 : 1) + m2l_held;
    check_memory(path, nN * nN * sizeof(T) * count,
                 format_text("poly_ord (%d) gives translation matrices of %.0f x %.0f", poly_ord, nN, nN));
}

// 2^(Depth-1) leaf boxes per side must fit a signed 32-bit integer.
inline void check_depth(const char* path, std::int32_t depth) {
    if (depth > 31) NELO_FAIL(path, "Depth should be <= 31 but %d", depth);
}

// Smallest box side a grid may have: below it the offsets of node points from
// a box corner would be subnormal and lose their digits (or vanish).
template <class T>
inline constexpr T min_box_side = std::numeric_limits<T>::min() / std::numeric_limits<T>::epsilon();

// The cube of side 0 (every point at one place) is given side 1 from the same
// origin, so every point falls into box 0 and the sum is the direct one. A side
// too small to be cut into `finest` boxes (points closer than the smallest
// normal numbers) is treated alike; and where the coordinates are so large that
// boxes of side 1 / finest would not be resolved by them, the side doubles
// until they are, so that node points never coincide with the points.
template <class T, class Point>
inline void fix_degenerate_cube(const Point& origin, T& length, std::int32_t finest) {
    const T n = static_cast<T>(finest);
    if (length != T(0) && !(length / n < min_box_side<T>)) return;
    T magnitude = T(0);
    for (const auto& o : origin)
        if (std::fabs(o) > magnitude) magnitude = std::fabs(o);
    length = T(1);
    const T resolved = magnitude * std::numeric_limits<T>::epsilon() * T(4);
    while (length / n < resolved && length < std::numeric_limits<T>::max() / T(4)) length *= T(2);
}

// The one rule that turns a scaled coordinate t = (x - origin) / h into a box
// coordinate: trunc(t) clamped to [0, N - 1], the clamping done before the
// integer conversion, so that a huge, infinite or NaN t (a point outside the
// cube, a vanishing h) gives a box of the grid rather than an undefined one.
template <class T>
inline std::int32_t box_coordinate(T t, std::int32_t N) {
    if (!(t >= T(0))) return 0;
    if (!(t < static_cast<T>(N))) return N - 1;
    return static_cast<std::int32_t>(t);
}

// Reference coordinate of a point inside its box: t = (x - origin) / h, the box
// coordinate c = min(N - 1, max(0, trunc(t))) and u = 2 (t - c) - 1 clamped to
// [-1, 1] (for float: t and t - c in float, the rest in double, rounded once).
// A point of the cube can lie a rounding error below the origin, which on a
// fine grid is more than a box.
template <class T>
inline std::int32_t bin_coordinate(T x, T origin, T h, std::int32_t N, T& u) {
    const T t = (x - origin) / h;
    const std::int32_t c = box_coordinate(t, N);
    const T tc = t - static_cast<T>(c);
    if constexpr (sizeof(T) == 4) {
        double v = 2.0 * static_cast<double>(tc) - 1.0;
        if (v > 1.0) v = 1.0;
        if (v < -1.0) v = -1.0;
        u = static_cast<T>(v);
    } else {
        T v = T(2) * tc - T(1);
        if (v > T(1)) v = T(1);
        if (v < T(-1)) v = T(-1);
        u = v;
    }
    return c;
}

// Box number (last coordinate fastest, 64-bit) and reference point of a point
// on a grid of N boxes per side, by bin_coordinate along every axis.
template <class T, int DIM>
inline std::uint64_t bin_point(const std::array<T, DIM>& x, const std::array<T, DIM>& origin, T h, std::int32_t N,
                               std::array<T, DIM>& u) {
    std::uint64_t b = 0;
    for (int d = 0; d < DIM; ++d) {
        const std::int32_t c = bin_coordinate<T>(x[d], origin[d], h, N, u[d]);
        b = b * static_cast<std::uint64_t>(static_cast<std::int64_t>(N)) + static_cast<std::uint64_t>(c);
    }
    return b;
}

// Node products W_k = prod_d S_d[k_d] over the node grid (last axis fastest),
// multiplied as prod = S_d * prod for d = 0 .. DIM-1 from 1.
template <class T, int DIM>
inline void node_products(const T* const* S, int n, T* out) {
    if constexpr (DIM == 1) {
        for (int a = 0; a < n; ++a) out[a] = S[0][a] * T(1);
    } else if constexpr (DIM == 2) {
        for (int a = 0; a < n; ++a) {
            const T p = S[0][a] * T(1);
            for (int b = 0; b < n; ++b) out[a * n + b] = S[1][b] * p;
        }
    } else {
        for (int a = 0; a < n; ++a) {
            const T p = S[0][a] * T(1);
            for (int b = 0; b < n; ++b) {
                const T q = S[1][b] * p;
                T* o = out + (static_cast<std::size_t>(a) * n + b) * n;
                for (int c = 0; c < n; ++c) o[c] = S[2][c] * q;
            }
        }
    }
}

}  // namespace nelo::detail
