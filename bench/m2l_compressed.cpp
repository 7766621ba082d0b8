// Compressed M2L against the table mode, one level of 3D double 1/r.
//
//     ./build/<dir>/nelo_bench_m2l_compressed [N] [p,...] [threshold,...]
//
// Built with -DNELO_BUILD_BENCH=ON. For each poly_ord p and threshold: the
// rank kept, the time to build the compressed table (the 56 slot matrices of
// offsets >= 0, the per-sector factors and SVDs, the r x r matrices), the
// level's M2L with the table mode and compressed (one thread, CPU time), the
// stored bytes, and the largest error relative to the largest local value
// against the table mode, on random multipoles of N^3 boxes.
//
// Measured (2-core Xeon, AVX-512, shared with other builds; N = 16, one thread):
// | p | threshold | rank / nN | build (s) | M2L table (s) | compressed (s) | ratio | MB | rel. error |
// | 4 | 1e-3 | 16 / 125 | 0.03 | 0.536 | 0.031 | 0.06 | 0.7 | 6.1e-3 |
// | 4 | 1e-5 | 61 / 125 | 0.07 | 0.536 | 0.195 | 0.36 | 10.0 | 8.0e-5 |
// | 4 | 1e-7 | 97 / 125 | 0.08 | 0.536 | 0.343 | 0.64 | 25.7 | 7.4e-7 |
// | 4 | 1e-9 | 122 / 125 | 0.06 | 0.536 | 0.542 | 1.01 | 39.7 | 2.3e-9 |
// | 5 | 1e-3 | 16 / 216 | 0.13 | 1.486 | 0.024 | 0.02 | 0.7 | 6.6e-3 |
// | 5 | 1e-5 | 61 / 216 | 0.14 | 1.486 | 0.138 | 0.09 | 10.1 | 8.2e-5 |
// | 5 | 1e-7 | 129 / 216 | 0.18 | 1.486 | 0.670 | 0.45 | 44.8 | 8.4e-7 |
// | 5 | 1e-9 | 186 / 216 | 0.35 | 1.486 | 1.074 | 0.72 | 90.9 | 6.1e-9 |
// | 5 | 1e-11 | 207 / 216 | 0.33 | 1.486 | 1.317 | 0.89 | 109.6 | 5.6e-11 |
// | 6 | 1e-5 | 61 / 343 | 0.49 | 3.842 | 0.158 | 0.04 | 10.2 | 1.0e-4 |
// | 6 | 1e-7 | 145 / 343 | 0.61 | 3.842 | 0.896 | 0.23 | 56.5 | 1.0e-6 |
// | 6 | 1e-9 | 212 / 343 | 0.70 | 3.842 | 1.402 | 0.36 | 116.9 | 9.1e-9 |
// | 6 | 1e-11 | 293 / 343 | 0.88 | 3.842 | 2.856 | 0.74 | 220.9 | 1.1e-10 |
// (MB: U, U^T and all 316 C_s as stored then; now only the 56 distinct C
// are, 5.2-5.6x less: 21.7 MB at p = 6, 1e-9.)
// The error follows about 6-10x the threshold (the basis comes from a factor
// of the stacked operators, not their Gram matrix, whose floor was about
// 1e-7). With the Gram matrix over all 316 slots the build took 3.0-3.8 s at
// p = 5.
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "nelo/nelo.hpp"
#include "operators/m2l_compressed.hpp"

namespace {

double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

std::vector<double> list(const char* s) {
    std::vector<double> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::atof(item.c_str()));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t N = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 16;
    const auto ps = list(argc > 2 ? argv[2] : "4,5,6");
    const auto thrs = list(argc > 3 ? argv[3] : "1e-3,1e-5,1e-7,1e-9");
    nelo::run_context ctx(1, {});
    nelo::run_scope scope(ctx);
    nelo::NELO<double, 3> s;
    const auto eng = s.engine();
    std::printf("N=%llu, one thread\n| p | threshold | rank / nN | build (s) | M2L table (s) | M2L compressed (s) | ratio | "
                "stored MB | rel. error |\n|---|---|---|---|---|---|---|---|---|\n",
                static_cast<unsigned long long>(N));
    for (const double pd : ps) {
        const int p = static_cast<int>(pd);
        const auto nodes = nelo::cheb_nodes<double, 3>(p + 1);
        const std::size_t nN = nodes.size();
        std::mt19937 g(1);
        std::uniform_real_distribution<double> u(-1, 1);
        std::vector<std::vector<double>> mp(N * N * N, std::vector<double>(nN));
        for (auto& v : mp)
            for (auto& x : v) x = u(g);
        std::vector<std::vector<double>> exact;
        double t0 = cpu_seconds();
        nelo::operators::M2L<double, 3>(eng, true, N, {0, 0, 0}, 1.0, nodes, mp, exact);
        const double t_table = cpu_seconds() - t0;
        double scale = 0;
        for (const auto& v : exact)
            for (const double x : v) scale = std::max(scale, std::abs(x));
        for (const double thr : thrs) {
            t0 = cpu_seconds();
            const auto tab = nelo::operators::compress_m2l<double, 3>(eng, nodes, 1.0 / double(N), thr);
            const double t_build = cpu_seconds() - t0;
            std::vector<std::vector<double>> got;
            t0 = cpu_seconds();
            nelo::operators::M2L_compressed<double, 3>(tab, N, mp, got);
            const double t_comp = cpu_seconds() - t0;
            double err = 0;
            for (std::size_t b = 0; b < got.size(); ++b)
                for (std::size_t a = 0; a < nN; ++a) err = std::max(err, std::abs(got[b][a] - exact[b][a]));
            std::printf("| %d | %.0e | %zu / %zu | %.2f | %.3f | %.3f | %.2f | %.1f | %.1e |\n", p, thr, tab.rank, nN,
                        t_build, t_table, t_comp, t_comp / t_table, double(tab.bytes()) / 1e6, err / scale);
            std::fflush(stdout);
        }
    }
}
