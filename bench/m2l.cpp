// M2L throughput of "fmm" in translation-invariant mode (trans_sym_flag 1), 3D.
//
//     ./build/<dir>/nelo_bench_m2l [--depth 5,6] [--p 4,5,6] [--float] [--general] [--solve n]
//
// Built with -DNELO_BUILD_BENCH=ON (target nelo_bench_m2l). For each Depth and
// poly_ord p, M2L runs on every level the driver translates (2 .. Depth-1) with
// random multipoles, and the rate is 2 nN^2 flops per (box, partner) pair over
// the whole stage (the offset tables included), and over the products alone
// ("prod": the stage less the time to build the tables). Next to it: the same
// products in cache (pair_apply of one offset matrix to 64 boxes, repeated),
// and the 1-vs-2-thread speedup of the stage. One-thread rates come from the
// thread's CPU time (robust on a shared machine), the speedup from wall time
// (meaningful only on an otherwise idle machine), best of --repeats.
// --general measures the general mode (trans_sym_flag 0) instead, where the
// "flops" stand for nN^2 kernel evaluations per pair and only the speedup
// means much. --solve n runs whole solves on n points instead and prints their
// stage times.
//
// Measured (2-core Xeon, AVX-512, double, 1 thread; stage / products as a share
// of the in-cache rate of about 48-50 GFlop/s; 2-thread speedup):
//   Depth 5, p = 4: 41 GFlop/s, 87% / 94%, 1.85    Depth 6, p = 4: 45, 94% / 94%, 1.88
//   Depth 5, p = 5: 41, 81% / 87%, 1.75            Depth 6, p = 5: 44, 86% / 87%, 2.00
//   Depth 5, p = 6: 41, 81% / 87%, 1.89            Depth 6, p = 6: 45, 89% / 90%, 1.84
// The tables (a kernel evaluation of about 1.6 ns per entry) take 6-7% of the
// stage at Depth 5 and p >= 5.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/simd.hpp"
#include "operators/translate.hpp"
#include "nelo/nelo.hpp"

namespace {

double thread_cpu() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}
double wall() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<int> int_list(const char* s) {
    std::vector<int> v;
    for (const char* p = s; *p;) {
        char* end;
        v.push_back(int(std::strtol(p, &end, 10)));
        p = *end ? end + 1 : end;
    }
    return v;
}

struct times {
    double cpu = 1e300, wall = 1e300;
};

template <class F>
times best_of(int repeats, F&& f) {
    times b;
    for (int r = 0; r < repeats; ++r) {
        const double c0 = thread_cpu(), w0 = wall();
        f();
        const double c = thread_cpu() - c0, w = wall() - w0;
        if (c < b.cpu) b.cpu = c;
        if (w < b.wall) b.wall = w;
    }
    return b;
}

// GFlop/s of pair_apply with a working set that stays in cache: one matrix of
// the size used by M2L applied to 64 distinct (local, multipole) pairs.
template <class T>
double in_cache_rate(std::size_t nN) {
    std::mt19937 g(1);
    std::uniform_real_distribution<double> u(-1e-3, 1e-3);
    nelo::detail::transposed_matrix<T> M;
    M.reset(nN);
    for (std::size_t ap = 0; ap < nN; ++ap)
        for (std::size_t a = 0; a < nN; ++a) M.at(a, ap) = T(u(g));
    constexpr std::size_t boxes = 64;
    std::vector<std::vector<T>> y(boxes, std::vector<T>(nN, T(0))), x(boxes, std::vector<T>(nN));
    for (auto& v : x)
        for (auto& e : v) e = T(u(g));
    nelo::detail::pair_apply<T> pairs;
    for (std::size_t b = 0; b < boxes; ++b) pairs.add(y[b].data(), x[b].data());
    const double flops = 2.0 * double(nN) * double(nN) * boxes;
    const int reps = int(3e9 / flops) + 1;
    const times t = best_of(3, [&] {
        for (int r = 0; r < reps; ++r) pairs.run(M);
    });
    return flops * reps / t.cpu * 1e-9;
}

// GFlop/s of the plainest product at the target's vector width, y = y + A x
// with A (nN x nN, in cache) stored by columns: one column times one
// coefficient per step, no register blocking. The yardstick of the tiles.
template <class T>
double plain_rate(std::size_t nN) {
    using V = nelo::detail::vec<T>;
    constexpr std::size_t L = nelo::detail::vec_lanes<T>;
    const std::size_t ldv = (nN + L - 1) / L;
    std::mt19937 g(1);
    std::uniform_real_distribution<double> u(-1e-3, 1e-3);
    std::vector<V> A(nN * ldv), y(ldv);
    std::vector<T> x(nN);
    for (auto& v : A)
        for (std::size_t l = 0; l < L; ++l) v[l] = T(u(g));
    for (auto& e : x) e = T(u(g));
    const double flops = 2.0 * double(nN) * double(ldv * L);
    const int reps = int(3e9 / flops) + 1;
    const times t = best_of(3, [&] {
        for (int r = 0; r < reps; ++r) {
            for (std::size_t ap = 0; ap < nN; ++ap) {
                const T s = x[ap];
                const V* col = A.data() + ap * ldv;
                for (std::size_t v = 0; v < ldv; ++v) y[v] = y[v] + col[v] * s;
            }
            asm volatile("" : : "r"(y.data()) : "memory");
        }
    });
    return flops * reps / t.cpu * 1e-9;
}

