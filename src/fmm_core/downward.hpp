// Downward pass: L2L and L2P.
#pragma once

#include "math/chebyshev.hpp"
#include "math/dense.hpp"

namespace nelo {

template <class T, int DIM>
void NELO<T, DIM>::L2L(std::uint64_t, const points&, const level&, level&) {
    NELO_FAIL("src/fmm_core", "L2L not implemented");
}

template <class T, int DIM>
void NELO<T, DIM>::L2P(const points&, const point&, T, const points&, const level&, std::vector<T>&) {
    NELO_FAIL("src/fmm_core", "L2P not implemented");
}

}  // namespace nelo
