// Singular values and right singular vectors of a tall matrix given block by
// block, without forming its Gram matrix (which would square the condition
// and lose the directions below about 1e-8 of the largest):
//  - qr_accumulator: the triangular factor R of [B_0; B_1; ...] (each block
//    m x n), updated per block by Householder reflections of [R; B];
//  - jacobi_svd: one-sided (Hestenes) Jacobi on R, R V = W with orthogonal
//    columns, sigma_j = |w_j|, so singular values far below the largest keep
//    their relative accuracy.
// In double, one fixed sequence of IEEE operations (no threads, no FMA with
// -ffp-contract=off, no library call but sqrt): the same bits on every build.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace nelo {

namespace detail {

// Euclidean norm of x[0], x[stride], ... (count values), scaled against
// overflow and underflow: sum ascending of (x / max)^2.
inline double scaled_norm(const double* x, std::size_t count, std::size_t stride = 1) {
    double m = 0.0;
    for (std::size_t i = 0; i < count; ++i) m = std::max(m, std::abs(x[i * stride]));
    if (m == 0.0 || !std::isfinite(m)) return m;
    double s = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double v = x[i * stride] / m;
        s = s + v * v;
    }
    return m * std::sqrt(s);
}

}  // namespace detail

// R (n x n, upper triangular) of the rows added so far.
class qr_accumulator {
public:
    explicit qr_accumulator(std::size_t n) : n_(n), R_(n * n, 0.0) {}

    // Appends the m x n block B (row-major): R becomes the triangular factor of
    // [R; B]. Column j: the reflection H = I - tau v v^T (v_0 = 1) with
    // H x = beta e_0 for x = (R(j, j), R(j+1.., j) = 0, B(:, j)), applied to
    // the columns after j: per column k, s_k = R(j, k) + sum over B's rows
    // ascending of v_i B(i, k) (R's zero rows below j skipped: they stay
    // zero), then R(j, k) -= tau s_k and B(i, k) -= (tau s_k) v_i. The columns
    // are independent sums, run side by side along B's rows (vectors across
    // k); each keeps its own order, so the width changes no bit.
    void add(const std::vector<double>& B, std::size_t m) {
        const std::size_t n = n_;
        work_.assign(B.begin(), B.begin() + static_cast<std::ptrdiff_t>(m * n));
        v_.resize(m);
        s_.resize(n);
        double* const W = work_.data();
        for (std::size_t j = 0; j < n; ++j) {
            const double alpha = R_[j * n + j];
            const double tail = detail::scaled_norm(W + j, m, n);
            if (tail == 0.0) continue;  // nothing below the diagonal: H = I
            const double norm = detail::scaled_norm(std::vector<double>{alpha, tail}.data(), 2);
            const double beta = alpha >= 0.0 ? -norm : norm;
            const double tau = (beta - alpha) / beta;
            // v below its leading 1. Where 1 / (alpha - beta) overflows (a column
            // of subnormal values: far Gaussian terms) the products would be inf
            // or NaN; divide instead, which the ratios (at most 1) survive.
            const double scale = 1.0 / (alpha - beta);
            if (std::isfinite(scale))
                for (std::size_t i = 0; i < m; ++i) v_[i] = W[i * n + j] * scale;
            else
                for (std::size_t i = 0; i < m; ++i) v_[i] = W[i * n + j] / (alpha - beta);
            R_[j * n + j] = beta;
            const std::size_t k0 = j + 1, w = n - k0;
            if (w == 0) continue;
            double* const s = s_.data();
            for (std::size_t k = 0; k < w; ++k) s[k] = R_[j * n + k0 + k];
            for (std::size_t i = 0; i < m; ++i) {
                const double vi = v_[i];
                const double* row = W + i * n + k0;
                for (std::size_t k = 0; k < w; ++k) s[k] = s[k] + vi * row[k];
            }
            for (std::size_t k = 0; k < w; ++k) {
                s[k] = s[k] * tau;
                R_[j * n + k0 + k] = R_[j * n + k0 + k] - s[k];
            }
            for (std::size_t i = 0; i < m; ++i) {
                const double vi = v_[i];
                double* row = W + i * n + k0;
                for (std::size_t k = 0; k < w; ++k) row[k] = row[k] - s[k] * vi;
            }
        }
    }

