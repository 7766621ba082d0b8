// Node points of a box: the Chebyshev nodes z in [-1, 1] of the reference box
// mapped into box c of a grid of side h from origin. Two formulas are in use
// and they do not give the same bits (about 3 in 10 random nodes differ in
// double), so each solver keeps its own:
//  - corner_node: from the box corner formed in T (c h + origin), then
//    ((z + 1) / 2) h + corner in double, rounded once; the grid method, M2P of
//    "tree" and "adaptive_fmm" place their nodes so.
//  - grid_node: ((z + 1) / 2 + c) h + origin wholly in double, rounded once;
//    the M2L pair matrices of "fmm" without a translation table.
#pragma once

#include <cstdint>

namespace nelo::geometry {

// Corner of box coordinate c along one axis: c h + origin in T.
template <class T, class I>
inline T box_corner(I c, T h, T origin) {
    return static_cast<T>(c) * h + origin;
}

// Node at reference coordinate z of the box with this corner: ((z + 1) * 0.5)
// * h + corner, formed in double from the T inputs and rounded once (a no-op
// widening for double).
template <class T>
inline T corner_node(T z, T h, T corner) {
    return static_cast<T>((static_cast<double>(z) + 1.0) * 0.5 * static_cast<double>(h) +
                          static_cast<double>(corner));
}

// Node at reference coordinate z of box coordinate c: ((z + 1) * 0.5 + c) * h
// + origin, in double (c converted to T first), rounded to T once.
template <class T, class I>
inline T grid_node(T z, I c, T h, T origin) {
    const double ck = static_cast<double>(static_cast<T>(c));
    return static_cast<T>(((static_cast<double>(z) + 1.0) * 0.5 + ck) * static_cast<double>(h) +
                          static_cast<double>(origin));
}

}  // namespace nelo::geometry
