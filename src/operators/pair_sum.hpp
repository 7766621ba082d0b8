// The pair-sum engine: every kernel sum and kernel matrix of the library, and
// the one place that looks at which kernel a solve runs.
//
// A caller describes its sums once, as targets with accumulators and ranges
// of a structure-of-arrays point set (sources, or node points weighted by
// coefficients); the engine runs them with one of two back ends:
//  - vectorised (a built-in kernel): the kernel functor inlined into the
//    blocked loops of target_blocks.hpp, targets side by side, in parallel
//    over independent items (boxes, blocks of targets, rows, matrices);
//  - per pair (any other kernel): pair_buffer, target by target in the order
//    each entry documents, on the calling thread unless the kernel may be
//    called concurrently (fn_concurrent).
// Fixed summation order, the same in both back ends: every accumulator
// receives acc = K(x, y_j) * w_j + acc for the points j of its ranges in turn,
// ascending within a range (unweighted: acc = K + acc); a matrix entry is
// K(row point, column point), written once. The vectorised loops give the
// per-pair values bit for bit (the promise of kernels.hpp); only where a
// caller leaves out pairs the per-pair path also visits (coincident pairs,
// boxes without sources) do the two differ, and then by +-0 terms only.
//
// Gradients and dipoles (sum_full, sum_all_full): the same kind of sums with
// a potential and/or a gradient per target and column, from charges and/or
// dipoles (soa_points::w, soa_points::dip). Built-in kernels (also those the
// build runs per pair for values) go to full_block (kernels/kernel.hpp: its
// formulas and term order); other kernels need a user gradient (grad_x K
// per pair, user_gradient) and run per pair with the same term order:
// per pair and column, the charge's potential, the charge's gradient, the
// dipole's potential (-(grad_x K . n), a kernel of x - y). A pair at r2 = 0
// adds nothing to gradients and dipole terms.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "geometry/occupancy.hpp"
#include "operators/target_blocks.hpp"
#include "kernels/kernel.hpp"
#include "kernels/builtin.hpp"
#include "operators/pairs.hpp"
#include "base/parallel.hpp"

namespace nelo {

using index_ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// fn holding a built-in kernel: callable per pair like any kernel (same
// arithmetic as the vectorised loops), and recognised by builtin_kernel().
template <class T, int DIM>
struct builtin_kernel_fn {
    kernel_choice choice;
    T operator()(const point_t<T, DIM>& x, const point_t<T, DIM>& y) const {
        const double r2 = squared_distance(x, y);
        return visit_kernel(choice, [&](const auto& k) { return static_cast<T>(k(r2)); });
    }
};

namespace detail {

// A built-in kernel chosen at run time: its value and gradient factors by the
// chosen functor, dispatched per call (visit_full).
struct runtime_kernel {
    kernel_choice choice;
    double operator()(double r2) const {
        return visit_kernel(choice, [&](const auto& k) { return k(r2); });
    }
    double h(double r2) const {
        return visit_kernel(choice, [&](const auto& k) { return k.h(r2); });
    }
    double h2(double r2) const {
        return visit_kernel(choice, [&](const auto& k) { return k.h2(r2); });
    }
};

// sum_full's vectorised back end for one call: targets in blocks of the full
// width (unused lanes repeat the last target), outputs copied in and out;
// eval(tb.x, pa, ga) adds a block's terms (the kernel chosen inside it, as in
// blocked_sum).
template <class T, int DIM, class At, class Acc, class Eval>
void blocked_full(std::size_t count, At&& at, Acc&& acc, std::size_t cols, Eval&& eval, std::vector<T>& pa,
                  std::vector<T>& ga) {
    constexpr int W = block_width<T>;
    const bool pot = acc(0).pot != nullptr, grad = acc(0).grad != nullptr;
    target_block<T, DIM, W> tb;
    pa.resize(pot ? cols * W : 0);
    ga.resize(grad ? cols * DIM * W : 0);
    for (std::size_t k0 = 0; k0 < count; k0 += W) {
        const int m = static_cast<int>(std::min<std::size_t>(W, count - k0));
        tb.load([&](int l) -> decltype(auto) { return at(k0 + l); }, m);
        for (int l = 0; l < W; ++l) {
            const auto r = acc(k0 + (l < m ? l : m - 1));
            for (std::size_t c = 0; c < cols; ++c) {
                if (pot) pa[c * W + l] = r.pot[c];
                if (grad)
                    for (int d = 0; d < DIM; ++d) ga[(c * DIM + d) * W + l] = r.grad[c * DIM + d];
            }
        }
        eval(tb.x, pot ? pa.data() : nullptr, grad ? ga.data() : nullptr);
        for (int l = 0; l < m; ++l) {
            const auto r = acc(k0 + l);
            for (std::size_t c = 0; c < cols; ++c) {
                if (pot) r.pot[c] = pa[c * W + l];
                if (grad)
                    for (int d = 0; d < DIM; ++d) r.grad[c * DIM + d] = ga[(c * DIM + d) * W + l];
            }
        }
    }
}

}  // namespace detail

// Builds with NELO_DEFAULT_KERNEL_LOOP_ONLY (the test and sanitizer builds)
// compile the vectorised loops of the default kernel only: builtin_kernel()
// then names no other kernel. ALL_LOOPS = true compiles them all regardless
// (the engine's own test).
#ifdef NELO_DEFAULT_KERNEL_LOOP_ONLY
#define NELO_ENGINE_ALL_LOOPS false
#else
#define NELO_ENGINE_ALL_LOOPS true
#endif

template <class T, int DIM, bool ALL_LOOPS = NELO_ENGINE_ALL_LOOPS>
class pair_engine {
public:
    using value_type = T;
    static constexpr int dim = DIM;
    using point = std::array<T, DIM>;
    using points = std::vector<point>;
    using kernel = std::function<T(const point&, const point&)>;
    using pair_kernel = std::function<void(std::size_t n, const point* x, const point* y, T* out)>;
    using soa = soa_points<T, DIM>;

