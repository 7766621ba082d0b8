// Dense translation operators of the FMM (M2M, M2L, L2L) applied to many boxes.
//
// Every operator adds y[a] += sum over a' of M[a][a'] * x[a'] for a list of
// (y, x) pairs, each y receiving its terms in a' order. The matrix is stored
// transposed (column a' is a contiguous, zero-padded vector over the rows a), so
// one column times one coefficient updates a whole block of rows at once:
// several boxes and several row vectors stay in registers while a' runs, and no
// accumulator is ever split.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "geometry/boxes.hpp"
#include "math/chebyshev.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "base/simd.hpp"

namespace nelo::detail {

// Vectors of T as wide as the target's registers (GCC/Clang vector
// extensions; element-wise IEEE arithmetic): 16, 32 or 64 bytes.
template <class T>
struct vec_of;
template <>
struct vec_of<double> {
    typedef double type __attribute__((vector_size(vec_bytes)));
};
template <>
struct vec_of<float> {
    typedef float type __attribute__((vector_size(vec_bytes)));
};
template <class T>
using vec = typename vec_of<T>::type;

template <class T>
inline constexpr int vec_lanes = vec_bytes / static_cast<int>(sizeof(T));

// An n x n matrix stored transposed: element (a, a') at col(a')[a]. Rows are
// padded with zeros to a whole number of vectors.
template <class T>
struct transposed_matrix {
    using V = vec<T>;
    static constexpr int L = vec_lanes<T>;
    std::size_t n = 0, ldv = 0;  // size, vectors per column
    std::vector<V> data;

    void reset(std::size_t n_) {
        n = n_;
        ldv = (n + L - 1) / L;
        data.assign(n * ldv, V{});
    }
    T* col(std::size_t ap) { return reinterpret_cast<T*>(data.data() + ap * ldv); }
    const V* vcol(std::size_t ap) const { return data.data() + ap * ldv; }
    T& at(std::size_t a, std::size_t ap) { return col(ap)[a]; }
    // Vectors v0 .. of column 0 of a row block, and the step to the next column.
    const V* block(std::size_t v0) const { return data.data() + v0; }
    std::size_t block_stride(std::size_t) const { return ldv; }
};

// Rows are applied in blocks of up to row_block vectors for NB boxes at a
// time: row_block * NB accumulators, row_block column vectors and a broadcast
// stay in registers (32 of them with AVX-512 and NEON, 16 with AVX2 and SSE).
inline constexpr std::size_t row_block = 3;
inline constexpr int boxes_per_block = vec_registers >= 32 ? 8 : 4;

// The same matrix laid out for applying: the rows are cut into the row blocks
// of apply_group (whole blocks of row_block vectors, then the rest), and each
// block holds its columns one after the other, so a pass of one block over the
// columns reads memory in order (and the prefetchers see one stream).
template <class T>
struct packed_matrix {
    using V = vec<T>;
    static constexpr int L = vec_lanes<T>;
    std::size_t n = 0, ldv = 0;
    std::vector<V> data;

