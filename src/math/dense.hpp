// Dense vector and matrix kernels. Every sum lives in one accumulator of T and
// receives its terms in increasing index order; products are rounded to T before
// they are added. Speed comes from interleaving independent accumulators (rows),
// never from splitting one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"

namespace nelo {

// out (cols x rows) = A^T for A rows x cols, both row-major, in 32 x 32 tiles
// (a plain transpose reads or writes a new cache line per value).
template <class T>
void transpose(std::size_t rows, std::size_t cols, const T* A, T* out) {
    constexpr std::size_t B = 32;
    for (std::size_t i0 = 0; i0 < rows; i0 += B)
        for (std::size_t j0 = 0; j0 < cols; j0 += B) {
            const std::size_t i1 = std::min(rows, i0 + B), j1 = std::min(cols, j0 + B);
            for (std::size_t j = j0; j < j1; ++j)
                for (std::size_t i = i0; i < i1; ++i) out[j * rows + i] = A[i * cols + j];
        }
}

template <class T>
void copy(std::size_t n, const T* src, T* dst) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
}

template <class T>
T dot(std::size_t n, const T* x, const T* y) {
    T s = T(0);
    for (std::size_t i = 0; i < n; ++i) s = s + x[i] * y[i];
    return s;
}

template <class T>
T dot(const std::vector<T>& x, const std::vector<T>& y) {
    if (x.size() != y.size()) NELO_FAIL("src/math", "dot size error x(%zu)!=y(%zu)", x.size(), y.size());
    return dot(x.size(), x.data(), y.data());
}

template <class T>
void axpy(T a, const std::vector<T>& x, std::vector<T>& y) {
    if (x.size() != y.size()) NELO_FAIL("src/math", "dot size error x(%zu)!=y(%zu)", x.size(), y.size());
    const std::size_t n = x.size();
    for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * a + y[i];
}

template <class T>
void matvec(T alpha, const std::vector<T>& A, const std::vector<T>& x, T beta, std::vector<T>& y) {
    const std::size_t K = x.size();
    if (K == 0) {
        // No columns: only an empty matrix has a shape (zero rows).
        if (!A.empty()) NELO_FAIL("src/math", "matvec size error (A:%zu, x:%zu)", A.size(), K);
        y.clear();
        return;
    }
    const std::size_t M = A.size() / K;
    if (M * K != A.size()) NELO_FAIL("src/math", "matvec size error (A:%zu, x:%zu)", A.size(), K);
    y.resize(M);
    const T* a = A.data();
    const T* xv = x.data();
    T* yv = y.data();
    // Rows are independent accumulators: chunks of whole groups of four rows run
    // in parallel, each row computed exactly as in a serial pass.
    parallel_for(M, grain_for(static_cast<double>(K), 1 << 20, 4), [&](std::size_t i0, std::size_t i1) {
        std::size_t i = i0;
        // Four rows at a time: four independent accumulators, each in column order.
        for (; i + 4 <= i1; i += 4) {
            const T* r0 = a + i * K;
            const T* r1 = r0 + K;
            const T* r2 = r1 + K;
            const T* r3 = r2 + K;
            T s0 = yv[i] * beta, s1 = yv[i + 1] * beta, s2 = yv[i + 2] * beta, s3 = yv[i + 3] * beta;
            for (std::size_t j = 0; j < K; ++j) {
                const T xj = xv[j];
                s0 = s0 + (r0[j] * alpha) * xj;
                s1 = s1 + (r1[j] * alpha) * xj;
                s2 = s2 + (r2[j] * alpha) * xj;
                s3 = s3 + (r3[j] * alpha) * xj;
            }
            yv[i] = s0;
            yv[i + 1] = s1;
            yv[i + 2] = s2;
            yv[i + 3] = s3;
        }
        for (; i < i1; ++i) {
            const T* r = a + i * K;
            T s = yv[i] * beta;
            for (std::size_t j = 0; j < K; ++j) s = s + (r[j] * alpha) * xv[j];
            yv[i] = s;
        }
    });
}

template <class T>
void matvec(const std::vector<T>& A, const std::vector<T>& x, std::vector<T>& y) {
    matvec(T(1), A, x, T(0), y);
}

template <class T>
void matmul(std::size_t M, std::size_t N, std::size_t K, T alpha, const std::vector<T>& A, const std::vector<T>& B,
            T beta, std::vector<T>& C) {
    if (A.size() != M * K)
        NELO_FAIL("src/math", "matrix size error (A:%zu != M(%zu)*K(%zu))", A.size(), M, K);
    if (B.size() != K * N)
        NELO_FAIL("src/math", "matrix size error (B:%zu != K(%zu)*N(%zu))", B.size(), K, N);
    C.resize(M * N);
    for (std::size_t i = 0; i < M; ++i) {
        T* c = C.data() + i * N;
        for (std::size_t l = 0; l < N; ++l) c[l] = c[l] * beta;
        for (std::size_t k = 0; k < K; ++k) {
            const T aik = A[i * K + k] * alpha;
            const T* b = B.data() + k * N;
            for (std::size_t l = 0; l < N; ++l) c[l] = c[l] + aik * b[l];
        }
    }
}

template <class T>
void matmul(std::size_t M, std::size_t N, std::size_t K, const std::vector<T>& A, const std::vector<T>& B,
            std::vector<T>& C) {
    matmul(M, N, K, T(1), A, B, T(0), C);
}

}  // namespace nelo
