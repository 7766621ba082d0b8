// Solver "exact": the direct sum, every target against every source (targets
// in blocks side by side, sources in order: the pair-sum engine's sum_all).
#pragma once

#include <cstddef>
#include <vector>

#include "kernels/kernel.hpp"
#include "solve/context.hpp"

namespace nelo {

namespace solvers {

// Unweighted (WEIGHTED false, source_weight unused): ans_i = sum_j K(x_i, y_j).
// Weighted with cols columns: source_weight (ns, cols) and ans (nt, cols)
// row-major, the kernel evaluated once per pair.
template <bool WEIGHTED, class T, int DIM>
void exact(const solve_context<T, DIM>& c, const typename solve_context<T, DIM>::points& target,
           const std::vector<T>* source_weight, const typename solve_context<T, DIM>::points& source, std::vector<T>& ans,
           std::size_t cols = 1) {
    c.check_domain("src/nelo", target, source);
    const std::size_t nt = target.size(), ns = source.size();
    ans.resize(nt * cols);
    if (nt == 0) return;
    for (auto& a : ans) a = T(0);
    if (ns == 0) return;

    set_stage("P2P");
    soa_points<T, DIM> src;
    src.cols = cols;
    src.reserve(ns, WEIGHTED);
    for (std::size_t j = 0; j < ns; ++j) {
        if constexpr (WEIGHTED)
            src.push(source[j], source_weight->data() + j * cols, 1);
        else
            src.push(source[j]);
    }
    c.eng.template sum_all<WEIGHTED>(target, src, ans);
}

// Potentials and gradients from charges and/or dipoles: charges (ns, cols)
// and dipoles (ns, cols, DIM) row-major, either null; ans (nt, cols) and grad
// (nt, cols, DIM), either null, from +0. Every target against every source in
// order (pair_engine::sum_all_full: its term order), so "exact_matvec", which
// runs this too, gives the same bits; the charges' potential is that of
// exact<true> bit for bit.
template <class T, int DIM>
void exact_full(const solve_context<T, DIM>& c, const typename solve_context<T, DIM>::points& target,
                const std::vector<T>* charges, const std::vector<T>* dipoles,
                const typename solve_context<T, DIM>::points& source, std::vector<T>* ans, std::vector<T>* grad,
                std::size_t cols) {
    c.eng.check_full(grad != nullptr && charges != nullptr, dipoles != nullptr);
    if (grad && dipoles) c.eng.check_full(true, true);
    c.check_domain("src/nelo", target, source);
    const std::size_t nt = target.size(), ns = source.size();
    if (ans) ans->assign(nt * cols, T(0));
    if (grad) grad->assign(nt * cols * DIM, T(0));
    if (nt == 0 || ns == 0) return;
    set_stage("P2P");
    soa_points<T, DIM> src;
    src.cols = cols;
    src.reserve(ns, charges != nullptr);
    for (std::size_t j = 0; j < ns; ++j) {
        if (charges)
            src.push(source[j], charges->data() + j * cols, 1);
        else
            src.push(source[j]);
    }
    if (dipoles) src.dip = *dipoles;
    c.eng.sum_all_full(target, src, ans ? ans->data() : nullptr, grad ? grad->data() : nullptr);
}

}  // namespace solvers
}  // namespace nelo
