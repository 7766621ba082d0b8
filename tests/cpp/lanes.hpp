// One element-wise loop compiled three ways, to compare the bits of a function
// at different SIMD widths: at the build's preferred width (512 bits with the
// default flags on AVX-512), at 128 bits, and with vectorisation disabled. GCC
// vectorises the first two at -O3 when the function inlines branch-free.
#pragma once

#include <cstddef>
#include <vector>

template <class F, class In>
__attribute__((noinline)) void map_wide(const F& f, const In* in, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = f(in[i]);
}

// prefer-vector-width is an x86 option; NEON vectors are 128 bits already.
#if defined(__x86_64__) || defined(__i386__)
#define NELO_NARROW_VECTORS target("prefer-vector-width=128")
#else
#define NELO_NARROW_VECTORS
#endif

template <class F, class In>
__attribute__((noinline, NELO_NARROW_VECTORS)) void map_narrow(const F& f, const In* in, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = f(in[i]);
}

template <class F, class In>
__attribute__((noinline, optimize("no-tree-vectorize"))) void map_scalar(const F& f, const In* in, double* out,
                                                                        std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = f(in[i]);
}

// f over in through each of the three loops; out[w] is the result of loop w.
template <class F, class In>
std::vector<std::vector<double>> map_all_widths(const F& f, const std::vector<In>& in) {
    std::vector<std::vector<double>> out(3, std::vector<double>(in.size()));
    map_wide(f, in.data(), out[0].data(), in.size());
    map_narrow(f, in.data(), out[1].data(), in.size());
    map_scalar(f, in.data(), out[2].data(), in.size());
    return out;
}
