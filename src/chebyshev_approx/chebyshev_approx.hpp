// CHEBYSHEV_APPROX<T, DIM>: tensor-product Chebyshev interpolation of a function
// on [-1, 1]^DIM. The coefficients solve the collocation system at the Chebyshev
// nodes with the GCR solver. Basis functions and sample points are numbered with
// the FIRST axis fastest (the box nodes of the FMM run the other way).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "math/chebyshev.hpp"
#include "math/gcr.hpp"
#include "base/error.hpp"

namespace nelo {

template <class T, int DIM>
class CHEBYSHEV_APPROX {
public:
    static_assert(DIM >= 1 && DIM <= 3, "DIM must be 1, 2 or 3");
    using point = std::array<T, DIM>;
    using function = std::function<T(const point&)>;

    std::int32_t order = 0;
    function fn;
    std::vector<T> coefficients;
    // 0 until the first initialize, so that predict has no terms to sum.
    std::size_t basis_count = 0;

    CHEBYSHEV_APPROX();

    void initialize();
    T predict(const point& x) const;

private:
    // m = order + 1, after rejecting a negative order (it would make every size negative).
    std::size_t per_axis() const;
};

template <class T, int DIM>
CHEBYSHEV_APPROX<T, DIM>::CHEBYSHEV_APPROX()
    : fn([](const point& x) -> T {
          double s = 0.0;
          for (int d = 0; d < DIM; ++d) {
              const T sq = x[d] * x[d];
              s = s + static_cast<double>(sq);
          }
          return static_cast<T>(s);
      }) {}

template <class T, int DIM>
std::size_t CHEBYSHEV_APPROX<T, DIM>::per_axis() const {
    if (order < 0) NELO_FAIL("src/chebyshev_approx", "CHEBYSHEV_APPROX order should be >= 0 but %d", order);
    return static_cast<std::size_t>(order) + 1;
}

template <class T, int DIM>
void CHEBYSHEV_APPROX<T, DIM>::initialize() {
    const std::size_t m = per_axis();
    // The collocation matrix holds count^2 values; refuse counts whose square wraps.
    const std::size_t limit = std::vector<T>().max_size();
    std::size_t count = 1;
    for (int d = 0; d < DIM; ++d) {
        if (count > limit / m) throw std::length_error("CHEBYSHEV_APPROX order too large");
        count *= m;
    }
    if (count > limit / count) throw std::length_error("CHEBYSHEV_APPROX order too large");
    basis_count = count;
    coefficients.resize(count);

    const std::vector<T> z = cheb_nodes_1d<T>(static_cast<int>(m));
    // Chebyshev(i, z_s) for every degree i and node s, at [i * m + s]: the matrix
    // entries are products of these, each evaluated once.
    std::vector<T> tz(m * m);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t s = 0; s < m; ++s) tz[i * m + s] = Chebyshev<T>(static_cast<int>(i), z[s]);

    std::vector<T> G(count * count, T(0));
    std::vector<T> g(count);
    for (std::size_t s = 0; s < count; ++s) {
        std::size_t sd[DIM];
        point sample;
        for (std::size_t q = s, d = 0; d < DIM; ++d, q /= m) {
            sd[d] = q % m;
            sample[d] = z[sd[d]];
        }
        g[s] = fn(sample);
        T* row = G.data() + s * count;
        for (std::size_t j = 0; j < count; ++j) {
            T t = T(1);
            for (std::size_t q = j, d = 0; d < DIM; ++d, q /= m) t = t * tz[(q % m) * m + sd[d]];
            row[j] = t;
        }
    }
    solve(G, coefficients, g);
}

template <class T, int DIM>
T CHEBYSHEV_APPROX<T, DIM>::predict(const point& x) const {
    T sum = T(0);
    if (basis_count == 0) return sum;
    const std::size_t m = per_axis();
    // Each axis factor is evaluated once per degree that occurs, axis by axis in the
    // order the first basis function visits them, so the first coordinate out of
    // range is the one reported.
    const std::size_t deg = m < basis_count ? m : basis_count;
    std::vector<T> tx(DIM * deg);
    for (int d = 0; d < DIM; ++d)
        for (std::size_t i = 0; i < deg; ++i) tx[d * deg + i] = Chebyshev<T>(static_cast<int>(i), x[d]);
    for (std::size_t i = 0; i < basis_count; ++i) {
        T t = T(1);
        for (std::size_t q = i, d = 0; d < DIM; ++d, q /= m) t = t * tx[d * deg + q % m];
        sum = sum + t * coefficients[i];
    }
    return sum;
}

extern template class CHEBYSHEV_APPROX<double, 1>;
extern template class CHEBYSHEV_APPROX<float, 1>;
extern template class CHEBYSHEV_APPROX<double, 2>;
extern template class CHEBYSHEV_APPROX<float, 2>;
extern template class CHEBYSHEV_APPROX<double, 3>;
extern template class CHEBYSHEV_APPROX<float, 3>;

}  // namespace nelo
