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

namespace {

// Gradients and dipoles (sum_all_full, sum_full) with a built-in kernel:
// the charges' potential keeps sum_all's bits; gradients and dipole sums
// agree with a long double sum of the derivative formulas; a pair at
// distance 0 adds nothing; the per-pair back end with a user gradient that
// rounds h * D as the loops do gives the vectorised gradient's bits; ranges
// through sum_full give sum_all_full's bits.
template <class T, int DIM>
void check_full(const char* name, bool skip) {
    const std::size_t nt = 37, ns = 53, cols = 2;
    auto tgt = points<T, DIM>(nt, 3), src_pts = points<T, DIM>(ns, 4);
    tgt[5] = src_pts[7];  // a pair at distance 0
    std::mt19937 g(5);
    std::uniform_real_distribution<double> u(-1, 1);
    nelo::soa_points<T, DIM> src;
    src.cols = cols;
    for (const auto& p : src_pts) {
        T w[cols];
        for (auto& v : w) v = T(u(g));
        src.push(p, w, 1);
        for (std::size_t c = 0; c < cols * DIM; ++c) src.dip.push_back(T(u(g)));
    }
    const nelo::kernel_choice choice = nelo::find_kernel(name, 1.3);
    const typename engine<T, DIM>::kernel fn = nelo::builtin_kernel_fn<T, DIM>{choice};
    const typename engine<T, DIM>::pair_kernel none;
    engine<T, DIM> eng(choice, fn, none, true, skip);
    std::vector<T> pot(nt * cols), grad(nt * cols * DIM), ref_pot(nt * cols);
    // charges alone: the potential of sum_all, bit for bit
    nelo::soa_points<T, DIM> charges = src;
    charges.dip.clear();
    eng.sum_all_full(tgt, charges, pot.data(), grad.data());
    eng.template sum_all<true>(tgt, charges, ref_pot);
    for (std::size_t q = 0; q < pot.size(); ++q) ASSERT_TRUE(same_bits(pot[q], ref_pot[q])) << q;
    const std::vector<T> charge_grad = grad;
    // charges and dipoles against long double
    eng.sum_all_full(tgt, src, pot.data(), grad.data());
    // the engine of the builds with the default kernel's loops only (every
    // other kernel through one functor that picks it per call): the same bits
    nelo::pair_engine<T, DIM, false> narrow(std::nullopt, fn, none, true, skip);
    std::vector<T> np(nt * cols), ng(nt * cols * DIM);
    narrow.sum_all_full(tgt, src, np.data(), ng.data());
    ASSERT_EQ(0, std::memcmp(np.data(), pot.data(), pot.size() * sizeof(T))) << name;
    ASSERT_EQ(0, std::memcmp(ng.data(), grad.data(), grad.size() * sizeof(T))) << name;
    const long double tol = sizeof(T) == 8 ? 1e-11L : 2e-4L;
    nelo::visit_kernel(choice, [&](const auto& k) {
        for (std::size_t i = 0; i < nt; ++i)
            for (std::size_t c = 0; c < cols; ++c) {
                long double p = 0, gr[DIM] = {}, scale = 1e-30L;
                for (std::size_t j = 0; j < ns; ++j) {
                    long double D[DIM], r2 = 0, s = 0;
                    for (int d = 0; d < DIM; ++d) {
                        D[d] = static_cast<long double>(static_cast<T>(tgt[i][d] - src_pts[j][d]));
                        r2 += D[d] * D[d];
                        s += D[d] * src.dip[(j * cols + c) * DIM + d];
                    }
                    const long double w = src.w[j * cols + c];
                    if (!(skip && nelo::same_point<T, DIM>(tgt[i], src_pts[j]))) p += k(static_cast<double>(r2)) * w;
                    if (r2 == 0) continue;
                    const long double h = k.h(static_cast<double>(r2)), h2 = k.h2(static_cast<double>(r2));
                    p += -h * s;
                    scale += std::fabs(h) * (1 + std::fabs(s)) + std::fabs(h2 * s * r2);
                    for (int d = 0; d < DIM; ++d)
                        gr[d] += h * D[d] * w - (h * src.dip[(j * cols + c) * DIM + d] + h2 * D[d] * s);
                }
                if (i != 5 || skip) EXPECT_LE(std::fabs(pot[i * cols + c] - p) / scale, tol) << name << " " << i;
                for (int d = 0; d < DIM; ++d)
                    EXPECT_LE(std::fabs(grad[(i * cols + c) * DIM + d] - gr[d]) / scale, tol) << name << " " << i;
            }
    });
    // the per-pair back end: a user kernel whose gradient rounds h * D to T
    nelo::user_gradient<T, DIM> ug;
    ug.fn = [&](std::size_t n, const std::array<T, DIM>* x, const std::array<T, DIM>* y, T* out) {
        nelo::visit_kernel(choice, [&](const auto& k) {
            for (std::size_t q = 0; q < n; ++q) {
                const double r2 = nelo::squared_distance(x[q], y[q]);
                for (int d = 0; d < DIM; ++d)
                    out[q * DIM + d] = static_cast<T>(k.h(r2) * static_cast<double>(static_cast<T>(x[q][d] - y[q][d])));
            }
        });
    };
    const typename engine<T, DIM>::kernel user = [&](const std::array<T, DIM>& x, const std::array<T, DIM>& y) {
        return nelo::builtin_kernel_fn<T, DIM>{choice}(x, y);
    };
    engine<T, DIM> per_pair(std::nullopt, user, none, false, skip, false, &ug);
    std::vector<T> pp_pot(nt * cols), pp_grad(nt * cols * DIM);
    per_pair.sum_all_full(tgt, charges, pp_pot.data(), pp_grad.data());
    for (std::size_t q = 0; q < pp_pot.size(); ++q) ASSERT_TRUE(same_bits(pp_pot[q], ref_pot[q])) << name << q;
    for (std::size_t q = 0; q < pp_grad.size(); ++q) ASSERT_TRUE(same_bits(pp_grad[q], charge_grad[q])) << name << q;
    // sum_full over two ranges that cover the sources: sum_all_full's bits
    std::vector<T> rp(nt * cols, T(0)), rg(nt * cols * DIM, T(0));
    const nelo::index_ranges halves{{0, ns / 2}, {ns / 2, ns}};
    eng.sum_full(nt, 1.0, [&](std::size_t i, auto&& add) {
        add(1, [&](std::size_t) -> const std::array<T, DIM>& { return tgt[i]; },
            [&](std::size_t) { return typename engine<T, DIM>::full_ref{&rp[i * cols], &rg[i * cols * DIM]}; }, src,
            halves, skip);
    });
    for (std::size_t q = 0; q < rp.size(); ++q) ASSERT_TRUE(same_bits(rp[q], pot[q])) << name << q;
    for (std::size_t q = 0; q < rg.size(); ++q) ASSERT_TRUE(same_bits(rg[q], grad[q])) << name << q;
}

}  // namespace

