// Hashes of solver results on fixed inputs (built-in kernels, every fast
// solver, float and double, both arithmetics): compiled for x86-64 and aarch64,
// the same hashes mean the same bits across architectures.
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "nelo/nelo.hpp"

// Folds in one byte at a time, xor before multiply, modulo 2^64, so byte order counts and 0.0 and
// -0.0 hash differently.
static std::uint64_t fnv(const void* p, std::size_t n) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < n; ++i) { h ^= c[i]; h *= 1099511628211ull; }
    return h;
}
// Never reseeded: each run draws where the last one stopped, so adding, dropping or reordering
// runs changes the inputs of those after it. Must stay nonzero, since the shifts and xors map zero
// to zero.
static std::uint64_t state = 88172645463325252ull;
// The top 53 bits times 2^-53 fit a double exactly, in [0, 1); narrowing to float can still round
// up to 1.
static double urand() { state ^= state << 13; state ^= state >> 7; state ^= state << 17; return (state >> 11) * 0x1p-53; }

template <class T>
void run(const char* kernel, const char* solver, int p, int tsym, double comp, bool fast, int leaf) {
    nelo::NELO<T, 3> s;
    const int n = 3000;
    typename nelo::NELO<T, 3>::points x(n), y(n);
    std::vector<T> w(n), ans(n);
    // One draw per value for either T: 9000 + 9000 + 3000 = 21000 a run.
    for (auto& q : x) for (auto& v : q) v = T(urand());
    for (auto& q : y) for (auto& v : q) v = T(urand());
    for (auto& v : w) v = T(urand());
    s.set_kernel(kernel, 2.0);
    s.solver_type = solver;
    s.poly_ord = p;
    s.trans_sym_flag = tsym;
    s.m2l_compression = comp;
    s.fast_arithmetic = fast;
    // Zero keeps the solver's own leaf size.
    if (leaf) s.leaf_size = leaf;
    s.solve(x, w, y, ans);
    std::printf("%s %s %s p%d sym%d comp%g fast%d %016llx\n", sizeof(T) == 8 ? "d" : "f", kernel, solver, p, tsym, comp,
                int(fast), (unsigned long long)fnv(ans.data(), ans.size() * sizeof(T)));
}

int main() {
    for (const char* k : {"inverse_distance", "gaussian", "yukawa", "matern52", "inverse_multiquadric", "thin_plate_spline"}) {
        // Both settings get different points, so compare hashes across builds, not between fast0
        // and fast1.
        for (bool fast : {false, true}) {
            run<double>(k, "exact", 1, 0, 0, fast, 0);
            run<double>(k, "fmm", 5, 1, 0, fast, 0);
            run<double>(k, "fmm", 5, 1, 1e-8, fast, 0);
            run<double>(k, "adaptive_fmm", 5, 1, 1e-8, fast, 64);
            run<double>(k, "tree", 4, 0, 0, fast, 0);
            run<float>(k, "exact", 1, 0, 0, fast, 0);
            run<float>(k, "fmm", 4, 1, 0, fast, 0);
        }
    }
}
