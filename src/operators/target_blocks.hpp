// Pieces shared by the far-field evaluations that run target by target (M2P of
// the tree code and the grid method): binning targets into boxes, the node
// points of every box of a grid, grouping targets by box, and evaluating groups
// of targets in vectorised blocks with the default kernel; and the check that a
// grid can be held in memory at all.
#pragma once

#include <array>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <unistd.h>
#include <vector>

#include "operators/checks.hpp"
#include "geometry/occupancy.hpp"
#include "geometry/boxes.hpp"
#include "geometry/nodes.hpp"
#include "base/error.hpp"
#include "kernels/kernel.hpp"

namespace nelo::detail {

// Box coordinates of a point and the node coordinate of a box, by the rules
// of src/geometry.
template <class T, int DIM>
inline std::array<std::int32_t, DIM> target_box(const std::array<T, DIM>& x, const std::array<T, DIM>& origin, T h,
                                                std::int32_t N) {
    return geometry::point_box<T, DIM>(x, origin, h, N);
}
template <class T>
inline T node_coordinate(T z, T h, T corner) {
    return geometry::corner_node<T>(z, h, corner);
}

// The node points of every box of a grid with N boxes per side (of the boxes
// with keep[r] set, given keep), box after box in box order and nodes in node
// order, with the box's coefficients as weights (zeros for a box without
// coefficients), placed by geometry::corner_node. Node a of box r sits at
// index first[r] + a (r * nN + a without keep), so a run of consecutive boxes
// r0 .. r1-1 is the range first[r0] .. first[r1], left-out boxes taking none.
// With cols columns, a box's coefficients hold column c at c * nN .. and every
// node carries its cols values (soa_points::cols).
template <class T, int DIM>
void grid_node_points(std::uint64_t N, const std::array<T, DIM>& origin, T h,
                      const std::vector<std::array<T, DIM>>& nodes, const std::vector<std::vector<T>>& coeff,
                      soa_points<T, DIM>& out, std::vector<std::size_t>& first, const box_mask* keep = nullptr,
                      std::size_t cols = 1) {
    const std::uint64_t nbox = box_count<DIM>(N);
    const std::size_t nN = nodes.size();
    first.assign(nbox + 1, 0);
    for (std::uint64_t r = 0; r < nbox; ++r) first[r + 1] = first[r] + (!keep || (*keep)[r] ? nN : 0);
    const std::vector<T> zeros(nN * cols, T(0));
    out.clear();
    out.cols = cols;
    out.reserve(first[nbox], true);
    for (std::uint64_t r = 0; r < nbox; ++r) {
        if (keep && !(*keep)[r]) continue;
        const T* w = coeffs_or_zeros(coeff, r, zeros);
        const auto c = geometry::box_coords<DIM>(r, static_cast<std::int64_t>(N));
        std::array<T, DIM> corner;
        for (int d = 0; d < DIM; ++d) corner[d] = geometry::box_corner<T>(c[d], h, origin[d]);
        for (std::size_t a = 0; a < nN; ++a) {
            std::array<T, DIM> p;
            for (int d = 0; d < DIM; ++d) p[d] = geometry::corner_node<T>(nodes[a][d], h, corner[d]);
            out.push(p, w + a, nN);
        }
    }
}

// The sources with their weights, box after box (ascending within a box), so a
// run of consecutive boxes is one contiguous range: box b holds the entries
// first[b] .. first[b + 1] - 1. With cols columns, w is (sources, cols)
// row-major; w empty: no weights. dip (or null): dipoles, (sources, cols, DIM)
// row-major, copied into src.dip in the same order.
template <class T, int DIM>
void sources_by_box(const std::vector<std::vector<std::uint64_t>>& box_sources,
                    const std::vector<std::array<T, DIM>>& source, const std::vector<T>& w, const std::vector<T>* dip,
                    soa_points<T, DIM>& src, std::vector<std::size_t>& first, std::size_t cols) {
    const std::size_t nbox = box_sources.size();
    first.assign(nbox + 1, 0);
    for (std::size_t b = 0; b < nbox; ++b) first[b + 1] = first[b] + box_sources[b].size();
    src.clear();
    src.cols = cols;
    src.reserve(first[nbox], !w.empty());
    for (const auto& list : box_sources)
        for (const std::uint64_t j : list) {
            if (w.empty())
                src.push(source[j]);
            else
                src.push(source[j], w.data() + j * cols, 1);
        }
    if (!dip) return;
    const std::size_t per = cols * DIM;
    src.dip.reserve(src.size() * per);
    for (const auto& list : box_sources)
        for (const std::uint64_t j : list) src.dip.insert(src.dip.end(), dip->begin() + j * per, dip->begin() + (j + 1) * per);
}

template <class T, int DIM>
void sources_by_box(const std::vector<std::vector<std::uint64_t>>& box_sources,
                    const std::vector<std::array<T, DIM>>& source, const std::vector<T>& w, soa_points<T, DIM>& src,
                    std::vector<std::size_t>& first, std::size_t cols = 1) {
    sources_by_box<T, DIM>(box_sources, source, w, nullptr, src, first, cols);
}

// Targets grouped by the box they lie in: the targets of box b are
// order[start[b] .. start[b + 1]), ascending.
struct box_groups {
    std::vector<std::size_t> start;
    std::vector<std::size_t> order;

