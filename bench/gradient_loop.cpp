// Pairs per second of the gradient and dipole block loop (full_block) against
// the potential's (direct_block) and the generic gradient loop, 3D double, one
// thread, process CPU time (best of 3), 4096 targets x 4096 sources, for 1/r,
// the Gaussian and Matern 3/2, without and with coincident pairs left out.
//
//   cmake -S . -B build/bench -DNELO_BUILD_BENCH=ON -DNELO_BUILD_PYTHON=OFF && cmake --build build/bench
//   build/bench/nelo_bench_gradient_loop
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "kernels/kernel.hpp"

namespace {

using namespace nelo;

double cpu() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

template <class K>
void bench(const char* name, const K& k) {
    constexpr int W = block_width<double>, DIM = 3;
    const std::size_t n = 4096;
    std::mt19937 g(1);
    std::uniform_real_distribution<double> u(0, 1);
    std::array<std::vector<double>, DIM> sx;
    std::vector<double> w(n), dip(DIM * n);
    for (auto& v : sx)
        for (std::size_t j = 0; j < n; ++j) v.push_back(u(g));
    for (auto& v : w) v = u(g);
    for (auto& v : dip) v = u(g) - 0.5;
    const double* px[DIM] = {sx[0].data(), sx[1].data(), sx[2].data()};
    alignas(64) double tx[DIM][W], acc[W] = {};
    std::vector<double> pa(W), ga(DIM * W);
    for (bool skip : {false, true}) {
        auto run = [&](const char* what, auto f) {
            double best = 1e300;
            for (int rep = 0; rep < 3; ++rep) {
                const double t0 = cpu();
                for (std::size_t i0 = 0; i0 < n; i0 += W) {
                    for (int d = 0; d < DIM; ++d)
                        for (int l = 0; l < W; ++l) tx[d][l] = sx[d][(i0 + l) % n];
                    f();
                }
                best = std::min(best, cpu() - t0);
            }
            std::printf("%-9s skip %d %-26s %.3f G pairs/s\n", name, skip, what, double(n) * double(n) / best / 1e9);
        };
        const double* sw = w.data();
        const double* sn = dip.data();
        run("potential (direct_block)", [&] {
            if (skip)
                direct_block<double, DIM, W, true, true>(tx, acc, px, sw, 0, n, k);
            else
                direct_block<double, DIM, W, true, false>(tx, acc, px, sw, 0, n, k);
        });
        // outputs and inputs, null where not asked for
        auto full = [&](bool grad, const double* w_, const double* n_) {
            full_block<double, DIM, W>(tx, pa.data(), grad ? ga.data() : nullptr, 1, px, w_, n_, 0, n, k, skip);
        };
        auto generic = [&](const double* w_, const double* n_) {
            full_block_generic<double, DIM, W>(tx, pa.data(), ga.data(), 1, px, w_, n_, 0, n, k, skip);
        };
        run("potential + gradient", [&] { full(true, sw, nullptr); });
        run("  generic loop", [&] { generic(sw, nullptr); });
        run("dipole potential", [&] { full(false, nullptr, sn); });
        run("dipole potential + grad.", [&] { full(true, nullptr, sn); });
        run("all four", [&] { full(true, sw, sn); });
        run("  generic loop", [&] { generic(sw, sn); });
    }
    std::printf("(%g %g %g)\n", acc[0], pa[0], ga[0]);
}

}  // namespace

int main() {
    bench("1/r", inverse_distance_k<false>(1.0));
    bench("gaussian", gaussian_k(1.0));
    bench("matern32", matern32_k(1.0));
}
