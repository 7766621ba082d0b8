// Generalized conjugate residual solver for a dense square system A x = b.
//
// The start vector comes from the process-wide rand() and the stopping test is
// absolute (squared norm of the recursively updated residual below 1e-6), so two
// calls on the same system agree only to within that tolerance.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "math/dense.hpp"
#include "base/error.hpp"

namespace nelo {

template <class T>
void solve_gcr(const std::vector<T>& A, std::vector<T>& x, const std::vector<T>& b, std::size_t limit) {
    const std::size_t n = b.size();
    // With an empty b there are no rows to divide by: the first value is then the whole size of A.
    if (A.size() != n * n)
        NELO_FAIL("src/math", "A size error A(%zu,%zu), b(%zu)", n > 0 ? A.size() / n : A.size(), n, n);

    std::vector<T> r = b;
    x.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const T u = static_cast<T>(std::rand()) / static_cast<T>(RAND_MAX);
        x[i] = static_cast<T>((static_cast<double>(u) - 0.5) / static_cast<double>(n));
    }

    std::vector<T> Ax;
    matvec(A, x, Ax);
    for (std::size_t i = 0; i < n; ++i) r[i] = r[i] - Ax[i];
    std::vector<T> p = r;
    if (static_cast<double>(dot(r, r)) < 1e-6) return;

    const std::size_t count = std::min(limit, n);
    // Every direction and its product with A stay for the orthogonalisation.
    std::vector<std::vector<T>> dirs, Adirs;
    std::vector<T> norms;
    dirs.reserve(count);
    Adirs.reserve(count);
    norms.reserve(count);
    std::vector<T> Ap, Ar;
    for (std::size_t k = 0; k < count; ++k) {
        matvec(A, p, Ap);
        dirs.push_back(p);
        Adirs.push_back(Ap);
        norms.push_back(dot(Ap, Ap));

        const T alpha = dot(r, Ap) / norms[k];
        axpy(alpha, dirs[k], x);
        axpy(-alpha, Adirs[k], r);
        if (static_cast<double>(dot(r, r)) < 1e-6) return;

        matvec(A, r, Ar);
        p = r;
        // Classical Gram-Schmidt: every coefficient against the same A r.
        for (std::size_t j = 0; j <= k; ++j) {
            const T beta = -dot(Ar, Adirs[j]) / norms[j];
            axpy(beta, dirs[j], p);
        }
    }
}

template <class T>
void solve(const std::vector<T>& A, std::vector<T>& x, const std::vector<T>& b) {
    solve_gcr(A, x, b, 100);
}

extern template void solve_gcr<double>(const std::vector<double>&, std::vector<double>&, const std::vector<double>&,
                                       std::size_t);
extern template void solve_gcr<float>(const std::vector<float>&, std::vector<float>&, const std::vector<float>&,
                                      std::size_t);
extern template void solve<double>(const std::vector<double>&, std::vector<double>&, const std::vector<double>&);
extern template void solve<float>(const std::vector<float>&, std::vector<float>&, const std::vector<float>&);

}  // namespace nelo