    void reset(std::size_t n_) {
        n = n_;
        ldv = (n + L - 1) / L;
        data.assign(n * ldv, V{});
    }
    std::size_t block_stride(std::size_t v0) const { return ldv - v0 < row_block ? ldv - v0 : row_block; }
    const V* block(std::size_t v0) const { return data.data() + v0 * n; }
    // Rows v0 * L .. of column ap, for the row block starting at vector v0.
    T* segment(std::size_t v0, std::size_t ap) {
        return reinterpret_cast<T*>(data.data() + v0 * n + ap * block_stride(v0));
    }
    T& at(std::size_t a, std::size_t ap) {
        const std::size_t v0 = a / L / row_block * row_block;
        return segment(v0, ap)[a - v0 * L];
    }
    // Column ap from its n values, cut into the row blocks.
    void set_column(std::size_t ap, const T* col) {
        for (std::size_t v0 = 0; v0 < ldv; v0 += row_block) {
            const std::size_t a1 = std::min(n, (v0 + row_block) * L);
            std::copy(col + v0 * L, col + a1, segment(v0, ap));
        }
    }
};

// Cache lines [next, end) to be fetched into L2 while a product runs, one per
// column step: the matrix of the next product, which would otherwise arrive
// from memory only when its first columns are needed.
struct prefetch_stream {
    const char* next = nullptr;
    const char* end = nullptr;
};

// y[p][r0 + r] += sum over a' of M(r0 + r, a') * x[p][a'] for p < NB and the
// rows r < nr of one block of RV vectors starting at vector v0; column a' of
// the block is at col + a' * stride.
template <class T, int RV, int NB, bool Prefetch = false>
inline void apply_block(const vec<T>* col, std::size_t n, std::size_t stride, std::size_t v0, std::size_t nr,
                        T* const* y, const T* const* x, prefetch_stream* pf = nullptr) {
    using V = vec<T>;
    constexpr int L = vec_lanes<T>;
    const std::size_t r0 = v0 * L;
    V acc[NB][RV];
    const bool full = nr == static_cast<std::size_t>(RV * L);
    for (int p = 0; p < NB; ++p) {
        if (full) {
            std::memcpy(acc[p], y[p] + r0, sizeof acc[p]);
            continue;
        }
        alignas(64) T tmp[RV * L] = {};
        for (std::size_t r = 0; r < nr; ++r) tmp[r] = y[p][r0 + r];
        std::memcpy(acc[p], tmp, sizeof tmp);
    }
    const char* pnext = Prefetch ? pf->next : nullptr;
    const char* const pend = Prefetch ? pf->end : nullptr;
    for (std::size_t ap = 0; ap < n; ++ap, col += stride) {
        if constexpr (Prefetch) {
            if (pnext < pend) {
                __builtin_prefetch(pnext, 0, 2);
                pnext += 64;
            }
        }
        V c[RV];
#pragma GCC unroll 4
        for (int r = 0; r < RV; ++r) c[r] = col[r];
#pragma GCC unroll 16
        for (int p = 0; p < NB; ++p) {
            const T s = x[p][ap];
#pragma GCC unroll 4
            for (int r = 0; r < RV; ++r) acc[p][r] = acc[p][r] + c[r] * s;
        }
    }
    if constexpr (Prefetch) pf->next = pnext;
    for (int p = 0; p < NB; ++p) {
        if (full) {
            std::memcpy(y[p] + r0, acc[p], sizeof acc[p]);
            continue;
        }
        alignas(64) T tmp[RV * L];
        std::memcpy(tmp, acc[p], sizeof tmp);
        for (std::size_t r = 0; r < nr; ++r) y[p][r0 + r] = tmp[r];
    }
}

// Rows of the row block starting at vector v0 that hold values when y has
// `rows` of them.
template <class T>
inline std::size_t block_rows(std::size_t rows, std::size_t v0, std::size_t block) {
    const std::size_t r0 = v0 * vec_lanes<T>;
    return rows - r0 < block ? rows - r0 : block;
}

// Applies M (transposed_matrix or packed_matrix) to NB pairs, row block after
// row block: y[p] holds `rows` values (n, or M.ldv * L when it is padded to
// whole vectors). With a prefetch stream, one of its lines per column step.
template <class T, int NB, class Matrix>
inline void apply_group(const Matrix& M, std::size_t rows, T* const* y, const T* const* x,
                        prefetch_stream* pf = nullptr) {
    constexpr int L = vec_lanes<T>;
    constexpr std::size_t B = row_block;
    auto one = [&](auto rv, std::size_t v) {
        constexpr int RV = decltype(rv)::value;
        const std::size_t nr = block_rows<T>(rows, v, RV * L);
        if (pf)
            apply_block<T, RV, NB, true>(M.block(v), M.n, M.block_stride(v), v, nr, y, x, pf);
        else
            apply_block<T, RV, NB>(M.block(v), M.n, M.block_stride(v), v, nr, y, x);
    };
    std::size_t v = 0;
    for (; v + B <= M.ldv; v += B) one(std::integral_constant<int, B>{}, v);
    if (M.ldv - v == 2)
        one(std::integral_constant<int, 2>{}, v);
    else if (M.ldv - v == 1)
        one(std::integral_constant<int, 1>{}, v);
}

// Applies M to every (y, x) pair: y[a] = y[a] + M[a][a'] * x[a'] for a' = 0 ..
// n-1 in order. The outputs of the pairs must be distinct vectors of n values.
template <class T>
class pair_apply {
public:
    static constexpr int NB = boxes_per_block;

    void reserve(std::size_t pairs) {
        y_.reserve(pairs + NB);
        x_.reserve(pairs + NB);
    }
    void clear() {
        y_.clear();
        x_.clear();
    }
    void add(T* y, const T* x) {
        y_.push_back(y);
        x_.push_back(x);
    }
    std::size_t size() const { return y_.size(); }
    T* y(std::size_t q) const { return y_[q]; }
    const T* x(std::size_t q) const { return x_[q]; }

