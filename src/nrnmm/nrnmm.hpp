// Solver "nrnmm": one uniform grid of nrn_N boxes per side. The sources of each
// box are condensed onto its Chebyshev nodes (P2M); every target then visits
// every box in box order, summing the sources of the boxes within one box of its
// own directly and evaluating the node points of all other boxes.
#pragma once

#include "operators/checks.hpp"
#include "operators/target_blocks.hpp"
#include "operators/upward.hpp"
#include "solve/context.hpp"

namespace nelo {

namespace solvers {

// N: nrn_N as the caller chose it. io: dipoles enter P2M and the near
// boxes' sums; the gradient comes from the same walk through
// pair_engine::sum_full (targets grouped by box, each box's walk in box order,
// a run of boxes of one kind per call).
template <class T, int DIM>
void nrnmm(const solve_context<T, DIM>& c, std::int32_t N, const typename solve_context<T, DIM>::points& target,
           const std::vector<T>& source_weight, const typename solve_context<T, DIM>::points& source, std::vector<T>& ans,
           std::size_t cols = 1, const full_io<T>& io = {}) {
    using point = std::array<T, DIM>;
    using ibox = std::array<std::int32_t, DIM>;
    const pair_engine<T, DIM>& eng = c.eng;
    const std::int32_t poly_ord = c.set.poly_ord;
    const bool pruning = c.pruning;
    const std::size_t nt = target.size(), ns = source.size();
    ans.resize(nt * cols);
    if (io.grad) io.grad->assign(nt * cols * DIM, T(0));
    if (nt == 0 || ns == 0) return;
    if (io.charges) detail::check_weight_count("src/nrnmm", source_weight.size(), ns, cols);
    detail::check_fast_inputs("src/nrnmm", target, source, poly_ord);
    detail::check_grid_size<T, DIM>("src/nrnmm", "nrn_N", N, N, poly_ord);
    c.check_domain("src/nrnmm", target, source);

    point origin{};
    T length;
    c.cube(target, source, N, origin, length);
    const T h = length / static_cast<T>(N);
    // Boxes without sources add only +-0 when the kernel is finite on every
    // far pair: their node points are then left out.
    const bool skip_empty = pruning && eng.far_values_finite(h, length, origin);

    // The source side: the node points of every box (box j's from
    // node_first[j]) with the multipoles as weights, and the sources of each
    // box laid out contiguously, box after box (box j's from first_source[j]).
    struct condensed {
        std::size_t nN = 0;
        soa_points<T, DIM> np, src;
        std::vector<std::size_t> node_first, first_source;
    };
    std::vector<double> key(origin.begin(), origin.end());
    key.insert(key.end(), {static_cast<double>(length), double(N), double(poly_ord), double(cols), double(skip_empty),
                            double(c.set.chebyshev_recurrence)});
    const auto up = c.template source_side<condensed>(source, source_weight, io, key, [&] {
        condensed u;
        std::vector<std::vector<std::uint64_t>> box_sources;
        std::vector<std::vector<T>> multipole;
        std::vector<point> nodes;
        auto start = c.log.start("P2M");
        operators::P2M<T, DIM>(poly_ord, source_weight, source, N, origin, h, box_sources, multipole, nodes, pruning,
                               cols, io.dipoles, c.set.chebyshev_recurrence);
        c.log.add("P2M", start);
        u.nN = nodes.size();
        const detail::box_mask src_mask = skip_empty ? detail::source_mask(box_sources) : detail::box_mask();
        detail::grid_node_points<T, DIM>(static_cast<std::uint64_t>(N), origin, h, nodes, multipole, u.np,
                                         u.node_first, skip_empty ? &src_mask : nullptr, cols);
        detail::sources_by_box<T, DIM>(box_sources, source, source_weight, io.dipoles, u.src, u.first_source, cols);
        return u;
    });
    const std::size_t nN = up->nN;
    const soa_points<T, DIM>& np = up->np;
    const soa_points<T, DIM>& src = up->src;
    const std::vector<std::size_t>& node_first = up->node_first;
    const std::vector<std::size_t>& first_source = up->first_source;

    set_stage("P2P+M2P");
    for (auto& a : ans) a = T(0);
    const std::uint64_t nbox = detail::box_count<DIM>(static_cast<std::uint64_t>(N));
    auto box_of = [&](const point& x) { return detail::target_box<T, DIM>(x, origin, h, N); };

    // Every target visits every box in box order: the sources of the boxes
    // within one box of its own ("P2P", tag 1), the node points of the others
    // ("M2P", tag 0).
    auto near = [&](const ibox& home, std::uint64_t j) {
        std::int64_t dist = 0;
        std::uint64_t q = j;
        for (int d = DIM - 1; d >= 0; --d) {
            const std::int64_t diff = static_cast<std::int64_t>(q % static_cast<std::uint64_t>(N)) - home[d];
            q /= static_cast<std::uint64_t>(N);
            if ((diff < 0 ? -diff : diff) > dist) dist = diff < 0 ? -diff : diff;
        }
        return dist <= 1;
    };
    const double per_box = static_cast<double>(nt) / static_cast<double>(nbox) *
                               (static_cast<double>(nbox) * static_cast<double>(nN) +
                                static_cast<double>(ns) / static_cast<double>(nbox) * detail::near_box_count<DIM>()) +
                           1;
    auto box_index = [&](std::size_t i) { return geometry::box_index<DIM>(box_of(target[i]), N); };
    if (io.on()) {
        const auto t0 = stage_log::clock::now();
        detail::box_groups groups;
        groups.build(nt, nbox, box_index);
        using full_ref = typename pair_engine<T, DIM>::full_ref;
        eng.sum_full(nbox, per_box * 2, [&](std::size_t b, auto&& add) {
            const std::size_t g0 = groups.start[b], count = groups.start[b + 1] - g0;
            if (count == 0) return;
            const ibox home = box_of(target[groups.order[g0]]);
            auto at = [&](std::size_t m) -> const point& { return target[groups.order[g0 + m]]; };
            auto acc = [&](std::size_t m) {
                const std::size_t i = groups.order[g0 + m];
                return full_ref{ans.data() + i * cols, io.grad ? io.grad->data() + i * cols * DIM : nullptr};
            };
            index_ranges ranges;
            bool run_near = false;
            auto flush = [&] {
                if (!ranges.empty())
                    add(count, at, acc, run_near ? src : np, ranges, run_near && c.set.skip_coincident);
                ranges.clear();
            };
            for (std::uint64_t j = 0; j < nbox; ++j) {
                const bool nj = near(home, j);
                if (nj != run_near) flush(), run_near = nj;
                const std::size_t r0 = nj ? first_source[j] : node_first[j], r1 = nj ? first_source[j + 1] : node_first[j + 1];
                if (r0 == r1) continue;
                if (!ranges.empty() && ranges.back().second == r0)
                    ranges.back().second = r1;
                else
                    ranges.emplace_back(r0, r1);
            }
            flush();
        });
        c.log.add("P2P+M2P", t0);
        return;
    }
    using segment = typename pair_engine<T, DIM>::segment;
    const auto times = eng.sum_rows(
        nt, nbox, box_index,
        [&](std::size_t i, std::vector<segment>& row) {
            const ibox home = box_of(target[i]);
            for (std::uint64_t j = 0; j < nbox; ++j) {
                if (near(home, j))
                    row.push_back({&src, first_source[j], first_source[j + 1], c.set.skip_coincident, 1});
                else
                    row.push_back({&np, node_first[j], node_first[j + 1], false, 0});
            }
        },
        [&](std::size_t i) -> const point& { return target[i]; }, [&](std::size_t i, std::size_t k) -> T& { return ans[i * cols + k]; },
        per_box, grain_for(static_cast<double>(nbox), 1 << 14));
    if (times.seen[1]) c.log.add_ms("P2P", times.ms[1]);
    if (times.seen[0]) c.log.add_ms("M2P", times.ms[0]);
}

}  // namespace solvers
}  // namespace nelo