    // builtin: the built-in kernel fn holds, if any (then fn is not called);
    // fn_pairs: a batch kernel for fn, or empty; concurrent: fn may be called
    // from several threads at once; fast: the built-in kernels' fast
    // arithmetic, in the vectorised loops and (where f holds a built-in kernel
    // the vectorised back end does not run) per pair.
    // grad: the user kernel's gradient, if any (must outlive the engine).
    pair_engine(std::optional<kernel_choice> builtin, const kernel& f, const pair_kernel& f_pairs, bool concurrent,
                bool skip, bool fast = false, const user_gradient<T, DIM>* grad = nullptr)
        : fast_fn_(fast ? fast_kernel_of(f) : kernel()), fn(fast_fn_ ? fast_fn_ : f), fn_pairs(f_pairs),
          skip_coincident(skip), builtin_(builtin), concurrent_(concurrent), grad_(grad) {
        if (builtin_) builtin_->fast = fast;
        full_choice_ = builtin_ ? builtin_ : choice_of(fn);
    }
    // fn may refer to the engine's own kernel.
    pair_engine(const pair_engine&) = delete;
    pair_engine& operator=(const pair_engine&) = delete;

private:
    kernel fast_fn_;

public:
    // Read by pair_buffer.
    const kernel& fn;
    const pair_kernel& fn_pairs;
    bool skip_coincident;

    // The vectorised back end runs (a built-in kernel).
    bool vectorised() const { return builtin_.has_value(); }
    // The built-in 1/r (any epsilon): homogeneous of degree -1, so its
    // values at distances scaled by 2^k are those at the unscaled distances
    // times 2^-k, exactly in binary floating point.
    bool inverse_distance() const { return builtin_ && builtin_->index == 0; }
    // The kernel may be called from several threads (every built-in one).
    bool concurrent() const { return vectorised() || concurrent_; }

    // True when the kernel is built in and finite on every far pair of a grid
    // of side h in the cube (far_values_finite): only then may a caller leave
    // out boxes without sources. Other kernels: false.
    bool far_values_finite(T h, T length, const point& origin) const {
        if (!vectorised()) return false;
        bool ok = false;
        visit([&](const auto& k) { ok = detail::far_values_finite<T, DIM>(k, h, length, origin); });
        return ok;
    }

    // Items i < n, each work(i, sum), where work calls sum(count, at, acc, src,
    // ranges, skip) to add, for targets m < count (point at(m), accumulator
    // acc(m), a reference), K(at(m), y_j) * w_j for the points j of src in
    // every range in turn (skip: leaving out coincident pairs in the vectorised
    // back end; the per-pair one leaves them out by skip_coincident). Items run
    // in parallel (per_item: the work of one, for the chunk size); per pair:
    // item by item, target by target (in chunks of pair_grain items if given).
    // Weight columns: with acc(m, c) (column c's accumulator of target m) the
    // src.cols columns of src's weights are summed at once, the kernel
    // evaluated once per pair; column c gets the bits of the one-column sum
    // with weights w_{j, c} (a per-pair kernel is called once per pair, not
    // once per pair and column).
    template <class Work>
    void sum(std::size_t n, double per_item, Work&& work, std::size_t pair_grain = 0) const {
        if (vectorised()) {
            parallel_for(n, grain_for(per_item, 1 << 20), [&](std::size_t i0, std::size_t i1) {
                for (std::size_t i = i0; i < i1; ++i)
                    work(i, [&](std::size_t count, auto&& at, auto&& acc, const soa& src, const index_ranges& ranges,
                                bool skip) {
                        if (count == 0 || ranges.empty()) return;
                        auto eval = [&](auto& tb, T* a) { add_block(tb, a, src, ranges.data(), ranges.size(), skip); };
                        if constexpr (columns_acc<decltype(acc)>) {
                            if (src.cols != 1) return detail::blocked_sum_cols<T, DIM>(count, at, acc, src.cols, eval);
                            detail::blocked_sum<T, DIM>(
                                count, at, [&](std::size_t m) -> T& { return acc(m, 0); }, eval);
                        } else {
                            detail::blocked_sum<T, DIM>(count, at, acc, eval);
                        }
                    });
            });
            return;
        }
        calls(n, pair_grain ? pair_grain : grain_for(per_item, 1 << 16), [&](std::size_t i0, std::size_t i1) {
            pair_buffer<pair_engine> pairs(*this);
            for (std::size_t i = i0; i < i1; ++i) {
                poll_now();
                work(i, [&](std::size_t count, auto&& at, auto&& acc, const soa& src, const index_ranges& ranges,
                            bool) {
                    for (std::size_t m = 0; m < count; ++m) {
                        if constexpr (columns_acc<decltype(acc)>)
                            add_ranges_cols(pairs, at(m), [&](std::size_t c) -> T& { return acc(m, c); }, src, ranges);
                        else
                            add_ranges(pairs, at(m), acc(m), src, ranges);
                    }
                });
            }
            pairs.flush();
        });
    }

