// Compressed M2L against the table mode, one level of 3D double 1/r.
//
//     ./build/<dir>/nelo_bench_m2l_compressed [N] [p,...] [threshold,...]
//
// Built with -DNELO_BUILD_BENCH=ON. For each poly_ord p and threshold: the
// rank kept, the time to build the compressed table (the slot matrices, G,
// its eigenvectors and the r x r matrices), the level's M2L with the table
// mode and compressed (one thread, CPU time), the stored bytes, and the
// largest error relative to the largest local value against the table mode,
// on random multipoles of N^3 boxes.
//
// Measured (2-core Xeon, AVX-512, heavily shared; N = 16, one thread):
// | p | threshold | rank / nN | build (s) | M2L table (s) | compressed (s) | ratio | MB | rel. error |
// | 4 | 1e-3 | 16 / 125 | 0.32 | 0.417 | 0.020 | 0.05 | 0.7 | 6.1e-3 |
// | 4 | 1e-5 | 61 / 125 | 0.43 | 0.417 | 0.147 | 0.35 | 9.9 | 8.0e-5 |
// | 4 | 1e-7 | 97 / 125 | 0.44 | 0.417 | 0.285 | 0.68 | 25.6 | 7.4e-7 |
// | 4 | 1e-9 | 118 / 125 | 0.49 | 0.417 | 0.382 | 0.92 | 35.9 | 8.4e-8 |
// | 5 | 1e-3 | 16 / 216 | 2.97 | 1.222 | 0.021 | 0.02 | 0.7 | 6.6e-3 |
// | 5 | 1e-5 | 61 / 216 | 3.14 | 1.222 | 0.132 | 0.11 | 10.0 | 8.2e-5 |
// | 5 | 1e-7 | 129 / 216 | 3.55 | 1.222 | 0.501 | 0.41 | 44.6 | 8.3e-7 |
// | 5 | 1e-9 | 180 / 216 | 3.80 | 1.222 | 0.917 | 0.75 | 84.0 | 8.8e-8 |
// The error follows about 8x the threshold down to the floor of the Gram
// matrix (about 1e-7); the build (G and the r x r matrices, 3 GMAC each at
// p = 5) is the next thing to make cheaper.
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
