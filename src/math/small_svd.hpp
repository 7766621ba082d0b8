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
    // the columns after j in ascending order, each product over rows
    // ascending (R's row j first, then B's rows; R's zero rows below j skipped:
    // they stay zero).
    void add(const std::vector<double>& B, std::size_t m) {
        const std::size_t n = n_;
        // Column-major copy of B for the column sweeps.
        work_.assign(m * n, 0.0);
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j) work_[j * m + i] = B[i * n + j];
        for (std::size_t j = 0; j < n; ++j) {
            double* bj = work_.data() + j * m;
            const double alpha = R_[j * n + j];
            const double tail = detail::scaled_norm(bj, m);
            if (tail == 0.0) continue;  // nothing below the diagonal: H = I
            const double norm = detail::scaled_norm(std::vector<double>{alpha, tail}.data(), 2);
            const double beta = alpha >= 0.0 ? -norm : norm;
            const double tau = (beta - alpha) / beta;
            const double scale = 1.0 / (alpha - beta);
            for (std::size_t i = 0; i < m; ++i) bj[i] = bj[i] * scale;  // v below its leading 1
            R_[j * n + j] = beta;
            for (std::size_t k = j + 1; k < n; ++k) {
                double* bk = work_.data() + k * m;
                double s = R_[j * n + k];
                for (std::size_t i = 0; i < m; ++i) s = s + bj[i] * bk[i];
                s = s * tau;
                R_[j * n + k] = R_[j * n + k] - s;
                for (std::size_t i = 0; i < m; ++i) bk[i] = bk[i] - s * bj[i];
            }
        }
    }

    const std::vector<double>& R() const { return R_; }

private:
    std::size_t n_;
    std::vector<double> R_, work_;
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
    auto dot = [&](const double* x, const double* y) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s = s + x[i] * y[i];
        return s;
    };
    for (int sweep = 0; sweep < 80; ++sweep) {
        bool rotated = false;
        for (std::size_t i = 0; i + 1 < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) {
                double* wi = W.data() + i * n;
                double* wj = W.data() + j * n;
                const double a = dot(wi, wi), b = dot(wj, wj), g = dot(wi, wj);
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
