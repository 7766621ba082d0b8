// Dense-matrix summation: the kernel matrix, then one matrix-vector product.
#pragma once

#include <stdexcept>

#include "math/dense.hpp"

namespace nelo {

// Sums a kernel over the sources for each target by storing the full target-by-source matrix. The
// unweighted overload passes weights of one to the weighted one, which fills the matrix with an
// inlined 1/r or with fn, then leaves the summation to matvec.
template <class T, int DIM>
void NELO<T, DIM>::exact_matvec(const points& target, const points& source, std::vector<T>& ans) {
    const std::vector<T> ones(source.size(), T(1));
    exact_matvec(target, ones, source, ans);
}

template <class T, int DIM>
void NELO<T, DIM>::exact_matvec(const points& target, const std::vector<T>& source_weight, const points& source,
                                std::vector<T>& ans) {
    const std::size_t nt = target.size(), ns = source.size();
    ans.resize(nt);
    // An empty sum is zero, and returning here keeps ns from being a zero divisor below.
    if (ns == 0) {
        for (auto& a : ans) a = T(0);
        return;
    }
    // nt * ns must not wrap around: a wrapped count would size the matrix too small.
    if (nt > std::vector<T>().max_size() / ns)
        throw std::length_error("cannot create std::vector larger than max_size()");
    std::vector<T> A(nt * ns, T(0));
    set_stage("matrix");
    if (has_default_kernel()) {
        // Fill each row with the kernel inlined, vectorised along the row.
        std::array<std::vector<T>, DIM> sx;
        for (int d = 0; d < DIM; ++d) {
            sx[d].resize(ns);
            for (std::size_t j = 0; j < ns; ++j) sx[d][j] = source[j][d];
        }
        // Row i is written only by iteration i, so separate ranges share no output.
        parallel_for(nt, grain_for(static_cast<double>(ns), 1 << 20), [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i) {
                T* row = A.data() + i * ns;
                const point t = target[i];
                for (std::size_t j = 0; j < ns; ++j) {
                    double r2 = 0.0;
                    for (int d = 0; d < DIM; ++d) {
                        // The difference is rounded in T, the rest runs in double: differences 1,
                        // 2, 2 give r2 = 9 and the entry 1/3.
                        const T diff = t[d] - sx[d][j];
                        const double dd = static_cast<double>(diff);
                        r2 = r2 + dd * dd;
                    }
                    row[j] = static_cast<T>(1.0 / std::sqrt(r2));
                }
            }
        });
    } else {
        // This path is a plain serial loop, one fn call per pair, with poll_now() before each row.
        for (std::size_t i = 0; i < nt; ++i) {
            poll_now();
            for (std::size_t j = 0; j < ns; ++j) A[i * ns + j] = fn(target[i], source[j]);
        }
    }
    set_stage("matvec");
    matvec(A, source_weight, ans);
}

}  // namespace nelo
