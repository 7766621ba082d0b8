// M2L translation.
#pragma once

#include "math/dense.hpp"

namespace nelo {

template <class T, int DIM>
void NELO<T, DIM>::M2L(std::uint64_t, const point&, T, const points&, const level&, level&) {
    NELO_FAIL("src/fmm_core", "M2L not implemented");
}

}  // namespace nelo
