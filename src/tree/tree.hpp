// Solver "tree".
#pragma once

namespace nelo {

template <class T, int DIM>
void NELO<T, DIM>::tree(const points& target, const points& source, std::vector<T>& ans) {
    const std::vector<T> ones(source.size(), T(1));
    tree(target, ones, source, ans);
}

template <class T, int DIM>
void NELO<T, DIM>::tree(const points&, const std::vector<T>&, const points&, std::vector<T>&) {
    NELO_FAIL("src/tree", "tree not implemented");
}

}  // namespace nelo
