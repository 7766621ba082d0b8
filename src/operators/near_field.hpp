// Near field (P2P) of the uniform-grid solvers "fmm" and "tree". A free
// function of its inputs.
//
// Fixed summation order: each target adds, on top of what ans[i] holds, the
// direct sum over the sources of its leaf box and the adjacent leaf boxes
// (boxes ascending, sources in input order within a box), K(x, y_j) * w_j + acc.
// With skip_coincident a source at the target's own place is left out.
// near_field_full: the same pairs through pair_engine::sum_full (potential and
// gradient from charges and dipoles, its term order per pair), targets grouped
// by leaf; the charges' potential has the bits of near_field.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "geometry/boxes.hpp"
#include "operators/target_blocks.hpp"
#include "operators/pair_sum.hpp"

namespace nelo::operators {

// Potentials and gradients through sum_full, targets grouped by the box of
// box_of(i) (< nbox): every target of box b receives the points of src in
// ranges_of(b, first target, ranges), in turn. ans (nt * cols) and grad (nt *
// cols * DIM, or null) are added to.
template <class T, int DIM, class BoxOf, class RangesOf>
void sum_full_by_box(const pair_engine<T, DIM>& eng, const std::vector<std::array<T, DIM>>& target,
                     std::uint64_t nbox, BoxOf&& box_of, RangesOf&& ranges_of, const soa_points<T, DIM>& src,
                     bool skip, T* ans, T* grad, double per_box) {
    const std::size_t nt = target.size(), cols = src.cols;
    detail::box_groups groups;
    groups.build(nt, nbox, box_of);
    using full_ref = typename pair_engine<T, DIM>::full_ref;
    eng.sum_full(nbox, per_box, [&](std::size_t b, auto&& add) {
        const std::size_t t0 = groups.start[b], count = groups.start[b + 1] - t0;
        if (count == 0) return;
        index_ranges ranges;
        ranges_of(b, groups.order[t0], ranges);
        add(count, [&](std::size_t m) -> const std::array<T, DIM>& { return target[groups.order[t0 + m]]; },
            [&](std::size_t m) {
                const std::size_t i = groups.order[t0 + m];
                return full_ref{ans ? ans + i * cols : nullptr, grad ? grad + i * cols * DIM : nullptr};
            },
            src, ranges, skip);
    });
}

// The near field on the leaf grid of N boxes per side (cube [origin, origin +
// length]^DIM); box_sources from P2M. cols columns: w is (sources, cols) and
// ans (targets, cols), row-major; the kernel is evaluated once per pair.
template <class T, int DIM>
void near_field(const pair_engine<T, DIM>& eng, const std::vector<std::array<T, DIM>>& target,
                const std::vector<T>& w, const std::vector<std::array<T, DIM>>& source,
                const std::vector<std::vector<std::uint64_t>>& box_sources, const std::array<T, DIM>& origin,
                T length, std::int32_t N, std::vector<T>& ans, std::size_t cols = 1) {
    const T h = length / static_cast<T>(N);
    const std::size_t nt = target.size();
    auto leaf_of = [&](std::size_t i) { return detail::target_box<T, DIM>(target[i], origin, h, N); };
    const std::size_t nbox = box_sources.size();
    // The sources box after box: the boxes of a near list that follow each
    // other in number are one contiguous run.
    soa_points<T, DIM> src;
    std::vector<std::size_t> first;
    detail::sources_by_box<T, DIM>(box_sources, source, w, src, first, cols);
    const double per_box = static_cast<double>(nt) / static_cast<double>(nbox) *
                               (static_cast<double>(first[nbox]) / static_cast<double>(nbox)) *
                               detail::near_box_count<DIM>() +
                           1;
    eng.sum_by_box(
        nt, nbox, [&](std::size_t i) { return geometry::box_index<DIM>(leaf_of(i), N); },
        [&](std::size_t i, index_ranges& ranges) {
            std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
            detail::consecutive_runs(geometry::near_list<DIM>(leaf_of(i), N), runs);
            for (const auto& [b0, b1] : runs) ranges.emplace_back(first[b0], first[b1]);
        },
        [&](std::size_t i) -> const std::array<T, DIM>& { return target[i]; },
        [&](std::size_t i, std::size_t c) -> T& { return ans[i * cols + c]; }, src, eng.skip_coincident, per_box,
        grain_for(1, 256));
}

}  // namespace nelo::operators

namespace nelo::operators {

// near_field with charges (w; empty: none), dipoles (dip, (sources, cols, DIM);
// or null) and the gradient (grad, (targets, cols, DIM), added to; or null).
template <class T, int DIM>
void near_field_full(const pair_engine<T, DIM>& eng, const std::vector<std::array<T, DIM>>& target,
                     const std::vector<T>& w, const std::vector<T>* dip, const std::vector<std::array<T, DIM>>& source,
                     const std::vector<std::vector<std::uint64_t>>& box_sources, const std::array<T, DIM>& origin,
                     T length, std::int32_t N, std::vector<T>& ans, std::vector<T>* grad, std::size_t cols) {
    const T h = length / static_cast<T>(N);
    auto leaf_of = [&](std::size_t i) { return detail::target_box<T, DIM>(target[i], origin, h, N); };
    const std::size_t nbox = box_sources.size();
    soa_points<T, DIM> src;
    std::vector<std::size_t> first;
    detail::sources_by_box<T, DIM>(box_sources, source, w, dip, src, first, cols);
    const double per_box = static_cast<double>(target.size()) / static_cast<double>(nbox) *
                               (static_cast<double>(first[nbox]) / static_cast<double>(nbox)) *
                               detail::near_box_count<DIM>() * static_cast<double>(cols) * 2 +
                           1;
    sum_full_by_box<T, DIM>(
        eng, target, nbox, [&](std::size_t i) { return geometry::box_index<DIM>(leaf_of(i), N); },
        [&](std::size_t, std::size_t i, index_ranges& ranges) {
            std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
            detail::consecutive_runs(geometry::near_list<DIM>(leaf_of(i), N), runs);
            for (const auto& [b0, b1] : runs) ranges.emplace_back(first[b0], first[b1]);
        },
        src, eng.skip_coincident, ans.data(), grad ? grad->data() : nullptr, per_box);
}

}  // namespace nelo::operators