    void run(const transposed_matrix<T>& M) {
        const std::size_t n = M.n, npairs = y_.size();
        if (n == 0 || npairs == 0) return;
        // The last group is filled up with pairs that write to scratch.
        scratch_.assign(n, T(0));
        zeros_.assign(n, T(0));
        while (y_.size() % NB != 0) add(scratch_.data(), zeros_.data());
        // Groups write distinct outputs (only the padding shares scratch, and it
        // lies in the last group), so they run in parallel.
        const std::size_t ngroups = y_.size() / NB;
        const double flops = 2.0 * static_cast<double>(n) * static_cast<double>(n) * NB;
        parallel_for(ngroups, grain_for(flops, 1 << 22), [&](std::size_t g0, std::size_t g1) {
            for (std::size_t g = g0 * NB; g < g1 * NB; g += NB)
                apply_group<T, NB>(M, n, y_.data() + g, x_.data() + g);
        });
        y_.resize(npairs);
        x_.resize(npairs);
    }

private:
    std::vector<T*> y_;
    std::vector<const T*> x_;
    std::vector<T> scratch_, zeros_;
};

// Distance between consecutive node indices along axis d (last axis fastest):
// the 1-D node j of axis d is nodes[j * node_stride][d].
template <int DIM>
inline std::size_t node_stride(int n, int d) {
    std::size_t s = 1;
    for (int e = d + 1; e < DIM; ++e) s *= static_cast<std::size_t>(n);
    return s;
}

// The 1-D factors of M2M (up) and L2L (down): F[((d * 2 + half) * n + k) * n
// + m] for axis d, the half of the parent a child lies in along it (1: upper),
// and the node indices k (receiving) and m, with the child node mapped into the
// parent's reference cube as (sigma + x) * 0.5:
//   up:   SChebyshev(n, parent node k, mapped child node m)
//   down: SChebyshev(n, mapped child node k, parent node m)
template <class T, int DIM>
std::vector<T> child_factors(int n, const std::vector<std::array<T, DIM>>& nodes, bool up) {
    const std::size_t nn = static_cast<std::size_t>(n);
    std::vector<T> F(static_cast<std::size_t>(DIM) * 2 * nn * nn);
    for (int d = 0; d < DIM; ++d) {
        const std::size_t s = node_stride<DIM>(n, d);
        for (int half = 0; half < 2; ++half) {
            const T sigma = half ? T(1) : T(-1);
            for (std::size_t kd = 0; kd < nn; ++kd) {
                poll_now();  // high orders take seconds here
                for (std::size_t md = 0; md < nn; ++md) {
                    const T xk = nodes[kd * s][d], xm = nodes[md * s][d];
                    F[((static_cast<std::size_t>(d) * 2 + half) * nn + kd) * nn + md] =
                        up ? SChebyshev<T>(n, xk, (sigma + xm) * T(0.5)) : SChebyshev<T>(n, (sigma + xk) * T(0.5), xm);
                }
            }
        }
    }
    return F;
}

// The 2^DIM matrices of M2M (up) and L2L (down), one per child position j (bit
// DIM-1-d of j set for the upper half along axis d). Entry (k, m) is the
// product, from 1 and multiplying from the left for d = DIM-1 down to 0, of the
// factors of child_factors.
template <class T, int DIM>
std::vector<transposed_matrix<T>> child_tables(int n, const std::vector<std::array<T, DIM>>& nodes, bool up) {
    const std::size_t nn = static_cast<std::size_t>(n), nN = nodes.size();
    const std::vector<T> F = child_factors<T, DIM>(n, nodes, up);
    auto fac = [&](int d, int half, std::size_t kd, std::size_t md) {
        return F[((static_cast<std::size_t>(d) * 2 + half) * nn + kd) * nn + md];
    };
    std::vector<transposed_matrix<T>> tabs(std::size_t(1) << DIM);
    for (std::size_t j = 0; j < tabs.size(); ++j) {
        tabs[j].reset(nN);
        for (std::size_t m = 0; m < nN; ++m) {
            poll_now();
            T* col = tabs[j].col(m);
            for (std::size_t k = 0; k < nN; ++k) {
                T t = T(1);
                std::size_t kq = k, mq = m;
                for (int d = DIM - 1; d >= 0; --d) {
                    const int half = static_cast<int>((j >> (DIM - 1 - d)) & 1);
                    t = fac(d, half, kq % nn, mq % nn) * t;
                    kq /= nn;
                    mq /= nn;
                }
                col[k] = t;
            }
        }
    }
    return tabs;
}

// M2M or L2L applied one axis at a time (the separable_translations setting):
// for child position j, y[k] = y[k] + v[k] with
//   v[k] = sum over m_0 of F_0(k_0, m_0) * (sum over m_1 of F_1(k_1, m_1) * ( ...
//          sum over m_{DIM-1} of F_{DIM-1}(k_{DIM-1}, m_{DIM-1}) * x[m]))
// (F_d the factor of axis d and j's half along it), each sum from +0 over m_d
// ascending: the last axis first, then the others down to axis 0. The same
// interpolation as the dense matrix, in DIM n^(DIM+1) instead of n^(2 DIM)
// products per box. Pairs run in groups of G, each a lane of one vector, so
// the order is the same for every group size and SIMD width.
template <class T, int DIM>
class child_translation {
public:
    // One pair per lane of a vector.
    static constexpr int G = vec_lanes<T>;
    using V = vec<T>;

