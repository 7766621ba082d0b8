// Forms of a fixed 1/sqrt in the direct loop of 1/r, against the hardware's
// correctly rounded square root and division, at one CPU level.
//
//     g++ -std=c++20 -O3 -ffp-contract=off -fno-math-errno -march=x86-64-v3 -DWIDTH=16 -Isrc \
//         bench/rsqrt_forms.cpp -o /tmp/rsqrt_forms && /tmp/rsqrt_forms
//     (x86-64-v4: add -mprefer-vector-width=512, as the module's build does)
//
// The loop is the shape of the library's direct loop (WIDTH targets side by
// side, sources in order, acc = k * w + acc) on 4000 x 4000 uniform points;
// one thread, best of 3. Forms: "default" 1 / sqrt(r2); "rsqrt4" the fast
// arithmetic's sequence (src/math/rsqrt.hpp: a magic-constant guess, three
// Newton steps and a correction); "seed_halley" a float square root and
// division (correctly rounded, so fixed) as the guess and one Halley
// correction; "seed_newton2" the same guess and two Newton corrections. Every
// form is a fixed sequence of IEEE operations (the same bits at every width);
// the last line gives their largest relative error over 2e6 arguments.
//
// Measured on an AMD EPYC (Zen 5), G pairs/s and the ratio to "default":
//   level W   default  rsqrt4        seed_halley   seed_newton2
//   v2    16  0.70     0.54 (0.77)   0.70 (1.00)   0.59 (0.85)
//   v3    16  1.47     1.17 (0.80)   1.30 (0.88)   1.13 (0.77)
//   v4    16  2.74     2.60 (0.95)   2.53 (0.92)   2.16 (0.79)
//   v3     8  1.39     1.03 (0.75)   1.31 (0.95)   1.14 (0.82)
//   v4     8  2.22     1.68 (0.76)   2.50 (1.13)   2.14 (0.97)
// No form beats the hardware at the library's block width on this CPU; the
// blocks of 16 targets stay (the best width for the default at v3 and v4).
#include <bit>
#include "math/rsqrt.hpp"
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <vector>
#include <random>
constexpr int W = WIDTH;
using nelo::fixed_rsqrt_normal;
inline double seeded(double x) {
    const float xf = static_cast<float>(x);
    const double y = static_cast<double>(1.0f / std::sqrt(xf));
    const double r = 1.0 - (x * y) * y;
    return y + y * (r * (0.5 + 0.375 * r));
}
inline double seeded_newton(double x) {  // two float-seeded Newton corrections
    const float xf = static_cast<float>(x);
    double y = static_cast<double>(1.0f / std::sqrt(xf));
    const double h = 0.5 * x;
    y = y + y * (0.5 - (h * y) * y);
    return y + y * (0.5 - (h * y) * y);
}
template <int M>
__attribute__((noinline)) void run(const double (&tx)[3][W], double (&acc)[W], const double* const* sx, const double* sw, std::size_t n) {
    double a[W];
    for (int l = 0; l < W; ++l) a[l] = acc[l];
    for (std::size_t j = 0; j < n; ++j) {
        double s0 = sx[0][j], s1 = sx[1][j], s2 = sx[2][j], wj = sw[j];
        for (int l = 0; l < W; ++l) {
            double d0 = tx[0][l] - s0, d1 = tx[1][l] - s1, d2 = tx[2][l] - s2;
            double r2 = d0 * d0; r2 = r2 + d1 * d1; r2 = r2 + d2 * d2;
            double k;
            if constexpr (M == 0) k = 1.0 / std::sqrt(r2);
            else if constexpr (M == 1) k = fixed_rsqrt_normal(r2);
            else if constexpr (M == 2) k = seeded(r2);
            else k = seeded_newton(r2);
            a[l] = k * wj + a[l];
        }
    }
    for (int l = 0; l < W; ++l) acc[l] = a[l];
}
int main() {
    const std::size_t n = 4000, nt = 4000;
    std::mt19937_64 g(1); std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> x[3], y[3], w(n);
    for (int d = 0; d < 3; ++d) { x[d].resize(nt); y[d].resize(n); for (auto& v : x[d]) v = u(g); for (auto& v : y[d]) v = u(g) + 1e-3; }
    for (auto& v : w) v = u(g);
    const double* sx[3] = {y[0].data(), y[1].data(), y[2].data()};
    const char* names[] = {"default", "rsqrt4", "seed_halley", "seed_newton2"};
    double base = 0;
    for (int m = 0; m < 4; ++m) {
        double best = 1e9, chk = 0;
        for (int rep = 0; rep < 3; ++rep) {
            auto t0 = std::chrono::steady_clock::now();
            chk = 0;
            for (std::size_t b = 0; b < nt; b += W) {
                alignas(64) double tx[3][W]; alignas(64) double acc[W] = {};
                for (int d = 0; d < 3; ++d) for (int l = 0; l < W; ++l) tx[d][l] = x[d][b + l];
                if (m == 0) run<0>(tx, acc, sx, w.data(), n);
                else if (m == 1) run<1>(tx, acc, sx, w.data(), n);
                else if (m == 2) run<2>(tx, acc, sx, w.data(), n);
                else run<3>(tx, acc, sx, w.data(), n);
                for (int l = 0; l < W; ++l) chk += acc[l];
            }
            double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (t < best) best = t;
        }
        double rate = double(n) * nt / best / 1e9;
        if (m == 0) base = rate;
        std::printf("%-13s %.3f Gpairs/s  x%.2f  (%.15g)\n", names[m], rate, rate / base, chk);
    }
    // accuracy against long double over a range
    std::mt19937_64 g2(2); double worst[3] = {0, 0, 0};
    for (int i = 0; i < 2000000; ++i) {
        double xx = std::ldexp(1.0 + u(g2), int(u(g2) * 200) - 100);
        long double ex = 1.0L / std::sqrt((long double)xx);
        double v[3] = {fixed_rsqrt_normal(xx), seeded(xx), seeded_newton(xx)};
        for (int k = 0; k < 3; ++k) { double e = std::fabs((double)((v[k] - ex) / ex)); if (e > worst[k]) worst[k] = e; }
    }
    std::printf("max rel err: rsqrt4 %.3g  seed_halley %.3g  seed_newton2 %.3g (ulp %.3g)\n", worst[0], worst[1], worst[2], 0x1p-53);
}
