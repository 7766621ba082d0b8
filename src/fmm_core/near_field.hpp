// Near field of the tree solvers: each target adds the direct sum over the
// sources of its leaf box and the adjacent leaf boxes (boxes ascending, sources
// ascending within a box), on top of what ans[i] already holds.
//
// With the built-in kernel, targets of one leaf box share the near list and so
// the source sequence: they are evaluated in blocks, side by side, over a copy
// of the sources sorted by box (the boxes of a near list that follow each other
// in number are one contiguous run). A user kernel is called in the plain order.
#pragma once

#include <cstdint>
#include <vector>

#include "nelo/kernel.hpp"

namespace nelo::detail {

// A run of sources for the blocked loops: coordinates axis by axis and
// weights, entries begin .. end-1.
template <class T, int DIM>
struct source_run {
    const T* x[DIM];
    const T* w;
    std::size_t begin, end;
};

// For targets i = 0 .. count-1 (point at(i), accumulator get(i) / set(i, v)):
// acc_i = K(x_i, y_j) * w_j + acc_i with the built-in kernel over the runs in
// order. Targets go side by side in blocks of W while they fill up, then W/2,
// and the last few in W/4 lanes, so few lanes are wasted on small counts.
template <class T, int DIM, class At, class Get, class Set>
void blocked_sum(std::size_t count, At&& at, Get&& get, Set&& set, const std::vector<source_run<T, DIM>>& runs) {
    constexpr int W = block_width<T>;
    auto eval = [&](auto& blk, std::size_t k0, int cnt) {
        constexpr int BW = sizeof(blk.acc) / sizeof(T);
        blk.load([&](int l) -> decltype(auto) { return at(k0 + l); }, cnt);
        for (int l = 0; l < cnt; ++l) blk.acc[l] = get(k0 + l);
        for (const auto& r : runs) direct_block<T, DIM, BW, true>(blk.x, blk.acc, r.x, r.w, r.begin, r.end);
        for (int l = 0; l < cnt; ++l) set(k0 + l, blk.acc[l]);
    };
    target_block<T, DIM, W> b1;
    target_block<T, DIM, W / 2> b2;
    target_block<T, DIM, W / 4> b4;
    for (std::size_t k0 = 0; k0 < count;) {
        const std::size_t rest = count - k0;
        const int cnt = static_cast<int>(std::min<std::size_t>(rest >= W ? W : W / 2, rest));
        if (rest >= W)
            eval(b1, k0, cnt);
        else if (rest > W / 4)
            eval(b2, k0, cnt);
        else
            eval(b4, k0, cnt);
        k0 += static_cast<std::size_t>(cnt);
    }
}

template <class T, int DIM>
void near_field(const NELO<T, DIM>& s, const typename NELO<T, DIM>::points& target, const std::vector<T>& w,
                const typename NELO<T, DIM>::points& source,
                const std::vector<std::vector<std::uint64_t>>& box_sources,
                const typename NELO<T, DIM>::point& origin, T length, std::int32_t N, std::vector<T>& ans) {
    const T h = length / static_cast<T>(N);
    const std::size_t nt = target.size();
    auto leaf_of = [&](std::size_t i) {
        typename NELO<T, DIM>::ibox c;
        for (int d = 0; d < DIM; ++d) {
            std::int32_t b = static_cast<std::int32_t>((target[i][d] - origin[d]) / h);
            c[d] = b > N - 1 ? N - 1 : b;
        }
        return c;
    };
    if (!s.has_default_kernel()) {
        for (std::size_t i = 0; i < nt; ++i) {
            const auto list = s.exact_calc_box_indices(leaf_of(i), N);
            for (const std::uint64_t b : list)
                for (const std::uint64_t j : box_sources[b]) ans[i] = s.fn(target[i], source[j]) * w[j] + ans[i];
        }
        return;
    }

    // Sources sorted by box, ascending within a box; first[b] .. first[b+1].
    const std::size_t nbox = box_sources.size();
    std::vector<std::size_t> first(nbox + 1, 0);
    for (std::size_t b = 0; b < nbox; ++b) first[b + 1] = first[b] + box_sources[b].size();
    soa_points<T, DIM> src;
    src.reserve(first[nbox], true);
    for (const auto& list : box_sources)
        for (const std::uint64_t j : list) src.push(source[j], w[j]);

    // Targets grouped by leaf box, ascending within a box.
    std::vector<std::uint64_t> tbox(nt);
    std::vector<std::size_t> tfirst(nbox + 1, 0), order(nt);
    for (std::size_t i = 0; i < nt; ++i) {
        tbox[i] = s.get_ind_of_box_ind(leaf_of(i), N);
        ++tfirst[tbox[i] + 1];
    }
    for (std::size_t b = 0; b < nbox; ++b) tfirst[b + 1] += tfirst[b];
    {
        std::vector<std::size_t> fill(tfirst.begin(), tfirst.end() - 1);
        for (std::size_t i = 0; i < nt; ++i) order[fill[tbox[i]]++] = i;
    }

    std::vector<source_run<T, DIM>> runs;
    source_run<T, DIM> run;
    for (int d = 0; d < DIM; ++d) run.x[d] = src.x[d].data();
    run.w = src.w.data();
    for (std::size_t b = 0; b < nbox; ++b) {
        const std::size_t t0 = tfirst[b], t1 = tfirst[b + 1];
        if (t0 == t1) continue;
        const auto list = s.exact_calc_box_indices(leaf_of(order[t0]), N);
        runs.clear();
        for (const std::uint64_t nb : list) {
            if (!runs.empty() && runs.back().end == first[nb]) {
                runs.back().end = first[nb + 1];
            } else {
                run.begin = first[nb];
                run.end = first[nb + 1];
                runs.push_back(run);
            }
        }
        const std::size_t* ord = order.data() + t0;
        blocked_sum<T, DIM>(
            t1 - t0, [&](std::size_t k) -> const std::array<T, DIM>& { return target[ord[k]]; },
            [&](std::size_t k) { return ans[ord[k]]; }, [&](std::size_t k, T v) { ans[ord[k]] = v; }, runs);
    }
}

}  // namespace nelo::detail
