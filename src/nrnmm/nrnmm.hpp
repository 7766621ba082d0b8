// Solver "nrnmm": one uniform grid of nrn_N boxes per side. The sources of each
// box are condensed onto its Chebyshev nodes (P2M); every target then visits
// every box in box order, summing the sources of the boxes within one box of its
// own directly and evaluating the node points of all other boxes.
#pragma once

#include <cmath>
#include <mutex>

#include "fmm_core/common.hpp"
#include "fmm_core/target_blocks.hpp"
#include "nelo/pairs.hpp"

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
    auto start = stage_start("P2M");
    P2M(source_weight, source, N, origin, h, box_sources, multipole, nodes, pruning);
    add_timing("P2M", start);

    set_stage("P2P+M2P");
    for (auto& a : ans) a = T(0);
    const std::uint64_t nbox = detail::box_count<DIM>(static_cast<std::uint64_t>(N));
    const std::size_t nN = nodes.size();
    auto box_of = [&](const point& x) { return detail::target_box<T, DIM>(x, origin, h, N); };
    soa_points<T, DIM> np;
    std::vector<std::size_t> node_first;  // box j's node points: node_first[j] .. node_first[j + 1]
    const detail::box_mask src = pruning ? detail::source_mask(box_sources) : detail::box_mask();
    auto node_points = [&](bool skip_empty) {
        detail::grid_node_points<T, DIM>(static_cast<std::uint64_t>(N), origin, h, nodes, multipole, np, node_first,
                                         skip_empty ? &src : nullptr);
    };

    // Timings: each chunk of work keeps its own totals of the "P2P" (near) and
    // "M2P" (far) entries; they are added up after the loop. An entry is
    // created by the first near or far box visited.
    struct chunk_time {
        double ms[2] = {0, 0};  // far, near
        bool seen[2] = {false, false};
    };
    chunk_time total;
    std::mutex times_mutex;
    auto add_chunk = [&](const chunk_time& ct) {
        std::lock_guard<std::mutex> g(times_mutex);
        for (int k = 0; k < 2; ++k) {
            total.ms[k] += ct.ms[k];
            total.seen[k] = total.seen[k] || ct.seen[k];
        }
    };

    with_kernel(
        [&](const auto& kern) {
            // Boxes without sources add only +-0 when the kernel is finite on
            // every far pair: their node points are left out.
            node_points(pruning && detail::far_values_finite<T, DIM>(kern, h, length, origin));
            // The sources of each box laid out contiguously, box after box.
            soa_points<T, DIM> src;
            std::vector<std::size_t> first_source;
            detail::sources_by_box<T, DIM>(box_sources, source, source_weight, src, first_source);

            // Targets of one box share the near/far classification of every box, so they
            // run together in blocks. A row of boxes splits into runs of consecutive near
            // boxes and consecutive far boxes, each one contiguous range of sources or
            // node points.
            struct run {
                bool near;
                std::uint64_t j0, j1;
            };
            detail::box_groups groups;
            groups.build(nt, nbox, [&](std::size_t i) { return get_ind_of_box_ind(box_of(target[i]), N); });

            // Each (target, box) pair adds its own elapsed whole milliseconds, so
            // a pair under 1 ms adds 0. Two clock reads and a map update per pair would
            // cost more than the evaluation of a far box itself, so the time is measured
            // per run of a block of targets and shared evenly among its pairs: when every
            // pair takes under 1 ms, so does every share, and each pair adds exactly 0 as
            // it would if timed alone. When a share reaches 1 ms (slow pairs, a crowded
            // near box), the next row is timed box by box, until a row comes out fast.
            auto since = [](clock::time_point t0, clock::time_point t1) {
                return std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
            };
            const double per_box = static_cast<double>(nt) / static_cast<double>(nbox) *
                                       (static_cast<double>(nbox) * static_cast<double>(nN) +
                                        static_cast<double>(ns) / static_cast<double>(nbox) * detail::near_box_count<DIM>()) +
                                   1;
            parallel_for(nbox, grain_for(per_box, 1 << 21), [&](std::size_t c0, std::size_t c1) {
                chunk_time ct;
                bool per_box_timing = false;
                auto record = [&](bool near, std::int64_t ns_elapsed, std::uint64_t pairs) {
                    const std::int64_t ms = ns_elapsed / static_cast<std::int64_t>(pairs) / 1000000;
                    ct.ms[near] += static_cast<double>(ms) * static_cast<double>(pairs);
                    ct.seen[near] = true;
                    return ms > 0;
                };
                std::vector<run> row;
                std::vector<std::pair<std::uint64_t, std::uint64_t>> near_runs;
                for (std::uint64_t b = c0; b < c1; ++b) {
                    const std::size_t begin = groups.start[b], count = groups.start[b + 1] - begin;
                    if (count == 0) continue;
                    const std::size_t* idx = groups.order.data() + begin;
                    detail::consecutive_runs(exact_calc_box_indices(box_of(target[idx[0]]), N), near_runs);
                    row.clear();
                    std::uint64_t j = 0;
                    for (const auto& [n0, n1] : near_runs) {
                        if (j < n0) row.push_back({false, j, n0});
                        row.push_back({true, n0, n1});
                        j = n1;
                    }
                    if (j < nbox) row.push_back({false, j, nbox});

                    detail::for_each_block<T>(count, [&](auto w, std::size_t i0, int m) {
                        constexpr int W = decltype(w)::value;
                        target_block<T, DIM, W> tb;
                        tb.load([&](int l) -> const point& { return target[idx[i0 + l]]; }, m);
                        for (int l = 0; l < W; ++l) tb.acc[l] = T(0);
                        auto eval = [&](bool near, std::uint64_t j0, std::uint64_t j1) {
                            if (near)
                                direct_block<T, DIM, W, true>(tb, src, first_source[j0], first_source[j1], kern,
                                                              skip_coincident);
                            else
                                direct_block<T, DIM, W, true>(tb, np, node_first[j0], node_first[j1], kern);
                        };
                        bool slow = false;
                        auto t0 = clock::now();
                        for (const run& r : row) {
                            if (!per_box_timing) {
                                eval(r.near, r.j0, r.j1);
                                const auto t1 = clock::now();
                                slow = record(r.near, since(t0, t1), static_cast<std::uint64_t>(m) * (r.j1 - r.j0)) || slow;
                                t0 = t1;
                            } else {
                                for (std::uint64_t jj = r.j0; jj < r.j1; ++jj) {
                                    eval(r.near, jj, jj + 1);
                                    const auto t1 = clock::now();
                                    slow = record(r.near, since(t0, t1), static_cast<std::uint64_t>(m)) || slow;
                                    t0 = t1;
                                }
                            }
                        }
                        per_box_timing = slow;
                        for (int l = 0; l < m; ++l) ans[idx[i0 + l]] = tb.acc[l];
                    });
                }
                add_chunk(ct);
            });
        },
        [&] {
        node_points(false);
        // Target by target, boxes in order: a per-pair kernel is called in
        // this order. Each (target, box) pair is timed by itself; the pairs are
        // evaluated when the queue fills, so a box's time includes the batch
        // evaluated at its end.
        for_kernel_calls(nt, grain_for(static_cast<double>(nbox), 1 << 14), [&](std::size_t i0, std::size_t i1) {
            chunk_time ct;
            pair_buffer<NELO> pairs(*this);
            for (std::size_t i = i0; i < i1; ++i) {
                poll_now();
                const point& x = target[i];
                const ibox c = box_of(x);
                for (std::uint64_t j = 0; j < nbox; ++j) {
                    const auto t0 = clock::now();
                    std::int64_t dist = 0;
                    std::uint64_t q = j;
                    for (int d = DIM - 1; d >= 0; --d) {
                        const std::int64_t diff = static_cast<std::int64_t>(q % static_cast<std::uint64_t>(N)) - c[d];
                        q /= static_cast<std::uint64_t>(N);
                        if ((diff < 0 ? -diff : diff) > dist) dist = diff < 0 ? -diff : diff;
                    }
                    if (dist <= 1) {
                        for (const std::uint64_t s : box_sources[j]) pairs.add(x, source[s], source_weight[s], &ans[i]);
                    } else {
                        for (std::size_t k = node_first[j]; k < node_first[j + 1]; ++k) {
                            point p;
                            for (int d = 0; d < DIM; ++d) p[d] = np.x[d][k];
                            pairs.add(x, p, np.w[k], &ans[i]);
                        }
                    }
                    if (i + 1 == i1 && j + 1 == nbox) pairs.flush();
                    ct.ms[dist <= 1] += elapsed_ms(t0, clock::now());
                    ct.seen[dist <= 1] = true;
                }
            }
            add_chunk(ct);
        });
        });
    if (total.seen[1]) timings["P2P"] += total.ms[1];
    if (total.seen[0]) timings["M2P"] += total.ms[0];
}

}  // namespace nelo
