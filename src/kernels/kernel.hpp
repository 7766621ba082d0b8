// Kernels and the inlined direct-sum loops shared by every solver.
//
// The default kernel 1/|x-y| is evaluated with a fixed arithmetic: differences
// in T, squares summed in double, 1/sqrt in double, rounded to T. The block
// routines below evaluate it for W targets at once (one accumulator per target,
// each receiving its terms in source order), which lets the compiler vectorise
// across targets without changing a single bit of any target's sum.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <concepts>
#include <functional>
#include <type_traits>
#include <vector>

#include "kernels/builtin.hpp"

namespace nelo {

template <class T, int DIM>
using point_t = std::array<T, DIM>;

// Squared distance as every kernel forms it: differences in T, squares summed
// in double from +0. The sum starts at the first square: +0 + dd * dd is dd *
// dd bit for bit (a square is never -0, and a nan keeps its payload), and the
// compiler, not knowing that, would keep the addition in every loop.
template <class T, std::size_t DIM>
inline double squared_distance(const std::array<T, DIM>& x, const std::array<T, DIM>& y) {
    const double d0 = static_cast<double>(T(x[0] - y[0]));
    double r2 = d0 * d0;
    for (std::size_t d = 1; d < DIM; ++d) {
        const T diff = x[d] - y[d];
        const double dd = static_cast<double>(diff);
        r2 = r2 + dd * dd;
    }
    return r2;
}

template <class T, int DIM>
struct default_kernel {
    T operator()(const point_t<T, DIM>& x, const point_t<T, DIM>& y) const {
        return static_cast<T>(1.0 / std::sqrt(squared_distance(x, y)));
    }
};

// The gradient of a user kernel, given by its user: fn(n, x, y, g) sets
// g[k * DIM + d] = d K(x[k], y[k]) / d x_d for k < n. of_difference: the
// kernel is one of x - y (set_grad_fn1), so grad_y K = -grad_x K and dipole
// sums may use it; concurrent: fn may be called from several threads at once.
template <class T, int DIM>
struct user_gradient {
    std::function<void(std::size_t n, const point_t<T, DIM>* x, const point_t<T, DIM>* y, T* g)> fn;
    bool of_difference = false;
    bool concurrent = false;
    explicit operator bool() const { return static_cast<bool>(fn); }
};

// Number of targets evaluated together by the inlined loops.
// Wide enough to keep the divide and square-root units busy; float lanes are
// widened to double for the kernel, hence twice as many.
template <class T>
inline constexpr int block_width = sizeof(T) == 4 ? 32 : 16;

// Points laid out axis by axis (structure of arrays), as the vectorised loops
// read them. Built once per solve or per stage, never per pair. With cols > 1
// every point carries cols weights side by side (point j's column c at
// w[j * cols + c]), the weight columns of a many-column sum.
template <class T, int DIM>
struct soa_points {
    std::array<std::vector<T>, DIM> x;
    std::vector<T> w;  // optional weights or coefficients, same order
    std::size_t cols = 1;
    // Optional dipoles, point j's column c at dip[(j * cols + c) * DIM + d]
    // (read by the gradient and dipole sums only).
    std::vector<T> dip;
    std::size_t size() const { return x[0].size(); }
    void reserve(std::size_t n, bool weights) {
        for (auto& v : x) v.reserve(n);
        if (weights) w.reserve(n);
    }
    void clear() {
        for (auto& v : x) v.clear();
        w.clear();
        dip.clear();
    }
    void push(const point_t<T, DIM>& p) {
        for (int d = 0; d < DIM; ++d) x[d].push_back(p[d]);
    }
    void push(const point_t<T, DIM>& p, T wt) {
        push(p);
        w.push_back(wt);
    }
    // A point with its cols weights wt[0], wt[c_stride], ...
    void push(const point_t<T, DIM>& p, const T* wt, std::size_t c_stride) {
        push(p);
        for (std::size_t c = 0; c < cols; ++c) w.push_back(wt[c * c_stride]);
    }
};

// A block of up to W targets, axis by axis; unused lanes repeat the last target
// so that every lane computes finite, discarded values.
template <class T, int DIM, int W = block_width<T>>
struct target_block {
    alignas(64) T x[DIM][W];
    alignas(64) T acc[W];
    int count = 0;