    // Targets i < nt in boxes box_of(i) < nbox; target i adds the points of
    // ranges_of(i, ranges) (the same for every target of a box). Vectorised:
    // the targets of a box together, boxes in parallel (per_box work each);
    // per pair: target by target in index order, in chunks of pair_grain.
    // acc(i, c) instead of acc(i): src.cols weight columns at once (as sum).
    template <class BoxOf, class RangesOf, class At, class Acc>
    void sum_by_box(std::size_t nt, std::uint64_t nbox, BoxOf&& box_of, RangesOf&& ranges_of, At&& at, Acc&& acc,
                    const soa& src, bool skip, double per_box, std::size_t pair_grain) const {
        if (nt == 0) return;
        if (!vectorised()) {
            sum(
                nt, 1,
                [&](std::size_t i, auto&& add) {
                    index_ranges ranges;
                    ranges_of(i, ranges);
                    add(1, [&](std::size_t) -> decltype(auto) { return at(i); },
                        reindex(acc, [i](std::size_t) { return i; }), src, ranges, skip);
                },
                pair_grain);
            return;
        }
        detail::box_groups groups;
        groups.build(nt, nbox, box_of);
        sum(nbox, per_box, [&](std::size_t b, auto&& add) {
            const std::size_t first = groups.start[b], count = groups.start[b + 1] - first;
            if (count == 0) return;
            const std::size_t* idx = groups.order.data() + first;
            index_ranges r;
            ranges_of(idx[0], r);
            add(count, [&](std::size_t m) -> decltype(auto) { return at(idx[m]); },
                reindex(acc, [idx](std::size_t m) { return idx[m]; }), src, r, skip);
        });
    }

    // ans[i] = sum over every point j of src (in order) of K(target[i], y_j) *
    // w_j, or of K(target[i], y_j) without weights, from +0. Vectorised:
    // blocks of targets, in parallel, sweeping the sources in tiles that stay
    // in cache; per pair: targets outer, sources inner.
    // Weighted with src.cols > 1 columns: ans is (nt, cols) row-major, column c
    // the one-column sum with weights w_{j, c}, the kernel evaluated once per
    // pair.
    template <bool WEIGHTED>
    void sum_all(const points& target, const soa& src, std::vector<T>& ans) const {
        const std::size_t nt = target.size(), ns = src.size();
        if (WEIGHTED && src.cols != 1) return sum_all_cols(target, src, ans);
        if (vectorised()) {
            visit([&](const auto& k) {
                constexpr int W = block_width<T>;
                constexpr std::size_t tile = 4096;
                const std::size_t nblocks = (nt + W - 1) / W;
                std::vector<target_block<T, DIM, W>> blocks(nblocks);
                parallel_for(nblocks, grain_for(static_cast<double>(W) * static_cast<double>(ns), 1 << 23),
                             [&](std::size_t c0, std::size_t c1) {
                                 for (std::size_t b = c0; b < c1; ++b) {
                                     const std::size_t i0 = b * W;
                                     const int n = static_cast<int>(std::min<std::size_t>(W, nt - i0));
                                     blocks[b].load([&](int l) -> const point& { return target[i0 + l]; }, n);
                                     for (int l = 0; l < W; ++l) blocks[b].acc[l] = T(0);
                                 }
                                 for (std::size_t j0 = 0; j0 < ns; j0 += tile) {
                                     const std::size_t j1 = std::min(ns, j0 + tile);
                                     for (std::size_t b = c0; b < c1; ++b)
                                         direct_block<T, DIM, W, WEIGHTED>(blocks[b], src, j0, j1, k, skip_coincident);
                                 }
                                 for (std::size_t b = c0; b < c1; ++b)
                                     for (int l = 0; l < blocks[b].count; ++l) ans[b * W + l] = blocks[b].acc[l];
                             });
            });
            return;
        }
        calls(nt, grain_for(static_cast<double>(ns), 1 << 16), [&](std::size_t i0, std::size_t i1) {
            pair_buffer<pair_engine> pairs(*this);
            for (std::size_t i = i0; i < i1; ++i) {
                poll_now();
                for (std::size_t j = 0; j < ns; ++j) {
                    const point y = src_point(src, j);
                    if constexpr (WEIGHTED)
                        pairs.add(target[i], y, src.w[j], &ans[i]);
                    else
                        pairs.add(target[i], y, &ans[i]);
                }
            }
            pairs.flush();
        });
    }

