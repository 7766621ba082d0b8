// Dense-matrix summation: the kernel matrix, then one matrix-vector product.
#pragma once

#include <stdexcept>

#include "operators/checks.hpp"
#include "math/dense.hpp"
#include "solve/context.hpp"

namespace nelo {

namespace solvers {

// One column; the kernel matrix A is filled on the first call (A empty) and
// reused by the next.
template <class T, int DIM>
void exact_matvec_column(const solve_context<T, DIM>& c, const typename solve_context<T, DIM>::points& target,
                         const std::vector<T>& source_weight, const typename solve_context<T, DIM>::points& source,
                         std::vector<T>& ans, std::vector<T>& A) {
    using point = std::array<T, DIM>;
    c.check_domain("src/nelo", target, source);
    const std::size_t nt = target.size(), ns = source.size();
    ans.resize(nt);
    if (ns == 0) {
        for (auto& a : ans) a = T(0);
        return;
    }
    detail::check_memory("src/nelo", static_cast<double>(nt) * static_cast<double>(ns) * sizeof(T),
                         format_text("the kernel matrix of %zu x %zu values", nt, ns));
    if (A.empty()) {
        A.assign(nt * ns, T(0));
        set_stage("matrix");
        // Row by row (targets), sources along the row.
        soa_points<T, DIM> tx, sx;
        tx.reserve(nt, false);
        sx.reserve(ns, false);
        for (const point& p : target) tx.push(p);
        for (const point& p : source) sx.push(p);
        c.eng.fill(nt, grain_for(static_cast<double>(ns), 1 << 20), grain_for(static_cast<double>(ns), 1 << 16),
                   [&](std::size_t i, auto&& fill, auto&&) { fill(tx, i, 1, sx, 0, ns, A.data() + i * ns, ns, 1); });
    }
    set_stage("matvec");
    matvec(A, source_weight, ans);
    if (!c.set.skip_coincident) return;
    // A left-out pair must add nothing (a 0 entry would still add 0 * w, NaN
    // for an infinite weight): a row with one is summed again without it, in
    // the order and arithmetic of matvec, which are those of "exact".
    parallel_for(nt, grain_for(static_cast<double>(ns), 1 << 20), [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            bool any = false;
            for (std::size_t j = 0; j < ns && !any; ++j) any = same_point<T, DIM>(target[i], source[j]);
            if (!any) continue;
            const T* row = A.data() + i * ns;
            T s = T(0);
            for (std::size_t j = 0; j < ns; ++j)
                if (!same_point<T, DIM>(target[i], source[j])) s = s + row[j] * source_weight[j];
            ans[i] = s;
        }
    });
}

// cols weight columns: source_weight (ns, cols) and ans (nt, cols) row-major;
// one kernel matrix, one product per column.
template <class T, int DIM>
void exact_matvec(const solve_context<T, DIM>& c, const typename solve_context<T, DIM>::points& target,
                  const std::vector<T>& source_weight, const typename solve_context<T, DIM>::points& source,
                  std::vector<T>& ans, std::size_t cols = 1) {
    if (cols != 1) {
        std::vector<T> w(source.size()), a;
        std::vector<T> matrix;
        ans.resize(target.size() * cols);
        for (std::size_t k = 0; k < cols; ++k) {
            for (std::size_t j = 0; j < source.size(); ++j) w[j] = source_weight[j * cols + k];
            exact_matvec_column(c, target, w, source, a, matrix);
            for (std::size_t i = 0; i < target.size(); ++i) ans[i * cols + k] = a[i];
        }
        return;
    }
    std::vector<T> matrix;
    exact_matvec_column(c, target, source_weight, source, ans, matrix);
}

}  // namespace solvers
}  // namespace nelo
