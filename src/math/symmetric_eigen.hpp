// Eigenvalues and eigenvectors of a small symmetric matrix by the cyclic Jacobi
// method, in double, with one fixed sequence of operations: pairs (p, q) in
// row order, sweeps until every off-diagonal entry is negligible against the
// diagonal (or 60 sweeps). No threads, no reductions the compiler could
// reorder: the same bits on every build.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <vector>

namespace nelo {

// A (n x n, row-major, symmetric; overwritten) -> eigenvalues in descending
// order and the eigenvectors as the columns of V (n x n, row-major), V[i * n + k]
// the i-th entry of the k-th vector (ties keep the index order).
inline void symmetric_eigen(std::size_t n, std::vector<double>& A, std::vector<double>& values,
                            std::vector<double>& V) {
    std::vector<double> W(n * n, 0.0);
    double top = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        W[i * n + i] = 1.0;
        top = std::max(top, std::abs(A[i * n + i]));
    }
    // Entries below this are rounding noise of the largest eigenvalue.
    const double floor = 1e-22 * top;
    for (int sweep = 0; sweep < 60; ++sweep) {
        bool rotated = false;
        for (std::size_t p = 0; p + 1 < n; ++p)
            for (std::size_t q = p + 1; q < n; ++q) {
                const double apq = A[p * n + q];
                const double app = A[p * n + p], aqq = A[q * n + q];
                // Negligible: below the rounding of both diagonal entries,
                // or of the largest one.
                if (std::abs(apq) <= std::max(1e-18 * std::sqrt(std::abs(app * aqq)), floor)) continue;
                rotated = true;
                const double theta = (aqq - app) / (2.0 * apq);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                // A <- J^T A J on rows and columns p, q.
                for (std::size_t k = 0; k < n; ++k) {
                    const double akp = A[k * n + p], akq = A[k * n + q];
                    A[k * n + p] = c * akp - s * akq;
                    A[k * n + q] = s * akp + c * akq;
                }
                for (std::size_t k = 0; k < n; ++k) {
                    const double apk = A[p * n + k], aqk = A[q * n + k];
                    A[p * n + k] = c * apk - s * aqk;
                    A[q * n + k] = s * apk + c * aqk;
                }
                for (std::size_t k = 0; k < n; ++k) {
                    const double wkp = W[k * n + p], wkq = W[k * n + q];
                    W[k * n + p] = c * wkp - s * wkq;
                    W[k * n + q] = s * wkp + c * wkq;
                }
            }
        if (!rotated) break;
    }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return A[a * n + a] > A[b * n + b]; });
    values.resize(n);
    V.assign(n * n, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        values[k] = A[order[k] * n + order[k]];
        for (std::size_t i = 0; i < n; ++i) V[i * n + k] = W[i * n + order[k]];
    }
}

}  // namespace nelo