    // Kernel matrices: items i < n, each work(i, fill, flush), where
    // fill(X, x0, nx, Y, y0, ny, out, rs, cs) sets out[a * rs + b * cs] =
    // K(x_{x0 + a}, y_{y0 + b}) for a < nx, b < ny (X, Y: point sets), and
    // flush() makes the values written so far readable (per pair they are
    // queued until then or the end of the chunk). Vectorised: items in
    // parallel (chunks of fast_grain), the kernel inlined along the index of
    // stride 1; per pair: in chunks of pair_grain, rows a in turn, b ascending
    // within a row (with skip_coincident, a coincident pair's entry is left
    // as it was).
    template <class Work>
    void fill(std::size_t n, std::size_t fast_grain, std::size_t pair_grain, Work&& work) const {
        if (vectorised()) {
            parallel_for(n, fast_grain, [&](std::size_t i0, std::size_t i1) {
                auto fill_one = [this](const soa& X, std::size_t x0, std::size_t nx, const soa& Y, std::size_t y0,
                                       std::size_t ny, T* out, std::size_t rs, std::size_t cs) {
                    fill_block(X, x0, nx, Y, y0, ny, out, rs, cs);
                };
                for (std::size_t i = i0; i < i1; ++i) work(i, fill_one, [] {});
            });
            return;
        }
        calls(n, pair_grain, [&](std::size_t i0, std::size_t i1) {
            pair_buffer<pair_engine> pairs(*this);
            auto fill_one = [&](const soa& X, std::size_t x0, std::size_t nx, const soa& Y, std::size_t y0,
                                std::size_t ny, T* out, std::size_t rs, std::size_t cs) {
                for (std::size_t a = 0; a < nx; ++a) {
                    const point x = src_point(X, x0 + a);
                    for (std::size_t b = 0; b < ny; ++b) pairs.store(x, src_point(Y, y0 + b), out + a * rs + b * cs);
                }
            };
            for (std::size_t i = i0; i < i1; ++i) {
                poll_now();
                work(i, fill_one, [&] { pairs.flush(); });
            }
            pairs.flush();
        });
    }

    // A piece of a row of sum_rows: the points j0 .. j1-1 of a point set,
    // coincident pairs left out (vectorised back end) when skip is set, timed
    // under tag 0 or 1.
    struct segment {
        const soa* set;
        std::size_t j0, j1;
        bool skip;
        int tag;
    };
    // Whole milliseconds per tag, and whether any segment of the tag ran.
    struct row_times {
        double ms[2] = {0, 0};
        bool seen[2] = {false, false};
    };

    // Targets i < nt in boxes box_of(i) < nbox, starting from acc(i); target i
    // adds the segments row_of(i, row) gives (the same for every target of a
    // box), in order, and each (target, segment) pair adds its own elapsed
    // whole milliseconds to its tag. Vectorised: the targets of a box in
    // blocks, boxes in parallel; segments of one tag whose ranges follow each
    // other run (and are timed) together, the time shared evenly among their
    // pairs: a pair under 1 ms then adds exactly the 0 it would add if timed
    // alone, and when a share reaches 1 ms the next block is timed segment by
    // segment until one comes out fast. Per pair: target by target in index
    // order, each segment timed by itself (its time includes the batch a
    // batch kernel evaluates at its end). acc(i, c): the segments' sets hold
    // cols weight columns, summed at once as in sum.
    template <class BoxOf, class RowOf, class At, class Acc>
    row_times sum_rows(std::size_t nt, std::uint64_t nbox, BoxOf&& box_of, RowOf&& row_of, At&& at, Acc&& acc,
                       double per_box, std::size_t pair_grain) const {
        using clock = std::chrono::system_clock;
        constexpr bool many = columns_acc<Acc>;
        row_times total;
        std::mutex m;
        auto add_chunk = [&](const row_times& ct) {
            std::lock_guard<std::mutex> g(m);
            for (int k = 0; k < 2; ++k) {
                total.ms[k] += ct.ms[k];
                total.seen[k] = total.seen[k] || ct.seen[k];
            }
        };
        if (nt == 0) return total;
        if (vectorised()) {
            detail::box_groups groups;
            groups.build(nt, nbox, box_of);
            auto since = [](clock::time_point t0, clock::time_point t1) {
                return std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
            };
            parallel_for(nbox, grain_for(per_box, 1 << 21), [&](std::size_t c0, std::size_t c1) {
                row_times ct;
                bool fine = false;
                auto record = [&](int tag, std::int64_t ns, std::uint64_t pairs) {
                    const std::int64_t ms = ns / static_cast<std::int64_t>(pairs) / 1000000;
                    ct.ms[tag] += static_cast<double>(ms) * static_cast<double>(pairs);
                    ct.seen[tag] = true;
                    return ms > 0;
                };
                std::vector<segment> row;
                std::vector<T> ca;  // the columns' accumulators of a block
                std::vector<std::pair<std::size_t, std::size_t>> runs;  // segments s0 .. s1-1
                for (std::uint64_t b = c0; b < c1; ++b) {
                    const std::size_t first = groups.start[b], count = groups.start[b + 1] - first;
                    if (count == 0) continue;
                    const std::size_t* idx = groups.order.data() + first;
                    row.clear();
                    row_of(idx[0], row);
                    runs.clear();
                    for (std::size_t s = 0; s < row.size(); ++s) {
                        if (!runs.empty()) {
                            const segment& p = row[s - 1];
                            if (p.tag == row[s].tag && p.set == row[s].set && p.skip == row[s].skip &&
                                p.j1 == row[s].j0) {
                                ++runs.back().second;
                                continue;
                            }
                        }
                        runs.emplace_back(s, s + 1);
                    }
                    const std::size_t cols = row.empty() ? 1 : row[0].set->cols;
                    // one column: the one-column loop, whatever the form of acc
                    const bool multi = many && cols != 1;
                    detail::for_each_block<T>(count, [&](auto w, std::size_t i0, int mcount) {
                        constexpr int W = decltype(w)::value;
                        target_block<T, DIM, W> tb;
                        tb.load([&](int l) -> decltype(auto) { return at(idx[i0 + l]); }, mcount);
                        for (int l = 0; l < W; ++l) {
                            const std::size_t i = idx[i0 + (l < mcount ? l : mcount - 1)];
                            if (multi) {
                                ca.resize(cols * W);
                                for (std::size_t c = 0; c < cols; ++c) ca[c * W + l] = column(acc, i, c);
                            } else {
                                tb.acc[l] = column(acc, i, 0);
                            }
                        }
                        bool slow = false;
                        auto t0 = clock::now();
                        auto eval = [&](const segment& g, std::size_t j0, std::size_t j1, std::uint64_t boxes) {
                            const std::pair<std::size_t, std::size_t> r(j0, j1);
                            add_block(tb, multi ? ca.data() : nullptr, *g.set, &r, 1, g.skip);
                            const auto t1 = clock::now();
                            slow = record(g.tag, since(t0, t1), static_cast<std::uint64_t>(mcount) * boxes) || slow;
                            t0 = t1;
                        };
                        for (const auto& [s0, s1] : runs) {
                            if (!fine)
                                eval(row[s0], row[s0].j0, row[s1 - 1].j1, s1 - s0);
                            else
                                for (std::size_t s = s0; s < s1; ++s) eval(row[s], row[s].j0, row[s].j1, 1);
                        }
                        fine = slow;
                        for (int l = 0; l < mcount; ++l) {
                            if (multi)
                                for (std::size_t c = 0; c < cols; ++c) column(acc, idx[i0 + l], c) = ca[c * W + l];
                            else
                                column(acc, idx[i0 + l], 0) = tb.acc[l];
                        }
                    });
                }
                add_chunk(ct);
            });
            return total;
        }
        calls(nt, pair_grain, [&](std::size_t i0, std::size_t i1) {
            row_times ct;
            pair_buffer<pair_engine> pairs(*this);
            std::vector<segment> row;
            for (std::size_t i = i0; i < i1; ++i) {
                poll_now();
                row.clear();
                row_of(i, row);
                const point x = at(i);
                for (std::size_t s = 0; s < row.size(); ++s) {
                    const auto t0 = clock::now();
                    const segment& g = row[s];
                    for (std::size_t j = g.j0; j < g.j1; ++j) {
                        if constexpr (many)
                            pairs.add_cols(x, src_point(*g.set, j), g.set->w.data() + j * g.set->cols, g.set->cols,
                                           [&](std::size_t c) -> T& { return acc(i, c); });
                        else
                            pairs.add(x, src_point(*g.set, j), g.set->w[j], &acc(i));
                    }
                    if (i + 1 == i1 && s + 1 == row.size()) pairs.flush();
                    const std::int64_t ns =
                        std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - t0).count();
                    ct.ms[g.tag] += static_cast<double>(ns / 1000000);
                    ct.seen[g.tag] = true;
                }
            }
            pairs.flush();
            add_chunk(ct);
        });
        return total;
    }

