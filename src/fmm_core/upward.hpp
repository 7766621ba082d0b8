// Upward pass: P2M and M2M.
#pragma once

#include "math/chebyshev.hpp"

namespace nelo {

template <class T, int DIM>
void NELO<T, DIM>::P2M(const std::vector<T>&, const points&, std::int32_t, const point&, T,
                       std::vector<std::vector<std::uint64_t>>&, level&, points&) {
    NELO_FAIL("src/fmm_core", "P2M not implemented");
}

template <class T, int DIM>
void NELO<T, DIM>::M2M(std::uint64_t, const points&, const level&, level&) {
    NELO_FAIL("src/fmm_core", "M2M not implemented");
}

}  // namespace nelo
