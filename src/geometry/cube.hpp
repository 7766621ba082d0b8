// The cube the fast solvers cut into boxes: the bounding box of the points,
// their bounding cube, the rule for a cube that cannot be cut as it is (side 0,
// too small, too fine for the coordinates), the cube of a solve (a fixed domain
// or the bounding cube) and the check that points lie in a fixed domain.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace nelo::geometry {

// Smallest box side a grid may have: below it the offsets of node points from
// a box corner would be subnormal and lose their digits (or vanish).
template <class T>
inline constexpr T min_box_side = std::numeric_limits<T>::min() / std::numeric_limits<T>::epsilon();

// Smallest and largest coordinate per axis over the targets, then the sources
// (comparisons as written: a NaN never replaces a value, but a NaN first point
// stays). With no points at all, min and max are left as they are.
template <class T, int DIM>
void bounding_box(const std::vector<std::array<T, DIM>>& target, const std::vector<std::array<T, DIM>>& source,
                  std::array<T, DIM>& min, std::array<T, DIM>& max) {
    if (!target.empty()) {
        min = max = target[0];
    } else if (!source.empty()) {
        min = max = source[0];
    } else {
        return;
    }
    auto scan = [&](const std::vector<std::array<T, DIM>>& ps) {
        for (const auto& p : ps)
            for (int d = 0; d < DIM; ++d) {
                if (p[d] < min[d]) min[d] = p[d];
                if (p[d] > max[d]) max[d] = p[d];
            }
    };
    scan(target);
    scan(source);
}

// The cube around the box [mn, mx]: side the largest extent, centred on the
// box along every axis (origin = (min + max) / 2 - side / 2, in T).
template <class T, int DIM>
void cube_around(const std::array<T, DIM>& mn, const std::array<T, DIM>& mx, T length, std::array<T, DIM>& origin) {
    for (int d = 0; d < DIM; ++d) origin[d] = (mn[d] + mx[d]) * T(0.5) - length * T(0.5);
}

// The cube around the bounding box of both sets (cube_around).
template <class T, int DIM>
void bounding_cube(const std::vector<std::array<T, DIM>>& target, const std::vector<std::array<T, DIM>>& source,
                   std::array<T, DIM>& origin, T& length, std::array<T, DIM>* box_min = nullptr,
                   std::array<T, DIM>* box_max = nullptr) {
    std::array<T, DIM> mn{}, mx{};
    bounding_box<T, DIM>(target, source, mn, mx);
    length = T(0);
    for (int d = 0; d < DIM; ++d)
        if (mx[d] - mn[d] > length) length = mx[d] - mn[d];
    cube_around<T, DIM>(mn, mx, length, origin);
    if (box_min) *box_min = mn;
    if (box_max) *box_max = mx;
}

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

// A side > 0 rounded up to the next value of a fixed grid, per octave
// [2^(e-1), 2^e): (k + 1/2) 2^(e-8) for k = 128 .. 255, and 128.25 2^(e-8),
// the value the octave below rounds up to across 2^(e-1) (steps of 1/512 to
// 1/128 of the side). In exact operations (frexp, ceil, multiples of 2^-10,
// ldexp): the same on every build. The grid lies between the powers of two,
// not on them, so points that fill [0, 1)^d or a unit sphere keep their side
// as they move a little. Infinity stays.
template <class T>
inline T quantised_side(T length) {
    int e = 0;
    const T m = std::frexp(length, &e);  // length = m 2^e, m in [1/2, 1)
    if (!std::isfinite(m)) return length;
    const T s = m * T(256);
    return std::ldexp((s <= T(128.25) ? T(128.25) : std::ceil(s - T(0.5)) + T(0.5)) / T(256), e);
}

// The cube (origin, length) around the box [mn, mx] with its side quantised.
template <class T, int DIM>
void quantise_cube(const std::array<T, DIM>& mn, const std::array<T, DIM>& mx, std::array<T, DIM>& origin, T& length) {
    length = quantised_side(length);
    cube_around<T, DIM>(mn, mx, length, origin);
}