    // sum_all with src.cols weight columns (ans (nt, cols) row-major): blocks
    // of targets with an accumulator per column, sweeping the sources in
    // tiles; per pair: targets outer, sources inner, the columns of a pair
    // together.
    void sum_all_cols(const points& target, const soa& src, std::vector<T>& ans) const {
        const std::size_t nt = target.size(), ns = src.size(), cols = src.cols;
        if (vectorised()) {
            visit([&](const auto& k) {
                constexpr int W = block_width<T>;
                const std::size_t tile = std::max<std::size_t>(256, 4096 / cols);
                const std::size_t nblocks = (nt + W - 1) / W;
                parallel_for(
                    nblocks, grain_for(static_cast<double>(W) * static_cast<double>(ns) * static_cast<double>(cols), 1 << 23),
                    [&](std::size_t c0, std::size_t c1) {
                        std::vector<target_block<T, DIM, W>> blocks(c1 - c0);
                        std::vector<T> acc((c1 - c0) * cols * W, T(0));
                        for (std::size_t b = c0; b < c1; ++b) {
                            const std::size_t i0 = b * W;
                            const int n = static_cast<int>(std::min<std::size_t>(W, nt - i0));
                            blocks[b - c0].load([&](int l) -> const point& { return target[i0 + l]; }, n);
                        }
                        for (std::size_t j0 = 0; j0 < ns; j0 += tile) {
                            const std::size_t j1 = std::min(ns, j0 + tile);
                            for (std::size_t b = c0; b < c1; ++b)
                                direct_block_cols<T, DIM, W>(blocks[b - c0], acc.data() + (b - c0) * cols * W, src, j0,
                                                             j1, k, skip_coincident);
                        }
                        for (std::size_t b = c0; b < c1; ++b) {
                            const T* a = acc.data() + (b - c0) * cols * W;
                            for (int l = 0; l < blocks[b - c0].count; ++l)
                                for (std::size_t c = 0; c < cols; ++c) ans[(b * W + l) * cols + c] = a[c * W + l];
                        }
                    });
            });
            return;
        }
        calls(nt, grain_for(static_cast<double>(ns), 1 << 16), [&](std::size_t i0, std::size_t i1) {
            pair_buffer<pair_engine> pairs(*this);
            for (std::size_t i = i0; i < i1; ++i) {
                poll_now();
                T* a = ans.data() + i * cols;
                for (std::size_t c = 0; c < cols; ++c) a[c] = T(0);
                for (std::size_t j = 0; j < ns; ++j)
                    pairs.add_cols(target[i], src_point(src, j), src.w.data() + j * cols, cols,
                                   [a](std::size_t c) -> T& { return a[c]; });
            }
            pairs.flush();
        });
    }