TEST(PairSum, GradientsAndDipoles) {
    for (std::string_view name : nelo::builtin_kernel_names)
        for (bool skip : {false, true}) {
            check_full<double, 3>(name.data(), skip);
            check_full<float, 2>(name.data(), skip);
            check_full<double, 1>(name.data(), skip);
        }
}

// Without a gradient a user kernel refuses gradients and dipoles, naming what
// is missing; a gradient of (x, y) refuses dipoles.
TEST(PairSum, GradientErrors) {
    using E = engine<double, 2>;
    const E::kernel user = [](const std::array<double, 2>&, const std::array<double, 2>&) { return 1.0; };
    const E::pair_kernel no_pairs;
    E none(std::nullopt, user, no_pairs, false, false);
    auto message = [](auto&& f) {
        try {
            f();
        } catch (const nelo::error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_NE(message([&] { none.check_full(true, false); }).find("needs set_grad_fn1 or set_grad_fn2"),
              std::string::npos);
    nelo::user_gradient<double, 2> g2;
    g2.fn = [](std::size_t, const std::array<double, 2>*, const std::array<double, 2>*, double*) {};
    E with2(std::nullopt, user, no_pairs, false, false, false, &g2);
    EXPECT_EQ(message([&] { with2.check_full(true, false); }), "");
    EXPECT_NE(message([&] { with2.check_full(false, true); }).find("set_grad_fn1"), std::string::npos);
    g2.of_difference = true;
    EXPECT_NE(message([&] { with2.check_full(true, true); }).find("built-in kernel"), std::string::npos);
}