template <class T>
void run(const std::vector<int>& depths, const std::vector<int>& orders, int flag, int repeats) {
    constexpr int DIM = 3;
    using S = nelo::NELO<T, DIM>;
    std::printf("M2L, 3D %s, trans_sym_flag %d; GFlop/s = 2 nN^2 per (box, partner) pair / time\n",
                sizeof(T) == 8 ? "double" : "float", flag);
    std::printf("%d-byte vectors (%s); plain: y = y + A x at that width, in cache\n", nelo::vec_bytes,
                nelo::cpu_level);
    std::printf("%5s %2s %9s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n", "Depth", "p", "GFlop", "1T s",
                "table s", "1T GF/s", "prod", "cache", "plain", "1T/cache", "prod/c", "1T/plain", "2T s", "speedup");
    for (const int p : orders) {
        const auto nodes = nelo::cheb_nodes<T, DIM>(p + 1);
        const std::size_t nN = nodes.size();
        const double cache = in_cache_rate<T>(nN), plain = plain_rate<T>(nN);
        for (const int depth : depths) {
            S s;
            s.poly_ord = p;
            s.trans_sym_flag = flag;
            std::mt19937 g(2);
            std::uniform_real_distribution<double> u(-1, 1);
            std::vector<typename S::level> mp(depth), loc(depth);
            double pairs = 0;
            for (int l = 2; l < depth; ++l) {
                const std::int32_t N = 1 << l;
                mp[l].assign(std::size_t(1) << (DIM * l), std::vector<T>(nN));
                for (auto& v : mp[l])
                    for (auto& e : v) e = T(u(g));
                for (std::size_t i = 0; i < mp[l].size(); ++i)
                    pairs += double(s.multipole_calc_box_indices(s.get_box_ind_of_ind(i, N), N).size());
            }
            const double flops = 2.0 * double(nN) * double(nN) * pairs;
            auto stage = [&](int threads) {
                nelo::run_context ctx(threads, nullptr);
                nelo::run_scope scope(ctx);
                return best_of(repeats, [&] {
                    for (int l = 2; l < depth; ++l) {
                        loc[l].assign(mp[l].size(), std::vector<T>(nN, T(0)));
                        nelo::operators::M2L<T, 3>(s.engine(), s.trans_sym_flag == 1, std::uint64_t(1) << l, {T(0), T(0), T(0)}, T(1), nodes, mp[l], loc[l]);
                    }
                });
            };
            const times t1 = stage(1), t2 = stage(2);
            // The offset tables alone: M2L of empty levels builds them and stops.
            const times tab = [&] {
                nelo::run_context ctx(1, nullptr);
                nelo::run_scope scope(ctx);
                return best_of(repeats, [&] {
                    for (int l = 2; l < depth; ++l) {
                        typename S::level none, out;
                        nelo::operators::M2L<T, 3>(s.engine(), s.trans_sym_flag == 1, std::uint64_t(1) << l, {T(0), T(0), T(0)}, T(1), nodes, none, out);
                    }
                });
            }();
            const double rate = flops / t1.cpu * 1e-9, products = flops / (t1.cpu - tab.cpu) * 1e-9;
            std::printf("%5d %2d %9.1f %8.3f %8.3f %8.1f %8.1f %8.1f %8.1f %7.0f%% %7.0f%% %7.0f%% %8.3f %8.2f\n",
                        depth, p, flops * 1e-9, t1.cpu, tab.cpu, rate, products, cache, plain, 100 * rate / cache,
                        100 * products / cache, 100 * rate / plain, t2.wall, t1.wall / t2.wall);
            std::fflush(stdout);
        }
    }
}

// The whole "fmm" solve on n uniform random points (targets = sources), one
// thread: the stage timings (wall, ms) show M2L's share.
template <class T>
void solve_stages(std::size_t n, const std::vector<int>& depths, const std::vector<int>& orders, int flag) {
    constexpr int DIM = 3;
    std::mt19937 g(3);
    std::uniform_real_distribution<double> u(0, 1);
    typename nelo::NELO<T, DIM>::points x(n);
    for (auto& p : x)
        for (auto& c : p) c = T(u(g));
    std::vector<T> w(n, T(1)), ans;
    for (const int depth : depths)
        for (const int p : orders) {
            nelo::NELO<T, DIM> s;
            s.set_solver_type("fmm");
            s.set_Depth(depth);
            s.set_poly_ord(p);
            s.set_trans_sym_flag(flag);
            s.set_threads(1);
            const double c0 = thread_cpu();
            s.solve(x, w, x, ans);
            std::printf("n %zu Depth %d p %d: cpu %.2f s;", n, depth, p, thread_cpu() - c0);
            for (const auto& [k, v] : s.timings) std::printf(" %s %.0f", k.c_str(), v);
            std::printf(" (ms)\n");
            std::fflush(stdout);
        }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> depths{5, 6}, orders{4, 5, 6};
    bool single = false;
    int flag = 1, repeats = 2;
    std::size_t solve_n = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--depth" && i + 1 < argc)
            depths = int_list(argv[++i]);
        else if (a == "--p" && i + 1 < argc)
            orders = int_list(argv[++i]);
        else if (a == "--repeats" && i + 1 < argc)
            repeats = std::atoi(argv[++i]);
        else if (a == "--solve" && i + 1 < argc)
            solve_n = std::size_t(std::atof(argv[++i]));
        else if (a == "--float")
            single = true;
        else if (a == "--general")
            flag = 0;
        else {
            std::fprintf(stderr, "usage: %s [--depth 5,6] [--p 4,5,6] [--repeats 2] [--float] [--general] [--solve n]\n",
                         argv[0]);
            return 2;
        }
    }
    if (solve_n > 0 && single)
        solve_stages<float>(solve_n, depths, orders, flag);
    else if (solve_n > 0)
        solve_stages<double>(solve_n, depths, orders, flag);
    else if (single)
        run<float>(depths, orders, flag, repeats);
    else
        run<double>(depths, orders, flag, repeats);
    return 0;
}