    // Where a target's outputs of sum_full go: pot[c] (column c's potential)
    // and grad[c * DIM + d], either null when not wanted.
    struct full_ref {
        T* pot;
        T* grad;
    };

    // Refuses (nelo::error naming what is missing) a gradient (grad) or
    // dipole sum (dipoles) this engine cannot run: a user kernel without a
    // gradient, dipoles from a gradient that is not of x - y, the gradient of
    // a dipole potential (it needs the second derivative, built-in kernels
    // only).
    void check_full(bool grad, bool dipoles) const {
        if (full_choice_ || !(grad || dipoles)) return;
        if (!grad_ || !*grad_)
            NELO_FAIL("src/operators", "%s needs set_grad_fn1 or set_grad_fn2 for a user kernel",
                      grad ? "the gradient" : "a dipole sum");
        if (dipoles && !grad_->of_difference)
            NELO_FAIL("src/operators",
                      "dipoles with a user kernel need its gradient from set_grad_fn1 (a kernel of x - y, whose "
                      "grad_y K is -grad_x K); set_grad_fn2 gives grad_x K only");
        if (dipoles && grad)
            NELO_FAIL("src/operators",
                      "the gradient of a dipole potential needs a built-in kernel (its second derivative)");
    }

    // As sum, for potentials and gradients: work(i, add) calls add(count, at,
    // acc, src, ranges, skip), acc(m) a full_ref (the same outputs, null or
    // not, for every target of one call); src's charges (w, if not empty) and
    // dipoles (dip, if not empty) in src.cols columns are summed into them in
    // the order of full_block, per target range by range, ascending. skip
    // leaves coincident pairs out of the charges' potential (the per-pair back
    // end: skip_coincident, as sum). Throws (check_full) before any work when
    // the kernel cannot give what is asked.
    template <class Work>
    void sum_full(std::size_t n, double per_item, Work&& work) const {
        if (full_choice_) {
            parallel_for(n, grain_for(per_item, 1 << 20), [&](std::size_t i0, std::size_t i1) {
                std::vector<T> pa, ga;
                for (std::size_t i = i0; i < i1; ++i)
                    work(i, [&](std::size_t count, auto&& at, auto&& acc, const soa& src, const index_ranges& ranges,
                                bool skip) {
                        check_full_src(src, acc, count);
                        if (count == 0 || ranges.empty()) return;
                        detail::blocked_full<T, DIM>(
                            count, at, acc, src.cols,
                            [&](auto& x, T* pa_, T* ga_) { add_full_block(x, pa_, ga_, src, ranges, skip); }, pa, ga);
                    });
            });
            return;
        }
        const bool conc = concurrent_ && grad_ && grad_->concurrent;
        auto chunk = [&](std::size_t i0, std::size_t i1) {
            full_pairs buf;
            for (std::size_t i = i0; i < i1; ++i)
                work(i, [&](std::size_t count, auto&& at, auto&& acc, const soa& src, const index_ranges& ranges,
                            bool) {
                    check_full_src(src, acc, count);
                    for (std::size_t m = 0; m < count; ++m) {
                        poll_now();
                        pair_full(at(m), acc(m), src, ranges, buf);
                    }
                });
        };
        if (conc)
            parallel_for(n, grain_for(per_item, 1 << 16), [&](std::size_t i0, std::size_t i1) { chunk(i0, i1); });
        else if (n > 0)
            chunk(0, n);
    }

    // ans (nt * cols, or null) and grad (nt * cols * DIM, or null) from +0:
    // every point of src (charges and/or dipoles, as sum_full) for every
    // target, in blocks of targets, in parallel.
    void sum_all_full(const points& target, const soa& src, T* ans, T* grad) const {
        const std::size_t nt = target.size(), cols = src.cols;
        if (ans) std::fill(ans, ans + nt * cols, T(0));
        if (grad) std::fill(grad, grad + nt * cols * DIM, T(0));
        const index_ranges all{{std::size_t(0), src.size()}};
        constexpr std::size_t B = block_width<T>;
        sum_full((nt + B - 1) / B, static_cast<double>(B) * static_cast<double>(src.size()) * static_cast<double>(cols),
                 [&](std::size_t b, auto&& add) {
                     const std::size_t i0 = b * B, count = std::min(B, nt - i0);
                     add(count, [&](std::size_t m) -> const point& { return target[i0 + m]; },
                         [&](std::size_t m) {
                             const std::size_t i = i0 + m;
                             return full_ref{ans ? ans + i * cols : nullptr, grad ? grad + i * cols * DIM : nullptr};
                         },
                         src, all, skip_coincident);
                 });
    }

    static point src_point(const soa& s, std::size_t j) {
        point p;
        for (int d = 0; d < DIM; ++d) p[d] = s.x[d][j];
        return p;
    }

private:
    // Calls f(begin, end) over [0, n) for the per-pair back end: in parallel
    // chunks when the kernel may be called concurrently, else in one pass, in
    // order, on this thread.
    template <class F>
    void calls(std::size_t n, std::size_t grain, F&& f) const {
        if (concurrent_)
            parallel_for(n, grain, std::forward<F>(f));
        else if (n > 0)
            f(std::size_t(0), n);
    }

