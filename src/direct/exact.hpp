// Solver "exact": the direct sum, every target against every source (targets
// in blocks side by side, sources in order: the pair-sum engine's sum_all).
#pragma once

#include <cstddef>
#include <vector>

#include "kernels/kernel.hpp"

namespace nelo {

template <class T, int DIM>
void NELO<T, DIM>::exact(const points& target, const points& source, std::vector<T>& ans) {
    exact_impl<false>(target, nullptr, source, ans);
}

template <class T, int DIM>
void NELO<T, DIM>::exact(const points& target, const std::vector<T>& source_weight, const points& source,
                         std::vector<T>& ans) {
    exact_impl<true>(target, &source_weight, source, ans);
}

template <class T, int DIM>
template <bool WEIGHTED>
void NELO<T, DIM>::exact_impl(const points& target, const std::vector<T>* source_weight, const points& source,
                              std::vector<T>& ans) {
    check_domain("src/nelo", target, source);
    const std::size_t nt = target.size(), ns = source.size();
    ans.resize(nt);
    if (nt == 0) return;
    for (auto& a : ans) a = T(0);
    if (ns == 0) return;

    set_stage("P2P");
    soa_points<T, DIM> src;
    src.reserve(ns, WEIGHTED);
    for (std::size_t j = 0; j < ns; ++j) {
        if constexpr (WEIGHTED)
            src.push(source[j], (*source_weight)[j]);
        else
            src.push(source[j]);
    }
    engine().template sum_all<WEIGHTED>(target, src, ans);
}

}  // namespace nelo