    // separable false: the dense matrices of child_tables, applied by
    // pair_apply (every bit as they always were).
    child_translation(int n, const std::vector<std::array<T, DIM>>& nodes, bool up, bool separable)
        : n_(n), nN_(nodes.size()), separable_(separable) {
        if (separable)
            F_ = child_factors<T, DIM>(n, nodes, up);
        else
            tabs_ = child_tables<T, DIM>(n, nodes, up);
    }
    std::size_t positions() const { return std::size_t(1) << DIM; }

    // Applies position j's operator to every pair of p (distinct outputs).
    void run(std::size_t j, pair_apply<T>& p) const {
        if (!separable_) return p.run(tabs_[j]);
        const std::size_t npairs = p.size();
        if (nN_ == 0 || npairs == 0) return;
        const std::size_t ngroups = (npairs + G - 1) / G, nn = static_cast<std::size_t>(n_);
        const double flops = 2.0 * DIM * static_cast<double>(nN_) * static_cast<double>(nn) * G;
        parallel_for(ngroups, grain_for(flops, 1 << 22), [&](std::size_t g0, std::size_t g1) {
            std::vector<V> a(nN_), b(nN_);
            for (std::size_t g = g0; g < g1; ++g) {
                const std::size_t q0 = g * G, q1 = std::min(npairs, q0 + G);
                for (std::size_t m = 0; m < nN_; ++m) {
                    V v{};
                    for (std::size_t q = q0; q < q1; ++q) v[q - q0] = p.x(q)[m];
                    a[m] = v;
                }
                for (int d = DIM - 1; d >= 0; --d) {
                    const int half = static_cast<int>((j >> (DIM - 1 - d)) & 1);
                    const T* F = F_.data() + (static_cast<std::size_t>(d) * 2 + half) * nn * nn;
                    axis_pass(F, nn, node_stride<DIM>(n_, d), a.data(), b.data());
                    a.swap(b);
                }
                for (std::size_t q = q0; q < q1; ++q) {
                    T* y = p.y(q);
                    for (std::size_t k = 0; k < nN_; ++k) y[k] = y[k] + a[k][q - q0];
                }
            }
        });
    }

private:
    // out[(o * n + k) * B + i] = sum over m of F[k * n + m] * in[(o * n + m) * B + i].
    void axis_pass(const T* F, std::size_t nn, std::size_t B, const V* in, V* out) const {
        const std::size_t A = nN_ / (nn * B);
        for (std::size_t o = 0; o < A; ++o)
            for (std::size_t k = 0; k < nn; ++k) {
                const T* f = F + k * nn;
                V* w = out + (o * nn + k) * B;
                for (std::size_t i = 0; i < B; ++i) {
                    const V* r = in + o * nn * B + i;
                    V acc{};
                    for (std::size_t m = 0; m < nn; ++m) acc = acc + f[m] * r[m * B];
                    w[i] = acc;
                }
            }
    }

    int n_;
    std::size_t nN_;
    bool separable_;
    std::vector<T> F_;
    std::vector<transposed_matrix<T>> tabs_;
};

// Calls f(C, P, j) for every child box C = 0 .. count-1 of a grid with N boxes
// per side: P is its parent on the grid with N/2 boxes per side, j its position
// in the parent.
template <int DIM, class F>
void for_each_child(std::uint64_t N, std::size_t count, F&& f) {
    for (std::size_t C = 0; C < count; ++C) {
        auto c = geometry::box_coords<DIM>(C, static_cast<std::int64_t>(N));
        std::size_t j = 0;
        for (int d = 0; d < DIM; ++d) {
            j |= static_cast<std::size_t>(c[d] & 1) << (DIM - 1 - d);
            c[d] >>= 1;
        }
        f(C, geometry::box_index<DIM>(c, static_cast<std::int64_t>(N >> 1)), j);
    }
}

// The operators take n = poly_ord + 1 and read the node grid built by P2M; the
// two must agree.
template <int DIM>
inline void check_node_count(int n, std::size_t count) {
    std::size_t want = 1;
    for (int d = 0; d < DIM; ++d) want *= n > 0 ? static_cast<std::size_t>(n) : 0;
    if (count != want) NELO_FAIL("src/operators", "size error %zu != %zu", count, want);
}

}  // namespace nelo::detail
