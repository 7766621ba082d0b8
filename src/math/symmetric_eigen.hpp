// Eigenvalues and eigenvectors of a small symmetric matrix, in double:
// Householder reduction to tridiagonal form and the implicit QL iteration
// (the EISPACK tred2 / tql2 algorithms), one fixed sequence of IEEE
// operations: no threads, no FMA (-ffp-contract=off), no library call but
// sqrt, so the same bits on every build. About 5 n^3 flops.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <vector>

namespace nelo {

namespace detail {

// sqrt(a^2 + b^2) without overflow or underflow.
inline double safe_hypot(double a, double b) {
    const double m = std::max(std::abs(a), std::abs(b));
    if (m == 0.0 || !std::isfinite(m)) return m;
    const double x = a / m, y = b / m;
    return m * std::sqrt(x * x + y * y);
}

}  // namespace detail

// A (n x n, row-major, symmetric; only read) -> eigenvalues in descending
// order and the orthonormal eigenvectors as the columns of V (n x n,
// row-major): V[i * n + k] is entry i of vector k (ties keep their order).
inline void symmetric_eigen(std::size_t n, const std::vector<double>& A, std::vector<double>& values,
                            std::vector<double>& V) {
    std::vector<double> W = A, d(n), e(n);
    auto w = [&](std::size_t i, std::size_t j) -> double& { return W[i * n + j]; };
    if (n == 0) {
        values.clear();
        V.clear();
        return;
    }
    // Householder reduction to tridiagonal form (d diagonal, e off-diagonal).
    for (std::size_t j = 0; j < n; ++j) d[j] = w(n - 1, j);
    for (std::size_t i = n - 1; i > 0; --i) {
        double scale = 0.0, h = 0.0;
        for (std::size_t k = 0; k < i; ++k) scale = scale + std::abs(d[k]);
        if (scale == 0.0) {
            e[i] = d[i - 1];
            for (std::size_t j = 0; j < i; ++j) {
                d[j] = w(i - 1, j);
                w(i, j) = 0.0;
                w(j, i) = 0.0;
            }
        } else {
            for (std::size_t k = 0; k < i; ++k) {
                d[k] = d[k] / scale;
                h = h + d[k] * d[k];
            }
            double f = d[i - 1];
            double g = std::sqrt(h);
            if (f > 0) g = -g;
            e[i] = scale * g;
            h = h - f * g;
            d[i - 1] = f - g;
            for (std::size_t j = 0; j < i; ++j) e[j] = 0.0;
            for (std::size_t j = 0; j < i; ++j) {
                f = d[j];
                w(j, i) = f;
                g = e[j] + w(j, j) * f;
                for (std::size_t k = j + 1; k <= i - 1; ++k) {
                    g = g + w(k, j) * d[k];
                    e[k] = e[k] + w(k, j) * f;
                }
                e[j] = g;
            }
            f = 0.0;
            for (std::size_t j = 0; j < i; ++j) {
                e[j] = e[j] / h;
                f = f + e[j] * d[j];
            }
            const double hh = f / (h + h);
            for (std::size_t j = 0; j < i; ++j) e[j] = e[j] - hh * d[j];
            for (std::size_t j = 0; j < i; ++j) {
                f = d[j];
                g = e[j];
                for (std::size_t k = j; k <= i - 1; ++k) w(k, j) = w(k, j) - (f * e[k] + g * d[k]);
                d[j] = w(i - 1, j);
                w(i, j) = 0.0;
            }
        }
        d[i] = h;
    }
    // The accumulated transformations.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        w(n - 1, i) = w(i, i);
        w(i, i) = 1.0;
        const double h = d[i + 1];
        if (h != 0.0) {
            for (std::size_t k = 0; k <= i; ++k) d[k] = w(k, i + 1) / h;
            for (std::size_t j = 0; j <= i; ++j) {
                double g = 0.0;
                for (std::size_t k = 0; k <= i; ++k) g = g + w(k, i + 1) * w(k, j);
                for (std::size_t k = 0; k <= i; ++k) w(k, j) = w(k, j) - g * d[k];
            }
        }
        for (std::size_t k = 0; k <= i; ++k) w(k, i + 1) = 0.0;
    }
    for (std::size_t j = 0; j < n; ++j) {
        d[j] = w(n - 1, j);
        w(n - 1, j) = 0.0;
    }
    w(n - 1, n - 1) = 1.0;
    e[0] = 0.0;

    // Implicit QL on the tridiagonal matrix, rotations applied to W.
    for (std::size_t i = 1; i < n; ++i) e[i - 1] = e[i];
    e[n - 1] = 0.0;
    double f = 0.0, tst1 = 0.0;
    const double eps = 0x1p-52;
    for (std::size_t l = 0; l < n; ++l) {
        tst1 = std::max(tst1, std::abs(d[l]) + std::abs(e[l]));
        std::size_t m = l;
        while (m < n && std::abs(e[m]) > eps * tst1) ++m;
        if (m == n) m = n - 1;
        if (m > l) {
            for (int iter = 0; iter < 200; ++iter) {
                double g = d[l];
                double p = (d[l + 1] - g) / (2.0 * e[l]);
                double r = detail::safe_hypot(p, 1.0);
                if (p < 0) r = -r;
                d[l] = e[l] / (p + r);
                d[l + 1] = e[l] * (p + r);
                const double dl1 = d[l + 1];
                double h = g - d[l];
                for (std::size_t i = l + 2; i < n; ++i) d[i] = d[i] - h;
                f = f + h;
                p = d[m];
                double c = 1.0, c2 = c, c3 = c, s = 0.0, s2 = 0.0;
                const double el1 = e[l + 1];
                for (std::size_t i = m; i-- > l;) {
                    c3 = c2;
                    c2 = c;
                    s2 = s;
                    g = c * e[i];
                    h = c * p;
                    r = detail::safe_hypot(p, e[i]);
                    e[i + 1] = s * r;
                    s = e[i] / r;
                    c = p / r;
                    p = c * d[i] - s * g;
                    d[i + 1] = h + s * (c * g + s * d[i]);
                    for (std::size_t k = 0; k < n; ++k) {
                        h = w(k, i + 1);
                        w(k, i + 1) = s * w(k, i) + c * h;
                        w(k, i) = c * w(k, i) - s * h;
                    }
                }
                p = -s * s2 * c3 * el1 * e[l] / dl1;
                e[l] = s * p;
                d[l] = c * p;
                if (!(std::abs(e[l]) > eps * tst1)) break;
            }
        }
        d[l] = d[l] + f;
        e[l] = 0.0;
    }

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return d[a] > d[b]; });
    values.resize(n);
    V.assign(n * n, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        values[k] = d[order[k]];
        for (std::size_t i = 0; i < n; ++i) V[i * n + k] = W[i * n + order[k]];
    }
}

}  // namespace nelo