    template <class PointAt>
    void load(PointAt&& at, int n) {
        count = n;
        for (int l = 0; l < W; ++l) {
            const auto& p = at(l < n ? l : n - 1);
            for (int d = 0; d < DIM; ++d) x[d][l] = p[d];
        }
    }
};

// True when every coordinate of x compares equal to that of y: the pair a
// solver with skip_coincident leaves out. Not r2 == 0, which distinct points
// can also reach when their tiny differences underflow.
template <class T, int DIM>
inline bool same_point(const point_t<T, DIM>& x, const point_t<T, DIM>& y) {
    for (int d = 0; d < DIM; ++d)
        if (!(x[d] == y[d])) return false;
    return true;
}

// r2 of target lane l and source s, in the fixed arithmetic; with SKIP, a pair
// whose coordinates are all equal sets same and gets r2 = 1 (chosen by bit
// masks, see direct_block).
template <class T, int DIM, int W, bool SKIP>
[[gnu::always_inline]] inline double lane_r2(const T (&tx)[DIM][W], int l, const T* s, bool& same) {
    const double d0 = static_cast<double>(T(tx[0][l] - s[0]));
    double r2 = d0 * d0;  // from +0, as squared_distance
    for (int d = 1; d < DIM; ++d) {
        const T diff = tx[d][l] - s[d];
        const double dd = static_cast<double>(diff);
        r2 = r2 + dd * dd;
    }
    if constexpr (SKIP) {
        same = true;
        for (int d = 0; d < DIM; ++d) same = same & (tx[d][l] == s[d]);
        const std::uint64_t m = std::uint64_t(0) - std::uint64_t(same);
        r2 = std::bit_cast<double>((std::bit_cast<std::uint64_t>(r2) & ~m) | (std::bit_cast<std::uint64_t>(1.0) & m));
    }
    return r2;
}

// A kernel functor with a normal(r2): its value for r2 in the normal range
// [2^-1022, inf) without the work operator() spends on the other r2 (zero,
// subnormal, infinite, nan), bit for bit operator()'s value there.
template <class K>
concept has_normal_path = requires(const K& k, double r2) {
    { k.normal(r2) } -> std::same_as<double>;
};

// A kernel functor whose normal path, for some of its parameters, is that of a
// cheaper functor (K::unit_normal, when k.unit_scale()), bit for bit.
template <class K>
concept has_unit_normal = has_normal_path<K> && requires(const K& k, double r2) {
    { k.unit_scale() } -> std::same_as<bool>;
    { typename K::unit_normal{}.normal(r2) } -> std::same_as<double>;
};

namespace kernel_detail {

// One pass of direct_block. NORMAL evaluates k.normal and returns false,
// leaving acc as it was, if any r2 of the pass is outside the normal range
// (tracked per lane as the largest bits(r2) - bits(2^-1022), unsigned, which
// is below bits(inf) - bits(2^-1022) exactly for a normal r2).
template <class T, int DIM, int W, bool WEIGHTED, bool SKIP, bool NORMAL, class K>
__attribute__((always_inline)) inline bool direct_pass(T (&tx)[DIM][W], T (&acc)[W], const T* const* sx,
                                                       const T* sw, std::size_t begin, std::size_t end, const K& k) {
    constexpr std::uint64_t min_normal = 0x0010000000000000ull, inf_bits = 0x7ff0000000000000ull;
    T a[W];
    for (int l = 0; l < W; ++l) a[l] = acc[l];
    [[maybe_unused]] std::uint64_t worst[W] = {};
    // A left-out pair adds K(1) * -0 (r2 taken as 1), which leaves every value as
    // it is, even -0 and whatever its coordinates. The optimiser must not know
    // the -0: GCC 12 turns an addition it can prove neutral into a masked one
    // that adds +0. r2 is chosen by bit masks, not a select: GCC would move the
    // discarded distance into a branch, and the float loop would no longer be
    // vectorised.
    [[maybe_unused]] T minus_zero = T(-0.0);
    if constexpr (SKIP) asm("" : "+m"(minus_zero));
    for (std::size_t j = begin; j < end; ++j) {
        T s[DIM];
        for (int d = 0; d < DIM; ++d) s[d] = sx[d][j];
        const T wj = WEIGHTED ? sw[j] : T(1);
        for (int l = 0; l < W; ++l) {
            bool same = false;
            const double r2 = lane_r2<T, DIM, W, SKIP>(tx, l, s, same);
            T wl = wj;
            if constexpr (SKIP) wl = same ? minus_zero : wj;
            T kv;
            if constexpr (NORMAL) {
                const std::uint64_t v = std::bit_cast<std::uint64_t>(r2) - min_normal;
                worst[l] = v > worst[l] ? v : worst[l];
                kv = static_cast<T>(k.normal(r2));
            } else {
                kv = static_cast<T>(k(r2));
            }
            if constexpr (WEIGHTED || SKIP)
                a[l] = kv * wl + a[l];
            else
                a[l] = kv + a[l];
        }
    }
    if constexpr (NORMAL) {
        bool all_normal = true;
        for (int l = 0; l < W; ++l) all_normal = all_normal & (worst[l] < inf_bits - min_normal);
        if (!all_normal) return false;
    }
    for (int l = 0; l < W; ++l) acc[l] = a[l];
    return true;
}

}  // namespace kernel_detail

// acc[l] = K(t_l, s_j) * w_j + acc[l] for j = begin .. end-1 in order (WEIGHTED),
// or acc[l] = K(t_l, s_j) + acc[l] (unweighted), with a radial kernel k: a
// functor of the squared distance r2 in double, rounded to T once. This is the
// one vectorised kernel loop of the library; every solver's built-in-kernel
// path runs through it. SKIP leaves out every pair whose coordinates are all
// equal: acc[l] keeps its bits (even the sign of a zero). Without SKIP the
// loop is the plain sum. A kernel with a normal path runs it first and, only
// when some r2 of the block is outside the normal range, the block again with
// operator(): the values are operator()'s either way.
template <class T, int DIM, int W, bool WEIGHTED, bool SKIP, class K>
__attribute__((noinline)) void direct_block(T (&tx)[DIM][W], T (&acc)[W], const T* const* sx, const T* sw,
                                            std::size_t begin, std::size_t end, const K& k) {
    if constexpr (has_unit_normal<K>) {
        if (k.unit_scale()) {
            if (kernel_detail::direct_pass<T, DIM, W, WEIGHTED, SKIP, true>(tx, acc, sx, sw, begin, end,
                                                                            typename K::unit_normal{}))
                return;
        } else if (kernel_detail::direct_pass<T, DIM, W, WEIGHTED, SKIP, true>(tx, acc, sx, sw, begin, end, k)) {
            return;
        }
    } else if constexpr (has_normal_path<K>) {
        if (kernel_detail::direct_pass<T, DIM, W, WEIGHTED, SKIP, true>(tx, acc, sx, sw, begin, end, k)) return;
    }
    kernel_detail::direct_pass<T, DIM, W, WEIGHTED, SKIP, false>(tx, acc, sx, sw, begin, end, k);
}

namespace kernel_detail {

// Kernel values of a run of sources for W targets: kv[j - begin][l] =
// T(k(r2)), keep[j - begin][l] = 0 for a left-out pair (SKIP), else 1. With a
// normal path it runs first, and the run again with operator() when some r2
// is outside the normal range: the values are operator()'s either way.
template <class T, int DIM, int W, bool SKIP, bool NORMAL, class K>
__attribute__((always_inline)) inline bool kernel_values(const T (&tx)[DIM][W], T (*kv)[W], T (*keep)[W],
                                                         const T* const* sx, std::size_t begin, std::size_t end,
                                                         const K& k) {
    constexpr std::uint64_t min_normal = 0x0010000000000000ull, inf_bits = 0x7ff0000000000000ull;
    [[maybe_unused]] std::uint64_t worst[W] = {};
    for (std::size_t j = begin; j < end; ++j) {
        T s[DIM];
        for (int d = 0; d < DIM; ++d) s[d] = sx[d][j];
        for (int l = 0; l < W; ++l) {
            bool same = false;
            const double r2 = lane_r2<T, DIM, W, SKIP>(tx, l, s, same);
            if constexpr (SKIP) keep[j - begin][l] = same ? T(0) : T(1);
            if constexpr (NORMAL) {
                const std::uint64_t v = std::bit_cast<std::uint64_t>(r2) - min_normal;
                worst[l] = v > worst[l] ? v : worst[l];
                kv[j - begin][l] = static_cast<T>(k.normal(r2));
            } else {
                kv[j - begin][l] = static_cast<T>(k(r2));
            }
        }
    }
    if constexpr (NORMAL) {
        bool all_normal = true;
        for (int l = 0; l < W; ++l) all_normal = all_normal & (worst[l] < inf_bits - min_normal);
        return all_normal;
    }
    return true;
}

// acc[c * W + l] = kv[j][l] * w + acc[c * W + l] for the columns c0 .. c0+n-1
// and the sources j of a run in order (w: the column's weight, -0 for a
// left-out pair). Both forms do the same operations in the same order per
// column: in registers for a group of N columns, in memory for the rest.
template <class T, int W, bool SKIP>
__attribute__((always_inline)) inline T weight_of(T wc, const T (*keep)[W], std::size_t j, int l, T minus_zero) {
    if constexpr (SKIP) return keep[j][l] != T(0) ? wc : minus_zero;
    return wc;
}

template <class T, int W, bool SKIP, std::size_t N>
__attribute__((always_inline)) inline void add_column_group(T* acc, std::size_t c0, std::size_t cols,
                                                            const T (*kv)[W], const T (*keep)[W], const T* sw,
                                                            std::size_t count, T minus_zero) {
    T a[N][W];
    for (std::size_t c = 0; c < N; ++c)
        for (int l = 0; l < W; ++l) a[c][l] = acc[(c0 + c) * W + l];
    for (std::size_t j = 0; j < count; ++j) {
        const T* wj = sw + j * cols + c0;
        for (std::size_t c = 0; c < N; ++c)
            for (int l = 0; l < W; ++l)
                a[c][l] = kv[j][l] * weight_of<T, W, SKIP>(wj[c], keep, j, l, minus_zero) + a[c][l];
    }
    for (std::size_t c = 0; c < N; ++c)
        for (int l = 0; l < W; ++l) acc[(c0 + c) * W + l] = a[c][l];
}

template <class T, int W, bool SKIP>
__attribute__((always_inline)) inline void add_columns(T* acc, std::size_t c0, std::size_t n, std::size_t cols,
                                                       const T (*kv)[W], const T (*keep)[W], const T* sw,
                                                       std::size_t count, T minus_zero) {
    for (std::size_t c = c0; c < c0 + n; ++c) {
        T* out = acc + c * W;
        for (std::size_t j = 0; j < count; ++j)
            for (int l = 0; l < W; ++l)
                out[l] = kv[j][l] * weight_of<T, W, SKIP>(sw[j * cols + c], keep, j, l, minus_zero) + out[l];
    }
}

}  // namespace kernel_detail

// The same for cols weight columns: acc[c * W + l] = K(t_l, s_j) * sw[j * cols
// + c] + acc[c * W + l]. The kernel is evaluated once per pair, by the
// arithmetic above, and each column receives exactly the terms of the
// one-column loop with its weights, in the same order. The kernel values of a
// run of sources are kept, and the columns then take them eight at a time,
// their accumulators in registers (each column still sums over j ascending).
template <class T, int DIM, int W, bool SKIP, class K>
__attribute__((noinline)) void direct_block_cols(T (&tx)[DIM][W], T* acc, std::size_t cols, const T* const* sx,
                                                 const T* sw, std::size_t begin, std::size_t end, const K& k) {
    constexpr std::size_t run = 32, group = 8;
    [[maybe_unused]] T minus_zero = T(-0.0);
    if constexpr (SKIP) asm("" : "+m"(minus_zero));
    alignas(64) T kv[run][W];
    alignas(64) T keep[SKIP ? run : 1][W];
    for (std::size_t j0 = begin; j0 < end; j0 += run) {
        const std::size_t j1 = std::min(end, j0 + run), count = j1 - j0;
        bool done = false;
        if constexpr (has_normal_path<K>)
            done = kernel_detail::kernel_values<T, DIM, W, SKIP, true>(tx, kv, keep, sx, j0, j1, k);
        if (!done) kernel_detail::kernel_values<T, DIM, W, SKIP, false>(tx, kv, keep, sx, j0, j1, k);
        const T* w = sw + j0 * cols;
        std::size_t c0 = 0;
        for (; c0 + group <= cols; c0 += group)
            kernel_detail::add_column_group<T, W, SKIP, group>(acc, c0, cols, kv, keep, w, count, minus_zero);
        kernel_detail::add_columns<T, W, SKIP>(acc, c0, cols - c0, cols, kv, keep, w, count, minus_zero);
    }
}

// Gradients and dipoles, for W targets side by side over the sources j =
// begin .. end-1 in order, cols columns. pa (or null: no potential) holds
// pa[c * W + l], ga (or null: no gradient) ga[(c * DIM + d) * W + l]; sw (or
// null: no charges) the weights sw[j * cols + c], sn (or null: no dipoles)
// sn[(j * cols + c) * DIM + d]. With D = t_l - s_j (in T, as r2 forms it),
// r2 and the factors of the kernel (h, h2: kernels/builtin.hpp) evaluated
// once per pair and shared by every column and output, each pair adds per
// column, in this order:
//   potential, charge:  pa = T(k(r2)) * w + pa               (direct_block_cols, bit for bit)
//   gradient, charge:   ga_d = T(h * D_d) * w + ga_d
//   potential, dipole:  pa = T((0 - h) * s) + pa,             s = sum_d D_d * n_d (in double)
//   gradient, dipole:   ga_d = T((0 - h) * n_d + ((0 - h2) * s) * D_d) + ga_d
// (grad_y K . n = -h * (D . n); its gradient in x is -(h * n + h2 * D * s)).
// A pair at r2 = 0 adds -0 to each gradient and dipole term (the sum keeps its
// value; no 0 * inf); skip leaves coincident pairs out of the potential as
// direct_block does.
//
// full_block_generic is the reference form: one loop for every combination,
// the outputs and inputs chosen at run time, lanes one by one. full_block runs
// the same operations in the same order through a loop compiled for the
// common combinations (below), bit for bit the generic loop's results.
template <class T, int DIM, int W, class K>
__attribute__((noinline)) void full_block_generic(const T (&tx)[DIM][W], T* pa, T* ga, std::size_t cols,
                                                  const T* const* sx, const T* sw, const T* sn, std::size_t begin,
                                                  std::size_t end, const K& k, bool skip) {
    T minus_zero = T(-0.0);
    asm("" : "+m"(minus_zero));
    const bool need_kv = pa && sw, need_h = (ga && sw) || sn, need_h2 = ga && sn;
    // Zeroed: which of them a pass fills depends on the arguments.
    alignas(64) T df[DIM][W] = {};
    alignas(64) double r2[W] = {}, hv[W] = {}, h2v[W] = {}, sd[W] = {};
    alignas(64) T kv[W] = {}, gf[DIM][W] = {};
    bool same[W] = {}, zero[W] = {};
    for (std::size_t j = begin; j < end; ++j) {
        T s[DIM];
        for (int d = 0; d < DIM; ++d) s[d] = sx[d][j];
        for (int l = 0; l < W; ++l) {
            double r = 0.0;
            bool sm = skip;
            for (int d = 0; d < DIM; ++d) {
                const T diff = tx[d][l] - s[d];
                df[d][l] = diff;
                const double dd = static_cast<double>(diff);
                r = r + dd * dd;
                sm = sm & (tx[d][l] == s[d]);
            }
            r2[l] = r;
            same[l] = sm;
            zero[l] = r == 0.0;
        }
        if (need_kv)
            for (int l = 0; l < W; ++l) kv[l] = static_cast<T>(k(bit_select(same[l], 1.0, r2[l])));
        if (need_h)
            for (int l = 0; l < W; ++l) hv[l] = grad_factor(k, r2[l], false);
        if (need_h2)
            for (int l = 0; l < W; ++l) h2v[l] = grad_factor2(k, r2[l], false);
        if (ga && sw)
            for (int d = 0; d < DIM; ++d)
                for (int l = 0; l < W; ++l) gf[d][l] = static_cast<T>(hv[l] * static_cast<double>(df[d][l]));
        for (std::size_t c = 0; c < cols; ++c) {
            if (sw) {
                const T wc = sw[j * cols + c];
                if (pa) {
                    T* a = pa + c * W;
                    for (int l = 0; l < W; ++l) a[l] = kv[l] * (same[l] ? minus_zero : wc) + a[l];
                }
                if (ga)
                    for (int d = 0; d < DIM; ++d) {
                        T* g = ga + (c * DIM + d) * W;
                        for (int l = 0; l < W; ++l) g[l] = gf[d][l] * (zero[l] ? minus_zero : wc) + g[l];
                    }
            }
            if (!sn) continue;
            double nd[DIM];
            for (int d = 0; d < DIM; ++d) nd[d] = static_cast<double>(sn[(j * cols + c) * DIM + d]);
            for (int l = 0; l < W; ++l) {
                double dot = 0.0;
                for (int d = 0; d < DIM; ++d) dot = dot + static_cast<double>(df[d][l]) * nd[d];
                sd[l] = dot;
            }
            if (pa) {
                T* a = pa + c * W;
                for (int l = 0; l < W; ++l) {
                    const T t = static_cast<T>((0.0 - hv[l]) * sd[l]);
                    a[l] = (zero[l] ? minus_zero : t) + a[l];
                }
            }
            if (ga)
                for (int d = 0; d < DIM; ++d) {
                    T* g = ga + (c * DIM + d) * W;
                    for (int l = 0; l < W; ++l) {
                        const double t = (0.0 - hv[l]) * nd[d] + ((0.0 - h2v[l]) * sd[l]) * static_cast<double>(df[d][l]);
                        g[l] = (zero[l] ? minus_zero : static_cast<T>(t)) + g[l];
                    }
                }
        }
    }
}

namespace kernel_detail {

// full_block for one combination of outputs (PA: potential, GA: gradient) and
// inputs (SW: charges, SN: dipoles), PA always set. Lane masks are bit
// patterns of T's width (keep: not a left-out coincident pair; nonzero: r2 !=
// 0) applied by bit selects, the outputs are restrict and the lane loops are
// not unrolled: no branches and no aliasing, so that GCC vectorises them.
// skip stays a run-time value (a uniform mask bit): a second loop per
// combination would double the instantiations for a few compares per pair.
template <class T, int DIM, int W, bool GA, bool SW, bool SN, class K>
__attribute__((noinline)) void full_block_fast(const T (&tx)[DIM][W], T* __restrict pa, T* __restrict ga,
                                               std::size_t cols, const T* const* sx, const T* sw, const T* sn,
                                               std::size_t begin, std::size_t end, const K& k, bool skip) {
    constexpr bool KV = SW, H2 = GA && SN;
    using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    const U mz = std::bit_cast<U>(T(-0.0));
    // a where m is all ones, -0 where it is zero
    auto pick = [mz](U m, T a) { return std::bit_cast<T>((std::bit_cast<U>(a) & m) | (mz & ~m)); };
    [[maybe_unused]] const U k1 = std::bit_cast<U>(static_cast<T>(k(1.0)));
    alignas(64) T df[DIM][W], kv[W], gf[DIM][W];
    alignas(64) U keep[W], nonzero[W];
    alignas(64) double hv[W], h2v[W], sd[W];
    for (std::size_t j = begin; j < end; ++j) {
        T s[DIM];
        for (int d = 0; d < DIM; ++d) s[d] = sx[d][j];
#pragma GCC unroll 1
        for (int l = 0; l < W; ++l) {
            double r = 0.0;
            for (int d = 0; d < DIM; ++d) {
                const T diff = tx[d][l] - s[d];
                df[d][l] = diff;
                const double dd = static_cast<double>(diff);
                r = r + dd * dd;
            }
            nonzero[l] = U(0) - U(r != 0.0);
            if constexpr (KV) {
                bool sm = skip;
                for (int d = 0; d < DIM; ++d) sm = sm & (tx[d][l] == s[d]);
                keep[l] = U(0) - U(!sm);
                // k(r2 = 1) for a left-out pair, as the generic loop takes it:
                // selected after k(r), whose square root h shares.
                kv[l] = std::bit_cast<T>((std::bit_cast<U>(static_cast<T>(k(r))) & keep[l]) | (k1 & ~keep[l]));
            }
            hv[l] = grad_factor(k, r, false);
            if constexpr (H2) h2v[l] = grad_factor2(k, r, false);
            if constexpr (GA && SW)
                for (int d = 0; d < DIM; ++d) gf[d][l] = static_cast<T>(hv[l] * static_cast<double>(df[d][l]));
        }
        for (std::size_t c = 0; c < cols; ++c) {
            if constexpr (SW) {
                const T wc = sw[j * cols + c];
                T* __restrict a = pa + c * W;
#pragma GCC unroll 1
                for (int l = 0; l < W; ++l) a[l] = kv[l] * pick(keep[l], wc) + a[l];
                if constexpr (GA)
#pragma GCC unroll 1
                    for (int d = 0; d < DIM; ++d) {
                        T* __restrict g = ga + (c * DIM + d) * W;
#pragma GCC unroll 1
                        for (int l = 0; l < W; ++l) g[l] = gf[d][l] * pick(nonzero[l], wc) + g[l];
                    }
            }
            if constexpr (SN) {
                double nd[DIM];
                for (int d = 0; d < DIM; ++d) nd[d] = static_cast<double>(sn[(j * cols + c) * DIM + d]);
                // sum_d D_d * n_d from +0, d ascending
#pragma GCC unroll 1
                for (int l = 0; l < W; ++l) sd[l] = 0.0;
#pragma GCC unroll 1
                for (int d = 0; d < DIM; ++d)
#pragma GCC unroll 1
                    for (int l = 0; l < W; ++l) sd[l] = sd[l] + static_cast<double>(df[d][l]) * nd[d];
                T* __restrict a = pa + c * W;
#pragma GCC unroll 1
                for (int l = 0; l < W; ++l) a[l] = pick(nonzero[l], static_cast<T>((0.0 - hv[l]) * sd[l])) + a[l];
                if constexpr (GA)
#pragma GCC unroll 1
                    for (int d = 0; d < DIM; ++d) {
                        T* __restrict g = ga + (c * DIM + d) * W;
#pragma GCC unroll 1
                        for (int l = 0; l < W; ++l) {
                            const double t =
                                (0.0 - hv[l]) * nd[d] + ((0.0 - h2v[l]) * sd[l]) * static_cast<double>(df[d][l]);
                            g[l] = pick(nonzero[l], static_cast<T>(t)) + g[l];
                        }
                    }
            }
        }
    }
}

}  // namespace kernel_detail

// The kernels whose gradient and dipole sums get the compiled combinations:
// every built-in one, or (builds with NELO_DEFAULT_KERNEL_LOOP_ONLY, the test
// and sanitizer builds) the default 1/r only, to keep their build small.
template <class K>
inline constexpr bool fast_full_block =
#ifdef NELO_DEFAULT_KERNEL_LOOP_ONLY
    std::is_same_v<K, inverse_distance_k<false>>;
#else
    true;
#endif

// full_block_generic's sums. The combinations with a loop of their own, the
// common ones: potential and gradient of charges, potential of dipoles,
// potential and gradient of dipoles, and all four; any other (and any kernel
// without fast_full_block) runs the generic loop.
template <class T, int DIM, int W, class K>
inline void full_block(const T (&tx)[DIM][W], T* pa, T* ga, std::size_t cols, const T* const* sx, const T* sw,
                       const T* sn, std::size_t begin, std::size_t end, const K& k, bool skip) {
    if constexpr (fast_full_block<K>) {
        using namespace kernel_detail;
        if (pa && ga && sw && !sn)
            return full_block_fast<T, DIM, W, true, true, false>(tx, pa, ga, cols, sx, sw, sn, begin, end, k, skip);
        if (pa && !ga && !sw && sn)
            return full_block_fast<T, DIM, W, false, false, true>(tx, pa, ga, cols, sx, sw, sn, begin, end, k, skip);
        if (pa && ga && !sw && sn)
            return full_block_fast<T, DIM, W, true, false, true>(tx, pa, ga, cols, sx, sw, sn, begin, end, k, skip);
        if (pa && ga && sw && sn)
            return full_block_fast<T, DIM, W, true, true, true>(tx, pa, ga, cols, sx, sw, sn, begin, end, k, skip);
    }
    full_block_generic<T, DIM, W>(tx, pa, ga, cols, sx, sw, sn, begin, end, k, skip);
}

// The same on a target block and structure-of-arrays sources; skip chooses the
// loop that leaves out coincident pairs.
template <class T, int DIM, int W, bool WEIGHTED, class K>
inline void direct_block(target_block<T, DIM, W>& tb, const soa_points<T, DIM>& src, std::size_t begin,
                         std::size_t end, const K& k, bool skip = false) {
    const T* sx[DIM];
    for (int d = 0; d < DIM; ++d) sx[d] = src.x[d].data();
    const T* sw = WEIGHTED ? src.w.data() : nullptr;
    if (skip)
        direct_block<T, DIM, W, WEIGHTED, true>(tb.x, tb.acc, sx, sw, begin, end, k);
    else
        direct_block<T, DIM, W, WEIGHTED, false>(tb.x, tb.acc, sx, sw, begin, end, k);
}

// The same for the src.cols weight columns of src: acc[c * W + l] is lane l's
// accumulator of column c.
template <class T, int DIM, int W, class K>
inline void direct_block_cols(target_block<T, DIM, W>& tb, T* acc, const soa_points<T, DIM>& src, std::size_t begin,
                              std::size_t end, const K& k, bool skip = false) {
    const T* sx[DIM];
    for (int d = 0; d < DIM; ++d) sx[d] = src.x[d].data();
    if (skip)
        direct_block_cols<T, DIM, W, true>(tb.x, acc, src.cols, sx, src.w.data(), begin, end, k);
    else
        direct_block_cols<T, DIM, W, false>(tb.x, acc, src.cols, sx, src.w.data(), begin, end, k);
}

}  // namespace nelo
