// Boxes of a uniform grid of N boxes per side over a cube: the one rule that
// turns a coordinate into a box coordinate (and the binning of points built on
// it), box numbers (last axis fastest) and box coordinates, parents, Morton
// keys, and the near list and interaction list of a box. Every solver bins and
// numbers boxes through these, so all of them put a point in the same box.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "geometry/offsets.hpp"

namespace nelo::geometry {

// N^DIM: boxes of a grid with N per side (or nodes of a box with N per axis).
template <int DIM>
inline std::uint64_t box_count(std::uint64_t N) {
    std::uint64_t n = 1;
    for (int d = 0; d < DIM; ++d) n *= N;
    return n;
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

// Box coordinates of a point: box_coordinate((x - origin) / h) in T per axis
// (a point on an upper face of the cube stays in the last box).
template <class T, int DIM>
inline std::array<std::int32_t, DIM> point_box(const std::array<T, DIM>& x, const std::array<T, DIM>& origin, T h,
                                               std::int32_t N) {
    std::array<std::int32_t, DIM> c;
    for (int d = 0; d < DIM; ++d) c[d] = box_coordinate<T>((x[d] - origin[d]) / h, N);
    return c;
}

// Box coordinate and reference coordinate of x inside its box: t = (x - origin)
// / h, c = box_coordinate(t) and u = 2 (t - c) - 1 clamped to [-1, 1] (for
// float: t and t - c in float, the rest in double, rounded once). A point of
// the cube can lie a rounding error below the origin, which on a fine grid is
// more than a box.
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

// Box number of box coordinates c on a grid of N per side: c_0 N^(DIM-1) + ...
// + c_(DIM-1), in 64-bit unsigned arithmetic (coordinates and N sign-extended
// first, so negative ones wrap as a signed sum would).
template <int DIM, class C>
inline std::uint64_t box_index(const C& c, std::int64_t N) {
    auto u = [](auto v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); };
    std::uint64_t r = u(c[0]);
    for (int d = 1; d < DIM; ++d) r = r * u(N) + u(c[d]);
    return r;
}

// Box coordinates of box number ind (inverse of box_index below N^DIM; larger
// numbers wrap on axis 0).
template <int DIM>
inline std::array<std::uint64_t, DIM> box_coords(std::uint64_t ind, std::int64_t N) {
    const std::uint64_t n = static_cast<std::uint64_t>(N);
    std::array<std::uint64_t, DIM> b;
    for (int d = DIM - 1; d >= 0; --d) {
        b[d] = ind % n;
        ind /= n;
    }
    return b;
}

// Box number of the parent of box C of a grid of N per side (N even).
template <int DIM>
inline std::uint64_t parent_box(std::uint64_t C, std::uint64_t N) {
    auto c = box_coords<DIM>(C, static_cast<std::int64_t>(N));
    for (auto& v : c) v >>= 1;
    return box_index<DIM>(c, static_cast<std::int64_t>(N >> 1));
}

// Box number and reference point of a point on a grid of N boxes per side, by
// bin_coordinate along every axis.
template <class T, int DIM>
inline std::uint64_t bin_point(const std::array<T, DIM>& x, const std::array<T, DIM>& origin, T h, std::int32_t N,
                               std::array<T, DIM>& u) {
    std::array<std::int32_t, DIM> c;
    for (int d = 0; d < DIM; ++d) c[d] = bin_coordinate<T>(x[d], origin[d], h, N, u[d]);
    return box_index<DIM>(c, N);
}

// Morton key of box coordinates c (their low `bits` bits, DIM * bits <= 64):
// the bits interleaved from the highest down, axis 0 first at each bit.
template <int DIM, class I>
inline std::uint64_t morton_key(const std::array<I, DIM>& c, int bits) {
    std::uint64_t k = 0;
    for (int bit = bits - 1; bit >= 0; --bit)
        for (int d = 0; d < DIM; ++d) k = (k << 1) | ((static_cast<std::uint64_t>(c[d]) >> bit) & 1);
    return k;
}

namespace detail {
// Appends the number of every combination c with lo[k] <= c[k] <= hi[k] (axis 0
// outermost, ascending) for which keep(c) holds; the walk order is the box order.
template <int DIM, class Keep, class Out>
inline void walk_boxes(const std::int64_t (&lo)[DIM], const std::int64_t (&hi)[DIM], std::int64_t N, Keep&& keep,
                       Out& out) {
    std::int64_t c[DIM];
    for (int k = 0; k < DIM; ++k) {
        if (lo[k] > hi[k]) return;
        c[k] = lo[k];
    }
    for (;;) {
        if (keep(c)) out.push_back(box_index<DIM>(c, N));
        int k = DIM - 1;
        while (k >= 0 && c[k] == hi[k]) {
            c[k] = lo[k];
            --k;
        }
        if (k < 0) return;
        ++c[k];
    }
}
}  // namespace detail

// Near list of box b of a grid of N per side: its neighbours within the grid
// (offsets -1 .. 1 per axis, b included), ascending.
template <int DIM, class I>
std::vector<std::uint64_t> near_list(const std::array<I, DIM>& b, std::int32_t N) {
    std::int64_t lo[DIM], hi[DIM];
    for (int k = 0; k < DIM; ++k) {
        const std::int64_t c = static_cast<std::int64_t>(b[k]);
        lo[k] = c >= near_reach ? c - near_reach : c;
        hi[k] = c + near_reach < N ? c + near_reach : c;
    }
    std::vector<std::uint64_t> out;
    detail::walk_boxes<DIM>(lo, hi, N, [](const std::int64_t*) { return true; }, out);
    return out;
}

// Interaction list of box b of a grid of N per side (N even, or 1): the
// children of its parent's neighbours that are not neighbours of b, ascending.
template <int DIM, class I>
std::vector<std::uint64_t> interaction_list(const std::array<I, DIM>& b, std::int32_t N) {
    std::int64_t lo[DIM], hi[DIM], bb[DIM];
    for (int k = 0; k < DIM; ++k) {
        const std::int64_t c = static_cast<std::int64_t>(b[k]), p = c / 2, half = N / 2;
        const std::int64_t q = p + 1 < half ? p + 1 : p;
        lo[k] = c < 2 ? 0 : 2 * p - 2;
        hi[k] = 2 * q + 1;
        bb[k] = c;
    }
    std::vector<std::uint64_t> out;
    detail::walk_boxes<DIM>(
        lo, hi, N,
        [&](const std::int64_t* c) {
            for (int k = 0; k < DIM; ++k)
                if (c[k] - bb[k] > near_reach || bb[k] - c[k] > near_reach) return true;
            return false;
        },
        out);
    return out;
}

}  // namespace nelo::geometry