    template <class BoxOf>
    void build(std::size_t nt, std::uint64_t nbox, BoxOf&& box_of) {
        std::vector<std::uint64_t> box(nt);
        start.assign(nbox + 1, 0);
        for (std::size_t i = 0; i < nt; ++i) {
            box[i] = box_of(i);
            ++start[box[i] + 1];
        }
        for (std::uint64_t b = 0; b < nbox; ++b) start[b + 1] += start[b];
        order.resize(nt);
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < nt; ++i) order[next[box[i]]++] = i;
    }
};

// 3^DIM: boxes of a near neighbourhood, for estimates of work per box.
template <int DIM>
inline constexpr double near_box_count() {
    return geometry::near_boxes<DIM>;
}

// Splits an ascending list of box numbers into runs of consecutive numbers
// [first, last): consecutive boxes have consecutive node (or source) ranges, so
// one vectorised pass covers a whole run.
inline void consecutive_runs(const std::vector<std::uint64_t>& boxes,
                             std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs) {
    runs.clear();
    for (const std::uint64_t b : boxes) {
        if (!runs.empty() && runs.back().second == b)
            ++runs.back().second;
        else
            runs.emplace_back(b, b + 1);
    }
}

// Calls f(std::integral_constant<int, W>{}, first, count) for blocks covering
// [0, n): full blocks of the widest width, then the rest in the narrowest block
// that holds it, so a box with few targets does not pay for idle lanes.
template <class T, class F>
void for_each_block(std::size_t n, F&& f) {
    constexpr int Wmax = block_width<T>;
    std::size_t i = 0;
    for (; i + Wmax <= n; i += Wmax) f(std::integral_constant<int, Wmax>{}, i, Wmax);
    const int rest = static_cast<int>(n - i);
    if (rest == 0) return;
    if (rest <= 4)
        f(std::integral_constant<int, 4>{}, i, rest);
    else if (rest <= 8)
        f(std::integral_constant<int, 8>{}, i, rest);
    else if (rest <= 16 || Wmax == 16)
        f(std::integral_constant<int, (Wmax > 16 ? 16 : Wmax)>{}, i, rest);
    else
        f(std::integral_constant<int, Wmax>{}, i, rest);
}

// For targets k = 0 .. count-1 (point at(k), accumulator acc(k), a reference):
// the targets side by side in blocks, each block's accumulators loaded from acc,
// then eval(tb, nullptr) adds its terms (each lane its own sum, in its own
// term order), then stored back. eval holds the kernel: callers pass one that
// does not depend on their own types, so the kernel loops are compiled once per
// kernel and block width rather than once per caller.
template <class T, int DIM, class At, class Acc, class Eval>
void blocked_sum(std::size_t count, At&& at, Acc&& acc, Eval&& eval) {
    for_each_block<T>(count, [&](auto w, std::size_t k0, int m) {
        constexpr int W = decltype(w)::value;
        target_block<T, DIM, W> tb;
        tb.load([&](int l) -> decltype(auto) { return at(k0 + l); }, m);
        for (int l = 0; l < W; ++l) tb.acc[l] = acc(k0 + (l < m ? l : m - 1));
        eval(tb, static_cast<T*>(nullptr));
        for (int l = 0; l < m; ++l) acc(k0 + l) = tb.acc[l];
    });
}