// The cube of a solve without a domain, cut into at most `finest` boxes per
// side: the bounding cube with fix_degenerate_cube; quantise: a side that rule
// left as it was then rounded up by quantised_side, the cube centred on the
// points' box as before. Not checked for overflow.
template <class T, int DIM>
void points_cube(const std::vector<std::array<T, DIM>>& target, const std::vector<std::array<T, DIM>>& source,
                 std::int32_t finest, bool quantise, std::array<T, DIM>& origin, T& length) {
    std::array<T, DIM> mn{}, mx{};
    bounding_cube<T, DIM>(target, source, origin, length, &mn, &mx);
    const T extent = length;
    fix_degenerate_cube(origin, length, finest);
    if (quantise && length == extent) quantise_cube<T, DIM>(mn, mx, origin, length);
}

// The cube of a solve cut into at most `finest` boxes per side: the domain
// (origin, side) when one is given, refused if its boxes would be below
// min_box_side; else points_cube, refused if its side or origin overflows
// (binning against it would convert NaN to an integer).
template <class T, int DIM>
void solve_cube(const std::vector<std::array<T, DIM>>& target, const std::vector<std::array<T, DIM>>& source,
                const std::optional<std::pair<std::array<T, DIM>, T>>& domain, std::int32_t finest,
                std::array<T, DIM>& origin, T& length, bool quantise = false) {
    if (domain) {
        if (domain->second / static_cast<T>(finest) < min_box_side<T>)
            NELO_FAIL("src/geometry", "the domain side %g is too small for %d boxes per side (a box would be below %g)",
                      static_cast<double>(domain->second), finest, static_cast<double>(min_box_side<T>));
        origin = domain->first;
        length = domain->second;
        return;
    }
    std::array<T, DIM> o;
    T len;
    points_cube<T, DIM>(target, source, finest, quantise, o, len);
    bool finite = std::isfinite(static_cast<double>(len));
    for (int d = 0; d < DIM; ++d) finite = finite && std::isfinite(static_cast<double>(o[d]));
    if (!finite)
        NELO_FAIL("src/geometry", "the bounding cube of the points overflows (side %g); scale the coordinates",
                  static_cast<double>(len));
    origin = o;
    length = len;
}

namespace detail {
// Shortest text that reads back as the same T: a point just outside a bound
// must not print as the bound itself.
template <class T>
inline std::string shortest(T v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}
}  // namespace detail

// With a domain [lo, lo + length]^DIM, refuses (error from path) the first
// target, then source, outside it and outside the optional bounds (a box the
// domain was made from); nothing is checked when either list is empty.
template <class T, int DIM>
void check_in_domain(const char* path, const std::vector<std::array<T, DIM>>& target,
                     const std::vector<std::array<T, DIM>>& source,
                     const std::optional<std::pair<std::array<T, DIM>, T>>& domain,
                     const std::optional<std::pair<std::array<T, DIM>, std::array<T, DIM>>>& bounds) {
    if (!domain || target.empty() || source.empty()) return;
    const auto& [lo, length] = *domain;
    auto check = [&](const char* what, const std::vector<std::array<T, DIM>>& ps) {
        for (std::size_t i = 0; i < ps.size(); ++i)
            for (int d = 0; d < DIM; ++d) {
                const T hi = lo[d] + length;
                const bool in_bounds = bounds && bounds->first[d] <= ps[i][d] && ps[i][d] <= bounds->second[d];
                if (!(lo[d] <= ps[i][d] && ps[i][d] <= hi) && !in_bounds)
                    NELO_FAIL(path, "%s %zu lies outside the domain (coordinate %d = %s not in [%s, %s])", what, i, d,
                              detail::shortest(ps[i][d]).c_str(), detail::shortest(lo[d]).c_str(),
                              detail::shortest(hi).c_str());
            }
    };
    check("target", target);
    check("source", source);
}

}  // namespace nelo::geometry