    const std::vector<double>& R() const { return R_; }

private:
    std::size_t n_;
    std::vector<double> R_, work_, v_, s_;
};

// A (n x n, row-major) -> singular values descending (ties keep their column
// order) and the right singular vectors as the columns of V (n x n,
// row-major). Cyclic sweeps over the column pairs (i < j, i ascending, then j
// ascending) until a sweep rotates nothing (at most 80 sweeps): a pair is
// rotated when |a_i . a_j| > n eps sqrt(|a_i|^2 |a_j|^2). A matrix that is not
// finite gives NaN singular values.
inline void jacobi_svd(std::size_t n, const std::vector<double>& A, std::vector<double>& sigma,
                       std::vector<double>& V) {
    std::vector<double> W(n * n), Vc(n * n, 0.0);  // column-major: column j at j * n
    bool finite = true;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            W[j * n + i] = A[i * n + j];
            finite = finite && std::isfinite(A[i * n + j]);
        }
    for (std::size_t j = 0; j < n; ++j) Vc[j * n + j] = 1.0;
    sigma.assign(n, 0.0);
    V.assign(n * n, 0.0);
    if (!finite) {
        std::fill(sigma.begin(), sigma.end(), std::nan(""));
        return;
    }
    const double tol = static_cast<double>(n) * 2.220446049250313e-16;
    for (int sweep = 0; sweep < 80; ++sweep) {
        bool rotated = false;
        for (std::size_t i = 0; i + 1 < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) {
                double* wi = W.data() + i * n;
                double* wj = W.data() + j * n;
                // Three independent sums in one pass, each over k ascending.
                double a = 0.0, b = 0.0, g = 0.0;
                for (std::size_t k = 0; k < n; ++k) {
                    a = a + wi[k] * wi[k];
                    b = b + wj[k] * wj[k];
                    g = g + wi[k] * wj[k];
                }
                if (g == 0.0 || !(std::abs(g) > tol * std::sqrt(a) * std::sqrt(b))) continue;
                rotated = true;
                // The rotation zeroing the (i, j) entry of W^T W: t = tan theta,
                // the smaller root of t^2 + 2 zeta t - 1 = 0.
                const double zeta = (b - a) / (2.0 * g);
                const double t = std::abs(zeta) > 1e150
                                     ? 0.5 / zeta
                                     : (zeta >= 0.0 ? 1.0 : -1.0) / (std::abs(zeta) + std::sqrt(1.0 + zeta * zeta));
                const double c = 1.0 / std::sqrt(1.0 + t * t), s = c * t;
                for (double* M : {W.data(), Vc.data()}) {
                    double* x = M + i * n;
                    double* y = M + j * n;
                    for (std::size_t k = 0; k < n; ++k) {
                        const double xi = x[k], yj = y[k];
                        x[k] = c * xi - s * yj;
                        y[k] = s * xi + c * yj;
                    }
                }
            }
        if (!rotated) break;
    }
    std::vector<double> norms(n);
    for (std::size_t j = 0; j < n; ++j) norms[j] = detail::scaled_norm(W.data() + j * n, n);
    std::vector<std::size_t> order(n);
    for (std::size_t j = 0; j < n; ++j) order[j] = j;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return norms[x] > norms[y]; });
    for (std::size_t k = 0; k < n; ++k) {
        sigma[k] = norms[order[k]];
        for (std::size_t i = 0; i < n; ++i) V[i * n + k] = Vc[order[k] * n + i];
    }
}

}  // namespace nelo