    // The kernel loops, the kernel chosen here per block of targets: their
    // callers do not depend on the kernel, so each loop is compiled once per
    // kernel and block width, not once per caller and kernel. The dispatch
    // costs a branch per block; the arithmetic is the loops' own.
    //
    // The terms of the ranges r[0 .. nr) of src for a block (a: the columns'
    // accumulators a[c * W + l], or null: tb.acc).
    template <int W>
    void add_block(target_block<T, DIM, W>& tb, T* a, const soa& src, const std::pair<std::size_t, std::size_t>* r,
                   std::size_t nr, bool skip) const {
        visit([&](const auto& k) {
            for (std::size_t q = 0; q < nr; ++q) {
                if (a)
                    direct_block_cols<T, DIM, W>(tb, a, src, r[q].first, r[q].second, k, skip);
                else
                    direct_block<T, DIM, W, true>(tb, src, r[q].first, r[q].second, k, skip);
            }
        });
    }
    // sum_full's terms of src's ranges for a block of targets x.
    template <int W>
    void add_full_block(const T (&x)[DIM][W], T* pa, T* ga, const soa& src, const index_ranges& ranges,
                        bool skip) const {
        const T* sx[DIM];
        for (int d = 0; d < DIM; ++d) sx[d] = src.x[d].data();
        const T* sw = src.w.empty() ? nullptr : src.w.data();
        const T* sn = src.dip.empty() ? nullptr : src.dip.data();
        visit_full([&](const auto& k) {
            for (const auto& [j0, j1] : ranges) full_block<T, DIM, W>(x, pa, ga, src.cols, sx, sw, sn, j0, j1, k, skip);
        });
    }
    // fill's entries: out[a * rs + b * cs] = K(X_{x0 + a}, Y_{y0 + b}).
    void fill_block(const soa& X, std::size_t x0, std::size_t nx, const soa& Y, std::size_t y0, std::size_t ny, T* out,
                    std::size_t rs, std::size_t cs) const {
        visit([&](const auto& k) {
            if (cs == 1) {
                for (std::size_t a = 0; a < nx; ++a) {
                    const point x = src_point(X, x0 + a);
                    T* row = out + a * rs;
                    for (std::size_t b = 0; b < ny; ++b)
                        row[b] = static_cast<T>(k(squared_distance(x, src_point(Y, y0 + b))));
                }
            } else {
                for (std::size_t b = 0; b < ny; ++b) {
                    const point y = src_point(Y, y0 + b);
                    T* col = out + b * cs;
                    for (std::size_t a = 0; a < nx; ++a)
                        col[a * rs] = static_cast<T>(k(squared_distance(src_point(X, x0 + a), y)));
                }
            }
        });
    }

    // The vectorised kernel functor to f (vectorised back end only).
    template <class F>
    void visit(F&& f) const {
        if constexpr (ALL_LOOPS)
            visit_kernel(*builtin_, std::forward<F>(f));
        else if (builtin_->fast)
            f(inverse_distance_k<true>(1.0));
        else
            f(inverse_distance_k(1.0));
    }

    // f(functor) for sum_full's block loop with full_choice_'s kernel. With
    // the default kernel's loops only, every other built-in kernel shares one
    // functor that picks its kernel per call: one instantiation of the loop
    // instead of one per kernel, the same arithmetic per lane.
    template <class F>
    void visit_full(F&& f) const {
        const kernel_choice& c = *full_choice_;
        if constexpr (ALL_LOOPS)
            visit_kernel(c, std::forward<F>(f));
        else if (c.index == 0 && c.fast)
            f(inverse_distance_k<true>(c.epsilon));
        else if (c.index == 0)
            f(inverse_distance_k<false>(c.epsilon));
        else
            f(detail::runtime_kernel{c});
    }

    // The per-pair kernel of f's built-in kernel with the fast arithmetic, or
    // empty when f holds none.
    static kernel fast_kernel_of(const kernel& f) {
        if (f.template target<default_kernel<T, DIM>>()) return builtin_kernel_fn<T, DIM>{kernel_choice{0, 1.0, true}};
        if (const auto* b = f.template target<builtin_kernel_fn<T, DIM>>()) {
            kernel_choice c = b->choice;
            c.fast = true;
            return builtin_kernel_fn<T, DIM>{c};
        }
        return kernel();
    }

    template <class Pairs>
    static void add_ranges(Pairs& pairs, const point& x, T& acc, const soa& src, const index_ranges& ranges) {
        for (const auto& [j0, j1] : ranges)
            for (std::size_t j = j0; j < j1; ++j) pairs.add(x, src_point(src, j), src.w[j], &acc);
    }
    template <class Pairs, class AccOf>
    static void add_ranges_cols(Pairs& pairs, const point& x, AccOf&& acc, const soa& src,
                                const index_ranges& ranges) {
        if (src.cols == 1) return add_ranges(pairs, x, acc(0), src, ranges);
        for (const auto& [j0, j1] : ranges)
            for (std::size_t j = j0; j < j1; ++j)
                pairs.add_cols(x, src_point(src, j), src.w.data() + j * src.cols, src.cols, acc);
    }

