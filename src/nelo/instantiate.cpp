// Instantiation of the numerical tools for float and double. The solver object
// is instantiated in src/nelo/instantiate/, one unit per scalar type and
// dimension, so the build runs in parallel.
#include "nelo/nelo.hpp"
#include "math/chebyshev.hpp"
#include "math/dense.hpp"
#include "math/gcr.hpp"
#include "chebyshev_approx/chebyshev_approx.hpp"

namespace nelo {

// Explicitly instantiates the kernel-independent tools (Chebyshev polynomials, dense vector and
// matrix helpers, the linear solvers and CHEBYSHEV_APPROX in one to three dimensions) for one
// scalar type per use of the macro. Each signature must match a template declared in the included
// headers, overload by overload, so a changed parameter list there has to be changed here too.
// With T = float the first dot line becomes template float dot<float>(std::size_t, const float*,
// const float*).
#define NELO_INSTANTIATE_T(T)                                                                               \
    template T Chebyshev<T>(int, T);                                                                        \
    template T SChebyshev<T>(int, T, T);                                                                    \
    template void copy<T>(std::size_t, const T*, T*);                                                       \
    template T dot<T>(std::size_t, const T*, const T*);                                                     \
    template T dot<T>(const std::vector<T>&, const std::vector<T>&);                                        \
    template void axpy<T>(T, const std::vector<T>&, std::vector<T>&);                                       \
    template void matvec<T>(T, const std::vector<T>&, const std::vector<T>&, T, std::vector<T>&);           \
    template void matvec<T>(const std::vector<T>&, const std::vector<T>&, std::vector<T>&);                 \
    template void matmul<T>(std::size_t, std::size_t, std::size_t, T, const std::vector<T>&,                \
                            const std::vector<T>&, T, std::vector<T>&);                                     \
    template void matmul<T>(std::size_t, std::size_t, std::size_t, const std::vector<T>&,                   \
                            const std::vector<T>&, std::vector<T>&);                                        \
    template void solve_gcr<T>(const std::vector<T>&, std::vector<T>&, const std::vector<T>&, std::size_t); \
    template void solve<T>(const std::vector<T>&, std::vector<T>&, const std::vector<T>&);                  \
    template class CHEBYSHEV_APPROX<T, 1>;                                                                  \
    template class CHEBYSHEV_APPROX<T, 2>;                                                                  \
    template class CHEBYSHEV_APPROX<T, 3>;

// The expansions use unqualified names, so they have to stay inside namespace nelo. The macro's
// last line brings its own semicolon, hence none here. Use each scalar type once: a second
// explicit instantiation of the same template is an error.
NELO_INSTANTIATE_T(double)
NELO_INSTANTIATE_T(float)

}  // namespace nelo
