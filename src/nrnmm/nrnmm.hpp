// Solver "nrnmm": one uniform grid of nrn_N boxes per side. The sources of each
// box are condensed onto its Chebyshev nodes (P2M); every target then visits
// every box in box order, summing the sources of the boxes within one box of its
// own directly and evaluating the node points of all other boxes.
#pragma once

#include <cmath>

#include "operators/checks.hpp"
#include "operators/target_blocks.hpp"
#include "operators/upward.hpp"

namespace nelo {

namespace detail {

// Boxes per side from the source count: trunc(n^(1/(2 DIM)) * sqrt(3)) + 1, in
// double; for float the count passes through float first.
template <class T, int DIM>
inline std::int32_t nrn_grid_size(std::size_t n) {
    double nd;
    if constexpr (sizeof(T) == 4)
        nd = static_cast<double>(static_cast<float>(n));
    else
        nd = static_cast<double>(n);
    constexpr double e = DIM == 1 ? 0.5 : DIM == 2 ? 0.25 : 0.16666666666666666;
    const int k = static_cast<int>(std::pow(nd, e) * 1.7320508075688772);
    return static_cast<int>(k + 1.0);
}

}  // namespace detail

template <class T, int DIM>
void NELO<T, DIM>::nrnmm(const points& target, const points& source, std::vector<T>& ans) {
    const std::vector<T> ones(source.size(), T(1));
    nrnmm(target, ones, source, ans);
}

template <class T, int DIM>
void NELO<T, DIM>::nrnmm(const points& target, const std::vector<T>& source_weight, const points& source,
                         std::vector<T>& ans) {
    const std::size_t nt = target.size(), ns = source.size();
    ans.resize(nt);
    nrn_N = nrn_N_for(ns);
    if (nt == 0 || ns == 0) return;
    if (source_weight.size() != ns)
        NELO_FAIL("src/nrnmm", "source_weight size (%zu) != source size (%zu)", source_weight.size(), ns);
    detail::check_fast_inputs("src/nrnmm", target, source, poly_ord);
    const std::int32_t N = nrn_N;
    detail::check_grid_size<T, DIM>("src/nrnmm", "nrn_N", N, N, poly_ord);
    check_domain("src/nrnmm", target, source);

    point origin{};
    T length;
    get_cube(target, source, origin, length, N);
    const T h = length / static_cast<T>(N);
    std::vector<std::vector<std::uint64_t>> box_sources;
    level multipole;
    points nodes;
    const pair_engine<T, DIM> eng = engine();
    auto start = stage_start("P2M");
    operators::P2M<T, DIM>(poly_ord, source_weight, source, N, origin, h, box_sources, multipole, nodes, pruning);
    add_timing("P2M", start);

    set_stage("P2P+M2P");
    for (auto& a : ans) a = T(0);
    const std::uint64_t nbox = detail::box_count<DIM>(static_cast<std::uint64_t>(N));
    const std::size_t nN = nodes.size();
    auto box_of = [&](const point& x) { return detail::target_box<T, DIM>(x, origin, h, N); };
    // Node points of every box (box j's from node_first[j]), with the
    // multipoles as weights; boxes without sources add only +-0 when the
    // kernel is finite on every far pair: their node points are left out.
    soa_points<T, DIM> np;
    std::vector<std::size_t> node_first;
    const detail::box_mask src_mask = pruning ? detail::source_mask(box_sources) : detail::box_mask();
    const bool skip_empty = pruning && eng.far_values_finite(h, length, origin);
    detail::grid_node_points<T, DIM>(static_cast<std::uint64_t>(N), origin, h, nodes, multipole, np, node_first,
                                     skip_empty ? &src_mask : nullptr);
    // The sources of each box laid out contiguously, box after box.
    soa_points<T, DIM> src;
    std::vector<std::size_t> first_source;
    detail::sources_by_box<T, DIM>(box_sources, source, source_weight, src, first_source);

    // Every target visits every box in box order: the sources of the boxes
    // within one box of its own ("P2P", tag 1), the node points of the others
    // ("M2P", tag 0).
    using segment = typename pair_engine<T, DIM>::segment;
    const double per_box = static_cast<double>(nt) / static_cast<double>(nbox) *
                               (static_cast<double>(nbox) * static_cast<double>(nN) +
                                static_cast<double>(ns) / static_cast<double>(nbox) * detail::near_box_count<DIM>()) +
                           1;
    const auto times = eng.sum_rows(
        nt, nbox, [&](std::size_t i) { return geometry::box_index<DIM>(box_of(target[i]), N); },
        [&](std::size_t i, std::vector<segment>& row) {
            const ibox c = box_of(target[i]);
            for (std::uint64_t j = 0; j < nbox; ++j) {
                std::int64_t dist = 0;
                std::uint64_t q = j;
                for (int d = DIM - 1; d >= 0; --d) {
                    const std::int64_t diff = static_cast<std::int64_t>(q % static_cast<std::uint64_t>(N)) - c[d];
                    q /= static_cast<std::uint64_t>(N);
                    if ((diff < 0 ? -diff : diff) > dist) dist = diff < 0 ? -diff : diff;
                }
                if (dist <= 1)
                    row.push_back({&src, first_source[j], first_source[j + 1], skip_coincident, 1});
                else
                    row.push_back({&np, node_first[j], node_first[j + 1], false, 0});
            }
        },
        [&](std::size_t i) -> const point& { return target[i]; }, [&](std::size_t i) -> T& { return ans[i]; },
        per_box, grain_for(static_cast<double>(nbox), 1 << 14));
    if (times.seen[1]) timings["P2P"] += times.ms[1];
    if (times.seen[0]) timings["M2P"] += times.ms[0];
}

}  // namespace nelo
