// Chebyshev polynomials, interpolation weights and the node set of a box.
//
// T_n(x) is evaluated in its trigonometric form cos(n * acos(x)). The helpers
// below split that form into the shared acos of an argument and the per-degree
// cos, so operators can evaluate all weights of a point with one acos per axis
// while producing exactly the bits of Chebyshev()/SChebyshev().
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace nelo {

// acos(x) at the precision the polynomial evaluation uses: double for double,
// computed in double and rounded for float.
template <class T>
inline T cheb_angle(T x) {
    return static_cast<T>(std::acos(static_cast<double>(x)));
}

// cos(n * a) with a = cheb_angle(x): the product is formed in T (for float a
// float product), the cosine in double and rounded to T.
template <class T>
inline T cheb_from_angle(int n, T a) {
    if constexpr (std::is_same_v<T, double>) {
        return std::cos(n * a);
    } else {
        const T prod = static_cast<T>(n) * a;
        return static_cast<T>(std::cos(static_cast<double>(prod)));
    }
}

template <class T>
T Chebyshev(int n, T x) {
    if (x < -1 || x > 1)
        NELO_FAIL("src/math", "Chebyshev input should be in [-1.0, 1.0] but %lf", static_cast<double>(x));
    if (n < 0) NELO_FAIL("src/math", "Chebyshev dim should be >= 0 but %d", n);
    return cheb_from_angle<T>(n, cheb_angle<T>(x));
}

template <class T>
T SChebyshev(int n, T x, T y) {
    if (x < -1 || x > 1)
        NELO_FAIL("src/math", "SChebyshev input x should be in [-1.0, 1.0] but %lf", static_cast<double>(x));
    if (y < -1 || y > 1)
        NELO_FAIL("src/math", "SChebyshev input y should be in [-1.0, 1.0] but %lf", static_cast<double>(y));
    if (n <= 0) NELO_FAIL("src/math", "SChebyshev dim should be > 0 but %d", n);
    T s = T(1) / static_cast<T>(n);
    if (n == 1) return s;
    const T c = T(2) / static_cast<T>(n);
    for (int i = 1; i < n; ++i) s = s + Chebyshev<T>(i, y) * (Chebyshev<T>(i, x) * c);
    return s;
}

// The n one-dimensional nodes x_j = cos((2j + 1) / (2n) * pi), descending.
template <class T>
std::vector<T> cheb_nodes_1d(int n) {
    std::vector<T> x(n > 0 ? static_cast<std::size_t>(n) : 0);
    const int p = n - 1;
    for (int j = 0; j < n; ++j) {
        const double q = (j + j + 1.0) / (2 * p + 2);
        x[j] = static_cast<T>(std::cos(q * 3.141592653589793));
    }
    return x;
}

// The n^DIM node points of [-1, 1]^DIM, last axis fastest.
template <class T, int DIM>
std::vector<std::array<T, DIM>> cheb_nodes(int n) {
    const std::vector<T> x = cheb_nodes_1d<T>(n);
    std::size_t nN = 1;
    for (int d = 0; d < DIM; ++d) nN *= static_cast<std::size_t>(n);
    std::vector<std::array<T, DIM>> nodes(nN);
    for (std::size_t k = 0; k < nN; ++k) {
        std::size_t q = k;
        for (int d = DIM - 1; d >= 0; --d) {
            nodes[k][d] = x[q % n];
            q /= n;
        }
    }
    return nodes;
}

// Interpolation weights of the n Chebyshev nodes, factored so a point costs one
// acos and n-1 cos. Both argument orders of SChebyshev are served bit-exactly:
//   node_first(y, out):  out[j] = SChebyshev(n, x_j, y)   (P2M)
//   point_first(u, out): out[j] = SChebyshev(n, u, x_j)   (L2P)
// With recurrence (the chebyshev_recurrence setting) the point's T_i(y) come
// from the three-term recurrence in T instead (poly_at), a few ulp per degree
// away from those bits and much cheaper than the cosines; the node tables stay
// trigonometric either way.
// Arguments must lie in [-1, 1] or be NaN; the operators clamp them.
template <class T>
struct cheb_weights {
    int n = 0;
    std::vector<T> x;       // the nodes
    std::vector<T> tx;      // T_i(x_j) at [j * n + i]
    std::vector<T> txc;     // T_i(x_j) * c at [j * n + i]
    T inv_n = T(0), c = T(0);
    bool recurrence = false;

    explicit cheb_weights(int n_, bool recurrence_ = false)
        : n(n_), x(cheb_nodes_1d<T>(n_)), recurrence(recurrence_) {
        if (n <= 0) return;
        inv_n = T(1) / static_cast<T>(n);
        c = T(2) / static_cast<T>(n);
        tx.assign(static_cast<std::size_t>(n) * n, T(0));
        txc.assign(static_cast<std::size_t>(n) * n, T(0));
        for (int j = 0; j < n; ++j) {
            const T a = cheb_angle<T>(x[j]);
            for (int i = 1; i < n; ++i) {
                tx[j * n + i] = cheb_from_angle<T>(i, a);
                txc[j * n + i] = tx[j * n + i] * c;
            }
        }
    }

    // T_i(y) for i = 1 .. n-1 into t[1 .. n-1]: cos(i * acos(y)) as
    // Chebyshev(), or with recurrence T_1 = y, T_i = 2y T_{i-1} - T_{i-2}
    // (T_0 = 1), each step one rounded product and one rounded difference
    // (no contraction under -ffp-contract=off, scalar in this order).
    void poly_at(T y, T* t) const {
        if (recurrence) {
            if (n < 2) return;
            const T two_y = y + y;
            T prev = T(1), cur = y;
            t[1] = cur;
            for (int i = 2; i < n; ++i) {
                const T next = two_y * cur - prev;
                prev = cur;
                cur = next;
                t[i] = cur;
            }
            return;
        }
        const T a = cheb_angle<T>(y);
        for (int i = 1; i < n; ++i) t[i] = cheb_from_angle<T>(i, a);
    }

    void node_first(T y, T* out) const {
        with_poly(y, [&](const T* ty) {
            for (int j = 0; j < n; ++j) {
                T s = inv_n;
                for (int i = 1; i < n; ++i) s = s + ty[i] * txc[j * n + i];
                out[j] = s;
            }
        });
    }

    void point_first(T u, T* out) const {
        with_poly(u, [&](T* tu) {
            for (int i = 1; i < n; ++i) tu[i] = tu[i] * c;
            for (int j = 0; j < n; ++j) {
                T s = inv_n;
                for (int i = 1; i < n; ++i) s = s + tx[j * n + i] * tu[i];
                out[j] = s;
            }
        });
    }

    // Derivative weights, the same for both argument orders:
    //   deriv(u, out): out[j] = d/du SChebyshev(n, u, x_j)
    //                         = sum_{i=1}^{n-1} T_i'(u) * (T_i(x_j) * c),
    // from +0, i ascending, with T_i'(u) = i * U_{i-1}(u) and the Chebyshev
    // polynomials of the second kind from U_0 = 1, U_1 = 2u, U_{k+1} = 2u * U_k
    // - U_{k-1} in T (finite at u = +-1, where the trigonometric form is 0/0).
    // n = 1 gives out[0] = +0.
    void deriv(T u, T* out) const {
        with_scratch([&](T* dt) {
            const T two_u = u + u;
            T um1 = T(0), uk = T(1);  // U_{i-2}, U_{i-1}
            for (int i = 1; i < n; ++i) {
                dt[i] = static_cast<T>(i) * uk;
                const T next = two_u * uk - um1;
                um1 = uk;
                uk = next;
            }
            for (int j = 0; j < n; ++j) {
                T s = T(0);
                for (int i = 1; i < n; ++i) s = s + dt[i] * txc[j * n + i];
                out[j] = s;
            }
        });
    }

private:
    // Calls f with a scratch buffer of n values (on the stack for the orders
    // anyone uses).
    template <class F>
    void with_scratch(F&& f) const {
        T small[64];
        std::vector<T> big;
        T* t = small;
        if (n > 64) {
            big.resize(n);
            t = big.data();
        }
        f(t);
    }
    // Calls f with T_i(y), i = 1 .. n-1, in a scratch buffer.
    template <class F>
    void with_poly(T y, F&& f) const {
        with_scratch([&](T* t) {
            poly_at(y, t);
            f(t);
        });
    }
};

}  // namespace nelo
