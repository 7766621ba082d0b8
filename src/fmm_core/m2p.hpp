// M2P: multipole coefficients evaluated directly at targets.
#pragma once

namespace nelo {

template <class T, int DIM>
void NELO<T, DIM>::M2P(const points&, std::uint64_t, const point&, T, const points&, const level&,
                       std::vector<T>&) {
    NELO_FAIL("src/fmm_core", "M2P not implemented");
}

}  // namespace nelo
