// Pairs per second of the direct-sum block loop (the loop of "exact" and of the
// near fields) with each built-in kernel, against the default kernel's loop,
// in today's arithmetic and with fast_arithmetic (the last two columns: its
// rate and its speed-up on the same kernel). One thread, 3D, CPU time of the
// thread, best of several sweeps.
//
//   cmake -S . -B build/bench -DNELO_BUILD_BENCH=ON -DNELO_BUILD_PYTHON=OFF
//   cmake --build build/bench --target nelo_bench_kernels && ./build/bench/nelo_bench_kernels [n]
//
// bench/kernels.py measures the same from Python, through the solvers.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernel.hpp"
#include "kernels/builtin.hpp"

namespace {

double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

template <class T>
struct problem {
    static constexpr int W = nelo::block_width<T>;
    nelo::soa_points<T, 3> targets, sources;
    std::vector<T> ans;

    explicit problem(std::size_t n) {
        std::mt19937 g(1);
        std::uniform_real_distribution<double> u(0, 1);
        for (std::size_t i = 0; i < n; ++i) {
            targets.push({T(u(g)), T(u(g)), T(u(g))});
            // Sources off the targets, as in the benchmarks of the solvers.
            sources.push({T(u(g) + 1e-3), T(u(g) + 1e-3), T(u(g) + 1e-3)}, T(u(g) + 0.5));
        }
        ans.resize(n);
    }

    // One sweep of every target block over every source; returns thread seconds.
    template <class Block>
    double sweep(Block&& block) {
        const double t0 = thread_seconds();
        const std::size_t n = targets.size();
        for (std::size_t b = 0; b < n; b += W) {
            nelo::target_block<T, 3, W> tb;
            const int cnt = static_cast<int>(std::min<std::size_t>(W, n - b));
            tb.load([&](std::size_t l) { return nelo::point_t<T, 3>{targets.x[0][b + l], targets.x[1][b + l],
                                                                    targets.x[2][b + l]}; }, cnt);
            std::fill(tb.acc, tb.acc + W, T(0));
            block(tb);
            for (int l = 0; l < cnt; ++l) ans[b + l] = tb.acc[l];
        }
        return thread_seconds() - t0;
    }

    template <class Block>
    double pairs_per_second(Block&& block, int repeats) {
        double best = 1e300;
        for (int r = 0; r < repeats; ++r) best = std::min(best, sweep(block));
        return double(targets.size()) * double(sources.size()) / best;
    }
};

template <class T>
void run(std::size_t n, int repeats) {
    problem<T> p(n);
    constexpr int W = problem<T>::W;
    const T* sx[3] = {p.sources.x[0].data(), p.sources.x[1].data(), p.sources.x[2].data()};
    const T* sw = p.sources.w.data();
    const std::size_t ns = p.sources.size();

    // The solvers' own loop, once with the default kernel and once per built-in kernel.
    auto loop = [&](const auto& k) {
        return [&, k](auto& tb) { nelo::direct_block<T, 3, W, true, false>(tb.x, tb.acc, sx, sw, 0, ns, k); };
    };
    const double base = p.pairs_per_second(loop(nelo::inverse_distance_k(1.0)), repeats);
    const std::vector<T> base_ans = p.ans;
    std::printf("%s, n = %zu targets x %zu sources, block width %d\n", sizeof(T) == 8 ? "double" : "float", n, ns,
                W);
    std::printf("  %-22s %7.3f G pairs/s  1.00\n", "default (1/r)", base * 1e-9);
    for (std::string_view name : nelo::builtin_kernel_names) {
        double rate = 0;
        nelo::kernel_choice choice = nelo::find_kernel(name, 1.0);
        nelo::visit_kernel(choice, [&](const auto& k) {
            rate = p.pairs_per_second(loop(k), repeats);
            const bool same = name != "inverse_distance" ||
                              std::memcmp(base_ans.data(), p.ans.data(), n * sizeof(T)) == 0;
            std::printf("  %-22s %7.3f G pairs/s  %.2f%s", std::string(name).c_str(), rate * 1e-9, rate / base,
                        same ? "" : "  (differs from the default kernel!)");
        });
        choice.fast = true;
        nelo::visit_kernel(choice, [&](const auto& k) {
            const double fast = p.pairs_per_second(loop(k), repeats);
            std::printf("   fast %7.3f G pairs/s  %.2fx\n", fast * 1e-9, fast / rate);
        });
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 4096;
    const int repeats = argc > 2 ? std::stoi(argv[2]) : 5;
    run<double>(n, repeats);
    run<float>(n, repeats);
}