    // An accumulator of weight columns: acc(target, column).
    template <class Acc>
    static constexpr bool columns_acc = std::is_invocable_v<Acc&, std::size_t, std::size_t>;
    // Column c of target m of either form of accumulator (one column: c = 0).
    template <class Acc>
    static T& column(Acc& acc, std::size_t m, std::size_t c) {
        if constexpr (columns_acc<Acc>)
            return acc(m, c);
        else
            return acc(m);
    }

    // acc with its target index mapped by map, keeping its form (one column or
    // many).
    template <class Acc, class Map>
    static auto reindex(Acc& acc, Map map) {
        if constexpr (columns_acc<Acc>)
            return [&acc, map](std::size_t m, std::size_t c) -> T& { return acc(map(m), c); };
        else
            return [&acc, map](std::size_t m) -> T& { return acc(map(m)); };
    }

    // The built-in kernel fn holds, vectorised here or not (fast included).
    static std::optional<kernel_choice> choice_of(const kernel& f) {
        if (f.template target<default_kernel<T, DIM>>()) return kernel_choice{};
        if (const auto* b = f.template target<builtin_kernel_fn<T, DIM>>()) return b->choice;
        return std::nullopt;
    }

    template <class Acc>
    void check_full_src(const soa& src, Acc& acc, std::size_t count) const {
        const bool has_w = !src.w.empty(), has_n = !src.dip.empty();
        if (count == 0) return;
        const full_ref r = acc(0);
        check_full(r.grad != nullptr && has_w, has_n);
        if (r.grad && has_n) check_full(true, true);
    }

    // Scratch of the per-pair back end.
    struct full_pairs {
        std::vector<point> x, y;
        std::vector<T> v, g;
        std::vector<unsigned char> use_v, use_g;
    };
    static constexpr std::size_t full_tile = 256;

    // One target's terms from src's ranges, per pair (a user kernel): values
    // from fn_pairs or fn (not for pairs skip_coincident leaves out),
    // gradients from the user gradient (not at r2 = 0), each in tiles, then
    // applied in pair order.
    void pair_full(const point& x, full_ref r, const soa& src, const index_ranges& ranges, full_pairs& b) const {
        const std::size_t cols = src.cols;
        const bool has_w = !src.w.empty(), has_n = !src.dip.empty();
        const bool want_v = r.pot && has_w, want_g = (r.grad && has_w) || has_n;
        for (const auto& [r0, r1] : ranges)
            for (std::size_t j0 = r0; j0 < r1; j0 += full_tile) {
                const std::size_t j1 = std::min(r1, j0 + full_tile), n = j1 - j0;
                b.x.assign(n, x);
                b.y.resize(n);
                b.use_v.assign(n, 0);
                b.use_g.assign(n, 0);
                for (std::size_t j = j0; j < j1; ++j) b.y[j - j0] = src_point(src, j);
                if (want_v) {
                    // the pairs evaluated, packed; their values land in v in pair order
                    std::vector<point> ys;
                    for (std::size_t q = 0; q < n; ++q)
                        if (!(skip_coincident && same_point<T, DIM>(x, b.y[q]))) {
                            b.use_v[q] = 1;
                            ys.push_back(b.y[q]);
                        }
                    b.v.resize(ys.size());
                    if (fn_pairs && !ys.empty())
                        fn_pairs(ys.size(), b.x.data(), ys.data(), b.v.data());
                    else
                        for (std::size_t q = 0; q < ys.size(); ++q) b.v[q] = fn(x, ys[q]);
                }
                if (want_g) {
                    std::vector<point> ys;
                    for (std::size_t q = 0; q < n; ++q)
                        if (squared_distance(x, b.y[q]) != 0.0) {
                            b.use_g[q] = 1;
                            ys.push_back(b.y[q]);
                        }
                    b.g.resize(ys.size() * DIM);
                    if (!ys.empty()) grad_->fn(ys.size(), b.x.data(), ys.data(), b.g.data());
                }
                std::size_t qv = 0, qg = 0;
                for (std::size_t q = 0; q < n; ++q) {
                    const std::size_t j = j0 + q;
                    const T* g = b.use_g[q] ? b.g.data() + (qg++) * DIM : nullptr;
                    const T* v = b.use_v[q] ? b.v.data() + qv++ : nullptr;
                    for (std::size_t c = 0; c < cols; ++c) {
                        if (has_w) {
                            const T w = src.w[j * cols + c];
                            if (r.pot && v) r.pot[c] = *v * w + r.pot[c];
                            if (r.grad && g)
                                for (int d = 0; d < DIM; ++d) r.grad[c * DIM + d] = g[d] * w + r.grad[c * DIM + d];
                        }
                        if (has_n && r.pot && g) {
                            const T* nv = src.dip.data() + (j * cols + c) * DIM;
                            double dot = 0.0;
                            for (int d = 0; d < DIM; ++d)
                                dot = dot + static_cast<double>(g[d]) * static_cast<double>(nv[d]);
                            r.pot[c] = static_cast<T>(0.0 - dot) + r.pot[c];
                        }
                    }
                }
            }
    }

    std::optional<kernel_choice> builtin_;
    bool concurrent_;
    const user_gradient<T, DIM>* grad_;
    std::optional<kernel_choice> full_choice_;
};


}  // namespace nelo
