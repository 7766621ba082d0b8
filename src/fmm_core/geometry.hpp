// Bounding cube, box numbering, near and interaction lists.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

#include "fmm_core/common.hpp"

namespace nelo {

// Places the points in a cube cut into N boxes per side and lists, for a box, which others are
// near and which interact through multipoles. get_cube takes the fixed domain if one is set, and
// otherwise derives a cube from get_minmax through get_origin_and_length. Boxes are numbered with
// the last axis fastest; the two index conversions and walk_boxes share that rule, so both lists
// come out in ascending box number, the order in which M2L and M2P add their partners. For even N
// the two lists of a box are disjoint and together make up the children of its parent's
// neighbours.
template <class T, int DIM>
void NELO<T, DIM>::get_minmax(const points& target, const points& source, point& min, point& max) const {
    if (!target.empty()) {
        min = max = target[0];
    } else if (!source.empty()) {
        min = max = source[0];
    } else {
        // With no points at all the outputs keep the caller's values. get_origin_and_length passes
        // zeros, so the side is 0 and get_cube turns that into a unit cube at the coordinate
        // origin.
        return;
    }
    auto scan = [&](const points& ps) {
        for (const auto& p : ps)
            for (int d = 0; d < DIM; ++d) {
                if (p[d] < min[d]) min[d] = p[d];
                if (p[d] > max[d]) max[d] = p[d];
            }
    };
    scan(target);
    scan(source);
}

template <class T, int DIM>
void NELO<T, DIM>::get_origin_and_length(const points& target, const points& source, point& origin,
                                         T& length) const {
    point mn{}, mx{};
    get_minmax(target, source, mn, mx);
    length = T(0);
    for (int d = 0; d < DIM; ++d)
        if (mx[d] - mn[d] > length) length = mx[d] - mn[d];
    // The cube is centred on the bounding box, so shorter axes are padded equally on both sides: x
    // in [0, 4] and y in [1, 3] give side 4 and origin (0, 0).
    for (int d = 0; d < DIM; ++d) origin[d] = (mn[d] + mx[d]) * T(0.5) - length * T(0.5);
}

template <class T, int DIM>
void NELO<T, DIM>::get_cube(const points& target, const points& source, point& origin, T& length,
                            std::int32_t finest) const {
    if (domain) {
        origin = domain->first;
        length = domain->second;
        // A fixed domain is never resized, unlike a cube derived from the points, so a side too
        // small for the finest grid is refused.
        if (length / static_cast<T>(finest) < detail::min_box_side<T>)
            NELO_FAIL("src/fmm_core", "the domain side %g is too small for %d boxes per side (a box would be below %g)",
                      static_cast<double>(length), finest, static_cast<double>(detail::min_box_side<T>));
        return;
    }
    get_origin_and_length(target, source, origin, length);
    // An infinite or NaN side passes through here unchanged and is caught by the finiteness test
    // below.
    detail::fix_degenerate_cube(origin, length, finest);
    // Finite points far apart can still give a cube whose side or centre
    // overflows; binning against it would convert NaN to an integer.
    bool finite = std::isfinite(static_cast<double>(length));
    for (int d = 0; d < DIM; ++d) finite = finite && std::isfinite(static_cast<double>(origin[d]));
    if (!finite)
        NELO_FAIL("src/fmm_core", "the bounding cube of the points overflows (side %g); scale the coordinates",
                  static_cast<double>(length));
}

namespace detail {
// Shortest text that reads back as the same T: a point just outside a bound
// must not print as the bound itself.
template <class T>
inline std::string shortest(T v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    // to_chars writes no terminating null, so the end pointer sets the string's length.
    return std::string(buf, r.ptr);
}
}  // namespace detail

template <class T, int DIM>
void NELO<T, DIM>::check_domain(const char* path, const points& target, const points& source) const {
    // With either set empty there is no pair to sum, so nothing is checked.
    if (!domain || target.empty() || source.empty()) return;
    const auto& [lo, length] = *domain;
    auto check = [&](const char* what, const points& ps) {
        for (std::size_t i = 0; i < ps.size(); ++i)
            for (int d = 0; d < DIM; ++d) {
                const T hi = lo[d] + length;
                // lo + length is rounded in T, so hi can differ from the intended upper bound; a
                // coordinate within domain_bounds is accepted even if it falls outside [lo, hi].
                const bool in_bounds = domain_bounds && domain_bounds->first[d] <= ps[i][d] &&
                                       ps[i][d] <= domain_bounds->second[d];
                // Written as a negated range test so that a NaN coordinate is refused too.
                if (!(lo[d] <= ps[i][d] && ps[i][d] <= hi) && !in_bounds)
                    NELO_FAIL(path, "%s %zu lies outside the domain (coordinate %d = %s not in [%s, %s])", what, i, d,
                              detail::shortest(ps[i][d]).c_str(), detail::shortest(lo[d]).c_str(),
                              detail::shortest(hi).c_str());
            }
    };
    check("target", target);
    check("source", source);
}

// Peels off base-N digits from the last axis to the first: with N = 4 in 2D, box 11 gives (2, 3).
template <class T, int DIM>
typename NELO<T, DIM>::ubox NELO<T, DIM>::get_box_ind_of_ind(std::uint64_t ind, std::int32_t N) const {
    const std::uint64_t n = static_cast<std::uint64_t>(static_cast<std::int64_t>(N));
    ubox b;
    std::uint64_t q = ind;
    for (int d = DIM - 1; d >= 0; --d) {
        b[d] = q % n;
        q = q / n;
    }
    return b;
}

// Inverse of get_box_ind_of_ind: (2, 3) with N = 4 gives 2 * 4 + 3 = 11. Coordinates must lie in
// [0, N - 1], as nothing checks them here: (1, 5) would give 9, the number of box (2, 1).
template <class T, int DIM>
std::uint64_t NELO<T, DIM>::get_ind_of_box_ind(const ibox& b, std::int32_t N) const {
    std::int64_t r = b[0];
    for (int d = 1; d < DIM; ++d) r = r * static_cast<std::int64_t>(N) + static_cast<std::int64_t>(b[d]);
    return static_cast<std::uint64_t>(r);
}

namespace detail {
// Appends the number of every combination c with lo[k] <= c[k] <= hi[k] (axis 0
// outermost, ascending) for which keep(c) holds; the walk order is the box order.
template <int DIM, class Keep, class Out>
inline void walk_boxes(const std::int64_t (&lo)[DIM], const std::int64_t (&hi)[DIM], std::int32_t N, Keep&& keep,
                       Out& out) {
    std::int64_t c[DIM];
    for (int k = 0; k < DIM; ++k) {
        // An empty range on one axis leaves no combination at all.
        if (lo[k] > hi[k]) return;
        c[k] = lo[k];
    }
    for (;;) {
        if (keep(c)) {
            std::int64_t r = c[0];
            for (int d = 1; d < DIM; ++d) r = r * static_cast<std::int64_t>(N) + c[d];
            out.push_back(static_cast<std::uint64_t>(r));
        }
        // Steps like an odometer: axes at their upper bound return to the lower one and carry to
        // the next axis outwards. The walk ends when the carry passes axis 0.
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

// Near list: the box itself and its adjacent boxes, with ranges cut at the grid edge. For N = 4,
// coordinate 0 gives 0..1 and coordinate 3 gives 2..3.
template <class T, int DIM>
typename NELO<T, DIM>::box_list NELO<T, DIM>::exact_calc_box_indices(const ibox& b, std::int32_t N) const {
    std::int64_t lo[DIM], hi[DIM];
    for (int k = 0; k < DIM; ++k) {
        lo[k] = b[k] > 0 ? b[k] - 1 : b[k];
        hi[k] = b[k] + 1 < N ? b[k] + 1 : b[k];
    }
    box_list out;
    detail::walk_boxes<DIM>(lo, hi, N, [](const std::int64_t*) { return true; }, out);
    return out;
}

// Interaction list: children of the parent's neighbours that do not touch the box. On one axis
// with N = 8 and b = 5, the parent is 2, its neighbours 1..3 have children 2..7, and 2, 3 and 7
// remain. For N = 1 the list is empty.
template <class T, int DIM>
template <class I>
typename NELO<T, DIM>::box_list NELO<T, DIM>::multipole_calc_box_indices(const std::array<I, DIM>& b,
                                                                        std::int32_t N) const {
    std::int64_t lo[DIM], hi[DIM], bb[DIM];
    for (int k = 0; k < DIM; ++k) {
        I p, q, half;
        if constexpr (std::is_unsigned_v<I>) {
            p = b[k] >> 1;
            half = static_cast<I>(static_cast<std::uint64_t>(static_cast<std::int64_t>(N)) >> 1);
        } else {
            p = b[k] / 2;
            half = static_cast<I>(N / 2);
        }
        q = (p + 1 < half) ? p + 1 : p;
        // A box below 2 has parent 0, which has no lower neighbour; the general formula would give
        // -2.
        lo[k] = b[k] < 2 ? 0 : 2 * static_cast<std::int64_t>(p) - 2;
        hi[k] = 2 * static_cast<std::int64_t>(q) + 1;
        bb[k] = static_cast<std::int64_t>(b[k]);
    }
    box_list out;
    detail::walk_boxes<DIM>(
        lo, hi, N,
        [&](const std::int64_t* c) {
            // The largest axis difference decides, so being two boxes away on a single axis is
            // enough: from (5, 5), (5, 7) is kept and (4, 6) is left to the near list.
            std::int32_t m = 0;
            for (int k = 0; k < DIM; ++k) {
                std::int32_t diff = static_cast<std::int32_t>(c[k]) - static_cast<std::int32_t>(bb[k]);
                if (diff < 0) diff = -diff;
                if (diff > m) m = diff;
            }
            return m > 1;
        },
        out);
    return out;
}

}  // namespace nelo
