// Solver "nrnmm".
#pragma once

namespace nelo {

template <class T, int DIM>
void NELO<T, DIM>::nrnmm(const points& target, const points& source, std::vector<T>& ans) {
    const std::vector<T> ones(source.size(), T(1));
    nrnmm(target, ones, source, ans);
}

template <class T, int DIM>
void NELO<T, DIM>::nrnmm(const points&, const std::vector<T>&, const points&, std::vector<T>&) {
    NELO_FAIL("src/nrnmm", "nrnmm not implemented");
}

}  // namespace nelo
