// The pair-sum engine: its vectorised back end, compiled here for every
// built-in kernel (whatever the build's NELO_DEFAULT_KERNEL_LOOP_ONLY), gives
// the per-pair back end's bits on every entry: sums over ranges, with and
// without coincident pairs left out, the dense sums and kernel matrices in
// both orientations, in both arithmetics (the fast one's loops fall back for
// blocks with a zero, subnormal or infinite r2).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "operators/pair_sum.hpp"

namespace {

template <class T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <class T, int DIM>
using engine = nelo::pair_engine<T, DIM, true>;

template <class T, int DIM>
std::vector<std::array<T, DIM>> points(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(-1.5, 2.0);
    std::vector<std::array<T, DIM>> p(n);
    for (auto& x : p)
        for (auto& c : x) c = T(u(g));
    return p;
}

// The results of every entry with one engine, in one vector.
template <class T, int DIM>
std::vector<T> run_all(const engine<T, DIM>& eng, const std::vector<std::array<T, DIM>>& tgt,
                       const nelo::soa_points<T, DIM>& src) {
    const std::size_t nt = tgt.size(), ns = src.size();
    std::vector<T> out;
    // sum: items of 5 targets, each adding two ranges of the sources (from a
    // start value that is not 0), with the engine's own skip setting.
    std::vector<T> acc(nt);
    for (std::size_t i = 0; i < nt; ++i) acc[i] = T(0.25) * T(i % 3);
    const nelo::index_ranges ranges{{0, ns / 3}, {ns / 2, ns}};
    eng.sum((nt + 4) / 5, 1.0, [&](std::size_t item, auto&& sum) {
        const std::size_t t0 = item * 5, count = std::min<std::size_t>(5, nt - t0);
        sum(count, [&](std::size_t m) -> const std::array<T, DIM>& { return tgt[t0 + m]; },
            [&](std::size_t m) -> T& { return acc[t0 + m]; }, src, ranges, eng.skip_coincident);
    });
    out.insert(out.end(), acc.begin(), acc.end());
    // the dense sums, weighted and not
    std::vector<T> all(nt, T(0));
    eng.template sum_all<true>(tgt, src, all);
    out.insert(out.end(), all.begin(), all.end());
    all.assign(nt, T(0));
    eng.template sum_all<false>(tgt, src, all);
    out.insert(out.end(), all.begin(), all.end());
    // kernel matrices row-major (rows in parallel) and column-major; per pair
    // a left-out coincident pair would keep its entry
    if (eng.skip_coincident) return out;
    nelo::soa_points<T, DIM> tx;
    for (const auto& x : tgt) tx.push(x);
    std::vector<T> rows(nt * ns, T(-1)), cols(nt * ns, T(-1));
    eng.fill(nt, 1, 1, [&](std::size_t i, auto&& fill, auto&&) { fill(tx, i, 1, src, 0, ns, rows.data() + i * ns, ns, 1); });
    eng.fill(1, 1, 1, [&](std::size_t, auto&& fill, auto&& flush) {
        fill(tx, 0, nt, src, 0, ns, cols.data(), 1, nt);
        flush();
    });
    out.insert(out.end(), rows.begin(), rows.end());
    out.insert(out.end(), cols.begin(), cols.end());
    return out;
}

template <class T, int DIM>
void check_kernels(bool skip, bool fast) {
    auto tgt = points<T, DIM>(23, 1);
    auto sp = points<T, DIM>(41, 2);
    // r2 outside the normal range: 1e-170 (a subnormal r2 in double; 0 in
    // float), and inf from a coordinate that overflows r2.
    sp[10][0] = T(0);
    tgt[15] = sp[10];
    tgt[15][0] = T(1e-170);
    tgt[17][DIM - 1] = T(1e300);
    nelo::soa_points<T, DIM> src;
    std::mt19937 g(3);
    std::uniform_real_distribution<double> u(-1, 1);
    for (const auto& y : sp) src.push(y, T(u(g)));
    // With skip, targets at sources (left out); without, none (the kernels
    // with a pole would give inf).
    if (skip) {
        tgt[0] = sp[0];
        tgt[7] = sp[40];
        tgt[12] = sp[20];
    }
    for (std::size_t k = 0; k < nelo::builtin_kernel_count; ++k)
        for (double eps : {1.0, 0.7}) {
            SCOPED_TRACE(testing::Message() << nelo::builtin_kernel_names[k] << " eps " << eps << " DIM " << DIM
                                            << " float " << (sizeof(T) == 4) << " skip " << skip << " fast " << fast);
            const nelo::kernel_choice choice{k, eps};
            // The per-pair engine gets the kernel of today's arithmetic: the
            // engine's flag must switch it.
            const typename engine<T, DIM>::kernel fn = nelo::builtin_kernel_fn<T, DIM>{choice};
            const typename engine<T, DIM>::pair_kernel none;
            const engine<T, DIM> vec(choice, fn, none, true, skip, fast), slow(std::nullopt, fn, none, false, skip, fast);
            ASSERT_TRUE(vec.vectorised());
            ASSERT_FALSE(slow.vectorised());
            const auto a = run_all<T, DIM>(vec, tgt, src), b = run_all<T, DIM>(slow, tgt, src);
            ASSERT_EQ(a.size(), b.size());
            for (std::size_t i = 0; i < a.size(); ++i)
                ASSERT_TRUE(same_bits(a[i], b[i])) << "value " << i << ": " << a[i] << " vs " << b[i];
            // Three weight columns at once: column c is the sum with weights
            // of column c alone (kernel evaluated once per pair).
            nelo::soa_points<T, DIM> src3;
            src3.cols = 3;
            for (std::size_t j = 0; j < sp.size(); ++j) {
                const T w3[3] = {src.w[j], T(u(g)), T(-0.0)};
                src3.push(sp[j], w3, 1);
            }
            for (const auto* eng : {&vec, &slow}) {
                std::vector<T> many(tgt.size() * 3);
                eng->template sum_all<true>(tgt, src3, many);
                for (std::size_t c = 0; c < 3; ++c) {
                    nelo::soa_points<T, DIM> one;
                    for (std::size_t j = 0; j < sp.size(); ++j) one.push(sp[j], src3.w[j * 3 + c]);
                    std::vector<T> ref(tgt.size());
                    eng->template sum_all<true>(tgt, one, ref);
                    for (std::size_t i = 0; i < tgt.size(); ++i)
                        ASSERT_TRUE(same_bits(many[i * 3 + c], ref[i])) << "column " << c << " target " << i;
                }
            }
        }
}

}  // namespace

TEST(PairSum, VectorisedEqualsPerPairForEveryKernel) {
    // DIM 2 adds no arithmetic of its own (each loop is compiled per DIM at
    // its cost in build time): the ends 1 and 3.
    for (bool skip : {false, true})
        for (bool fast : {false, true}) {
            check_kernels<double, 1>(skip, fast);
            check_kernels<float, 1>(skip, fast);
            check_kernels<double, 3>(skip, fast);
            check_kernels<float, 3>(skip, fast);
        }
}
