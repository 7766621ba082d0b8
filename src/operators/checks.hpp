// Checks and helpers shared by the fast solvers ("fmm", "tree", "nrnmm").
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include "geometry/boxes.hpp"
#include "geometry/cube.hpp"
#include "base/error.hpp"

namespace nelo::detail {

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

// The geometry of the grids lives in src/geometry; these names stay for the
// solvers that use them.
using geometry::bin_coordinate;
using geometry::bin_point;
using geometry::box_coordinate;
using geometry::box_count;
using geometry::fix_degenerate_cube;
using geometry::min_box_side;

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