// The same for cols weight columns: acc(k, c) (a reference) is target k's
// accumulator of column c, and eval(tb, a) adds to a[c * W + l] (lane l,
// column c), the kernel evaluated once per pair.
template <class T, int DIM, class At, class Acc, class Eval>
void blocked_sum_cols(std::size_t count, At&& at, Acc&& acc, std::size_t cols, Eval&& eval) {
    std::vector<T> a;
    for_each_block<T>(count, [&](auto w, std::size_t k0, int m) {
        constexpr int W = decltype(w)::value;
        target_block<T, DIM, W> tb;
        tb.load([&](int l) -> decltype(auto) { return at(k0 + l); }, m);
        a.resize(cols * W);
        for (std::size_t c = 0; c < cols; ++c)
            for (int l = 0; l < W; ++l) a[c * W + l] = acc(k0 + (l < m ? l : m - 1), c);
        eval(tb, a.data());
        for (std::size_t c = 0; c < cols; ++c)
            for (int l = 0; l < m; ++l) acc(k0 + l, c) = a[c * W + l];
    });
}

// A grid is refused before anything is allocated when its box count does not fit
// 64 bits or its per-box storage (source list, coefficients and node points)
// exceeds the machine's memory: filling it would otherwise end in an overflow of
// the box count or in the process being killed for lack of memory.
template <class T, int DIM>
void check_grid_size(const char* path, const char* setting, std::int32_t value, std::int32_t N,
                     std::int32_t poly_ord) {
    double nbox = 1, nN = 1;
    for (int d = 0; d < DIM; ++d) {
        nbox *= static_cast<double>(N);
        nN *= static_cast<double>(poly_ord) + 1;  // no int overflow
    }
    const double per_box = sizeof(std::vector<T>) + sizeof(std::vector<std::uint64_t>) + sizeof(std::size_t) +
                           nN * sizeof(T) * (DIM + 2);
    if (nbox >= 0x1p64)
        NELO_FAIL(path, "%s (%d) gives a grid of %.0f boxes, more than a 64-bit count", setting, value, nbox);
    check_memory(path, nbox * per_box, format_text("%s (%d) gives a grid of %.0f boxes", setting, value, nbox));
}

// The weights of a solve: cols per source.
inline void check_weight_count(const char* path, std::size_t weights, std::size_t sources, std::size_t cols) {
    if (cols == 1 && weights != sources)
        NELO_FAIL(path, "source_weight size (%zu) != source size (%zu)", weights, sources);
    if (cols != 1 && weights != sources * cols)
        NELO_FAIL(path, "source_weight size (%zu) != source size (%zu) x %zu columns", weights, sources, cols);
}

// Levels of "fmm" and "tree" from the target count: trunc(ln(nt) / DIM) + 1 in
// double, at least 1 (no targets: ln 0 = -inf, which gives 1).
template <int DIM>
inline std::int32_t tree_depth(std::size_t nt) {
    if (nt == 0) return 1;
    const std::int32_t d = static_cast<std::int32_t>(std::log(static_cast<double>(nt)) / DIM) + 1;
    return d > 0 ? d : 1;
}

// Checks of "fmm" and "tree" once both point lists are non-empty, in order: the
// weight count (cols per source), then (before any work) the inputs, the depth
// and the leaf grid.
template <class T, int DIM, class Points>
void check_tree_solve(const char* path, const Points& target, const std::vector<T>& source_weight,
                      const Points& source, std::int32_t poly_ord, std::int32_t depth, std::size_t cols = 1,
                      bool charges = true) {
    if (charges) check_weight_count(path, source_weight.size(), source.size(), cols);
    check_fast_inputs(path, target, source, poly_ord);
    check_depth(path, depth);
    check_grid_size<T, DIM>(path, "Depth", depth, std::int32_t(1) << (depth - 1), poly_ord);
}

}  // namespace nelo::detail
