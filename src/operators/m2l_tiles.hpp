// M2L machinery of the translation-table mode, independent of the kernel (the
// operator itself is operators/m2l.hpp): the offset slots, the node points of
// a level, and the tiled application of slot matrices.
//
// A box's partners in ascending box number are its offsets in ascending slot
// number. The level is cut into tiles of receiving boxes (spatial blocks); a
// tile copies its locals and its partners' multipoles into contiguous scratch
// and runs its slots in ascending order over them, so that they stay in cache
// while the slot matrices stream through (each fetched ahead while the
// previous one is applied). Tiles are independent and run in parallel; every
// local receives its slots in ascending order, each a product in node order.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "operators/target_blocks.hpp"
#include "operators/translate.hpp"
#include "geometry/nodes.hpp"
#include "geometry/offsets.hpp"
#include "geometry/boxes.hpp"
#include "math/dense.hpp"
#include "kernels/kernel.hpp"

namespace nelo {

namespace detail {

// Offsets and slots of the translation table (see geometry/offsets.hpp).
inline constexpr int m2l_width = geometry::offset_width;

template <int DIM>
inline int m2l_slots() {
    return geometry::offset_slots<DIM>;
}

// M2L matrices held at once: a block of slots of the translation table (a
// seventh of them with a built-in kernel), or one pair matrix per thread.
template <int DIM>
inline double m2l_matrices_held(bool translation_table, bool builtin, int threads) {
    if (!translation_table) return threads;
    return builtin ? m2l_slots<DIM>() / m2l_width : m2l_slots<DIM>();
}

template <int DIM>
inline std::array<int, DIM> m2l_offset(int s) {
    return geometry::slot_offset<DIM>(s);
}

template <int DIM>
inline bool m2l_far(const std::array<int, DIM>& d) {
    return geometry::is_far<DIM>(d);
}

using geometry::axis_range;
inline axis_range m2l_axis_range(int dk, std::int64_t N) {
    return geometry::partner_axis_range(dk, N);
}

// Node points of every box of a level with the multipole values as weights:
// node a of box c at index c * nN + a, placed by geometry::grid_node.
// With cols columns a box holds column c at c * nN (zeros: nN * cols values).
template <class T, int DIM, class BoxOf>
void m2l_node_points(std::size_t nbox, const std::vector<std::array<T, DIM>>& nodes, T h,
                     const std::array<T, DIM>& origin, const std::vector<std::vector<T>>& multipole, BoxOf&& box_of,
                     soa_points<T, DIM>& out, const std::vector<T>& zeros, std::size_t cols = 1) {
    const std::size_t nN = nodes.size();
    out.clear();
    out.cols = cols;
    out.reserve(nbox * nN, true);
    for (std::size_t c = 0; c < nbox; ++c) {
        const T* m = coeffs_or_zeros(multipole, c, zeros);
        const auto cc = box_of(c);
        for (std::size_t a = 0; a < nN; ++a) {
            std::array<T, DIM> p;
            for (int k = 0; k < DIM; ++k) p[k] = geometry::grid_node<T>(nodes[a][k], cc[k], h, origin[k]);
            out.push(p, m + a, nN);
        }
    }
}

// Tile of receiving boxes per axis: powers of two (tiles start on even
// coordinates, so every tile holds both parities of the +-3 offsets), grown
// axis by axis (the last, fastest one first) up to a number of boxes. The more
// boxes, the more pairs share each slot matrix (8 nN^2 bytes in double) while
// it is in cache, against more of the tile's vectors (8 nN bytes each) to keep
// in L2 and L3: 512 boxes (8^3) up to nN = 128, 1024 above (measured with
// bench/m2l.cpp at p = 4-6 in 3D). Tiles are also kept small enough to give
// every thread several. The shape never changes a result.
template <int DIM>
std::array<std::int64_t, DIM> m2l_tile_shape(std::int64_t N, int threads, std::size_t nN) {
    double boxes = (nN > 128 ? 1024 : 512) * chunk_scale();
    double total = 1;
    for (int k = 0; k < DIM; ++k) total *= static_cast<double>(N);
    if (threads > 1 && total / (4.0 * threads) < boxes) boxes = total / (4.0 * threads);
    std::array<std::int64_t, DIM> e;
    e.fill(1);
    double count = 1;
    for (int k = 0; k < DIM; ++k) {
        if (e[k] < N) e[k] = 2;  // at least one whole parity pair per axis
        count *= static_cast<double>(e[k]);
    }
    for (int k = DIM - 1, stuck = 0; stuck < DIM; k = k == 0 ? DIM - 1 : k - 1) {
        if (e[k] < N && 2 * count <= boxes) {
            e[k] *= 2;
            count *= 2;
            stuck = 0;
        } else {
            ++stuck;
        }
    }
    return e;
}

// Adds the translations of one slot's pairs with its matrix: groups of NB
// pairs, then the rest in groups of 4, 2 and 1 (no padding pairs). `pf` streams
// the next slot's matrix into cache meanwhile.
template <class T>
void m2l_apply_pairs(const packed_matrix<T>& M, std::size_t rows, std::size_t count, T* const* y,
                     const T* const* x, prefetch_stream* pf) {
    constexpr int NB = pair_apply<T>::NB;
    std::size_t g = 0;
    for (; g + NB <= count; g += NB) apply_group<T, NB>(M, rows, y + g, x + g, pf);
    if (count - g >= 4) {
        apply_group<T, 4>(M, rows, y + g, x + g, pf);
        g += 4;
    }
    if (count - g >= 2) {
        apply_group<T, 2>(M, rows, y + g, x + g, pf);
        g += 2;
    }
    if (count - g == 1) apply_group<T, 1>(M, rows, y + g, x + g, pf);
}

// Applies one slot's matrix M to its pairs (ys, xs) while the matrix of the
// next slot, if any, streams into cache.
template <class T>
void m2l_apply_slot(const packed_matrix<T>& M, const packed_matrix<T>* next, std::size_t rows,
                    const std::vector<T*>& ys, const std::vector<const T*>& xs) {
    prefetch_stream pf;
    if (next) {
        pf.next = reinterpret_cast<const char*>(next->data.data());
        pf.end = pf.next + next->data.size() * sizeof(vec<T>);
    }
    m2l_apply_pairs<T>(M, rows, ys.size(), ys.data(), xs.data(), &pf);
}

// Slots whose matrices are shared up to signs: slot s applies
// matrix[s] (an index into the table) as D M D, D = diag(sign[pattern[s]])
// (+-1 per row; pattern 0: none). For a table of D M D stored per slot this
// gives the same bits: M_kl x_l and the accumulated y_k only change sign
// (rounding is symmetric), so y <- D (D y + M (D x)) + 0 (the +0 turns the
// -0 a flipped +0 can become back into the +0 the stored form keeps).
template <class T>
struct slot_map {
    std::vector<int> matrix, pattern;
    std::vector<std::vector<T>> sign;  // per pattern, padded with +1 to whole vectors
    // The signs slot s applies (nullptr: none).
    const T* signs(int s) const { return pattern[s] ? sign[pattern[s]].data() : nullptr; }
    std::size_t bytes() const {
        std::size_t b = (matrix.size() + pattern.size()) * sizeof(int);
        for (const auto& v : sign) b += v.size() * sizeof(T);
        return b;
    }
};

// m2l_apply_slot with the signs e (nullptr: none) of the slot's pattern:
// the pairs' outputs flipped in place and back, their inputs flipped into
// xflip (rows values each).
template <class T>
void m2l_apply_slot_signed(const packed_matrix<T>& M, const packed_matrix<T>* next, std::size_t rows,
                           std::vector<T*>& ys, std::vector<const T*>& xs, const T* e, std::vector<T>& xflip) {
    if (!e) {
        m2l_apply_slot<T>(M, next, rows, ys, xs);
        return;
    }
    xflip.resize(xs.size() * rows);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        T* xf = xflip.data() + i * rows;
        const T* x = xs[i];
        T* y = ys[i];
        for (std::size_t k = 0; k < rows; ++k) xf[k] = e[k] * x[k];
        for (std::size_t k = 0; k < rows; ++k) y[k] = e[k] * y[k];
        xs[i] = xf;
    }
    m2l_apply_slot<T>(M, next, rows, ys, xs);
    for (T* y : ys)
        for (std::size_t k = 0; k < rows; ++k) y[k] = e[k] * y[k] + T(0);
}

// Calls f(c) for the box coordinates c = first + j * step <= last (per axis,
// inclusive), last axis fastest.
template <int DIM, class F>
void for_each_box(const std::int64_t* first, const std::int64_t* last, const std::int64_t* step, F&& f) {
    std::int64_t c[DIM];
    for (int k = 0; k < DIM; ++k) c[k] = first[k];
    for (;;) {
        f(static_cast<const std::int64_t*>(c));
        int k = DIM - 1;
        while (k >= 0 && c[k] + step[k] > last[k]) {
            c[k] = first[k];
            --k;
        }
        if (k < 0) return;
        c[k] += step[k];
    }
}

// Scratch buffers handed from one chunk of a parallel loop to the next, so
// that chunks do not each allocate (and fault in) megabytes.
template <class V>
class scratch_pool {
public:
    std::unique_ptr<std::vector<V>> take() {
        std::lock_guard<std::mutex> g(m_);
        if (free_.empty()) return std::make_unique<std::vector<V>>();
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void give(std::unique_ptr<std::vector<V>> b) {
        std::lock_guard<std::mutex> g(m_);
        free_.push_back(std::move(b));
    }

private:
    std::mutex m_;
    std::vector<std::unique_ptr<std::vector<V>>> free_;
};

// Translation-invariant M2L of a whole level for the far slots s0 .. s1-1
// (ascending), whose matrices are table[s - s0]; tile by tile in parallel.
// With masks, boxes without targets (tgt) receive nothing, and partners
// without sources (src) are left out of the slots whose matrix is finite
// (finite[s - s0]): they would add only +-0. With cols columns per box (column
// c at c * nN), every column is one more pair of the slot: a matrix in cache
// serves cols times the pairs, and each column gets the bits of a box alone.
// shared: slots applied as signed forms of fewer matrices (slot_map).
template <class T, int DIM>
void m2l_tiles(std::int64_t N, int s0, int s1, const std::vector<packed_matrix<T>>& table,
               const std::vector<std::vector<T>>& multipole, std::vector<std::vector<T>>& local,
               scratch_pool<vec<T>>& pool, const box_mask* src = nullptr, const box_mask* tgt = nullptr,
               const std::vector<unsigned char>* finite = nullptr, std::size_t cols = 1,
               const slot_map<T>* shared = nullptr) {
    constexpr int L = vec_lanes<T>;
    // A slot with pairs in a tile: the tile's boxes with a partner there, per
    // axis first .. last by step.
    struct slot_boxes {
        int s;
        std::array<int, DIM> d;
        std::int64_t first[DIM], last[DIM], step[DIM];
    };
    std::vector<int> far;
    for (int s = s0; s < s1; ++s)
        if (m2l_far<DIM>(m2l_offset<DIM>(s))) far.push_back(s);
    if (far.empty()) return;
    // The matrix of slot s (shared: one of the distinct ones).
    auto matrix = [&](int s) -> const packed_matrix<T>& { return table[shared ? shared->matrix[s] : s - s0]; };
    const std::size_t nN = matrix(far[0]).n, ldv = matrix(far[0]).ldv;
    // Boxes in scratch are padded to whole vectors, so every row block is a
    // full one; the padding rows of the locals are never copied back.
    const std::size_t ld = ldv * L, bld = ld * cols;  // a column, a box
    const run_context* ctx = current_context();
    const auto E = m2l_tile_shape<DIM>(N, ctx ? ctx->threads : 1, nN);
    // Offsets of the slots per axis, for the extent of the partner region.
    std::int64_t dmin[DIM], dmax[DIM];
    for (int k = 0; k < DIM; ++k) {
        dmin[k] = m2l_width;
        dmax[k] = -m2l_width;
    }
    for (const int s : far) {
        const auto d = m2l_offset<DIM>(s);
        for (int k = 0; k < DIM; ++k) {
            dmin[k] = std::min<std::int64_t>(dmin[k], d[k]);
            dmax[k] = std::max<std::int64_t>(dmax[k], d[k]);
        }
    }
    std::array<std::int64_t, DIM> ntile;
    std::size_t tiles = 1, tile_boxes = 1, region_boxes = 1;
    for (int k = 0; k < DIM; ++k) {
        ntile[k] = (N + E[k] - 1) / E[k];
        tiles *= static_cast<std::size_t>(ntile[k]);
        tile_boxes *= static_cast<std::size_t>(E[k]);
        region_boxes *= static_cast<std::size_t>(E[k] + dmax[k] - dmin[k]);
    }
    const double tile_flops = static_cast<double>(tile_boxes) * static_cast<double>(far.size()) * 2.0 *
                              static_cast<double>(nN) * static_cast<double>(nN);

    parallel_for(tiles, grain_for(tile_flops, 1 << 24), [&](std::size_t t0, std::size_t t1) {
        auto buffer = pool.take();
        buffer->resize((tile_boxes + region_boxes) * ldv * cols);
        T* const lbase = reinterpret_cast<T*>(buffer->data());
        T* const mbase = lbase + tile_boxes * bld;
        std::vector<T*> ys;
        std::vector<const T*> xs;
        std::vector<T> xflip;
        std::vector<slot_boxes> used;
        // Boxes are copied into scratch when a pair first needs them.
        std::vector<unsigned char> have_m, have_l;
        std::vector<std::array<std::int64_t, DIM>> tboxes;
        const std::vector<T> zeros(nN * cols, T(0));
        std::int64_t unit[DIM];
        for (int k = 0; k < DIM; ++k) unit[k] = 1;
        for (std::size_t t = t0; t < t1; ++t) {
            // The tile lo .. hi per axis (inclusive), the strides (in boxes) of
            // its scratch, and the slots with pairs in it.
            std::int64_t lo[DIM], hi[DIM], rlo[DIM], rhi[DIM], ts[DIM], rs[DIM];
            std::size_t q = t;
            for (int k = DIM - 1; k >= 0; --k) {
                lo[k] = static_cast<std::int64_t>(q % static_cast<std::size_t>(ntile[k])) * E[k];
                q /= static_cast<std::size_t>(ntile[k]);
                hi[k] = std::min(lo[k] + E[k], N) - 1;
                rlo[k] = N;
                rhi[k] = -1;
            }
            auto box = [&](const std::int64_t* c) { return static_cast<std::size_t>(geometry::box_index<DIM>(c, N)); };
            // With a target mask, the tile's boxes with targets (ascending); a
            // tile without any has nothing to receive.
            tboxes.clear();
            if (tgt) {
                for_each_box<DIM>(lo, hi, unit, [&](const std::int64_t* c) {
                    if (!(*tgt)[box(c)]) return;
                    std::array<std::int64_t, DIM> a;
                    std::copy(c, c + DIM, a.begin());
                    tboxes.push_back(a);
                });
                if (tboxes.empty()) continue;
            }
            used.clear();
            for (const int s : far) {
                slot_boxes u;
                u.s = s;
                u.d = m2l_offset<DIM>(s);
                bool empty = false;
                for (int k = 0; k < DIM; ++k) {
                    const axis_range r = m2l_axis_range(u.d[k], N);
                    u.step[k] = r.step;
                    u.first[k] = r.lo < lo[k] ? r.lo + (lo[k] - r.lo + r.step - 1) / r.step * r.step : r.lo;
                    u.last[k] = std::min(r.hi, hi[k]);
                    empty = empty || u.first[k] > u.last[k];
                }
                if (empty) continue;
                used.push_back(u);
                // the partners of this slot extend the region to copy
                for (int k = 0; k < DIM; ++k) {
                    rlo[k] = std::min(rlo[k], u.first[k] + u.d[k]);
                    rhi[k] = std::max(rhi[k], u.last[k] + u.d[k]);
                }
            }
            if (used.empty()) continue;
            ts[DIM - 1] = rs[DIM - 1] = 1;
            for (int k = DIM - 2; k >= 0; --k) {
                ts[k] = ts[k + 1] * (hi[k + 1] - lo[k + 1] + 1);
                rs[k] = rs[k + 1] * (rhi[k + 1] - rlo[k + 1] + 1);
            }
            auto index = [&](const std::int64_t* c, const std::int64_t* base, const std::int64_t* st) {
                std::int64_t idx = 0;
                for (int k = 0; k < DIM; ++k) idx += (c[k] - base[k]) * st[k];
                return static_cast<std::size_t>(idx);
            };
            have_m.assign(static_cast<std::size_t>(rs[0] * (rhi[0] - rlo[0] + 1)), 0);
            have_l.assign(static_cast<std::size_t>(ts[0] * (hi[0] - lo[0] + 1)), 0);
            // Slots in ascending order; each adds to a box's locals at most once.
            for (std::size_t j = 0; j < used.size(); ++j) {
                const slot_boxes& u = used[j];
                const bool skip_empty = src && (*finite)[u.s - s0];
                ys.clear();
                xs.clear();
                auto add_pair = [&](const std::int64_t* c) {
                    std::int64_t p[DIM];
                    for (int k = 0; k < DIM; ++k) p[k] = c[k] + u.d[k];
                    const std::size_t b = box(c), pb = box(p);
                    if (skip_empty && !(*src)[pb]) return;
                    const std::size_t li = index(c, lo, ts), mi = index(p, rlo, rs);
                    if (!have_l[li]) {
                        const T* l = coeffs_or_zeros(local, b, zeros);
                        for (std::size_t c = 0; c < cols; ++c)
                            std::copy(l + c * nN, l + (c + 1) * nN, lbase + li * bld + c * ld);
                        have_l[li] = 1;
                    }
                    if (!have_m[mi]) {
                        const T* m = coeffs_or_zeros(multipole, pb, zeros);
                        for (std::size_t c = 0; c < cols; ++c)
                            std::copy(m + c * nN, m + (c + 1) * nN, mbase + mi * bld + c * ld);
                        have_m[mi] = 1;
                    }
                    for (std::size_t c = 0; c < cols; ++c) {
                        ys.push_back(lbase + li * bld + c * ld);
                        xs.push_back(mbase + mi * bld + c * ld);
                    }
                };
                if (tgt) {
                    for (const auto& c : tboxes) {
                        bool in = true;
                        for (int k = 0; k < DIM; ++k)
                            in = in && c[k] >= u.first[k] && c[k] <= u.last[k] && (c[k] - u.first[k]) % u.step[k] == 0;
                        if (in) add_pair(c.data());
                    }
                } else {
                    for_each_box<DIM>(u.first, u.last, u.step, add_pair);
                }
                if (ys.empty()) continue;
                m2l_apply_slot_signed<T>(matrix(u.s), j + 1 < used.size() ? &matrix(used[j + 1].s) : nullptr, ld, ys,
                                         xs, shared ? shared->signs(u.s) : nullptr, xflip);
            }
            for_each_box<DIM>(lo, hi, unit, [&](const std::int64_t* c) {
                const std::size_t li = index(c, lo, ts);
                if (!have_l[li]) return;
                T* out = local[box(c)].data();
                for (std::size_t k = 0; k < cols; ++k)
                    std::copy(lbase + li * bld + k * ld, lbase + li * bld + k * ld + nN, out + k * nN);
            });
        }
        pool.give(std::move(buffer));
    });
}

}  // namespace detail

}  // namespace nelo
